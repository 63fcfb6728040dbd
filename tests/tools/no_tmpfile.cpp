// Preloaded into voxproc to stand in for a file system without O_TMPFILE (as
// some network and FAT file systems are): open() with O_TMPFILE fails with
// EOPNOTSUPP, as it does there, and voxproc makes a named work file instead.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using OpenFn = int (*)(const char*, int, ...);

int open_without_tmpfile(const char* symbol, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static OpenFn next_open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    static OpenFn next_open64 = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
    const OpenFn next = symbol[4] == '6' ? next_open64 : next_open;
    return next(path, flags, mode);
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_without_tmpfile("open", path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_without_tmpfile("open64", path, flags, mode);
}
