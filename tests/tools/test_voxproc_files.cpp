// Files voxproc must not harm: special outputs, other users' files, an
// output that is an input, killed runs, full and read-only file systems,
// signals and stale work files.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>
#include "file_node.h"
#include "voxproc_fixture.h"

namespace voxproc_test {
namespace {

using vox_test::Node;
using vox_test::node_of;

constexpr uid_t kOtherUser = 65534;  // "nobody"

// Reads a FIFO in a child process, from before voxproc opens it until it is
// closed, into a file.
class FifoReader {
public:
    FifoReader(const std::string& fifo, const std::string& into) : fifo_(fifo), into_(into) {
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open(fifo.c_str(), O_RDONLY);
            const int out = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            char buffer[4096];
            ssize_t n;
            while ((n = read(in, buffer, sizeof buffer)) > 0) {
                if (write(out, buffer, static_cast<size_t>(n)) != n) _exit(1);
            }
            _exit(in >= 0 && out >= 0 && n == 0 ? 0 : 1);
        }
    }
    // What was read. A writer that never came is stood in for, so that the
    // reader ends (and it is killed if the FIFO is gone).
    std::string finish() {
        int status = 0;
        bool ended = false;
        for (int tries = 0; tries < 500 && !ended; ++tries) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
            if (!ended) usleep(10000);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        return read_text(into_);
    }

private:
    std::string fifo_, into_;
    pid_t pid_ = -1;
};

TEST_F(Voxproc, SpecialOutputsAreWrittenThroughAndNeverReplaced) {
    write_sound(file("in.wav"), mono(test_signal(3000, 14u)));
    run_ok({"vc", "--effect", "none", file("in.wav"), root_ + "/expected.wav"});
    const std::string expected = read_text(root_ + "/expected.wav");
    const bool root = geteuid() == 0;
    std::unique_ptr<FifoReader> reader;

    struct Case {
        const char* name;
        // Makes the target in the working directory; returns the output argument.
        std::function<std::string()> make;
        int status;
        // The names whose node must stay as it was, and where the output
        // must be found ("" for none).
        std::vector<std::string> unchanged;
        std::string written;
    };
    const Case cases[] = {
        {"character device",
         [&] {
             // A private null device where we may make one; else the system's,
             // which a user who cannot make one cannot replace either.
             return mknod(file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? file("null") : "/dev/null";
         },
         0,
         {file("null")},
         ""},
        {"FIFO",
         [&] {
             mkfifo(file("fifo").c_str(), 0600);
             reader.reset(new FifoReader(file("fifo"), root_ + "/from_fifo"));
             return file("fifo");
         },
         0,
         {file("fifo")},
         root_ + "/from_fifo"},
        {"socket",
         [&] {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file("socket").c_str());
             bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
             close(fd);
             return file("socket");
         },
         1,
         {file("socket")},
         ""},
        {"symbolic link to a file",
         [&] {
             std::ofstream(file("target.wav")) << "old\n";
             symlink("target.wav", file("link.wav").c_str());
             return file("link.wav");
         },
         0,
         {file("link.wav")},
         file("target.wav")},
        {"symbolic link to no file yet",
         [&] {
             symlink("new_target.wav", file("dangling.wav").c_str());
             return file("dangling.wav");
         },
         0,
         {file("dangling.wav")},
         file("new_target.wav")},
        {"read-only file (another user's, as root)",
         [&] {
             std::ofstream(file("read_only.wav")) << "keep me\n";
             if (root) chown(file("read_only.wav").c_str(), kOtherUser, kOtherUser);
             chmod(file("read_only.wav").c_str(), 0444);
             return file("read_only.wav");
         },
         1,
         {file("read_only.wav")},
         ""},
        {"own file of mode 0640",
         [&] {
             std::ofstream(file("private.wav")) << "old\n";
             chmod(file("private.wav").c_str(), 0640);
             return file("private.wav");
         },
         0,
         {},
         file("private.wav")},
        {"file with a second hard link",
         [&] {
             std::ofstream(file("linked.wav")) << "old\n";
             link(file("linked.wav").c_str(), file("second_name.wav").c_str());
             return file("linked.wav");
         },
         0,
         {file("linked.wav"), file("second_name.wav")},
         file("second_name.wav")},
        {"standard output", [&] { return std::string("-"); }, 0, {}, root_ + "/stdout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = c.make();
        std::vector<Node> before;
        for (const std::string& name : c.unchanged) before.push_back(node_of(name));
        const Node target_before = node_of(output);
        const RunResult r = run({"vc", "--effect", "none", file("in.wav"), output});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 0 ? 0 : 1) << r.err;
        for (size_t i = 0; i < c.unchanged.size(); ++i) EXPECT_EQ(node_of(c.unchanged[i]), before[i]) << c.unchanged[i];
        if (reader) {
            EXPECT_EQ(reader->finish(), expected);
            reader.reset();
        }
        if (!c.written.empty()) {
            EXPECT_EQ(read_text(c.written), expected);
        }
        // A replaced file keeps its mode, owner and group.
        if (c.status == 0 && target_before.exists && S_ISREG(target_before.mode)) {
            const Node after = node_of(output);
            EXPECT_EQ(after.mode, target_before.mode);
            EXPECT_EQ(after.uid, target_before.uid);
            EXPECT_EQ(after.gid, target_before.gid);
        }
        if (c.status != 0 && S_ISREG(target_before.mode)) {
            EXPECT_EQ(read_text(output), "keep me\n");
        }
        for (const std::string& name : list_dir(work_)) EXPECT_EQ(name.find(".voxproc-"), std::string::npos) << name;
    }
}

TEST_F(Voxproc, AnotherUsersWritableFileKeepsItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    write_sound(file("in.wav"), mono(test_signal(2000, 15u)));
    std::ofstream(file("shared.wav")) << "old\n";
    ASSERT_EQ(chown(file("shared.wav").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(file("shared.wav").c_str(), 0666), 0);
    run_ok({"vc", "--effect", "none", file("in.wav"), file("shared.wav")});
    const Node after = node_of(file("shared.wav"));
    EXPECT_EQ(after.uid, kOtherUser);
    EXPECT_EQ(after.gid, kOtherUser);
    EXPECT_EQ(after.mode & 07777, 0666u);
    EXPECT_EQ(read_sound(file("shared.wav")).samples.size(), 2000u);
}

TEST_F(Voxproc, AnOutputThatIsAnInputIsRefused) {
    write_sound(file("in.wav"), mono(test_signal(2000, 16u)));
    write_sound(file("far.wav"), mono(test_signal(2000, 17u)));
    ASSERT_EQ(link(file("in.wav").c_str(), file("hard.wav").c_str()), 0);
    ASSERT_EQ(symlink("in.wav", file("soft.wav").c_str()), 0);
    const std::string in_before = read_text(file("in.wav")), far_before = read_text(file("far.wav"));
    const std::set<std::string> names = list_dir(work_);
    const std::vector<std::string> cases[] = {
        {"vc", "--effect", "robot", file("in.wav"), work_ + "/./in.wav"},
        {"vc", "--effect", "robot", file("in.wav"), work_ + "/../work/in.wav"},
        {"ns", file("in.wav"), file("hard.wav")},
        {"ns", file("soft.wav"), file("in.wav")},
        {"aec", "--ref", file("far.wav"), file("in.wav"), file("far.wav")},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("same file"), std::string::npos) << r.err;
        EXPECT_EQ(read_text(file("in.wav")), in_before);
        EXPECT_EQ(read_text(file("far.wav")), far_before);
        EXPECT_EQ(list_dir(work_), names);
    }
}

TEST_F(Voxproc, AKilledRunLeavesNoFileBehind) {
    // The input is a FIFO that stalls after its first samples, so voxproc is
    // caught with its output half made.
    ASSERT_EQ(mkfifo(file("in.wav").c_str(), 0600), 0);
    const pid_t pid = start({"vc", "--effect", "none", file("in.wav"), file("out.wav")});
    const int feed = open(file("in.wav").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    write_sound(root_ + "/source.wav", mono(test_signal(100000, 18u)));
    const std::string source = read_text(root_ + "/source.wav").substr(0, 44 + 2 * 5000);
    ASSERT_EQ(write(feed, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    // Wait until it has its work file open in the working directory.
    bool working = false;
    for (int tries = 0; tries < 1000 && !working; ++tries) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const std::string& fd : list_dir(fds)) {
            char target[4096] = {};
            if (readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).rfind(work_ + "/", 0) == 0 && std::string(target) != file("in.wav")) {
                working = true;
            }
        }
        if (!working) usleep(10000);
    }
    EXPECT_TRUE(working);
    kill(pid, SIGKILL);
    finish(pid);
    close(feed);
    EXPECT_EQ(list_dir(work_), std::set<std::string>{"in.wav"});
}

// A tmpfs of its own at `dir`, unmounted at the end. Mounting needs root
// (or a user namespace); where it is refused the test skips, except under
// CI, which runs as root and must run it.
class ScratchMount {
public:
    ScratchMount(const std::string& dir, const std::string& options) : dir_(dir) {
        mkdir(dir.c_str(), 0755);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~ScratchMount() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    bool make_read_only(const std::string& options) {
        return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str()) == 0;
    }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string why_;
};

bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

#define REQUIRE_MOUNT(scratch)                                                                             \
    do {                                                                                                   \
        if (!(scratch).mounted()) {                                                                        \
            if (under_ci()) FAIL() << "cannot mount a tmpfs (" << (scratch).why() << "); CI runs as root"; \
            GTEST_SKIP() << "cannot mount a tmpfs here (" << (scratch).why() << ")";                       \
        }                                                                                                  \
    } while (0)

// Fills the file system of `dir` but for about `spare_bytes`.
void fill_but(const std::string& dir, off_t spare_bytes) {
    const std::string filler = dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> chunk(1 << 16, 'x');
    off_t size = 0;
    for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) size += n;
    ASSERT_EQ(ftruncate(fd, std::max<off_t>(0, size - spare_bytes)), 0);
    close(fd);
}

