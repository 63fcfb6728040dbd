/*
 * Writes a failure to stderr, both texts passed through printable and an empty subject left out
 * with its colon.
 */
#include "errors.h"

#include <cstdio>

namespace voxproc {

void print_error_line(const std::string& subject, const std::string& message) {
    if (subject.empty()) {
        std::fprintf(stderr, "voxproc: %s\n", printable(message).c_str());
    } else {
        std::fprintf(stderr, "voxproc: %s: %s\n", printable(subject).c_str(), printable(message).c_str());
    }
}

}  // namespace voxproc
