#include "output_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "errors.h"

namespace vox_host {
namespace {

std::string with_errno(const std::string& what) { return what + ": " + errno_text(errno); }

// An existing target that is no longer the file it was at the start.
std::string replaced_while_running() {
    return std::string("was replaced while ") + program_name() + " ran; left as it is";
}

// The directory part of `path` with its last '/', or "" for a bare name.
std::string directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) { return path.substr(directory_of(path).size()); }

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/";
}

// `name` with the symbolic links of its last component followed; the last
// target need not exist (it is then created, as a shell redirection does).
std::string follow_links(const std::string& name) {
    std::string path = name;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) throw FileError(name, "too many levels of symbolic links");
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<size_t>(length) == sizeof target) {
            throw FileError(name, with_errno("cannot read the symbolic link"));
        }
        const std::string next(target, static_cast<size_t>(length));
        path = next.front() == '/' ? next : directory_of(path) + next;
    }
}

bool in_my_groups(gid_t gid) {
    if (gid == getegid()) return true;
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::string describe_owner_and_mode(const struct stat& st) {
    char text[64];
    std::snprintf(text, sizeof text, "mode %04o, owner %u:%u", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    return text;
}

// Why the user may not write the existing file, or "" when it may: the
// kernel's answer (it knows read-only mounts and access lists) and, since
// root passes it for any file, the permission bits as they apply to root's
// uid and groups, so that root does not overwrite a file its owner made
// read-only, nor another user's file that only its owner may write.
std::string why_not_writable(const std::string& path, const struct stat& st) {
    const std::string refused = "may not be written by this user (" + describe_owner_and_mode(st) + "); left as it is";
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        if (errno == EROFS) return "is on a read-only file system; left as it is";
        if (errno == EACCES || errno == EPERM) return refused;
        return with_errno("cannot be written") + "; left as it is";
    }
    if (geteuid() != 0) return std::string();
    const mode_t write_bit = st.st_uid == 0 ? S_IWUSR : in_my_groups(st.st_gid) ? S_IWGRP : S_IWOTH;
    return (st.st_mode & write_bit) != 0 ? std::string() : refused;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Writes all of `size` bytes; false with errno set on failure.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the whole of `from` (from offset 0) to `to` at its current
// position, in order. False with errno set on failure.
bool copy_all(int from, int to) {
    // Not static: a batch writes several outputs at once.
    std::vector<char> buffer_memory(1 << 16);
    char* buffer = buffer_memory.data();
    const size_t buffer_size = buffer_memory.size();
    for (off_t offset = 0;;) {
        const ssize_t n = pread(from, buffer, buffer_size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(to, buffer, static_cast<size_t>(n))) return false;
        offset += n;
    }
}

// The named work files of this process, for the interrupt handler: one slot
// per thread that writes an output (a batch runs several), claimed for good.
constexpr int kNamedSlots = 256;
char g_named_paths[kNamedSlots][PATH_MAX];
volatile sig_atomic_t g_named_active[kNamedSlots];
std::atomic<int> g_named_slots_claimed{0};
thread_local int t_named_slot = -1;

void remember_named(const std::string& path) {
    if (t_named_slot < 0) t_named_slot = g_named_slots_claimed.fetch_add(1);
    if (t_named_slot >= kNamedSlots) return;  // not removed on an interrupt; never reached with the job limit
    g_named_active[t_named_slot] = 0;
    std::snprintf(g_named_paths[t_named_slot], PATH_MAX, "%s", path.c_str());
    g_named_active[t_named_slot] = 1;
}

void forget_named() {
    if (t_named_slot >= 0 && t_named_slot < kNamedSlots) g_named_active[t_named_slot] = 0;
}

extern "C" void remove_named_and_die(int sig) {
    for (int slot = 0; slot < kNamedSlots; ++slot) {
        if (g_named_active[slot]) unlink(g_named_paths[slot]);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);  // delivered with the default action once this returns
}

// The signals whose default action ends the process and that can be caught.
std::vector<int> terminating_signals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    return signals;
}

// Standard output was closed when the program started.
bool g_stdout_was_closed = false;

constexpr size_t kWorkSuffixLetters = 6;
constexpr time_t kStaleWorkFileSeconds = 60;

// What a work file's name has between the target's name and its random
// letters: ".voxproc-" for voxproc's, each program's own name.
std::string work_infix() { return std::string(".") + program_name() + "-"; }

// Whether `name` is a hidden work file's of this program: ".BASE.voxproc-XXXXXX".
bool is_work_file_name(const std::string& name) {
    const std::string infix = work_infix();
    const size_t suffix = infix.size() + kWorkSuffixLetters;
    if (name.size() < 2 + suffix || name[0] != '.') return false;
    const size_t infix_at = name.size() - suffix;
    if (name.compare(infix_at, infix.size(), infix) != 0) return false;
    for (size_t i = name.size() - kWorkSuffixLetters; i < name.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

// Removes the work files in `dir` that this program, run by this user, left
// when it was killed: regular files of the work file's name, owned by this
// user, unchanged for a minute, and not locked (a running one holds a lock on
// its work file). Whatever cannot be checked is left alone.
void remove_stale_work_files(const std::string& dir) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    const int dir_fd = dirfd(d);
    const time_t now = std::time(nullptr);
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (!is_work_file_name(name)) continue;
        struct stat st {};
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || now - st.st_mtime < kStaleWorkFileSeconds) {
            continue;
        }
        const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        if (fstat(fd, &opened) == 0 && same_file(opened, st) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlinkat(dir_fd, name.c_str(), 0);
        }
        close(fd);
    }
    closedir(d);
}