// In the environment of a child: voxproc on a file system without O_TMPFILE,
// where its work file beside the output has a name.
void without_tmpfile() {
    setenv("LD_PRELOAD", NO_TMPFILE_PRELOAD_PATH, 1);
    // A sanitized voxproc takes a library preloaded before its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
}

// On a full file system every output type fails with the device's reason,
// keeps the file it would have replaced and leaves nothing else (the MP3
// writer does not report its failed writes: it exited 0 and truncated the
// file), with an unnamed work file and with a named one.
TEST_F(Voxproc, AFullFileSystemFailsEveryOutputTypeAndKeepsTheOldFile) {
    const std::string full = root_ + "/full";
    ScratchMount scratch(full, "size=1m");
    REQUIRE_MOUNT(scratch);
    write_sound(file("short.wav"), mono(test_signal(4000, 44u)));
    // Noise, which no codec makes small: 20 s at 16 kHz.
    std::vector<int16_t> noise(20 * 16000);
    uint32_t state = 45u;
    for (int16_t& v : noise) v = static_cast<int16_t>((state = state * 1664525u + 1013904223u) >> 18) - 8192;
    write_sound(file("long.wav"), mono(noise));
    struct Type {
        const char* extension;
        int format;
    };
    const Type types[] = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
        {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
        {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
    };
    for (const Type& type : types) {
        if (!libsndfile_writes(type.format, file("probe"))) continue;
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::string(type.extension) + (named ? " without O_TMPFILE" : ""));
            child_setup_ = named ? without_tmpfile : std::function<void()>();
            for (const std::string& name : list_dir(full)) unlink((full + "/" + name).c_str());
            const std::string good = full + "/good." + type.extension, fresh = full + "/new." + type.extension;
            run_ok({"vc", "--effect", "none", file("short.wav"), good});
            const std::string before = read_text(good);
            fill_but(full, 16 << 10);
            for (const std::string& output : {good, fresh}) {
                const RunResult r = run({"vc", "--effect", "none", file("long.wav"), output});
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_EQ(r.err, "voxproc: " + output + ": write failed: no space left on the device; " +
                                     (output == good ? "left as it was" : "no file was made") + "\n");
                EXPECT_EQ(read_text(good), before);
                EXPECT_EQ(list_dir(full), (std::set<std::string>{"filler", good.substr(full.size() + 1)}));
            }
        }
    }
}

