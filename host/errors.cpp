/*
 * Keeps the name the program reports under and turns failures into text for stderr, passing
 * subjects and messages through vox::printable_text on the way.
 */
#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "printable_text.h"

namespace vox_host {
namespace {

const char* g_program_name = nullptr;
const char* g_help_command = nullptr;

}  // namespace

void set_program(const char* name, const char* help_command) {
    // Only the pointers are stored, without a lock, so this belongs before any thread that may
    // report an error.
    g_program_name = name;
    g_help_command = help_command;
}

// The fallback is glibc's name without directories: "/usr/bin/tool" gives "tool".
const char* program_name() { return g_program_name != nullptr ? g_program_name : program_invocation_short_name; }

const char* program_help_command() { return g_help_command; }

void print_error_line(const std::string& subject, const std::string& message) {
    if (subject.empty()) {
        std::fprintf(stderr, "%s: %s\n", program_name(), vox::printable_text(message).c_str());
    } else {
        std::fprintf(stderr, "%s: %s: %s\n", program_name(), vox::printable_text(subject).c_str(),
                     vox::printable_text(message).c_str());
    }
}

// Takes the value as an argument, so a caller can save errno before cleanup calls change it.
std::string errno_text(int error) {
    switch (error) {
        case ENOSPC: return "no space left on the device";
        case EDQUOT: return "the disk quota is used up";
        case EROFS: return "the file system is read-only";
        case EFBIG: return "the file is larger than the file system or its limit allows";
        default: return std::strerror(error);
    }
}

}  // namespace vox_host