// A name ".BASE.<program>-XXXXXX" beside `path` under which the unnamed file
// `fd` is linked. Throws FileError.
std::string link_under_hidden_name(int fd, const std::string& path, const std::string& name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6] = {};
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
        std::string hidden = directory_of(path) + "." + base_of(path) + work_infix();
        for (unsigned char r : random) hidden += kLetters[r % (sizeof kLetters - 1)];
        remember_named(hidden);
        if (linkat(AT_FDCWD, proc_path(fd).c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) return hidden;
        forget_named();
        if (errno != EEXIST) break;
    }
    throw FileError(name, with_errno("cannot link the finished file beside it"));
}

}  // namespace

OutputTarget::OutputTarget(const std::string& name) : name_(name) {
    if (name.empty()) throw UsageError("the output file name is empty");
    try {
        resolve_and_open();
    } catch (...) {
        discard();
        throw;
    }
}

void OutputTarget::resolve_and_open() {
    const std::string& name = name_;
    if (name == "-") {
        kind_ = Kind::stream;
        if (g_stdout_was_closed) throw FileError("standard output", "is closed; nothing was processed");
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
            throw FileError("standard output", "is open for reading only; nothing was processed");
        }
        stream_fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (stream_fd_ < 0) throw FileError("standard output", with_errno("cannot write to it"));
        open_work_file(temp_directory(), false);
        return;
    }
    path_ = follow_links(name);
    dir_ = directory_of(path_);
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) throw FileError(name, errno_text(errno));
        kind_ = Kind::new_file;
        open_work_file(dir_, true);
        return;
    }
    if (S_ISDIR(st.st_mode)) throw FileError(name, "is a directory");
    const std::string program = program_name();
    if (S_ISBLK(st.st_mode)) throw FileError(name, "is a block device; " + program + " does not write to one");
    if (S_ISSOCK(st.st_mode)) {
        throw FileError(name,
                        "is a socket; " + program + " writes to files, character devices, FIFOs and standard output");
    }
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        throw FileError(name, "is not a file " + program + " can write to");
    }
    const std::string refusal = why_not_writable(path_, st);
    if (!refusal.empty()) throw FileError(name, refusal);
    if (S_ISREG(st.st_mode)) {
        kind_ = Kind::existing_file;
        existing_ = st;
        try {
            open_work_file(dir_, true);
        } catch (const FileError&) {
            // A directory we may not write: the file can still be rewritten in place.
            open_work_file(temp_directory(), false);
        }
        return;
    }
    // A character device or FIFO: written in order, never replaced.
    kind_ = Kind::stream;
    stream_fd_ = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (stream_fd_ < 0) throw FileError(name, with_errno("cannot open it for writing"));
    open_work_file(temp_directory(), false);
}

OutputTarget::~OutputTarget() { discard(); }