// An existing output on a read-only mount is refused as such, not by its
// mode and owner, which would let the user write it elsewhere.
TEST_F(Voxproc, AReadOnlyFileSystemIsNamed) {
    const std::string ro = root_ + "/ro";
    ScratchMount scratch(ro, "size=1m");
    REQUIRE_MOUNT(scratch);
    write_sound(file("in.wav"), mono(test_signal(2000, 46u)));
    run_ok({"vc", "--effect", "none", file("in.wav"), ro + "/old.wav"});
    const std::string before = read_text(ro + "/old.wav");
    ASSERT_TRUE(scratch.make_read_only("size=1m")) << std::strerror(errno);
    const RunResult existing = run({"vc", "--effect", "none", file("in.wav"), ro + "/old.wav"});
    EXPECT_EQ(existing.status, 1);
    EXPECT_EQ(existing.err, "voxproc: " + ro + "/old.wav: is on a read-only file system; left as it is\n");
    const RunResult fresh = run({"vc", "--effect", "none", file("in.wav"), ro + "/new.wav"});
    EXPECT_EQ(fresh.status, 1);
    EXPECT_NE(fresh.err.find("the file system is read-only"), std::string::npos) << fresh.err;
    EXPECT_EQ(read_text(ro + "/old.wav"), before);
    EXPECT_EQ(list_dir(ro), std::set<std::string>{"old.wav"});
}

