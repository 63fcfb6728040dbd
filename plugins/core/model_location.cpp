#include "model_location.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace voxplug {
namespace {

bool is_directory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The plug-in file: the shared object that holds this function.
std::string own_file() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&find_model_dir), &info) == 0 || info.dli_fname == nullptr) return {};
    // The loader may hold a relative name; the walk needs the full path.
    char* full = realpath(info.dli_fname, nullptr);
    if (full == nullptr) return {};
    std::string path = full;
    free(full);
    return path;
}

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
    if (stat(path.c_str(), &info) != 0) return {};
    if (!S_ISREG(info.st_mode)) return not_regular(info.st_mode);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string fault;
    if (fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) fault = not_regular(info.st_mode);
    close(fd);
    return fault;
}

std::string find_model_dir() {
    std::string dir = own_file();
    // Deep enough for lib/lv2/<bundle>.lv2 and a multiarch lib/<triplet>/ladspa.
    constexpr int kLevels = 4;
    for (int level = 0; level < kLevels; ++level) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos) return {};
        dir.resize(slash);
        const std::string candidate = dir + "/share/voicekit";
        if (is_directory(candidate)) return candidate;
        if (dir.empty()) return {};
    }
    return {};
}

}  // namespace voxplug