// An unnamed file (O_TMPFILE) in `dir`, or a named one where the file
// system has none; `beside_target` keeps that name for the commit, otherwise
// it is removed at once. An unnamed file beside the target is later linked
// through /proc/self/fd, so it needs /proc.
//
// The lock on the work file tells another run that it is in use (see
// remove_stale_work_files).
void OutputTarget::open_work_file(const std::string& dir, bool beside_target) {
    const std::string where = dir.empty() ? "." : dir;
    if (beside_target) remove_stale_work_files(dir);
    if (!beside_target || access("/proc/self/fd", X_OK) == 0) {
        work_fd_ = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (work_fd_ >= 0) {
            work_beside_target_ = beside_target;
            flock(work_fd_, LOCK_EX | LOCK_NB);
            return;
        }
    }
    const std::string base =
        (beside_target ? "." + base_of(path_) + work_infix() : program_name() + std::string("-")) + "XXXXXX";
    std::string pattern = dir + base;
    work_fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (work_fd_ < 0) throw FileError(name_, with_errno("cannot create a file in " + where));
    if (!beside_target) {
        unlink(pattern.c_str());
        return;
    }
    work_path_ = pattern;
    work_beside_target_ = true;
    remember_named(work_path_);
    flock(work_fd_, LOCK_EX | LOCK_NB);
    // mkstemp makes the file private; give it the mode a new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(work_fd_, 0666 & ~mask) != 0) throw FileError(name_, with_errno("cannot set the file mode"));
}

int64_t OutputTarget::write(const void* data, int64_t count) {
    if (write_error_ != 0 || count <= 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = pwrite(work_fd_, bytes + done, static_cast<size_t>(count - done), position_ + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_error_ = n < 0 ? errno : ENOSPC;  // a write of nothing: the device is full
            break;
        }
        done += n;
    }
    position_ += done;
    end_ = std::max(end_, position_);
    return done;
}

