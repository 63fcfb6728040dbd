/*
 * Turns a path's file type into a refusal text, checking first the name and then an open
 * descriptor.
 */
#include "model_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace voxplug {
namespace {

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown kind";
}

std::string not_regular(mode_t mode) { return std::string("not a regular file (") + file_kind(mode) + ")"; }

}  // namespace

std::string model_file_fault(const std::string& path) {
    struct stat info;
    // stat follows symbolic links, so a link to a regular file passes and a link to a directory is
    // refused.
    if (stat(path.c_str(), &info) != 0) return {};
    if (!S_ISREG(info.st_mode)) return not_regular(info.st_mode);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A file that exists but cannot be opened also gives an empty result, so empty does not
    // promise readability.
    if (fd < 0) return {};
    std::string fault;
    if (fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) fault = not_regular(info.st_mode);
    close(fd);
    return fault;
}

}  // namespace voxplug