// voxproc reading a FIFO that stalls after its first samples, caught with
// its output half made in a named work file beside the output.
class StalledRun {
public:
    StalledRun(const std::string& fifo, const std::string& work_dir, const std::function<pid_t()>& start) {
        mkfifo(fifo.c_str(), 0600);
        pid_ = start();
        feed_ = open(fifo.c_str(), O_WRONLY);
        const std::string source = fifo + ".source";
        write_sound(source, mono(test_signal(100000, 18u)));
        const std::string head = read_text(source).substr(0, 44 + 2 * 5000);
        unlink(source.c_str());
        if (write(feed_, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return;
        for (int tries = 0; tries < 1000 && !working_; ++tries) {
            for (const std::string& name : list_dir(work_dir)) working_ |= name.find(".voxproc-") != std::string::npos;
            if (!working_) usleep(10000);
        }
    }
    ~StalledRun() {
        if (feed_ >= 0) close(feed_);
    }
    pid_t pid() const { return pid_; }
    bool working() const { return working_; }

private:
    pid_t pid_ = -1;
    int feed_ = -1;
    bool working_ = false;
};

// Where the work file has a name, every signal that ends voxproc and can be
// caught removes it (SIGUSR1 and SIGALRM left it behind); one ignored from
// the start (nohup) stays ignored.
TEST_F(Voxproc, EverySignalThatEndsARunRemovesItsNamedWorkFile) {
    struct Case {
        int signal;
        bool ignored_from_the_start;
    };
    const Case cases[] = {
        {SIGHUP, false},  {SIGINT, false},  {SIGQUIT, false},      {SIGTERM, false},   {SIGUSR1, false},
        {SIGUSR2, false}, {SIGALRM, false}, {SIGPIPE, false},      {SIGVTALRM, false}, {SIGXCPU, false},
        {SIGPROF, false}, {SIGABRT, false}, {SIGRTMIN + 2, false}, {SIGHUP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored_from_the_start ? ", ignored from the start" : ""));
        child_setup_ = [c] {
            without_tmpfile();
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            if (c.ignored_from_the_start) signal(c.signal, SIG_IGN);
        };
        int status = 0;
        {
            StalledRun stalled(file("in.wav"), work_, [this] {
                return start({"vc", "--effect", "none", file("in.wav"), file("out.wav")});
            });
            ASSERT_TRUE(stalled.working());
            kill(stalled.pid(), c.signal);
            if (c.ignored_from_the_start) {
                usleep(200000);
                EXPECT_EQ(waitpid(stalled.pid(), &status, WNOHANG), 0) << "ended by an ignored signal";
                kill(stalled.pid(), SIGTERM);
            }
            waitpid(stalled.pid(), &status, 0);
        }
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.ignored_from_the_start ? SIGTERM : c.signal);
        EXPECT_EQ(list_dir(work_), std::set<std::string>{"in.wav"});
        unlink(file("in.wav").c_str());
    }
}

