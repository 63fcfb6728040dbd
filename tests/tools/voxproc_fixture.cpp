/*
 * Runs a program in a child process inside a fresh scratch directory, and makes, writes and reads
 * back the sounds that tests feed it. start() forks with stdout and stderr sent to two files under
 * root_, and finish() waits for that child before reading the files into a RunResult. Both files
 * are truncated by the next start(), so one run has to be finished before another begins. The
 * signal makers are deterministic, and write_sound and read_sound pass 16-bit samples through
 * libsndfile.
 */
#include "voxproc_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace voxproc_test {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

// Works depth first, since rmdir needs an empty directory. lstat does not follow symbolic links,
// so a link is itself unlinked and its target stays; a path that does not exist is a quiet no-op.
void remove_tree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : list_dir(path)) remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void write_sound(const std::string& path, const Sound& sound) {
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = sound.channels;
    info.format = sound.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    const sf_count_t frames = static_cast<sf_count_t>(sound.samples.size()) / sound.channels;
    EXPECT_EQ(sf_writef_short(f, sound.samples.data(), frames), frames);
    sf_close(f);
}

Sound read_sound(const std::string& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded and
    // an empty Sound returned before the null handle is used.
    if (f == nullptr) return sound;
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    sound.format = info.format;
    sound.samples.resize(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_short(f, sound.samples.data(), info.frames), info.frames);
    sf_close(f);
    return sound;
}

Sound mono(std::vector<int16_t> samples, int rate) {
    Sound s;
    s.rate = rate;
    s.samples = std::move(samples);
    return s;
}

std::vector<int16_t> test_signal(size_t length, uint32_t seed) {
    std::vector<int16_t> x(length);
    uint32_t state = seed;
    for (size_t n = 0; n < length; ++n) {
        state = state * 1664525u + 1013904223u;
        const double tone =
            6000.0 * std::sin(0.05 * static_cast<double>(n)) + 3000.0 * std::sin(0.31 * static_cast<double>(n) + 1.0);
        // The top five bits give 0..31, so the added noise runs from -16 to 15 around the tone.
        x[n] = static_cast<int16_t>(std::lround(tone) + static_cast<int>(state >> 27) - 16);
    }
    for (size_t p = 100; p < length; p += 1777) x[p] = 25000;
    return x;
}

int max_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Needs a non-zero block: 1025 samples in blocks of 1024 give 2048, 1024 stay 1024 and 0 stays 0.
size_t rounded_up_to_blocks(size_t samples, size_t block) { return (samples + block - 1) / block * block; }

void write_truncated_wav(const std::string& path, size_t declared, size_t present) {
    write_sound(path, mono(test_signal(declared, 9u)));
    constexpr off_t kHeaderBytes = 44;
    // The header keeps the declared length while the data shrinks, at two bytes a sample, so 100
    // present samples leave 244 bytes.
    ASSERT_EQ(truncate(path.c_str(), kHeaderBytes + static_cast<off_t>(2 * present)), 0);
}

std::vector<int16_t> harmonics(int rate, double seconds) {
    std::vector<int16_t> x(static_cast<size_t>(seconds * rate));
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n) / rate;
        double v = 0.0;
        for (int h = 1; h <= 36; ++h) v += std::sin(2 * M_PI * 190.0 * h * t + 0.3 * h) / h;
        // The amplitudes 1/h sum to about 4.17, so the peak cannot pass about 12500 and fits in 16
        // bits.
        x[n] = static_cast<int16_t>(std::lround(3000.0 * v));
    }
    return x;
}

bool libsndfile_writes(int format, const std::string& scratch_path) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = format;
    SNDFILE* f = sf_open(scratch_path.c_str(), SFM_WRITE, &info);
    if (f != nullptr) sf_close(f);
    unlink(scratch_path.c_str());
    return f != nullptr;
}

void Voxproc::SetUp() {
    char name[] = "/tmp/voxproc-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    work_ = root_ + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
}

pid_t Voxproc::start(const std::vector<std::string>& args, const std::string& program) const {
    const std::string out_path = root_ + "/stdout", err_path = root_ + "/stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // open() returns the lowest free descriptor, which may itself be 1 or 2 when the parent
        // had it closed; closing it then would undo the redirection.
        if (out > STDERR_FILENO) close(out);
        if (err > STDERR_FILENO) close(err);
        if (child_setup_) child_setup_();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached when execv fails; _exit skips the exit handlers and stdio buffers copied from
        // the parent, and finish() reports 127.
        _exit(127);
    }
    return pid;
}

RunResult Voxproc::finish(pid_t pid) const {
    RunResult result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.wait_status = status;
    result.out = read_text(root_ + "/stdout");
    result.err = read_text(root_ + "/stderr");
    return result;
}

void Voxproc::run_ok(const std::vector<std::string>& args, const std::string& program) const {
    const RunResult r = run(args, program);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace voxproc_test
