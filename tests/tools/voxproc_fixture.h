// The shared fixture of voxproc's tests: voxproc run as a user runs it
// (files in, files out, exit status and stderr) in a scratch directory of
// its own, and the sound files and signals the tests give it.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace voxproc_test {

struct RunResult {
    int status = -1;      // exit status; -1 if the program did not exit normally
    int wait_status = 0;  // as waitpid gives it
    std::string out;      // standard output
    std::string err;      // standard error
};

std::string read_text(const std::string& path);
std::set<std::string> list_dir(const std::string& dir);
void remove_tree(const std::string& path);

struct Sound {
    int rate = 16000;
    int channels = 1;
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<int16_t> samples;  // interleaved
};

void write_sound(const std::string& path, const Sound& sound);
Sound read_sound(const std::string& path);
Sound mono(std::vector<int16_t> samples, int rate = 16000);

// A tone with a few impulses on it: `length` samples, seeded.
std::vector<int16_t> test_signal(size_t length, uint32_t seed);

// Largest |a[i] - b[i]| over the common length.
int max_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b);

size_t rounded_up_to_blocks(size_t samples, size_t block);

// A voice-like signal: 36 harmonics of 190 Hz (up to 6.84 kHz) falling as
// 1/h, the same continuous signal at any rate.
std::vector<int16_t> harmonics(int rate, double seconds);

// Whether this system's libsndfile writes `format` (MP3 needs its encoder),
// tried at `scratch_path`.
bool libsndfile_writes(int format, const std::string& scratch_path);

// A mono 16-bit WAV whose header declares `declared` frames of which only
// the first `present` are in the file (a download or copy cut short).
void write_truncated_wav(const std::string& path, size_t declared, size_t present);

class Voxproc : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { remove_tree(root_); }

    // A path in the working directory, where inputs and outputs go.
    std::string file(const std::string& name) const { return work_ + "/" + name; }

    RunResult run(const std::vector<std::string>& args, const std::string& program = VOXPROC_PATH) const {
        return finish(start(args, program));
    }

    // Starts voxproc (or `program`) with its standard output and error going
    // to files, after child_setup_ (in the child) when a test sets it.
    pid_t start(const std::vector<std::string>& args, const std::string& program = VOXPROC_PATH) const;
    RunResult finish(pid_t pid) const;

    // Runs and expects success with nothing on stderr.
    void run_ok(const std::vector<std::string>& args, const std::string& program = VOXPROC_PATH) const;

    std::string root_, work_;
    std::function<void()> child_setup_;
};

}  // namespace voxproc_test
