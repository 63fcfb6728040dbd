// voxproc run as a user runs it: files in, files out, exit status and stderr.
#include <dirent.h>
#include <dlfcn.h>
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

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "echo_canceller.h"
#include "noise_suppressor.h"
#include "voice_changer.h"
#include "vox_engine.h"
#include "voxproc_engine.h"
#include "vxm_writer.h"

namespace {

// Runs voxproc as a child process inside a fresh temporary directory and checks its exit status,
// its stderr text, the samples it wrote and the names it left behind. A typical test synthesises a
// signal, writes it with write_sound, calls run or run_ok (start forks and execs, finish waits and
// collects), then reads the output back and compares. Inputs and outputs live in work_, while
// captured streams and reference files go to root_, so a listing of work_ shows just what a run
// left there. child_setup_ is shared state: start calls it in the child, so it must be set before
// a run and stays in force for later runs of the same test. The synthesis tests also run the
// library from the test itself and expect voxproc's raw stream to equal it sample for sample.
struct RunResult {
    int status = -1;  // exit status; -1 if the program did not exit normally
    int wait_status = 0;  // as waitpid gives it
    std::string out;  // standard output
    std::string err;  // standard error
};

// A file that cannot be opened reads as an empty string, because the iterator of a failed stream
// is at its end at once. A caller that must tell a missing file from an empty one needs a check of
// its own.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Snapshots a directory as a sorted set, so two listings compare equal whatever order readdir
// gives. Tests take one before a run and one after. A directory that cannot be opened yields an
// empty set, not a failure.
std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            // The name is copied because readdir may reuse the entry's storage on the next call.
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

// Deletes depth first, since rmdir takes empty directories alone. It uses lstat, so a symbolic
// link is unlinked itself and its target is not entered. A path that does not exist is ignored,
// and so are failed deletions.
void remove_tree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // list_dir has read all the names and closed the directory before the first deletion, so
        // removing entries cannot disturb the iteration and no directory handles pile up with
        // depth.
        for (const std::string& name : list_dir(path)) remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// One audio file in memory. The defaults describe a 16 kHz mono 16-bit WAV, the form most tests
// want; the number of frames is samples.size() / channels.
struct Sound {
    int rate = 16000;
    int channels = 1;
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<int16_t> samples;  // interleaved
};

// Writes the samples in the given format. The ASSERT returns from this helper and not from the
// calling test, which goes on with the failure recorded. An empty sample vector produces a file
// that has a header and no frames.
void write_sound(const std::string& path, const Sound& sound) {
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = sound.channels;
    info.format = sound.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    // libsndfile counts frames, one sample per channel: 4000 interleaved stereo samples are 2000
    // frames. A trailing incomplete frame is dropped by the integer division.
    const sf_count_t frames = static_cast<sf_count_t>(sound.samples.size()) / sound.channels;
    EXPECT_EQ(sf_writef_short(f, sound.samples.data(), frames), frames);
    sf_close(f);
}

Sound read_sound(const std::string& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // ASSERT macros need a function that returns void, so this one records the failure and returns
    // a default Sound. Its sample vector is empty, which then fails the caller's length check.
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (f == nullptr) return sound;
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    sound.format = info.format;
    // The buffer takes frames times channels. sf_readf_short converts whatever sample type the
    // file holds to 16 bits, so float, FLAC and lossy files can be compared with the same helpers.
    sound.samples.resize(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_short(f, sound.samples.data(), info.frames), info.frames);
    sf_close(f);
    return sound;
}

// Takes the samples by value and moves them, so a temporary such as the result of test_signal
// reaches the Sound without a copy.
Sound mono(std::vector<int16_t> samples, int rate = 16000) {
    Sound s;
    s.rate = rate;
    s.samples = std::move(samples);
    return s;
}

// A tone with a few impulses on it: `length` samples, seeded.
std::vector<int16_t> test_signal(size_t length, uint32_t seed) {
    std::vector<int16_t> x(length);
    uint32_t state = seed;
    for (size_t n = 0; n < length; ++n) {
        // A linear congruential generator on 32 unsigned bits. Unsigned overflow wraps by
        // definition, so a seed gives the same sequence on each run, and tests can rebuild an
        // input instead of keeping it.
        state = state * 1664525u + 1013904223u;
        const double tone = 6000.0 * std::sin(0.05 * static_cast<double>(n)) +
                            3000.0 * std::sin(0.31 * static_cast<double>(n) + 1.0);
        // The shift keeps the top 5 bits, 0 to 31, so the noise is -16 to 15. With the tones' 9000
        // at most, the sum stays far inside 16 bits.
        x[n] = static_cast<int16_t>(std::lround(tone) + static_cast<int>(state >> 27) - 16);
    }
    // Impulses land at 100, 1877, 3654 and so on. They rise far above the tone, so an output
    // shifted by a single sample differs by thousands and not by a few steps. A signal of 100
    // samples or fewer has none.
    for (size_t p = 100; p < length; p += 1777) x[p] = 25000;
    return x;
}

// Largest |a[i] - b[i]| over the common length.
int max_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    // The samples are promoted to int before the subtraction, so even 32767 - (-32768) = 65535
    // does not overflow. Two vectors of different lengths can still give 0, and so can an empty
    // one, so the length needs a check of its own.
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Integer rounding up: with a block of 4, 5 samples give (5 + 3) / 4 * 4 = 8, 4 stay 4 and 0 stays
// 0. This is the length of a raw stream, which consists of whole blocks.
size_t rounded_up_to_blocks(size_t samples, size_t block) { return (samples + block - 1) / block * block; }

// A mono 16-bit WAV whose header declares `declared` frames of which only
// the first `present` are in the file (a download or copy cut short).
void write_truncated_wav(const std::string& path, size_t declared, size_t present) {
    // The complete file is written first, so that its header states the full length; the cut
    // afterwards leaves that header as it is.
    write_sound(path, mono(test_signal(declared, 9u)));
    constexpr off_t kHeaderBytes = 44;
    // A mono 16-bit frame takes 2 bytes, so 6000 present frames leave 44 + 12000 = 12044 bytes.
    // With `present` 0 just the header remains, still declaring its frames.
    ASSERT_EQ(truncate(path.c_str(), kHeaderBytes + static_cast<off_t>(2 * present)), 0);
}

// Fixture that gives each test its own directory tree and the means to run programs in it.
// GoogleTest builds a new fixture object per test, so child_setup_ starts out empty each time.
class Voxproc : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/voxproc-test-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable array and not a string
        // literal.
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
        work_ = root_ + "/work";
        ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    }
    // GoogleTest calls TearDown even after a failed SetUp. If no directory was made, root_ is
    // empty, lstat fails on it and remove_tree returns without deleting a thing.
    void TearDown() override { remove_tree(root_); }

    // A path in the working directory, where inputs and outputs go.
    std::string file(const std::string& name) const { return work_ + "/" + name; }

    // One complete run. The captured streams go to the same two files each time, so a second run
    // replaces what the first one printed; the RunResult holds its own copy of the text.
    RunResult run(const std::vector<std::string>& args, const std::string& program = VOXPROC_PATH) const {
        return finish(start(args, program));
    }

    // Starts voxproc (or `program`) with its standard output and error going
    // to files, after child_setup_ (in the child) when a test sets it.
    pid_t start(const std::vector<std::string>& args, const std::string& program = VOXPROC_PATH) const {
        // The captures lie in root_, not in work_; otherwise they would show up in the listings
        // that tests compare before and after a run.
        const std::string out_path = root_ + "/stdout", err_path = root_ + "/stderr";
        const pid_t pid = fork();
        if (pid == 0) {
            // O_TRUNC clears the text of the previous run, which would otherwise remain behind a
            // shorter output.
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            // If the test program itself was started with a standard stream closed, open may
            // return 1 or 2. Closing that number would close the stream just set up, so just the
            // spare descriptors above 2 are closed.
            if (out > STDERR_FILENO) close(out);
            if (err > STDERR_FILENO) close(err);
            // The hook runs after the redirection, so it can close or alter the streams voxproc
            // will see, and before execv, across which the environment, resource limits and
            // ignored signals carry over.
            if (child_setup_) child_setup_();
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the arguments by this null pointer. The other pointers refer
            // to the strings in `program` and `args`, which stay alive up to the call.
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached when execv fails. _exit skips the exit handlers and the buffered output
            // copied from the test process, which would otherwise be written twice. 127 is the
            // status a shell gives for a command it cannot find.
            _exit(127);
        }
        return pid;
    }

    // Waits for the child to end before it reads the captures, so they are complete. It also reaps
    // the process, so it must be called once per pid.
    RunResult finish(pid_t pid) const {
        RunResult result;
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal has no exit status and gets -1, which no expected status
        // equals. The signal can still be read from wait_status.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.wait_status = status;
        result.out = read_text(root_ + "/stdout");
        result.err = read_text(root_ + "/stderr");
        return result;
    }

    // Runs and expects success with nothing on stderr.
    void run_ok(const std::vector<std::string>& args, const std::string& program = VOXPROC_PATH) const {
        const RunResult r = run(args, program);
        // The ASSERT ends run_ok, not the test that called it. The caller goes on, and usually
        // fails next on the output it reads.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }

    std::string root_, work_;
    // Called in the forked child by each start while it is set, so what it changes does not reach
    // the test process. Assigning an empty function or nullptr turns it off again.
    std::function<void()> child_setup_;
};

// ---- Alignment: the output lines up with the input -----------------------

TEST_F(Voxproc, PassThroughReturnsTheInputAtItsLength) {
    // Lengths around the block and the delay (an empty file is an error).
    for (size_t length : {size_t{1}, size_t{383}, size_t{1023}, size_t{2048}, size_t{5001}}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::vector<int16_t> in = test_signal(length, 7u);
        write_sound(file("in.wav"), mono(in));
        run_ok({"vc", "--effect", "none", file("in.wav"), file("out.wav")});
        const Sound out = read_sound(file("out.wav"));
        // The length comes first, because max_difference looks at the common part alone.
        ASSERT_EQ(out.samples.size(), in.size());
        EXPECT_LE(max_difference(out.samples, in), 1);  // one step of truncation
    }
}

// With the pass-through voice and --keep-delay a single impulse shows the delay directly: it must
// come out VC_DELAY_SAMPLES later, near its old height, with silence around it. The length is that
// of whole blocks, not of the input.
TEST_F(Voxproc, KeepDelayWritesTheRawStream) {
    std::vector<int16_t> in(3000, 0);
    in[500] = 20000;
    write_sound(file("in.wav"), mono(in));
    run_ok({"vc", "--effect", "none", "--keep-delay", file("in.wav"), file("out.wav")});
    const Sound out = read_sound(file("out.wav"));
    ASSERT_EQ(out.samples.size(), rounded_up_to_blocks(in.size(), VC_BLOCK_SAMPLES));
    size_t peak = 0;
    for (size_t i = 0; i < out.samples.size(); ++i) {
        // The strict comparison keeps the first of equal peaks. A silent output leaves the peak at
        // 0, which the check against 500 plus the delay then catches.
        if (std::abs(out.samples[i]) > std::abs(out.samples[peak])) peak = i;
    }
    EXPECT_EQ(peak, 500u + VC_DELAY_SAMPLES);
    EXPECT_NEAR(out.samples[peak], 20000, 1);
    for (size_t i = 0; i < out.samples.size(); ++i) {
        if (i != peak) {
            EXPECT_LE(std::abs(out.samples[i]), 1) << "at " << i;
        }
    }
}

// Where the energy of x[from, to) lies on average (its centroid).
double energy_centre(const std::vector<int16_t>& x, size_t from, size_t to) {
    // Each index is weighted by the square of its sample. For a steady tone from 3000 up to but
    // not including 7000 the result is about 4999.5. It tells where a sound lies even when an
    // effect has changed its waveform.
    double weighted = 0.0, total = 0.0;
    // `to` may lie past the end and is cut to the length; `from` at or beyond the end sums
    // nothing.
    for (size_t i = from; i < std::min(to, x.size()); ++i) {
        const double e = static_cast<double>(x[i]) * x[i];
        weighted += e * static_cast<double>(i);
        total += e;
    }
    // Silence has no centre. -1 is no index, so a comparison with an expected position fails
    // instead of passing by accident.
    return total > 0.0 ? weighted / total : -1.0;
}