// A work file left by a killed run (SIGKILL cannot be caught) is removed by
// the next run that writes in its directory, once it is a minute old, if it
// is this user's and no running voxproc holds it; nothing else is touched.
TEST_F(Voxproc, StaleWorkFilesOfAKilledRunAreRemovedByTheNextRun) {
    // What a run killed without O_TMPFILE leaves, made a minute old.
    child_setup_ = without_tmpfile;
    {
        StalledRun stalled(file("fifo.wav"), work_, [this] {
            return start({"vc", "--effect", "none", file("fifo.wav"), file("killed.wav")});
        });
        ASSERT_TRUE(stalled.working());
        kill(stalled.pid(), SIGKILL);
        waitpid(stalled.pid(), nullptr, 0);
    }
    child_setup_ = nullptr;
    unlink(file("fifo.wav").c_str());
    std::set<std::string> left = list_dir(work_);
    ASSERT_EQ(left.size(), 1u);
    const std::string killed_left = *left.begin();
    const timeval long_ago[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(utimes(file(killed_left).c_str(), long_ago), 0);

    write_sound(file("in.wav"), mono(test_signal(2000, 47u)));
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        bool stale;
    };
    const Case cases[] = {
        {".out.wav.voxproc-Ab12Cd", true},      // of this output
        {".other.flac.voxproc-Zz9999", true},   // of another output in the folder
        {".fresh.wav.voxproc-Fr3shA", false},   // under a minute old
        {".busy.wav.voxproc-Busy01", false},    // locked by a running voxproc
        {".theirs.wav.voxproc-Other1", false},  // another user's
        {".short.wav.voxproc-abc", false},      // not the pattern
        {"plain.wav.voxproc-Ab12Cd", false},    // not hidden
        {".dir.wav.voxproc-Dir001", false},     // a directory
    };
    int busy_fd = -1;
    for (const Case& c : cases) {
        const std::string path = file(c.name);
        if (std::string(c.name).find(".dir.") == 0) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            std::ofstream(path) << "work in progress\n";
        }
        if (std::string(c.name).find(".fresh.") != 0) {
            ASSERT_EQ(utimes(path.c_str(), long_ago), 0);
        }
        if (std::string(c.name).find(".busy.") == 0) {
            busy_fd = open(path.c_str(), O_RDONLY);
            ASSERT_EQ(flock(busy_fd, LOCK_EX), 0);
        }
        if (std::string(c.name).find(".theirs.") == 0 && root) {
            ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
        }
    }
    run_ok({"vc", "--effect", "none", file("in.wav"), file("out.wav")});
    close(busy_fd);
    EXPECT_EQ(access(file(killed_left).c_str(), F_OK), -1) << killed_left << " was left";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool theirs_but_mine = !root && std::string(c.name).find(".theirs.") == 0;  // not given away
        EXPECT_EQ(access(file(c.name).c_str(), F_OK) == 0, !c.stale && !theirs_but_mine);
    }
    EXPECT_EQ(read_sound(file("out.wav")).samples.size(), 2000u);
}

}  // namespace
}  // namespace voxproc_test