int64_t OutputTarget::read(void* data, int64_t count) {
    const int64_t wanted = std::max<int64_t>(0, std::min(count, end_ - position_));
    int64_t done = 0;
    while (done < wanted) {
        const ssize_t n =
            pread(work_fd_, static_cast<char*>(data) + done, static_cast<size_t>(wanted - done), position_ + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    position_ += done;
    return done;
}

int64_t OutputTarget::seek(int64_t offset, int whence) {
    const int64_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? end_ : 0;
    if (base + offset < 0) return -1;
    position_ = base + offset;
    return position_;
}

void OutputTarget::check_writes() const {
    if (write_error_ != 0) throw_write_failure(write_error_);
}

void OutputTarget::throw_write_failure(int error) const {
    std::string message = "write failed: " + errno_text(error);
    switch (kind_) {
        case Kind::new_file: message += "; no file was made"; break;
        case Kind::existing_file: message += "; left as it was"; break;
        case Kind::stream:
            message += " (in the work file in " + temp_directory() + "); nothing was written to it";
            break;
    }
    throw FileError(kind_ == Kind::stream && path_.empty() ? "standard output" : name_, message);
}

// All that was written is on the device: no write failed, the file system
// took it (fsync, where a delayed write's failure shows; a stream's work file
// is only read back) and the file has the length written.
void OutputTarget::check_on_device() {
    check_writes();
    if (kind_ != Kind::stream && fsync(work_fd_) != 0 && errno != EINVAL) throw_write_failure(errno);
    struct stat st {};
    if (fstat(work_fd_, &st) != 0) throw_write_failure(errno);
    if (st.st_size != end_) {
        throw FileError(name_, "write failed: the finished file holds " + std::to_string(st.st_size) +
                                   " bytes of the " + std::to_string(end_) + " written; " +
                                   (kind_ == Kind::existing_file ? "left as it was" : "no file was made"));
    }
}

void OutputTarget::commit() {
    check_on_device();
    switch (kind_) {
        case Kind::new_file: commit_new_file(); break;
        case Kind::existing_file: commit_existing_file(); break;
        case Kind::stream: copy_to_stream(); break;
    }
    discard();
}

void OutputTarget::commit_new_file() {
    const std::string appeared = std::string("appeared while ") + program_name() + " ran; left as it is";
    if (work_path_.empty()) {
        if (linkat(AT_FDCWD, proc_path(work_fd_).c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) throw FileError(name_, appeared);
            throw FileError(name_, with_errno("cannot link the finished file into place"));
        }
        return;
    }
    if (renameat2(AT_FDCWD, work_path_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) throw FileError(name_, appeared);
        if (errno != EINVAL) throw FileError(name_, with_errno("cannot move the finished file into place"));
        // A file system without RENAME_NOREPLACE.
        struct stat st {};
        if (lstat(path_.c_str(), &st) == 0) throw FileError(name_, appeared);
        if (rename(work_path_.c_str(), path_.c_str()) != 0) {
            throw FileError(name_, with_errno("cannot move the finished file into place"));
        }
    }
    work_path_.clear();
    forget_named();
}

// Replaced by rename when the new file can take the old one's mode, owner and
// group and no other name shares the old one; rewritten in place otherwise.
void OutputTarget::commit_existing_file() {
    struct stat now {};
    if (lstat(path_.c_str(), &now) != 0 || !same_file(now, existing_)) {
        throw FileError(name_, replaced_while_running());
    }
    const bool replace = work_beside_target_ && existing_.st_nlink == 1 &&
                         fchown(work_fd_, existing_.st_uid, existing_.st_gid) == 0 &&
                         fchmod(work_fd_, existing_.st_mode & 01777) == 0;
    if (!replace) {
        rewrite_in_place();
        return;
    }
    const std::string from = work_path_.empty() ? link_under_hidden_name(work_fd_, path_, name_) : work_path_;
    if (rename(from.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        unlink(from.c_str());
        errno = error;
        throw FileError(name_, with_errno("cannot move the finished file into place"));
    }
    work_path_.clear();
    forget_named();
}

// Keeps the file itself (inode, owner, mode, other links). Room for the whole
// output is taken first, so that a full disk fails before a byte changes.
void OutputTarget::rewrite_in_place() {
    const int fd = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw FileError(name_, with_errno("cannot open it for writing"));
    struct stat st {};
    const off_t size = lseek(work_fd_, 0, SEEK_END);
    std::string failure;
    if (fstat(fd, &st) != 0 || !same_file(st, existing_)) {
        failure = replaced_while_running();
    } else if (size > 0 && fallocate(fd, 0, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        failure = with_errno("no room for the output; left as it was");
    } else if (!copy_all(work_fd_, fd) || ftruncate(fd, size) != 0 || fsync(fd) != 0) {
        failure = with_errno("write failed");
    }
    if (close(fd) != 0 && failure.empty()) failure = with_errno("write failed");
    if (!failure.empty()) throw FileError(name_, failure);
}

void OutputTarget::copy_to_stream() {
    const bool copied = copy_all(work_fd_, stream_fd_);
    const int error = errno;
    const int closed = close(stream_fd_);
    stream_fd_ = -1;
    if (!copied || closed != 0) {
        if (!copied) errno = error;
        throw FileError(path_.empty() ? "standard output" : name_, with_errno("write failed"));
    }
}

void OutputTarget::discard() {
    if (work_fd_ >= 0) {
        close(work_fd_);
        work_fd_ = -1;
    }
    if (!work_path_.empty()) {
        unlink(work_path_.c_str());
        work_path_.clear();
        forget_named();
    }
    if (stream_fd_ >= 0) {
        close(stream_fd_);
        stream_fd_ = -1;
    }
}

std::string input_that_is_the_output(const std::string& output, const std::vector<std::string>& inputs) {
    struct stat out {};
    const bool exists = output == "-" ? fstat(STDOUT_FILENO, &out) == 0 : stat(output.c_str(), &out) == 0;
    if (!exists) return std::string();
    for (const std::string& input : inputs) {
        struct stat in {};
        // Standard input is read whole before the output is written.
        if (input == "-") continue;
        if (stat(input.c_str(), &in) == 0 && same_file(in, out)) return input;
    }
    return std::string();
}

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_named_and_die;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int sig : terminating_signals()) {
        struct sigaction current {};
        // A signal ignored from the start (nohup, a background job) stays
        // ignored; another's handler (a sanitizer's) stays.
        if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        sigaction(sig, &action, nullptr);
    }
}

void guard_standard_streams() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) g_stdout_was_closed = true;
        // The lowest free number: this one, the lower ones being open.
        const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) close(null_fd);
    }
}

}  // namespace vox_host