// Unlike energy_centre this does not clamp the range: `to` must not exceed x.size(), and `from`
// must be less than `to`, or the mean divides by zero.
double rms(const std::vector<int16_t>& x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// The uncle voice changes the waveform, so samples cannot be compared one by one. The test instead
// compares where the energy lies, and whether the end of the input comes out at all.
TEST_F(Voxproc, UncleIsAlignedByItsOwnDelayAndFlushedToTheEnd) {
    // At 16 kHz, and from a 48 kHz file through the 16 kHz stream, where the
    // voice's 940 samples are three times as many of the file's.
    for (const size_t scale : {size_t{1}, size_t{3}}) {
        const int rate = static_cast<int>(16000 * scale);
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        // Two bursts of a 220 Hz tone: one in the middle, one in the input's
        // last 600 (16 kHz) samples, which the voice gives back only 940
        // samples later.
        const size_t length = 12000 * scale, burst_from = 3000 * scale, burst_to = 7000 * scale;
        // At 16 kHz the tail starts at 12000 - 600 = 11400, well clear of the burst that ends at
        // 7000.
        const size_t tail_from = length - 600 * scale;
        std::vector<int16_t> in(length, 0);
        for (size_t n = 0; n < length; ++n) {
            if ((n >= burst_from && n < burst_to) || n >= tail_from) {
                in[n] = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 220.0 * n / rate)));
            }
        }
        write_sound(file("in.wav"), mono(in, rate));
        run_ok({"vc", "--effect", "uncle", file("in.wav"), file("out.wav")});
        const std::vector<int16_t> out = read_sound(file("out.wav")).samples;
        ASSERT_EQ(out.size(), length);
        // The burst's energy sits where the input's does (it would be 556
        // samples late with the other voices' 384-sample delay removed).
        const double centre = (burst_from + burst_to - 1) / 2.0;
        // The window ends 800 (16 kHz) samples before the tail, at 10600, so the tail cannot pull
        // the mean. The expected centre is (3000 + 7000 - 1) / 2 = 4999.5, and the tolerance of 48
        // samples is 3 ms.
        EXPECT_NEAR(energy_centre(out, 0, tail_from - 800 * scale), centre, 48.0 * scale);
        // And the tail has come out.
        EXPECT_GT(rms(out, tail_from, length), 0.5 * rms(in, tail_from, length));

        run_ok({"vc", "--effect", "uncle", "--keep-delay", file("in.wav"), file("raw.wav")});
        const std::vector<int16_t> raw = read_sound(file("raw.wav")).samples;
        // The raw stream is whole 16 kHz blocks, then converted to the file's rate. The conversion
        // may round the length, hence the tolerance of one sample.
        EXPECT_NEAR(static_cast<double>(raw.size()),
                    static_cast<double>(rounded_up_to_blocks(12000, VC_BLOCK_SAMPLES) * scale), 1.0);
        // In the raw stream the tail begins at 11400 + 940 = 12340. The window ends at 11400 + 140
        // = 11540, again 800 samples ahead of it, while the delayed burst has ended by about 7940.
        EXPECT_NEAR(energy_centre(raw, 0, tail_from + 140 * scale), centre + 940.0 * scale, 48.0 * scale);
    }
}

TEST_F(Voxproc, ChannelPicksOneChannelOfAStereoFile) {
    // The two signals share their tones and impulses and differ in the seeded noise of -16 to 15.
    // The limit of 1 below is tight enough to tell the right channel from the left one or a mix.
    const std::vector<int16_t> left = test_signal(3000, 1u), right = test_signal(3000, 2u);
    Sound stereo;
    stereo.channels = 2;
    for (size_t i = 0; i < left.size(); ++i) {
        stereo.samples.push_back(left[i]);
        stereo.samples.push_back(right[i]);
    }
    write_sound(file("stereo.wav"), stereo);
    run_ok({"vc", "--effect", "none", "--channel", "2", file("stereo.wav"), file("out.wav")});
    const Sound out = read_sound(file("out.wav"));
    EXPECT_EQ(out.channels, 1);
    ASSERT_EQ(out.samples.size(), right.size());
    EXPECT_LE(max_difference(out.samples, right), 1);
}

