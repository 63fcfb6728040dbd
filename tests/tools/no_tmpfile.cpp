// Preloaded into voxproc to stand in for a file system without O_TMPFILE (as
// some network and FAT file systems are): open() with O_TMPFILE fails with
// EOPNOTSUPP, as it does there, and voxproc makes a named work file instead.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // open64 is open with large files, which are what a 64-bit open has.
    using OpenFn = int (*)(const char*, int, ...);
    static const auto next_open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
    return next_open(path, flags, mode);
}

extern "C" __attribute__((visibility("default"), alias("open"))) int open64(const char* path, int flags, ...);