TEST_F(Voxproc, OtherFormatsAreConvertedAndTheRateKeptAtTheNativeRate) {
    // A float file at 8 kHz: full scale is 1.0, taken as 32768.
    const std::vector<float> values = {0.5f, -0.5f, 0.25f, -1.0f, 0.999969482421875f, 0.0f};
    std::vector<float> in;
    // 400 repeats of the 6 values give 2400 samples, so each value meets many positions in a
    // block.
    for (int repeat = 0; repeat < 400; ++repeat) in.insert(in.end(), values.begin(), values.end());
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(file("float.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, in.data(), static_cast<sf_count_t>(in.size()));
    sf_close(f);

    // At the native rate no converter lies between the file and the library, so the samples can be
    // expected back within one step.
    run_ok({"vc", "--effect", "none", "--rate", "native", file("float.wav"), file("out.wav")});
    const Sound wav = read_sound(file("out.wav"));
    EXPECT_EQ(wav.rate, 8000);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(wav.samples.size(), in.size());
    std::vector<int16_t> expected;
    // Only the upper end needs the limit: 1.0 would become 32768, one too many for 16 bits, while
    // -1.0 becomes -32768, which fits. 0.5 becomes 16384.
    for (float v : in) expected.push_back(static_cast<int16_t>(std::lround(std::min(v * 32768.0, 32767.0))));
    EXPECT_LE(max_difference(wav.samples, expected), 1);

    // The output's type follows its extension.
    run_ok({"vc", "--effect", "none", "--rate", "native", file("float.wav"), file("out.flac")});
    const Sound flac = read_sound(file("out.flac"));
    EXPECT_EQ(flac.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // FLAC is lossless, so both runs must give equal samples and not merely close ones.
    EXPECT_EQ(flac.samples, wav.samples);
}

// Whether this system's libsndfile writes `format` (MP3 needs its encoder).
bool libsndfile_writes(int format, const std::string& scratch_path) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = format;
    // Opening for writing is the test itself: libsndfile refuses a format, or a rate for it, that
    // this build cannot encode. The scratch file is removed whatever the outcome, so a later
    // directory listing does not see it.
    SNDFILE* f = sf_open(scratch_path.c_str(), SFM_WRITE, &info);
    if (f != nullptr) sf_close(f);
    unlink(scratch_path.c_str());
    return f != nullptr;
}

// The format is read back from the file's own header, so the check does not depend on the name.
// "out.AIFF" covers upper case, and a name without an extension must give WAV.
TEST_F(Voxproc, OutputTypeFollowsTheExtension) {
    write_sound(file("in.wav"), mono(test_signal(5000, 8u)));
    struct Case {
        const char* name;
        int format;
    };
    const Case cases[] = {
        {"out.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"out.AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"out.oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"out.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        {"no_extension", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"dir.flac/out", SF_FORMAT_WAV | SF_FORMAT_PCM_16},  // the directory's dot is no extension
    };
    ASSERT_EQ(mkdir(file("dir.flac").c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the system's libsndfile lacks an encoder, voxproc must refuse the type as a
        // command line error. The case then tests that path instead of being skipped.
        if (!libsndfile_writes(c.format, file("probe"))) {
            EXPECT_EQ(run({"vc", "--effect", "none", file("in.wav"), file(c.name)}).status, 2);
            continue;
        }
        run_ok({"vc", "--effect", "none", file("in.wav"), file(c.name)});
        const Sound out = read_sound(file(c.name));
        EXPECT_EQ(out.format, c.format);
        EXPECT_EQ(out.rate, 16000);
    }
}

// ---- Errors: one line on stderr, nothing left behind ----------------------

struct ErrorCase {
    const char* name;
    int status;  // 1: a file, library or engine failed; 2: the command line
    // A function and not a ready list, because the paths depend on the fixture's directory, which
    // exists only once the test runs. It gets a callback that turns a name into a path there.
    std::function<std::vector<std::string>(const std::function<std::string(const char*)>& file)> args;
};

TEST_F(Voxproc, ErrorsGiveOneLineAndLeaveNoFile) {
    write_sound(file("mono.wav"), mono(test_signal(2000, 3u)));
    write_sound(file("mono8k.wav"), mono(test_signal(2000, 4u), 8000));
    write_sound(file("mono44k.wav"), mono(test_signal(2000, 4u), 44100));
    Sound stereo;
    stereo.channels = 2;
    // 4000 interleaved samples are 2000 stereo frames, as long as the mono files. The length thus
    // cannot be the reason why a case with this file fails.
    stereo.samples = test_signal(4000, 5u);
    write_sound(file("stereo.wav"), stereo);
    std::ofstream(file("text.wav")) << "this is not a sound file\n";
    write_sound(file("header_only.wav"), mono({}));
    write_truncated_wav(file("no_data.wav"), 3000, 0);
    using vox_test::ModelNetwork;
    using vox_test::ModelSynthesis;
    vox_test::write_file(file("aec.vxm"), vox_test::synthetic_model_bytes(ModelNetwork::aec, ModelSynthesis::none, 1));
    vox_test::write_file(file("ns.vxm"), vox_test::synthetic_model_bytes(ModelNetwork::ns, ModelSynthesis::designed, 1));
    vox_test::write_file(file("full.vxm"), vox_test::synthetic_model_bytes(ModelNetwork::ns, ModelSynthesis::full, 1));
    std::vector<uint8_t> damaged = vox_test::synthetic_model_bytes(ModelNetwork::ns, ModelSynthesis::designed, 1);
    // Keeps the first third of a valid model, so its beginning is intact and the rest of the data
    // is absent.
    damaged.resize(damaged.size() / 3);
    vox_test::write_file(file("damaged.vxm"), damaged);
    // Taken after the last input is written. From here on each failing run must leave exactly this
    // set of names.
    const std::set<std::string> inputs = list_dir(work_);

    using F = std::function<std::string(const char*)>;
    // The numeric cases sit just outside what is accepted: --mix -1 and 101 around 0 to 100, and
    // the engine value 2147483648 one above the largest int32_t. When adding a case, pick the
    // status by its cause, and use just inputs made above or a name meant to be missing.
    const ErrorCase cases[] = {
        {"missing input", 1, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "robot", f("nothing.wav"), f("out.wav")}; }},
        {"not audio", 1, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "robot", f("text.wav"), f("out.wav")}; }},
        {"input is a directory", 1, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "robot", f(""), f("out.wav")}; }},
        {"stereo without --channel", 1, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", f("stereo.wav"), f("out.wav")}; }},
        {"channel out of range", 1, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", "--channel", "3", f("stereo.wav"), f("out.wav")}; }},
        {"output directory missing", 1, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", f("mono.wav"), f("no/such/dir/out.wav")}; }},
        {"input of a header only", 1, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", f("header_only.wav"), f("out.wav")}; }},
        {"input whose data is missing", 1, [](const F& f) { return std::vector<std::string>{"ns", f("no_data.wav"), f("out.wav")}; }},
        // Found before the input is opened: a missing input would be status 1.
        {"unwritable output type", 2, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", f("nothing.wav"), f("out.xyz")}; }},
        {"output type that cannot take the rate", 2, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", f("mono44k.wav"), f("out.opus")}; }},
        {"empty output name", 2, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", f("nothing.wav"), ""}; }},
        {"empty input name", 2, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", "", f("out.wav")}; }},
        {"effect given twice", 2, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "robot", "--effect=joker", f("nothing.wav"), f("out.wav")}; }},
        {"flag given twice", 2, [](const F& f) { return std::vector<std::string>{"ns", "--float32", f("nothing.wav"), "--float32", f("out.wav")}; }},
        {"reference given twice", 2, [](const F& f) { return std::vector<std::string>{"aec", "--ref", f("mono.wav"), "--ref", f("far.wav"), f("nothing.wav"), f("out.wav")}; }},
        {"unknown option", 2, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", "--loud", f("mono.wav"), f("out.wav")}; }},
        {"unknown effect", 2, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "Robot", f("mono.wav"), f("out.wav")}; }},
        {"no effect", 2, [](const F& f) { return std::vector<std::string>{"vc", f("mono.wav"), f("out.wav")}; }},
        {"one file name", 2, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", f("mono.wav")}; }},
        {"unknown command", 2, [](const F& f) { return std::vector<std::string>{"mix", f("mono.wav"), f("out.wav")}; }},
        {"mix not a number", 2, [](const F& f) { return std::vector<std::string>{"ns", "--mix", "half", f("mono.wav"), f("out.wav")}; }},
        {"mix negative", 2, [](const F& f) { return std::vector<std::string>{"ns", "--mix", "-1", f("mono.wav"), f("out.wav")}; }},
        {"mix too large", 2, [](const F& f) { return std::vector<std::string>{"ns", "--mix=101", f("mono.wav"), f("out.wav")}; }},
        {"mix without value", 2, [](const F& f) { return std::vector<std::string>{"ns", f("mono.wav"), f("out.wav"), "--mix"}; }},
        {"four engine values", 2, [](const F& f) { return std::vector<std::string>{"ns", "--engine-values", "0,0,0,0", f("mono.wav"), f("out.wav")}; }},
        {"engine value too large", 2, [](const F& f) { return std::vector<std::string>{"ns", "--engine-values", "0,0,0,0,2147483648", f("mono.wav"), f("out.wav")}; }},
        {"engine library missing", 1, [](const F& f) { return std::vector<std::string>{"ns", "--engine", f("engine.so"), f("mono.wav"), f("out.wav")}; }},
        {"library without factory", 1, [](const F& f) { return std::vector<std::string>{"ns", "--engine", NOT_AN_ENGINE_PATH, f("mono.wav"), f("out.wav")}; }},
        {"engine open fails", 1, [](const F& f) { return std::vector<std::string>{"ns", "--engine", "neutral", "--engine-values", "5,0,0,0,0", f("mono.wav"), f("out.wav")}; }},
        {"model engine open fails", 1, [](const F& f) { return std::vector<std::string>{"ns", "--model", f("full.vxm"), "--engine-values", "1,0,0,0,0", f("mono.wav"), f("out.wav")}; }},
        {"designed model engine open fails", 1, [](const F& f) { return std::vector<std::string>{"ns", "--synthesis", "designed", "--model", f("ns.vxm"), "--engine-values", "1,0,0,0,0", f("mono.wav"), f("out.wav")}; }},
        {"model missing", 1, [](const F& f) { return std::vector<std::string>{"ns", "--model", f("none.vxm"), f("mono.wav"), f("out.wav")}; }},
        {"model damaged", 1, [](const F& f) { return std::vector<std::string>{"ns", "--model", f("damaged.vxm"), f("mono.wav"), f("out.wav")}; }},
        {"model not a model", 1, [](const F& f) { return std::vector<std::string>{"ns", "--model", f("mono.wav"), f("mono.wav"), f("out.wav")}; }},
        {"ns with an echo-canceller model", 1, [](const F& f) { return std::vector<std::string>{"ns", "--model", f("aec.vxm"), f("mono.wav"), f("out.wav")}; }},
        {"unknown synthesis", 2, [](const F& f) { return std::vector<std::string>{"ns", "--synthesis", "Full", f("mono.wav"), f("out.wav")}; }},
        {"synthesis without value", 2, [](const F& f) { return std::vector<std::string>{"ns", f("mono.wav"), f("out.wav"), "--synthesis"}; }},
        {"aec with a noise model", 1, [](const F& f) { return std::vector<std::string>{"aec", "--ref", f("mono.wav"), "--model", f("ns.vxm"), f("mono.wav"), f("out.wav")}; }},
        {"model with another engine", 2, [](const F& f) { return std::vector<std::string>{"ns", "--engine", "neutral", "--model", f("ns.vxm"), f("mono.wav"), f("out.wav")}; }},
        {"loaded engine open fails", 1, [](const F& f) { return std::vector<std::string>{"aec", "--ref", f("mono.wav"), "--engine", EXAMPLE_ENGINE_PATH, "--engine-values", "5,0,0,0,0", f("mono.wav"), f("out.wav")}; }},
        {"rate not 16000 or native", 2, [](const F& f) { return std::vector<std::string>{"vc", "--effect", "none", "--rate", "48000", f("mono.wav"), f("out.wav")}; }},
        {"aec without --ref", 2, [](const F& f) { return std::vector<std::string>{"aec", f("mono.wav"), f("out.wav")}; }},
        {"aec rates differ", 1, [](const F& f) { return std::vector<std::string>{"aec", "--ref", f("mono8k.wav"), f("mono.wav"), f("out.wav")}; }},
        {"aec stereo reference", 1, [](const F& f) { return std::vector<std::string>{"aec", "--ref", f("stereo.wav"), f("mono.wav"), f("out.wav")}; }},
        {"aec missing reference", 1, [](const F& f) { return std::vector<std::string>{"aec", "--ref", f("far.wav"), f("mono.wav"), f("out.wav")}; }},
    };
    const F path = [this](const char* name) { return file(name); };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args(path));
        EXPECT_EQ(r.status, c.status) << r.err;
        // rfind with position 0 can match at the start alone, so this is a "begins with" test that
        // does not search the rest of the text.
        EXPECT_EQ(r.err.rfind("voxproc: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(list_dir(work_), inputs) << "an output or temporary file was left";
    }
}

// A failure after output has begun is the hard case for cleaning up: part of the result already
// exists when the run ends. The same engine failure is sent through each synthesis and tensor path
// and through the echo canceller.
TEST_F(Voxproc, ABlockCallFailingMidStreamLeavesNoFile) {
    write_sound(file("in.wav"), mono(test_signal(10 * NS_BLOCK_SAMPLES, 6u)));
    const std::set<std::string> inputs = list_dir(work_);
    // The engine fails its third nn_forward: two blocks are written by then.
    const std::vector<std::string> engine = {"--engine", FAILING_ENGINE_PATH, "--engine-values", "0,3,0,0,0"};
    // The designed entry points report on standard output; the instance API
    // of the full synthesis prints nothing, and voxproc's line says it all.
    struct Case {
        std::vector<std::string> command;
        const char* report;
        const char* error;  // in voxproc's line
    };
    const Case cases[] = {
        {{"ns", "--synthesis", "designed"}, "[ERR][audio_net_ns_prcess]574:nn_t fail\n", "audio_net_ns_prcess failed"},
        {{"ns", "--synthesis", "designed", "--float32"}, "[ERR][audio_net_ns_prcess_float32]692:nn_t fail\n",
         "audio_net_ns_prcess_float32 failed"},
        {{"ns"}, "", "ns_process_block failed"},
        {{"ns", "--float32"}, "", "ns_process_block_float32 failed"},
        {{"aec", "--ref", file("in.wav")}, "[ERR][audio_net_aec_prcess]281:nn_t fail\n", "audio_net_aec_prcess failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args = c.command;
        args.insert(args.end(), engine.begin(), engine.end());
        args.insert(args.end(), {file("in.wav"), file("out.wav")});
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Blocks 0 and 1 succeed, so the third starts at sample 2 * NS_BLOCK_SAMPLES. The echo
        // canceller's case uses the same figure, which holds as long as its blocks have the same
        // length.
        EXPECT_NE(r.err.find(std::string(c.error) + " on the block from sample " + std::to_string(2 * NS_BLOCK_SAMPLES)),
                  std::string::npos) << r.err;
        // The comparison is exact, so a path expected to print nothing must leave standard output
        // empty.
        EXPECT_EQ(r.out, c.report);
        EXPECT_EQ(list_dir(work_), inputs) << "an output or temporary file was left";
    }
}

// One run is refused because the two rates differ, the other because the input holds no frames. In
// both an older file under the output's name must survive byte for byte.
TEST_F(Voxproc, AFailedRunLeavesAnExistingOutputAsItWas) {
    write_sound(file("mono8k.wav"), mono(test_signal(2000, 4u), 8000));
    write_sound(file("mono.wav"), mono(test_signal(2000, 3u)));
    write_sound(file("header_only.wav"), mono({}));
    const std::vector<std::string> failing_runs[] = {
        {"aec", "--ref", file("mono8k.wav"), file("mono.wav"), file("out.wav")},
        {"vc", "--effect", "robot", file("header_only.wav"), file("out.wav")},
    };
    for (const auto& args : failing_runs) {
        SCOPED_TRACE(args[0]);
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before voxproc starts. It is written again for each case, so one case cannot hide damage
        // done by another.
        std::ofstream(file("out.wav")) << "earlier result\n";
        EXPECT_EQ(run(args).status, 1);
        EXPECT_EQ(read_text(file("out.wav")), "earlier result\n");
    }
}

// The bytes of a 16-bit PCM WAV file of `frames` frames of a tone whose header
// gives `rate` and `channels` as they are (whatever they are), with the data
// chunk `data_chunks` times.
std::string wav_bytes(uint32_t rate, uint16_t channels, size_t frames, int data_chunks = 1) {
    // Lowest byte first, as RIFF files store numbers: 16000 is 0x3E80 and becomes the bytes 80 3E
    // 00 00. The bytes are put together by hand because the tests need headers with values that a
    // sound library may refuse to write.
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // Counting at least one channel keeps the frame size at 2 bytes and the data non-empty when
    // the header says 0 channels, so the channel count is the one thing wrong in that file.
    const uint16_t block_bytes = static_cast<uint16_t>(2 * std::max<uint16_t>(channels, 1));
    std::string data;
    const std::vector<int16_t> tone = test_signal(frames * std::max<uint16_t>(channels, 1), 41u);
    for (int16_t v : tone) data += u16(static_cast<uint16_t>(v));
    // A format chunk of 16 bytes with format 1, which is PCM. The byte rate is a 32-bit product
    // and wraps for the largest rates: 2^31 times 2 gives 0.
    std::string body = "WAVEfmt " + u32(16) + u16(1) + u16(channels) + u32(rate) + u32(rate * block_bytes) +
                       u16(block_bytes) + u16(16);
    for (int i = 0; i < data_chunks; ++i) body += "data" + u32(static_cast<uint32_t>(data.size())) + data;
    // The RIFF size counts what follows the size field itself, so it covers "WAVE" and the chunks,
    // but not these first 8 bytes.
    return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

// A rate voxproc cannot serve (below 1 kHz a run's time and memory followed
// 16000 / rate: a 1 Hz file of 16,000 frames took 535 MB and 3 minutes) or a
// header that gives none is refused by what is wrong, before any output.
TEST_F(Voxproc, InputsAtAnUnusableRateOrWithoutAUsableHeaderAreRefusedByName) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string says;  // after "voxproc: FILE: "
    };
    const std::string range = "; voxproc takes 1000 to 768000 Hz";
    const std::string unreadable = "not a readable sound file: its header gives ";
    // 999 and 768001 are the nearest rates outside the accepted range; the loop at the end takes
    // 1000 and 768000 from inside. Rates from 2^31 up do not fit a signed 32-bit integer, so the
    // message must show them unsigned as the header holds them.
    const Case cases[] = {
        {"1 Hz", wav_bytes(1, 1, 20), "has a sample rate of 1 Hz" + range},
        {"999 Hz", wav_bytes(999, 1, 200), "has a sample rate of 999 Hz" + range},
        {"768001 Hz", wav_bytes(768001, 1, 2000), "has a sample rate of 768001 Hz" + range},
        {"2^31 - 1 Hz", wav_bytes(0x7FFFFFFFu, 1, 2000), "has a sample rate of 2147483647 Hz" + range},
        {"rate 0", wav_bytes(0, 1, 200), unreadable + "a sample rate of 0 Hz"},
        {"rate 2^31", wav_bytes(0x80000000u, 1, 200), unreadable + "a sample rate of 2147483648 Hz" + range},
        {"rate 2^32 - 1", wav_bytes(0xFFFFFFFFu, 1, 200), unreadable + "a sample rate of 4294967295 Hz" + range},
        {"no channels", wav_bytes(16000, 0, 200), unreadable + "0 channels"},
        {"two data chunks", wav_bytes(16000, 1, 200, 2), "not a readable sound file: has 2 data chunks; a WAV file has one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file("in.wav"), std::ios::binary) << c.bytes;
        for (const std::vector<std::string>& command : {std::vector<std::string>{"vc", "--effect", "none"},
                                                         std::vector<std::string>{"ns"}}) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {file("in.wav"), file("out.wav")});
            const RunResult r = run(args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, "voxproc: " + file("in.wav") + ": " + c.says + "\n");
            EXPECT_EQ(list_dir(work_), std::set<std::string>{"in.wav"});
        }
    }
    // The ends of the range are taken, at their length.
    for (const int rate : {1000, 768000}) {
        SCOPED_TRACE(rate);
        // At 1000 Hz the 3001 samples become about 48016 in the 16 kHz stream, and at 768000 Hz
        // about 63. The file written must still have 3001 at either end.
        const std::vector<int16_t> in = test_signal(3001, 42u);
        write_sound(file("in.wav"), mono(in, rate));
        run_ok({"vc", "--effect", "none", file("in.wav"), file("out.wav")});
        const Sound out = read_sound(file("out.wav"));
        EXPECT_EQ(out.rate, rate);
        EXPECT_EQ(out.samples.size(), in.size());
    }
}

// What a file name, a model or a library says is printed with its control
// characters escaped: a name may carry a sequence that retitles or clears the
// terminal. UTF-8 text is printed as it is.
TEST_F(Voxproc, ForeignTextIsPrintedWithItsControlCharactersEscaped) {
    // Holds escape, bell, carriage return and delete, then the control U+009B twice: as its UTF-8
    // bytes C2 9B and as the bare byte 9B. The escaped form below writes each of these bytes as
    // \xNN and keeps the printable ones.
    const std::string hostile = "x\x1b]0;owned\x07\x1b[2J\r\x7f\xc2\x9b\x9b.wav";
    const std::string escaped = "x\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x7f\\xc2\\x9b\\x9b.wav";
    // The input is cut short on purpose: it makes a successful run print a warning, and that
    // warning carries the name too.
    write_truncated_wav(file(hostile), 3000, 2000);
    // A model whose first tensor is renamed (the engine names an unknown one).
    std::vector<uint8_t> model =
        vox_test::synthetic_model_bytes(vox_test::ModelNetwork::ns, vox_test::ModelSynthesis::full, 1);
    const std::string first_name = vox_test::kTensorNames[0], renamed = "x\x1b]0;t\x07\x1b[2J";
    const auto at = std::search(model.begin(), model.end(), first_name.begin(), first_name.end());
    ASSERT_NE(at, model.end());
    // The old name is cleared first, so a shorter new one leaves none of its letters behind. The
    // file keeps its length; the new name has 11 bytes and must fit in the place of the old one.
    std::fill_n(at, first_name.size(), uint8_t{0});
    std::copy(renamed.begin(), renamed.end(), at);
    // The checksum must match the changed bytes again. Otherwise the model would be refused as
    // damaged before its tensor names were looked at.
    vox_test::fix_crc(model);
    vox_test::write_file(file("renamed.vxm"), model);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string shown;  // in the line
    };
    const Case cases[] = {
        {"missing input", {"vc", "--effect", "none", file("missing " + hostile), file("out.wav")}, 1, escaped},
        {"unknown command", {hostile, file("in.wav"), file("out.wav")}, 2, escaped},
        {"unknown effect", {"vc", "--effect", hostile, file("in.wav"), file("out.wav")}, 2, escaped},
        {"the engine's text on a missing model", {"ns", "--model", file(hostile + ".vxm"), file(hostile), file("out.wav")}, 1, escaped},
        {"a model's tensor name", {"ns", "--model", file("renamed.vxm"), file(hostile), file("out.wav")}, 1, "unknown tensor"},
        {"a warning on a run that succeeds", {"vc", "--effect", "none", file(hostile), file("out.wav")}, 0, escaped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Stops before the last byte, which is the newline that ends the line. Writing i + 1 <
        // size instead of subtracting also keeps an empty text from wrapping the unsigned bound.
        for (size_t i = 0; i + 1 < r.err.size(); ++i) {
            // char may be signed, in which case a byte such as 0x9B would compare as a negative
            // number.
            const auto byte = static_cast<unsigned char>(r.err[i]);
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << "byte " << int(byte) << " at " << i << " of " << r.err;
        }
        unlink(file("out.wav").c_str());
    }
    // The two bytes C3 A9 encode an accented letter, not a control character, so the name must
    // appear unchanged. The input does not exist; its error message is what is being looked at.
    const RunResult r = run({"vc", "--effect", "none", file("caf\xc3\xa9.wav"), file("out.wav")});
    EXPECT_NE(r.err.find(file("caf\xc3\xa9.wav") + ": "), std::string::npos) << r.err;
}

// With standard output closed, "-" is refused before any block is processed
// (the failing engine would fail the first), and no file voxproc opens takes
// its place.
TEST_F(Voxproc, AClosedStandardOutputIsRefusedBeforeProcessing) {
    write_sound(file("in.wav"), mono(test_signal(3000, 43u)));
    // Once descriptor 1 is closed it is the lowest free number, so the next file the program opens
    // would get it, and text meant for standard output could end up in that file.
    child_setup_ = [] { close(STDOUT_FILENO); };
    const RunResult r = run({"ns", "--engine", FAILING_ENGINE_PATH, "--engine-values", "0,1,0,0,0", file("in.wav"), "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "voxproc: standard output: is closed; nothing was processed\n");
    // A file output still works with standard output closed.
    const RunResult to_file = run({"vc", "--effect", "none", file("in.wav"), file("out.wav")});
    // child_setup_ is still in force, so this run too has started without a standard output.
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(read_sound(file("out.wav")).samples.size(), 3000u);
}

// ---- Files voxproc must not harm ---------------------------------------------

// What a name refers to itself (a symbolic link is not followed).
struct Node {
    bool exists = false;
    mode_t mode = 0;  // type and permission bits
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t rdev = 0;
    nlink_t links = 0;
    // Device and inode together identify a file, so an inode that differs means the name now
    // refers to another one. Size and times are left out on purpose: writing through a FIFO or a
    // hard link may change them without replacing the node.
    bool operator==(const Node& o) const {
        return exists == o.exists && mode == o.mode && dev == o.dev && ino == o.ino && uid == o.uid && gid == o.gid &&
               rdev == o.rdev && links == o.links;
    }
};

Node node_of(const std::string& path) {
    struct stat st {};
    Node node;
    // A missing name gives a default Node, so two missing names compare equal. A test relies on
    // this for a device node it was not allowed to make.
    if (lstat(path.c_str(), &st) != 0) return node;
    // The values follow the order in which Node declares its members; a member added or moved
    // there must be moved here as well.
    node = {true, st.st_mode, st.st_dev, st.st_ino, st.st_uid, st.st_gid, st.st_rdev, st.st_nlink};
    return node;
}

// Lets GoogleTest print readable nodes when a comparison fails. The mode is shown in octal, and
// the stream is set back to decimal because the setting would stick.
std::ostream& operator<<(std::ostream& os, const Node& n) {
    return os << (n.exists ? "" : "missing ") << std::oct << n.mode << std::dec << " ino " << n.ino << " uid "
              << n.uid << " links " << n.links;
}

constexpr uid_t kOtherUser = 65534;  // "nobody"

// Reads a FIFO in a child process, from before voxproc opens it until it is
// closed, into a file.
class FifoReader {
public:
    // Expects the FIFO to exist already. Opening it for reading blocks until a writer comes, so
    // this happens in a child and the test can go on to start voxproc.
    FifoReader(const std::string& fifo, const std::string& into) : fifo_(fifo), into_(into) {
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open(fifo.c_str(), O_RDONLY);
            const int out = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            char buffer[4096];
            ssize_t n;
            // read returns 0 once the FIFO is empty and its last writer has closed it; that end
            // ends the loop. A short or failed write ends the child with status 1.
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
        // Up to 500 tries with 10 ms between them, so about 5 seconds before the reader is given
        // up.
        for (int tries = 0; tries < 500 && !ended; ++tries) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            // Opening a FIFO for writing without blocking succeeds just when it has a reader. The
            // brief open and close releases a child still waiting in its own open and lets it see
            // the end of the data; what is already in the FIFO is still read.
            const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
            if (!ended) usleep(10000);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            // Waiting after the kill reaps the child, and makes sure that it no longer writes to
            // the file read next.
            waitpid(pid_, &status, 0);
        }
        return read_text(into_);
    }

private:
    std::string fifo_, into_;
    pid_t pid_ = -1;
};

// Each case makes one kind of output target, records its node, runs voxproc on it and compares the
// node afterwards. A changed inode, type or link count would show that the target had been
// replaced by a new file.
TEST_F(Voxproc, SpecialOutputsAreWrittenThroughAndNeverReplaced) {
    write_sound(file("in.wav"), mono(test_signal(3000, 14u)));
    // The reference lies in root_, out of reach of the checks on the working directory. Each case
    // writes the same input, so a successful one must produce these very bytes.
    run_ok({"vc", "--effect", "none", file("in.wav"), root_ + "/expected.wav"});
    const std::string expected = read_text(root_ + "/expected.wav");
    const bool root = geteuid() == 0;
    // Set by the FIFO case's make function and empty in the others; the loop uses it to know
    // whether there is a reader to wait for.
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
    // The make functions run one by one in the loop, each just before its run. What they create
    // stays in the directory for the cases that follow, so the names must differ.
    const Case cases[] = {
        {"character device", [&] {
             // A private null device where we may make one; else the system's,
             // which a user who cannot make one cannot replace either.
             return mknod(file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? file("null") : "/dev/null";
         }, 0, {file("null")}, ""},
        {"FIFO", [&] {
             mkfifo(file("fifo").c_str(), 0600);
             // The reader has to be started before voxproc runs, because opening a FIFO for
             // writing blocks while it has no reader.
             reader.reset(new FifoReader(file("fifo"), root_ + "/from_fifo"));
             return file("fifo");
         }, 0, {file("fifo")}, root_ + "/from_fifo"},
        {"socket", [&] {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file("socket").c_str());
             // bind creates the socket's name in the directory, and the name stays after the
             // descriptor is closed. voxproc therefore meets a socket that nobody listens on.
             bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
             close(fd);
             return file("socket");
         }, 1, {file("socket")}, ""},
        {"symbolic link to a file", [&] {
             std::ofstream(file("target.wav")) << "old\n";
             symlink("target.wav", file("link.wav").c_str());
             return file("link.wav");
         }, 0, {file("link.wav")}, file("target.wav")},
        {"symbolic link to no file yet", [&] {
             symlink("new_target.wav", file("dangling.wav").c_str());
             return file("dangling.wav");
         }, 0, {file("dangling.wav")}, file("new_target.wav")},
        {"read-only file (another user's, as root)", [&] {
             std::ofstream(file("read_only.wav")) << "keep me\n";
             if (root) chown(file("read_only.wav").c_str(), kOtherUser, kOtherUser);
             chmod(file("read_only.wav").c_str(), 0444);
             return file("read_only.wav");
         }, 1, {file("read_only.wav")}, ""},
        {"own file of mode 0640", [&] {
             std::ofstream(file("private.wav")) << "old\n";
             chmod(file("private.wav").c_str(), 0640);
             return file("private.wav");
         }, 0, {}, file("private.wav")},
        {"file with a second hard link", [&] {
             std::ofstream(file("linked.wav")) << "old\n";
             // Both names share one inode and are listed as unchanged, so the data must be written
             // into that inode. Renaming a new file over one name would leave the other with the
             // old content and a lower link count.
             link(file("linked.wav").c_str(), file("second_name.wav").c_str());
             return file("linked.wav");
         }, 0, {file("linked.wav"), file("second_name.wav")}, file("second_name.wav")},
        {"standard output", [&] { return std::string("-"); }, 0, {}, root_ + "/stdout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = c.make();
        std::vector<Node> before;
        for (const std::string& name : c.unchanged) before.push_back(node_of(name));
        // For "-" and for names that do not exist yet this is a missing node, which switches off
        // the mode and owner checks further down.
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
        // Of the failing cases this selects the read-only file, since a socket is not a regular
        // file. Its text must be the one its make function wrote.
        if (c.status != 0 && S_ISREG(target_before.mode)) {
            EXPECT_EQ(read_text(output), "keep me\n");
        }
        // ".voxproc-" is the part that the names of work files have in common, so none may be
        // found in the directory after a run, failed or not.
        for (const std::string& name : list_dir(work_)) EXPECT_EQ(name.find(".voxproc-"), std::string::npos) << name;
    }
}

TEST_F(Voxproc, AnotherUsersWritableFileKeepsItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    write_sound(file("in.wav"), mono(test_signal(2000, 15u)));
    std::ofstream(file("shared.wav")) << "old\n";
    ASSERT_EQ(chown(file("shared.wav").c_str(), kOtherUser, kOtherUser), 0);
    // The mode is set explicitly because the umask has narrowed the one the file was created with.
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
    // In the first four cases the two names differ as text yet lead to one file: through ".",
    // through "..", by a hard link and by a symbolic link. Comparing the names would miss them.
    // The last case covers the echo canceller's reference, which is an input as well.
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
    // Opening the FIFO for writing blocks until voxproc has opened it for reading, so after this
    // line the two are connected.
    const int feed = open(file("in.wav").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    write_sound(root_ + "/source.wav", mono(test_signal(100000, 18u)));
    // The header and 5000 of the 100000 samples it declares, 10044 bytes in all. The writing end
    // stays open, so voxproc sees neither more data nor an end and stays in the middle of its
    // work.
    const std::string source = read_text(root_ + "/source.wav").substr(0, 44 + 2 * 5000);
    ASSERT_EQ(write(feed, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    // Wait until it has its work file open in the working directory.
    bool working = false;
    for (int tries = 0; tries < 1000 && !working; ++tries) {
        // An unnamed work file has no directory entry to look for. /proc lists the open
        // descriptors of the process, and the link of such a file still begins with the path of
        // its directory.
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const std::string& fd : list_dir(fds)) {
            char target[4096] = {};
            if (readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).rfind(work_ + "/", 0) == 0 && std::string(target) != file("in.wav")) {
                working = true;
            }
        }
        // With 1000 tries of 10 ms this waits about 10 seconds at most; the check after the loop
        // reports it if the work file did not appear.
        if (!working) usleep(10000);
    }
    EXPECT_TRUE(working);
    // SIGKILL gives the program no chance to clean up, so a clean directory afterwards shows that
    // the unfinished output had no name there.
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
        // errno is turned into text at once, before another call can change it; the tests print it
        // as the reason for skipping or failing.
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~ScratchMount() {
        // MNT_DETACH takes the mount out of the tree even if a file on it is still open. The
        // object is local to a test's body, so this happens before TearDown removes the directory
        // beneath.
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Remounts the same tmpfs with writing turned off, so files written earlier stay readable. The
    // options are passed again along with the new flags.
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
    // Just the exact text "true" counts; another value, or an unset variable, is taken as a
    // developer's machine.
    return ci != nullptr && std::string(ci) == "true";
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test. The do-while makes it one statement, so it also works under an if
// without braces.
#define REQUIRE_MOUNT(scratch)                                                                            \
    do {                                                                                                  \
        if (!(scratch).mounted()) {                                                                       \
            if (under_ci()) FAIL() << "cannot mount a tmpfs (" << (scratch).why() << "); CI runs as root"; \
            GTEST_SKIP() << "cannot mount a tmpfs here (" << (scratch).why() << ")";                    \
        }                                                                                                 \
    } while (0)

// Fills the file system of `dir` but for about `spare_bytes`.
void fill_but(const std::string& dir, off_t spare_bytes) {
    const std::string filler = dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> chunk(1 << 16, 'x');
    off_t size = 0;
    // Writes until the device refuses. A short write on the last chunk still counts, so `size` is
    // what really fitted.
    for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) size += n;
    // Giving back the end of the filler leaves the spare room: a filler of 1,000,000 bytes with
    // 16,384 to spare is cut to 983,616. The lower limit of 0 covers a file system smaller than
    // that.
    ASSERT_EQ(ftruncate(fd, std::max<off_t>(0, size - spare_bytes)), 0);
    close(fd);
}

// In the environment of a child: voxproc on a file system without O_TMPFILE,
// where its work file beside the output has a name.
void without_tmpfile() {
    setenv("LD_PRELOAD", NO_TMPFILE_PRELOAD_PATH, 1);
    // A sanitized voxproc takes a library preloaded before its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The setting is appended, so options already in the environment are kept; a leading colon
    // does no harm when there were none.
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
    // The shift keeps the top 14 bits, 0 to 16383, so the samples lie between -8192 and 8191. That
    // is a quarter of full scale, which keeps a clipping warning out of the expected error line.
    for (int16_t& v : noise) v = static_cast<int16_t>((state = state * 1664525u + 1013904223u) >> 18) - 8192;
    write_sound(file("long.wav"), mono(noise));
    struct Type {
        const char* extension;
        int format;
    };
    const Type types[] = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},     {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},     {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}, {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},       {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
        {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},     {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
    };
    for (const Type& type : types) {
        if (!libsndfile_writes(type.format, file("probe"))) continue;
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::string(type.extension) + (named ? " without O_TMPFILE" : ""));
            // Set anew in each pass: an empty function restores the ordinary environment after the
            // pass that preloads the library.
            child_setup_ = named ? without_tmpfile : std::function<void()>();
            // Removes the filler and outputs of the previous pass, as otherwise the short file
            // could not be written.
            for (const std::string& name : list_dir(full)) unlink((full + "/" + name).c_str());
            const std::string good = full + "/good." + type.extension, fresh = full + "/new." + type.extension;
            run_ok({"vc", "--effect", "none", file("short.wav"), good});
            const std::string before = read_text(good);
            // The 16 KiB left are enough to create a file and begin it, so the failure comes while
            // writing and not when the output is opened.
            fill_but(full, 16 << 10);
            for (const std::string& output : {good, fresh}) {
                const RunResult r = run({"vc", "--effect", "none", file("long.wav"), output});
                EXPECT_EQ(r.status, 1) << r.err;
                // The two outputs differ in the end of the message: the existing file is reported
                // as left alone, the new one as not made. The old file's bytes are compared after
                // both runs.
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
    // The old file has to be written before the remount, after which nothing can be created there.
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
    // The order matters: the FIFO must exist before voxproc is started, and the open for writing
    // returns once voxproc reads from it. The constructor then waits up to about 10 seconds for a
    // work file to appear in work_dir, and working() tells whether it did.
    StalledRun(const std::string& fifo, const std::string& work_dir, const std::function<pid_t()>& start) {
        mkfifo(fifo.c_str(), 0600);
        pid_ = start();
        feed_ = open(fifo.c_str(), O_WRONLY);
        const std::string source = fifo + ".source";
        write_sound(source, mono(test_signal(100000, 18u)));
        const std::string head = read_text(source).substr(0, 44 + 2 * 5000);
        // The source is needed just for its first bytes. It was written beside the FIFO, so it is
        // removed at once to keep it out of the listings of that directory.
        unlink(source.c_str());
        // Returning here leaves working_ false, which the tests assert on, so a failed feed shows
        // up as a failure there.
        if (write(feed_, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return;
        for (int tries = 0; tries < 1000 && !working_; ++tries) {
            for (const std::string& name : list_dir(work_dir)) working_ |= name.find(".voxproc-") != std::string::npos;
            if (!working_) usleep(10000);
        }
    }
    ~StalledRun() {
        // Closing the feed tells a voxproc that is still running that its input has ended. The
        // child is not waited for here: whoever made the StalledRun has to reap pid() itself.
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
        {SIGHUP, false},  {SIGINT, false},  {SIGQUIT, false}, {SIGTERM, false},      {SIGUSR1, false},
        {SIGUSR2, false}, {SIGALRM, false}, {SIGPIPE, false}, {SIGVTALRM, false},    {SIGXCPU, false},
        {SIGPROF, false}, {SIGABRT, false}, {SIGRTMIN + 2, false}, {SIGHUP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored_from_the_start ? ", ignored from the start" : ""));
        child_setup_ = [c] {
            without_tmpfile();
            // Several of these signals, such as SIGQUIT, SIGABRT and SIGXCPU, dump core by
            // default. A limit of 0 keeps the test from leaving core files.
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            // An ignored signal stays ignored across execv, whereas a handler would be reset. This
            // is how nohup hands its setting on to the program it starts.
            if (c.ignored_from_the_start) signal(c.signal, SIG_IGN);
        };
        int status = 0;
        {
            StalledRun stalled(file("in.wav"), work_,
                               [this] { return start({"vc", "--effect", "none", file("in.wav"), file("out.wav")}); });
            ASSERT_TRUE(stalled.working());
            kill(stalled.pid(), c.signal);
            if (c.ignored_from_the_start) {
                usleep(200000);
                // With WNOHANG a result of 0 means that the child is still running, 200 ms after
                // the signal. SIGTERM then ends it, and the checks below expect that signal
                // instead.
                EXPECT_EQ(waitpid(stalled.pid(), &status, WNOHANG), 0) << "ended by an ignored signal";
                kill(stalled.pid(), SIGTERM);
            }
            waitpid(stalled.pid(), &status, 0);
        }
        // The run has to end by the signal itself and not by an exit status, so that a shell or
        // another parent can see what stopped it, even though the work file was removed first.
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.ignored_from_the_start ? SIGTERM : c.signal);
        EXPECT_EQ(list_dir(work_), std::set<std::string>{"in.wav"});
        // The next case makes its FIFO under the same name, and mkfifo refuses one that exists.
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
        StalledRun stalled(file("fifo.wav"), work_,
                           [this] { return start({"vc", "--effect", "none", file("fifo.wav"), file("killed.wav")}); });
        ASSERT_TRUE(stalled.working());
        kill(stalled.pid(), SIGKILL);
        waitpid(stalled.pid(), nullptr, 0);
    }
    // The run that does the cleaning uses the ordinary environment again, so it is the file's
    // name, age, owner and lock that decide and not the preloaded library.
    child_setup_ = nullptr;
    unlink(file("fifo.wav").c_str());
    std::set<std::string> left = list_dir(work_);
    // The FIFO is gone and the killed run had not finished, so the one name left must be its work
    // file. The name is taken from the listing because part of it is chosen at run time.
    ASSERT_EQ(left.size(), 1u);
    const std::string killed_left = *left.begin();
    // Two minutes back, for both access and modification time, which is clearly past the limit of
    // one minute.
    const timeval long_ago[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(utimes(file(killed_left).c_str(), long_ago), 0);

    write_sound(file("in.wav"), mono(test_signal(2000, 47u)));
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        bool stale;
    };
    // Each row that must stay breaks a single condition for removal, so a failure points to the
    // condition that was not applied. The test picks its special treatment by the start of the
    // name, so a renamed row needs the matching test below changed as well.
    const Case cases[] = {
        {".out.wav.voxproc-Ab12Cd", true},       // of this output
        {".other.flac.voxproc-Zz9999", true},    // of another output in the folder
        {".fresh.wav.voxproc-Fr3shA", false},    // under a minute old
        {".busy.wav.voxproc-Busy01", false},     // locked by a running voxproc
        {".theirs.wav.voxproc-Other1", false},   // another user's
        {".short.wav.voxproc-abc", false},       // not the pattern
        {"plain.wav.voxproc-Ab12Cd", false},     // not hidden
        {".dir.wav.voxproc-Dir001", false},      // a directory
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
            // The lock belongs to this open file description, so voxproc meets it when it opens
            // the file for itself. It has to be held until the run is over; the descriptor is
            // closed after that.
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
        // Without root the file could not be given to another user, so it is an old work file of
        // this user like the others, and its removal is then the right result.
        const bool theirs_but_mine = !root && std::string(c.name).find(".theirs.") == 0;  // not given away
        // True on the left means that the file still exists. It must, exactly when the row is not
        // stale and is not the one that had to stay in this user's hands.
        EXPECT_EQ(access(file(c.name).c_str(), F_OK) == 0, !c.stale && !theirs_but_mine);
    }
    EXPECT_EQ(read_sound(file("out.wav")).samples.size(), 2000u);
}

TEST_F(Voxproc, ATruncatedInputIsProcessedAsFarAsItGoesWithAWarning) {
    write_truncated_wav(file("cut.wav"), 10000, 6000);
    const RunResult r = run({"vc", "--effect", "none", file("cut.wav"), file("out.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("warning: truncated"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("10000"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("6000"), std::string::npos) << r.err;
    const std::vector<int16_t> out = read_sound(file("out.wav")).samples;
    ASSERT_EQ(out.size(), 6000u);
    // The same seed and declared length as in write_truncated_wav, so the first 6000 samples are
    // those of the cut file. max_difference ignores the 4000 that were lost.
    const std::vector<int16_t> in = test_signal(10000, 9u);
    EXPECT_LE(max_difference(out, in), 1);
}

TEST_F(Voxproc, ClippedSamplesAreCounted) {
    // A loud square wave below full scale: "robot" moves its energy and
    // exceeds 16 bits.
    std::vector<int16_t> in(16000);
    // 40 samples up and 40 down make a 200 Hz square wave at 16 kHz.
    for (size_t n = 0; n < in.size(); ++n) in[n] = (n / 40) % 2 ? 30000 : -30000;
    write_sound(file("loud.wav"), mono(in));
    const RunResult r = run({"vc", "--effect", "robot", file("loud.wav"), file("out.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<int16_t> out = read_sound(file("out.wav")).samples;
    // Counts both ends of the scale, with -32768 included, directly from the written file. At 16
    // kHz the file is the stream itself, so the warning must name this very number.
    const size_t clipped = static_cast<size_t>(
        std::count_if(out.begin(), out.end(), [](int16_t v) { return v >= 32767 || v <= -32767; }));
    ASSERT_GT(clipped, 0u);
    EXPECT_EQ(r.err, "voxproc: " + file("out.wav") + ": warning: " + std::to_string(clipped) + " of 16000 samples at "
                     "full scale (+-32767), clipped\n");

    // From a 48 kHz file they are counted in the 16 kHz stream, where the
    // library clamps them, and the warning says so.
    std::vector<int16_t> in_48k(48000);
    // 120 samples per half wave at 48 kHz are again 200 Hz, so this is the same sound at three
    // times the rate. Its 48000 samples make 16000 in the stream, the total the warning names.
    for (size_t n = 0; n < in_48k.size(); ++n) in_48k[n] = (n / 120) % 2 ? 30000 : -30000;
    write_sound(file("loud48k.wav"), mono(in_48k, 48000));
    const RunResult r_48k = run({"vc", "--effect", "robot", file("loud48k.wav"), file("out48k.wav")});
    EXPECT_EQ(r_48k.status, 0) << r_48k.err;
    const std::string prefix = "voxproc: " + file("out48k.wav") + ": warning: ";
    const std::string suffix = " of 16000 samples at 16000 Hz (the library's rate) at full scale (+-32767), clipped\n";
    ASSERT_EQ(r_48k.err.rfind(prefix, 0), 0u) << r_48k.err;
    // Checked before the text is taken apart: for a shorter one the unsigned subtractions below
    // would wrap around.
    ASSERT_GT(r_48k.err.size(), prefix.size() + suffix.size()) << r_48k.err;
    EXPECT_EQ(r_48k.err.substr(r_48k.err.size() - suffix.size()), suffix) << r_48k.err;
    // What stands between prefix and suffix is the count. It is tested for being above 0 alone,
    // since conversion back to 48 kHz alters the samples and the clamped ones cannot be counted in
    // the file.
    const std::string count = r_48k.err.substr(prefix.size(), r_48k.err.size() - prefix.size() - suffix.size());
    EXPECT_GT(std::stoul(count), 0u) << r_48k.err;
}

// ---- The network libraries with the neutral engines ------------------------

TEST_F(Voxproc, NoiseSuppressorKeepsLengthOnBothPaths) {
    const std::vector<int16_t> in = test_signal(5000, 11u);
    write_sound(file("in.wav"), mono(in));
    // One option for each tensor path: the first names the full mix on the integer path, the
    // second chooses the float tensors.
    for (const char* path : {"--mix=100", "--float32"}) {
        SCOPED_TRACE(path);
        run_ok({"ns", "--engine", "neutral", path, file("in.wav"), file("out.wav")});
        const Sound out = read_sound(file("out.wav"));
        EXPECT_EQ(out.samples.size(), in.size());
    }
    run_ok({"ns", "--engine", "neutral", "--keep-delay", file("in.wav"), file("raw.wav")});
    EXPECT_EQ(read_sound(file("raw.wav")).samples.size(), rounded_up_to_blocks(in.size(), NS_BLOCK_SAMPLES));
}

// A mix of 0 asks for the unprocessed sound, so the output must be the input, aligned and within
// one step, whatever the engine's masks are.
TEST_F(Voxproc, NoiseSuppressorWithMixZeroReturnsTheInput) {
    const std::vector<int16_t> in = test_signal(4000, 12u);
    write_sound(file("in.wav"), mono(in));
    run_ok({"ns", "--engine", "neutral", "--mix", "0", file("in.wav"), file("out.wav")});
    const Sound out = read_sound(file("out.wav"));
    ASSERT_EQ(out.samples.size(), in.size());
    EXPECT_LE(max_difference(out.samples, in), 1);
}

TEST_F(Voxproc, EngineLibraryRunsLikeTheBuiltInEngine) {
    // The example library is the neutral engine with the designed
    // synthesis's mask.
    write_sound(file("in.wav"), mono(test_signal(6000, 13u)));
    run_ok({"ns", "--synthesis", "designed", "--engine", "neutral", file("in.wav"), file("builtin.wav")});
    // The five values include a negative one and 2147483647, the largest that fits; the table of
    // errors shows that one more is refused. They must reach the engine without changing the
    // result.
    run_ok({"ns", "--synthesis", "designed", "--engine", EXAMPLE_ENGINE_PATH, "--engine-values", "0,1,-2,3,2147483647",
            file("in.wav"), file("loaded.wav")});
    EXPECT_EQ(read_sound(file("loaded.wav")).samples, read_sound(file("builtin.wav")).samples);
}

TEST_F(Voxproc, EchoCancellerTakesAnyReferenceLength) {
    const std::vector<int16_t> mic = test_signal(5000, 21u);
    write_sound(file("mic.wav"), mono(mic));
    // Shorter (padded with silence) and longer (cut at the microphone's end).
    for (size_t ref_length : {size_t{1500}, size_t{9000}}) {
        SCOPED_TRACE("reference of " + std::to_string(ref_length));
        write_sound(file("far.wav"), mono(test_signal(ref_length, 22u)));
        run_ok({"aec", "--ref", file("far.wav"), "--engine", "neutral", file("mic.wav"), file("out.wav")});
        const Sound out = read_sound(file("out.wav"));
        ASSERT_EQ(out.samples.size(), mic.size());
        // The neutral engine's masks pass the microphone through.
        EXPECT_LE(max_difference(out.samples, mic), 1);
    }
    run_ok({"aec", "--ref", file("far.wav"), "--engine", "neutral", "--keep-delay", file("mic.wav"), file("raw.wav")});
    // The length follows the microphone: 5000 samples rounded up to blocks, although the reference
    // left by the last pass has 9000.
    EXPECT_EQ(read_sound(file("raw.wav")).samples.size(), rounded_up_to_blocks(mic.size(), AEC_BLOCK_SAMPLES));
}

// ---- The reference's delay (--ref-delay) -----------------------------------

// A far end of noise bursts and, in the microphone, its echo `delay` samples
// later through two paths, over a little near-end noise.
struct DelayedEcho {
    std::vector<int16_t> far, mic;
};
DelayedEcho delayed_echo(size_t length, size_t delay) {
    DelayedEcho scene{std::vector<int16_t>(length), std::vector<int16_t>(length)};
    uint32_t state = 5u;
    auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, 0 to 16777215. Divided by 2^23 and less 1 this gives values
        // from -1 up to just below 1.
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    };
    std::vector<double> far(length);
    // Each fourth stretch of 4000 samples is silent, first from 12000 to 15999. The changes
    // between sound and silence mark positions in time that steady noise would lack.
    for (size_t n = 0; n < length; ++n) far[n] = (n / 4000) % 4 == 3 ? 0.0 : 6000.0 * uniform();
    for (size_t n = 0; n < length; ++n) {
        double echo = 0.0;
        // The direct path at half level and a weaker one 200 samples after it. Before `delay`
        // there is no echo yet, and the conditions also keep the unsigned index from going below
        // 0. The sum stays under 0.7 * 6000 = 4200.
        if (n >= delay) echo += 0.5 * far[n - delay];
        if (n >= delay + 200) echo += 0.2 * far[n - delay - 200];
        scene.far[n] = static_cast<int16_t>(std::lround(far[n]));
        // The near-end noise is drawn from the same generator after the whole far end has been
        // made, so changing `length` changes it as well.
        scene.mic[n] = static_cast<int16_t>(std::lround(echo + 30.0 * uniform()));
    }
    return scene;
}

// The lines voxproc wrote on stderr that contain `text`.
std::vector<std::string> lines_with(const std::string& err, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

TEST_F(Voxproc, RefDelayAutoFindsTheEchoDelayAndSaysSoOnce) {
    // 150 ms at 16 samples per millisecond are 2400 samples.
    const size_t delay = 150 * 16;
    const DelayedEcho scene = delayed_echo(4 * 16000, delay);
    write_sound(file("far.wav"), mono(scene.far));
    write_sound(file("mic.wav"), mono(scene.mic));
    // The empty option list comes first: leaving --ref-delay out must act like "auto".
    for (const std::vector<std::string>& option : {std::vector<std::string>{}, {"--ref-delay", "auto"}}) {
        std::vector<std::string> args = {"aec", "--ref", file("far.wav")};
        args.insert(args.end(), option.begin(), option.end());
        args.insert(args.end(), {file("mic.wav"), file("out.wav")});
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = lines_with(r.err, "reference delay");
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        const size_t at = lines[0].find("estimated at ");
        ASSERT_NE(at, std::string::npos) << lines[0];
        // "estimated at " has 13 characters, so the number starts at + 13; stod stops at the first
        // character that does not belong to it. The estimate may be off by 1 ms, which is 16
        // samples.
        EXPECT_NEAR(std::stod(lines[0].substr(at + 13)), 150.0, 1.0) << lines[0];
    }
}

// A fixed delay equal to the echo's gives, bit for bit, what the library gives
// with the reference shifted by that delay in the file; a larger maximum
// changes nothing of it.
TEST_F(Voxproc, RefDelayGivenIsTheLibraryOnAPreAlignedReference) {
    const size_t delay = 150 * 16;
    const DelayedEcho scene = delayed_echo(3 * 16000, delay);
    std::vector<int16_t> aligned(scene.far.size(), 0);
    // Moves the far end 2400 samples later inside a file of the same length: the start is silence,
    // and the last 2400 samples fall off the end. This is what a delayed reference would have
    // carried.
    std::copy(scene.far.begin(), scene.far.end() - static_cast<long>(delay), aligned.begin() + static_cast<long>(delay));
    write_sound(file("far.wav"), mono(scene.far));
    write_sound(file("aligned.wav"), mono(aligned));
    write_sound(file("mic.wav"), mono(scene.mic));
    const RunResult pre = run({"aec", "--ref", file("aligned.wav"), "--ref-delay", "0", file("mic.wav"), file("pre.wav")});
    ASSERT_EQ(pre.status, 0) << pre.err;
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"--ref-delay", "150"}, {"--ref-delay=150.0", "--max-ref-delay", "1200"}}) {
        std::vector<std::string> args = {"aec", "--ref", file("far.wav")};
        args.insert(args.end(), option.begin(), option.end());
        args.insert(args.end(), {file("mic.wav"), file("out.wav")});
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_with(r.err, "reference delay 150.0 ms as given").size(), 1u) << r.err;
        // Equal sample by sample: the given delay must be applied as a whole number of samples
        // before the library sees the reference, with nothing interpolated.
        EXPECT_EQ(read_sound(file("out.wav")).samples, read_sound(file("pre.wav")).samples);
    }
    // The same echo without the shift: the library cannot cancel it.
    run({"aec", "--ref", file("far.wav"), "--ref-delay", "0", file("mic.wav"), file("late.wav")});
    // The counter-check: if the reference or its delay did not matter, the equalities above would
    // hold for no reason.
    EXPECT_NE(read_sound(file("late.wav")).samples, read_sound(file("pre.wav")).samples);
}

TEST_F(Voxproc, RefDelaySilentReferenceLeavesTheLibrarysOutputAndSaysSoOnce) {
    write_sound(file("silent.wav"), mono(std::vector<int16_t>(20000, 0)));
    write_sound(file("mic.wav"), mono(test_signal(20000, 41u)));
    // The baseline has no estimation at all. With a silent reference there is no echo to find, and
    // the automatic run must give the same samples as this one.
    const RunResult fixed = run({"aec", "--ref", file("silent.wav"), "--ref-delay", "0", file("mic.wav"), file("fixed.wav")});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    const RunResult r = run({"aec", "--ref", file("silent.wav"), file("mic.wav"), file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_with(r.err, "silent throughout").size(), 1u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(read_sound(file("out.wav")).samples, read_sound(file("fixed.wav")).samples);
}

TEST_F(Voxproc, RefDelayOutOfRangeIsACommandLineError) {
    write_sound(file("mono.wav"), mono(test_signal(3000, 3u)));
    struct BadDelay {
        std::vector<std::string> options;
        const char* says;
    };
    // 501 and 2001 are just past the default maximum and the largest one allowed. "1e3" is refused
    // although it reads as a number in C, and a maximum of 0 is refused while a delay of 0 is
    // accepted elsewhere.
    const BadDelay cases[] = {
        {{"--ref-delay", "-5"}, "is negative"},
        {{"--ref-delay", "501"}, "more than the maximum of 500 ms"},
        {{"--ref-delay", "900", "--max-ref-delay", "800"}, "more than the maximum of 800 ms"},
        {{"--ref-delay", "soon"}, "is not a number of milliseconds"},
        {{"--ref-delay", "1e3"}, "is not a number of milliseconds"},
        {{"--max-ref-delay", "2001"}, "is not between 0 and 2000 ms"},
        {{"--max-ref-delay", "0"}, "is not between 0 and 2000 ms"},
    };
    for (const BadDelay& c : cases) {
        std::vector<std::string> args = {"aec", "--ref", file("mono.wav")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {file("mono.wav"), file("out.wav")});
        // The value after the first option names the case, so each entry needs at least two words.
        SCOPED_TRACE(c.options[1]);
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(access(file("out.wav").c_str(), F_OK), -1);
    }
}

// ---- Sample rates: the libraries run at 16 kHz ------------------------------

// A tone pair faded in and out over 50 ms (no edges for the converters to
// ring on), `seconds` long at `rate`, with an odd number of samples.
std::vector<int16_t> faded_tones(int rate, double seconds) {
    // Setting the lowest bit makes the length odd: 0.7 s at 8 kHz are 5600 samples and become
    // 5601. A length that is no round multiple shows whether it survives the conversion both ways.
    const size_t length = static_cast<size_t>(seconds * rate) | 1u;
    std::vector<int16_t> x(length);
    for (size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / rate, end = static_cast<double>(length - 1) / rate;
        // The smallest of the three wins: a rise over the first 50 ms, 1 in the middle, a fall
        // over the last 50 ms. At 25 ms the factor is 0.5, and the first and last samples are 0.
        const double fade = std::min({1.0, t / 0.05, (end - t) / 0.05});
        x[n] = static_cast<int16_t>(std::lround(fade * (6000.0 * std::sin(2 * M_PI * 440.0 * t) +
                                                        3000.0 * std::sin(2 * M_PI * 1700.0 * t))));
    }
    return x;
}

// Error power of `out` against `in` over their common length, in dB below
// the power of `in` there.
double error_db(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
    double signal = 0.0, error = 0.0;
    for (size_t n = 0; n < std::min(in.size(), out.size()); ++n) {
        signal += static_cast<double>(in[n]) * in[n];
        error += std::pow(static_cast<double>(out[n]) - in[n], 2.0);
    }
    // Lower is better: -70 dB means that the error has a ten-millionth of the signal's power.
    // Equal vectors give minus infinity, which passes a "less than" check. `in` must not be
    // silent, as its power is the divisor.
    return 10.0 * std::log10(error / signal);
}

TEST_F(Voxproc, AnyRateComesBackAlignedAndAtItsLength) {
    for (int rate : {8000, 22050, 44100, 48000}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const std::vector<int16_t> in = faded_tones(rate, 0.7);
        write_sound(file("in.wav"), mono(in, rate));
        // The reference has half the microphone's length and no relation to it. It must leave no
        // trace in the output, as the neutral engine passes the microphone.
        write_sound(file("far.wav"), mono(test_signal(in.size() / 2, 31u), rate));
        // Through 16 kHz and back: the pass-through voice, and the echo
        // canceller whose neutral engine passes the microphone.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"vc", "--effect", "none"},
              std::vector<std::string>{"aec", "--engine", "neutral", "--ref", file("far.wav")}}) {
            SCOPED_TRACE(command[0]);
            std::vector<std::string> args = command;
            args.insert(args.end(), {file("in.wav"), file("out.wav")});
            run_ok(args);
            const Sound out = read_sound(file("out.wav"));
            EXPECT_EQ(out.rate, rate);
            ASSERT_EQ(out.samples.size(), in.size());
            EXPECT_LE(max_difference(out.samples, in), 4);
            EXPECT_LT(error_db(in, out.samples), -70.0);
        }
        // The raw 16 kHz stream converted back: the whole blocks, and the
        // libraries' delay at the file's rate.
        run_ok({"vc", "--effect", "none", "--keep-delay", file("in.wav"), file("raw.wav")});
        // The length in the 16 kHz stream comes first and the rounding to blocks second: 33601
        // samples at 48 kHz are 11200 there, and these are rounded up to blocks before they are
        // scaled back.
        const size_t at_16k = static_cast<size_t>(std::lround(in.size() * 16000.0 / rate));
        const size_t raw_16k = rounded_up_to_blocks(at_16k, VC_BLOCK_SAMPLES);
        const Sound raw = read_sound(file("raw.wav"));
        EXPECT_NEAR(static_cast<double>(raw.samples.size()), raw_16k * rate / 16000.0, 1.0);
        // At 44.1 kHz the 384 samples would be 1058.4 of the file's, and the raw stream could not
        // be compared sample by sample without interpolating.
        if (rate == 48000) {  // the delay is a whole number of samples there: 3 x 384
            // Up to where the raw stream's cut (mid-signal) makes the
            // converter ring.
            ASSERT_GT(raw.samples.size(), 3 * VC_DELAY_SAMPLES + in.size() * 9 / 10);
            // Skips the delay of 3 * 384 = 1152 samples and takes nine tenths of the input's
            // length, so that sample 0 of the copy stands against sample 0 of the input.
            const auto from = raw.samples.begin() + 3 * VC_DELAY_SAMPLES;
            const std::vector<int16_t> delayed(from, from + static_cast<std::ptrdiff_t>(in.size() * 9 / 10));
            EXPECT_LT(error_db(in, delayed), -70.0);
        }
    }
}

// Energy in 250 Hz bands from 0 to rate / 2, as the power of a sinusoid
// (independent of the length).
std::vector<double> band_energies(const std::vector<int16_t>& x, int rate) {
    const int n = static_cast<int>(x.size());
    std::vector<double> time(x.begin(), x.end());
    fftw_complex* spectrum = fftw_alloc_complex(n / 2 + 1);
    // FFTW_ESTIMATE plans without touching the arrays, so the samples may be filled in beforehand.
    // The other usual planning flags overwrite the input. A real input of n samples has n / 2 + 1
    // spectrum values.
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, time.data(), spectrum, FFTW_ESTIMATE);
    fftw_execute(plan);
    std::vector<double> bands(rate / 2 / 250, 0.0);
    for (int k = 0; k <= n / 2; ++k) {
        const size_t band = static_cast<size_t>(static_cast<double>(k) * rate / n / 250.0);
        // The last value lies at exactly rate / 2: at 16 kHz that is 8000 / 250 = band 32, one
        // past the 32 bands, and it is dropped.
        if (band < bands.size()) {
            // A sinusoid of amplitude A puts A * n / 2 into its spectrum value. Dividing the
            // square by n * n gives A * A / 4 for any length, so signals of 16 kHz and 48 kHz can
            // be compared.
            bands[band] += (spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1]) /
                           (static_cast<double>(n) * n);
        }
    }
    fftw_destroy_plan(plan);
    fftw_free(spectrum);
    return bands;
}

// A voice-like signal: 36 harmonics of 190 Hz (up to 6.84 kHz) falling as
// 1/h, the same continuous signal at any rate.
std::vector<int16_t> harmonics(int rate, double seconds) {
    std::vector<int16_t> x(static_cast<size_t>(seconds * rate));
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n) / rate;
        double v = 0.0;
        // The phase that grows with h keeps the peaks of the harmonics apart. Even if they met,
        // the sum of 1/h up to 36 is about 4.17, so 3000 times it stays near 12500 and fits 16
        // bits.
        for (int h = 1; h <= 36; ++h) v += std::sin(2 * M_PI * 190.0 * h * t + 0.3 * h) / h;
        x[n] = static_cast<int16_t>(std::lround(3000.0 * v));
    }
    return x;
}

TEST_F(Voxproc, RobotsBandFromA48kHzFileMatchesItsBandAt16kHz) {
    auto robot = [this](int rate, bool native) {
        write_sound(file("in.wav"), mono(harmonics(rate, 2.0), rate));
        std::vector<std::string> args = {"vc", "--effect", "robot", file("in.wav"), file("out.wav")};
        // Position 3 is right after the effect's name, ahead of the file names. The vector starts
        // with "vc", "--effect" and "robot", and a change there moves this position.
        if (native) args.insert(args.begin() + 3, {"--rate", "native"});
        run_ok(args);
        return band_energies(read_sound(file("out.wav")).samples, rate);
    };
    const std::vector<double> at_16k = robot(16000, false), at_48k = robot(48000, false);
    const std::vector<double> native_48k = robot(48000, true);
    const double strongest = *std::max_element(at_16k.begin(), at_16k.end());
    for (size_t b = 0; b < at_16k.size(); ++b) {
        // In bands with next to no energy the ratio would compare rounding noise and could be any
        // number of dB.
        if (at_16k[b] < strongest * 1e-3) continue;  // bands within 30 dB of the strongest
        EXPECT_NEAR(10.0 * std::log10(at_48k[b] / at_16k[b]), 0.0, 0.25) << "band from " << b * 250 << " Hz";
    }
    // The part of the total energy whose bands start within [from_hz, to_hz). A band counts as a
    // whole by its lower edge, so limits should be multiples of 250 Hz.
    auto share = [](const std::vector<double>& bands, double from_hz, double to_hz) {
        double inside = 0.0, all = 0.0;
        for (size_t b = 0; b < bands.size(); ++b) {
            all += bands[b];
            if (b * 250.0 >= from_hz && b * 250.0 < to_hz) inside += bands[b];
        }
        return inside / all;
    };
    // Nothing above the 16 kHz stream's 8 kHz; robot's band from 250 Hz to
    // 4.8 kHz in both, and at the file's own rate from 750 Hz up instead.
    EXPECT_LT(share(at_48k, 8000.0, 24000.0), 1e-5);
    EXPECT_GT(share(at_48k, 250.0, 4750.0), 0.999);
    EXPECT_GT(share(at_16k, 250.0, 750.0), 0.5);
    EXPECT_NEAR(share(at_48k, 250.0, 750.0), share(at_16k, 250.0, 750.0), 0.01);
    EXPECT_LT(share(native_48k, 250.0, 750.0), 0.01);
}

// ---- The noise suppressor's two syntheses -----------------------------------

// The full synthesis with the neutral engine's mask of 1 gives the input
// back 384 samples later, within one step of the output's truncation, on
// either tensor path; the designed synthesis with its neutral mask does not
// (it compresses the lowest and highest bins).
TEST_F(Voxproc, FullSynthesisWithMaskOneReturnsTheInput) {
    std::vector<int16_t> sine(7000), noise(7000);
    uint32_t state = 5u;
    for (size_t n = 0; n < sine.size(); ++n) {
        sine[n] = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * 440.0 * n / 16000.0)));
        state = state * 1664525u + 1013904223u;
        // The shift leaves 15 bits, 0 to 32767, so the noise covers -16384 to 16383, half of full
        // scale, and does not clip.
        noise[n] = static_cast<int16_t>(static_cast<int32_t>(state >> 17) - 16384);  // white
    }
    struct Signal {
        const char* name;
        std::vector<int16_t> samples;
    };
    const Signal signals[] = {
        {"silence", std::vector<int16_t>(5000, 0)},
        {"sine", sine},
        {"noise", noise},
        {"speech-like", harmonics(16000, 0.6)},
        {"tone with impulses", test_signal(6001, 19u)},
    };
    for (const Signal& signal : signals) {
        write_sound(file("in.wav"), mono(signal.samples));
        const std::vector<int16_t>& in = signal.samples;
        for (const std::vector<std::string>& tensors : {std::vector<std::string>{}, {"--float32"}}) {
            SCOPED_TRACE(std::string(signal.name) + (tensors.empty() ? "" : " --float32"));
            std::vector<std::string> args = {"ns", "--engine", "neutral"};
            args.insert(args.end(), tensors.begin(), tensors.end());
            std::vector<std::string> aligned = args, raw = args;
            aligned.insert(aligned.end(), {file("in.wav"), file("out.wav")});
            raw.insert(raw.end(), {"--keep-delay", file("in.wav"), file("raw.wav")});
            run_ok(aligned);
            run_ok(raw);
            const std::vector<int16_t> out = read_sound(file("out.wav")).samples;
            ASSERT_EQ(out.size(), in.size());
            EXPECT_LE(max_difference(out, in), 1);
            const std::vector<int16_t> stream = read_sound(file("raw.wav")).samples;
            ASSERT_EQ(stream.size(), rounded_up_to_blocks(in.size(), NS_BLOCK_SAMPLES));
            // Puts the delay in front of the input to get the expected raw stream. This checks the
            // opening samples too: up to the delay the stream must be silent within one step.
            std::vector<int16_t> delayed(NS_DELAY_SAMPLES, 0);
            delayed.insert(delayed.end(), in.begin(), in.end());
            EXPECT_LE(max_difference(stream, delayed), 1);
        }
    }
    write_sound(file("in.wav"), mono(harmonics(16000, 0.6)));
    run_ok({"ns", "--synthesis", "designed", "--engine", "neutral", file("in.wav"), file("designed.wav")});
    // Guards the checks above against passing for any synthesis: the designed one must miss the
    // input by more than 100 steps somewhere.
    EXPECT_GT(max_difference(read_sound(file("designed.wav")).samples, harmonics(16000, 0.6)), 100);
}

// An engine for running the library here: the project's engine on a model
// file (*.vxm), or an engine library's.
class LoadedEngine {
public:
    explicit LoadedEngine(const std::string& source) {
        // The length test comes first so that size() - 4 cannot wrap around for a short name.
        if (source.size() > 4 && source.compare(source.size() - 4, 4, ".vxm") == 0) {
            char error[512] = "";
            engine_ = vox_engine_create(source.c_str(), error, sizeof error);
            destroy_ = vox_engine_destroy;
            EXPECT_NE(engine_, nullptr) << error;
            return;
        }
        // RTLD_LOCAL keeps the library's symbols to itself. The engine libraries use the same
        // names for their two functions, so they are looked up through this handle and not
        // globally.
        library_ = dlopen(source.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(library_, nullptr) << dlerror();
        if (library_ == nullptr) return;
        auto create = reinterpret_cast<voxproc_engine_create_fn>(dlsym(library_, VOXPROC_ENGINE_CREATE_SYMBOL));
        // Kept beside the engine so that it is given back to the same library that made it; a
        // model's engine has its own destroy function.
        destroy_ = reinterpret_cast<voxproc_engine_destroy_fn>(dlsym(library_, VOXPROC_ENGINE_DESTROY_SYMBOL));
        engine_ = create != nullptr ? create() : nullptr;
        EXPECT_NE(engine_, nullptr);
    }
    ~LoadedEngine() {
        // The engine goes first: its destroy function lies in the library, and dlclose may unmap
        // that code.
        if (engine_ != nullptr && destroy_ != nullptr) destroy_(engine_);
        if (library_ != nullptr) dlclose(library_);
    }
    // A copy would destroy the same engine and close the same library a second time.
    LoadedEngine(const LoadedEngine&) = delete;
    LoadedEngine& operator=(const LoadedEngine&) = delete;
    NnEngine* engine() const { return engine_; }

private:
    NnEngine* engine_ = nullptr;
    void (*destroy_)(NnEngine*) = nullptr;
    void* library_ = nullptr;
};

// How a run of the library here is made: the synthesis and its interface.
struct LibraryRun {
    bool full;     // an instance with NS_SYNTHESIS_FULL; else the designed entry points
    bool float32;  // the float tensors
    unsigned mix;
};

// The noise suppressor's raw stream for `in`, as voxproc --keep-delay writes
// it (whole blocks, the last padded with silence), from the library run
// here: an instance of the full synthesis, or the designed entry points in
// a child process, whose built-in stream starts from its load-time state.
std::vector<int16_t> library_stream(const std::string& engine_source, const LibraryRun& run,
                                    const std::vector<int16_t>& in, const std::string& scratch) {
    LoadedEngine engine(engine_source);
    // The failure is already recorded by LoadedEngine. The empty result then fails the caller's
    // comparison of lengths.
    if (engine.engine() == nullptr) return {};
    // Zeros fill the last block, since the library takes whole blocks, and the output gets the
    // same length.
    std::vector<int16_t> padded(rounded_up_to_blocks(in.size(), NS_BLOCK_SAMPLES), 0), out(padded.size(), 0);
    std::copy(in.begin(), in.end(), padded.begin());
    if (run.full) {
        NsInstance* ns = ns_create(engine.engine(), 0, 0, 0, 0, 0, NS_SYNTHESIS_FULL, nullptr);
        EXPECT_NE(ns, nullptr);
        // EXPECT_NE does not stop the function, so the loop itself tests for a missing instance
        // and runs no block without one.
        for (size_t at = 0; ns != nullptr && at < padded.size(); at += NS_BLOCK_SAMPLES) {
            const auto block = run.float32 ? ns_process_block_float32 : ns_process_block;
            EXPECT_EQ(block(ns, &padded[at], &out[at], run.mix), NS_OK);
        }
        ns_destroy(ns);
        return out;
    }
    const vox_test::ChildResult child = vox_test::run_in_child([&] {
        ASSERT_EQ(audio_net_ns_open(engine.engine(), 0, 0, 0, 0, 0), 0);
        for (size_t at = 0; at < padded.size(); at += NS_BLOCK_SAMPLES) {
            const auto block = run.float32 ? audio_net_ns_prcess_float32 : audio_net_ns_prcess;
            ASSERT_EQ(block(&padded[at], &out[at], run.mix), 0);
        }
        audio_net_close();
        // The child works on its own copy of `out`, so its result comes back through a file. The
        // parent's vector still holds zeros until it is read in below.
        std::ofstream(scratch, std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * 2));
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    std::ifstream(scratch, std::ios::binary)
        .read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 2));
    return out;
}

struct SynthesisCase {
    const char* name;
    std::vector<std::string> options;  // voxproc's, after "ns"
    std::string engine;                // what the library run here uses: a model or an engine library
    LibraryRun run;
};

class VoxprocSynthesis : public Voxproc {
protected:
    // voxproc's raw stream for each case is exactly the library's on its path.
    void expect_library_streams(const std::vector<SynthesisCase>& cases, const std::vector<int16_t>& in) const {
        write_sound(file("in.wav"), mono(in));
        for (const SynthesisCase& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args = {"ns", "--keep-delay"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {file("in.wav"), file("out.wav")});
            run_ok(args);
            // The scratch file goes to root_, as the working directory is for voxproc's own files.
            const std::vector<int16_t> expected = library_stream(c.engine, c.run, in, root_ + "/library.raw");
            const std::vector<int16_t> got = read_sound(file("out.wav")).samples;
            ASSERT_EQ(got.size(), expected.size());
            // Counting the differences gives a short failure message, where comparing the vectors
            // would print thousands of samples.
            size_t differing = 0;
            for (size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i];
            EXPECT_EQ(differing, 0u);
        }
    }
};

// The default is the full synthesis with the shipped ns_full.vxm;
// --synthesis designed runs ns_designed.vxm through the designed entry
// points, bit for bit.
TEST_F(VoxprocSynthesis, EachRunsItsShippedModelOnItsLibraryPath) {
    const std::string models = std::string(VOX_SOURCE_DIR) + "/models/";
    for (const char* model : {"ns_full.vxm", "ns_designed.vxm"}) {
        // The test needs the real trained models; a source tree without them skips it instead of
        // failing.
        if (access((models + model).c_str(), R_OK) != 0) GTEST_SKIP() << "models/" << model << " is not in this tree";
    }
    const std::string full = models + "ns_full.vxm", designed = models + "ns_designed.vxm";
    // Each row gives the same run twice: as options for voxproc and as a LibraryRun of synthesis,
    // tensor type and mix. A row whose two halves disagree fails even though voxproc is right.
    const std::vector<SynthesisCase> cases = {
        {"default", {}, full, {true, false, 100}},
        {"default --float32", {"--float32"}, full, {true, true, 100}},
        {"--synthesis full --mix 70", {"--synthesis", "full", "--mix", "70"}, full, {true, false, 70}},
        {"--synthesis designed", {"--synthesis", "designed"}, designed, {false, false, 100}},
        {"--synthesis designed --float32 --mix 70", {"--synthesis", "designed", "--float32", "--mix", "70"}, designed,
         {false, true, 70}},
    };
    expect_library_streams(cases, harmonics(16000, 1.3));
}

// An engine library serves both syntheses, each on its own library path;
// the reactive engine's masks follow what reaches it.
TEST_F(VoxprocSynthesis, AnEngineLibraryRunsWithEither) {
    const std::vector<SynthesisCase> cases = {
        {"full", {"--engine", REACTIVE_ENGINE_PATH}, REACTIVE_ENGINE_PATH, {true, false, 100}},
        {"full --float32", {"--engine", REACTIVE_ENGINE_PATH, "--float32"}, REACTIVE_ENGINE_PATH, {true, true, 100}},
        {"designed", {"--engine", REACTIVE_ENGINE_PATH, "--synthesis", "designed"}, REACTIVE_ENGINE_PATH,
         {false, false, 100}},
        {"designed --float32", {"--engine", REACTIVE_ENGINE_PATH, "--synthesis", "designed", "--float32"},
         REACTIVE_ENGINE_PATH, {false, true, 100}},
    };
    expect_library_streams(cases, test_signal(5000, 20u));
}

// A model trained for the other synthesis is refused before any block, with
// the file, its synthesis and the one asked for.
TEST_F(Voxproc, AModelOfTheOtherSynthesisIsRefused) {
    using vox_test::ModelNetwork;
    using vox_test::ModelSynthesis;
    write_sound(file("in.wav"), mono(test_signal(3000, 21u)));
    vox_test::write_file(file("designed.vxm"),
                         vox_test::synthetic_model_bytes(ModelNetwork::ns, ModelSynthesis::designed, 1));
    vox_test::write_file(file("full.vxm"), vox_test::synthetic_model_bytes(ModelNetwork::ns, ModelSynthesis::full, 1));
    // Taken after both models and the input are written, so a refused run must add nothing to it.
    const std::set<std::string> inputs = list_dir(work_);
    struct Case {
        std::vector<std::string> options;
        const char* model;
        const char* trained_for;
        const char* asked_for;
    };
    const Case cases[] = {
        {{}, "designed.vxm", "designed", "full"},
        {{"--synthesis", "full", "--float32"}, "designed.vxm", "designed", "full"},
        {{"--synthesis", "designed"}, "full.vxm", "full", "designed"},
        {{"--synthesis", "designed", "--float32"}, "full.vxm", "full", "designed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " for " + c.asked_for);
        std::vector<std::string> args = {"ns", "--model", file(c.model)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {file("in.wav"), file("out.wav")});
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        // The full line is compared, so the message must name the file, its own synthesis, the one
        // asked for and the option that would accept the model.
        EXPECT_EQ(r.err, "voxproc: " + file(c.model) + ": is trained for the " + c.trained_for +
                             " synthesis, not the " + c.asked_for + " one this run uses (give --synthesis " +
                             c.trained_for + ")\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(list_dir(work_), inputs);
    }
}

// ---- The project's engine and its models -------------------------------------

// An installed voxproc (<prefix>/bin/voxproc, with the engine library in
// <prefix>/lib) runs the shipped models of <prefix>/share/voicekit/ by
// default, says which file is missing when one is, and --model chooses
// another.
TEST_F(Voxproc, DefaultEngineRunsTheShippedModelsOfItsPrefix) {
    using vox_test::ModelNetwork;
    using vox_test::ModelSynthesis;
    const std::string prefix = root_ + "/prefix", program = prefix + "/bin/voxproc";
    ASSERT_EQ(mkdir(prefix.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((prefix + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((prefix + "/lib").c_str(), 0700), 0);
    for (const auto& [from_path, to_path] : {std::pair<std::string, std::string>{VOXPROC_PATH, program},
                                             {VOX_ENGINE_SO, prefix + "/lib/libvox_engine.so.1"}}) {
        // Both streams close at the end of each pass. That matters for the program: Linux refuses
        // to execute a file that is still open for writing.
        std::ifstream from(from_path, std::ios::binary);
        std::ofstream to(to_path, std::ios::binary);
        to << from.rdbuf();
    }
    // A file made through a stream has no execute permission, whatever the original had.
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    // The installed voxproc loads the installed engine.
    const std::string library_path = prefix + "/lib";
    // The path is captured by value, so the function does not depend on the local variable.
    // Removing VOICEKIT_MODEL_DIR keeps a setting of the person running the tests out of the
    // result.
    child_setup_ = [library_path] {
        setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
        unsetenv("VOICEKIT_MODEL_DIR");
    };
    write_sound(file("in.wav"), mono(test_signal(5000, 31u)));
    write_sound(file("far.wav"), mono(test_signal(5000, 32u)));
    const std::set<std::string> inputs = list_dir(work_);

    const std::string models = prefix + "/share/voicekit";
    struct Case {
        std::vector<std::string> command;
        const char* model;
        const char* kind;
    };
    // The full synthesis is the default; the designed one has its own model.
    const Case cases[] = {
        {{"ns"}, "ns_full.vxm", "noise-suppressor"},
        {{"ns", "--float32"}, "ns_full.vxm", "noise-suppressor"},
        {{"ns", "--synthesis", "designed"}, "ns_designed.vxm", "noise-suppressor"},
        {{"aec", "--ref", file("far.wav")}, "aec.vxm", "echo-canceller"},
    };
    auto trace = [](const Case& c) {
        std::string text;
        for (const std::string& word : c.command) text += word + " ";
        return text;
    };
    // First pass, with no share directory in the prefix yet: the message must give the exact path
    // that was tried, the reason and the two ways out.
    for (const Case& c : cases) {
        SCOPED_TRACE(trace(c));
        std::vector<std::string> args = c.command;
        args.insert(args.end(), {file("in.wav"), file("out.wav")});
        const RunResult r = run(args, program);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "voxproc: " + models + "/" + c.model + ": the shipped " + c.kind +
                             " model is missing (No such file or directory); choose one with --model FILE.vxm, "
                             "or --engine neutral\n");
        EXPECT_EQ(list_dir(work_), inputs);
    }

    ASSERT_EQ(mkdir((prefix + "/share").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(models.c_str(), 0700), 0);
    vox_test::write_file(models + "/ns_designed.vxm",
                         vox_test::synthetic_model_bytes(ModelNetwork::ns, ModelSynthesis::designed, 3));
    vox_test::write_file(models + "/ns_full.vxm", vox_test::synthetic_model_bytes(ModelNetwork::ns, ModelSynthesis::full, 3));
    vox_test::write_file(models + "/aec.vxm", vox_test::synthetic_model_bytes(ModelNetwork::aec, ModelSynthesis::none, 3));
    for (const Case& c : cases) {
        SCOPED_TRACE(trace(c));
        auto command = [&](const std::vector<std::string>& engine, const char* output) {
            std::vector<std::string> args = c.command;
            args.insert(args.end(), engine.begin(), engine.end());
            args.insert(args.end(), {file("in.wav"), file(output)});
            return args;
        };
        // The copied program finds the model by its own location, while the next run uses the
        // build tree's program and names the same file. Equal samples show that the default picked
        // exactly that model.
        run_ok(command({}, "shipped.wav"), program);
        run_ok(command({"--model", models + "/" + c.model}, "chosen.wav"));
        run_ok(command({"--engine", "neutral"}, "neutral.wav"));
        const std::vector<int16_t> shipped = read_sound(file("shipped.wav")).samples;
        EXPECT_EQ(shipped.size(), size_t{5000});
        EXPECT_EQ(read_sound(file("chosen.wav")).samples, shipped);
        // If the engine were bypassed, the two checks above would still pass. The neutral run
        // shows that the model really takes part.
        EXPECT_NE(read_sound(file("neutral.wav")).samples, shipped) << "the network changes the sound";
    }
}

// The voxproc of the build tree takes the models of the source tree.
TEST_F(Voxproc, BuildTreeVoxprocTakesTheSourceTreesModels) {
    write_sound(file("in.wav"), mono(test_signal(3000, 33u)));
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "ns_full.vxm"},
        {{"--synthesis", "designed"}, "ns_designed.vxm"},
    };
    for (const auto& [options, model_file] : cases) {
        SCOPED_TRACE(model_file);
        const std::string model = std::string(VOX_SOURCE_DIR) + "/models/" + model_file;
        std::vector<std::string> args = {"ns"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {file("in.wav"), file("out.wav")});
        const RunResult r = run(args);
        struct stat st {};
        // Both states of the source tree are covered: with the model the run must succeed, without
        // it the message must name the path in the tree.
        if (stat(model.c_str(), &st) == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("voxproc: " + model + ": the shipped noise-suppressor model is missing", 0), 0u)
                << r.err;
        }
    }
}

// ---- demo, help, version ----------------------------------------------------

TEST_F(Voxproc, DemoWritesItsFiles) {
    // Neither "demo" nor "new" exists in the fresh working directory, so the command has to create
    // both levels.
    const std::string dir = file("demo/new");
    const RunResult r = run({"demo", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::set<std::string> expected = {
        "voice.wav",       "vc_robot.wav", "vc_joker.wav", "vc_uncle.wav", "vc_none.wav",   "ns_noisy.wav",
        "ns_output.wav", "ns_designed.wav", "aec_far.wav",  "aec_mic.wav",  "aec_output.wav"};
    EXPECT_EQ(list_dir(dir), expected);
    const size_t length = read_sound(dir + "/voice.wav").samples.size();
    EXPECT_GT(length, 0u);
    std::istringstream lines(r.out);
    std::set<std::string> summarised;
    for (std::string line; std::getline(lines, line);) {
        // The first word of a line is the file's name. In a line without a space, find returns
        // npos and the whole line is taken, which then fails the comparison of the sets.
        const std::string name = line.substr(0, line.find(' '));
        summarised.insert(name);
        EXPECT_NE(line.find("dBFS"), std::string::npos) << line;
        // Lines with an unexpected name are not looked up as files; they are caught by the
        // comparison of the two sets below, which also finds a file that was left out.
        if (expected.count(name)) {
            EXPECT_EQ(read_sound(dir + "/" + name).samples.size(), length) << name;
        }
    }
    EXPECT_EQ(summarised, expected);
}

TEST_F(Voxproc, HelpAndVersionGoToStandardOutput) {
    const std::vector<std::vector<std::string>> invocations = {
        {"--help"}, {"help"}, {"help", "vc"}, {"help", "ns"}, {"help", "aec"}, {"help", "demo"},
        {"vc", "--help"}, {"ns", "-h"}, {"aec", "--help"}, {"demo", "--help"}, {"--version"}};
    for (const auto& args : invocations) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // Compared as a whole, so the version is the single line printed and equals the one the tests
    // were built with.
    EXPECT_EQ(run({"--version"}).out, std::string("voxproc ") + VOXPROC_VERSION + "\n");
}

}  // namespace
