// Fuzzes voxproc's input path: malformed, truncated and hostile sound files
// opened and read by the same code voxproc uses (InputSound), streamed block
// by block through run_stream with or without a reference file (which may
// differ from the microphone file in length, rate, channels and format), and
// written with OutputSound.
//
// Input layout (see fuzz/make_wav_seeds.py):
//   byte 0     bit 0: with a reference file; bit 1: keep the delay;
//              bits 2-4: channel of the main file (0: must be mono);
//              bits 5-7: channel of the reference
//   bytes 1-4  length of the main file's bytes, little-endian (cut to what
//              is there); the main file follows, the reference is the rest.
//
// A file voxproc cannot use must be refused with a FileError (its one-line
// report), never anything else. A usable one must stream through unchanged:
// the blocks handed to the library are the file's samples padded with
// silence, the reference is padded or cut to the main file's length, and
// the finished output file holds exactly the input (through a stand-in
// library that delays by 384 samples like the real ones), aligned, or the
// raw delayed stream rounded up to whole blocks with the delay kept.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block_stream.h"
#include "errors.h"
#include "fuzz_support.h"
#include "progress.h"
#include "sound_file.h"

namespace {

constexpr size_t kBlock = 1024;
constexpr size_t kDelay = 384;
// Inputs decoding to more than this are cut short: a few bytes of some
// formats can declare millions of samples, and that only costs time.
constexpr size_t kMaxSamples = 1u << 20;

struct TooLong {};

// A file in memory with a path that open() and stat() take.
class MemFile {
public:
    explicit MemFile(const char* name) : fd_(memfd_create(name, 0)) {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    void set(const uint8_t* data, size_t size) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

MemFile* g_main_file;
MemFile* g_reference_file;
std::string g_temp_root;  // where each input's output directory is made

// A directory of its own for one input's output file (OutputSound writes a
// temporary file beside it), removed with whatever is left in it.
class OutputDir {
public:
    OutputDir() : dir_(g_temp_root + "/voxproc-fuzz-XXXXXX") {
        if (mkdtemp(dir_.data()) == nullptr) std::abort();
        path_ = dir_ + "/out.wav";
    }
    ~OutputDir() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// Everything voxproc would read from `path`, or false if it refuses the file.
bool read_all(const std::string& path, int channel, std::vector<int16_t>& samples, int& rate) {
    try {
        voxproc::InputSound sound(path, channel, "--channel");
        rate = sound.sample_rate();
        std::vector<int16_t> block(kBlock);
        for (;;) {
            const size_t got = sound.read(block.data(), kBlock);
            FUZZ_CHECK(got <= kBlock);
            // The rest of the block is silence.
            for (size_t i = got; i < kBlock; ++i) FUZZ_CHECK(block[i] == 0);
            samples.insert(samples.end(), block.begin(), block.begin() + got);
            if (got < kBlock) break;
            if (samples.size() > kMaxSamples) throw TooLong{};
        }
        // Once at the end, it stays there.
        FUZZ_CHECK(sound.read(block.data(), kBlock) == 0);
        return true;
    } catch (const voxproc::FileError& e) {
        FUZZ_CHECK(!e.subject.empty() && std::strlen(e.what()) > 0);
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_main_file = new MemFile("voxfuzz-main");
    g_reference_file = new MemFile("voxfuzz-reference");
    const char* tmp = std::getenv("TMPDIR");
    g_temp_root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp ? tmp : "/tmp";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint8_t flags = data[0];
    const bool with_reference = flags & 1;
    const bool keep_delay = flags & 2;
    const int main_channel = (flags >> 2) & 7;
    const int reference_channel = (flags >> 5) & 7;
    size_t main_size = data[1] | data[2] << 8 | data[3] << 16 | static_cast<size_t>(data[4]) << 24;
    main_size = std::min(main_size, size - 5);
    g_main_file->set(data + 5, main_size);
    g_reference_file->set(data + 5 + main_size, size - 5 - main_size);

    // What the files hold, read on their own.
    std::vector<int16_t> main_samples, reference_samples;
    int main_rate = 0, reference_rate = 0;
    try {
        if (!read_all(g_main_file->path(), main_channel, main_samples, main_rate)) return 0;
        if (with_reference &&
            !read_all(g_reference_file->path(), reference_channel, reference_samples, reference_rate))
            return 0;
    } catch (const TooLong&) {
        return 0;
    }

    // The same files through voxproc's stream.
    voxproc::InputSound input(g_main_file->path(), main_channel, "--channel");
    std::unique_ptr<voxproc::InputSound> reference;
    if (with_reference) {
        reference.reset(new voxproc::InputSound(g_reference_file->path(), reference_channel, "--ref-channel"));
    }
    const OutputDir output_dir;
    std::unique_ptr<voxproc::OutputSound> output;
    try {
        output.reset(new voxproc::OutputSound(output_dir.path(), input.sample_rate()));
    } catch (const voxproc::FileError& e) {
        // A rate that no 16-bit WAV file holds.
        FUZZ_CHECK(std::string(e.what()).find("cannot hold") != std::string::npos);
        return 0;
    }
    voxproc::Progress progress("fuzz", input.frames(), input.sample_rate());
    const voxproc::StreamShape shape{kBlock, kDelay, keep_delay};
    std::vector<int16_t> history(kDelay, 0);
    size_t block_start = 0;
    voxproc::run_stream(input, reference.get(), *output, shape, progress,
                        [&](const int16_t* in, const int16_t* ref, int16_t* out) {
                            FUZZ_CHECK((ref != nullptr) == with_reference);
                            for (size_t i = 0; i < kBlock; ++i) {
                                const size_t at = block_start + i;
                                FUZZ_CHECK(in[i] == (at < main_samples.size() ? main_samples[at] : 0));
                                if (ref) {
                                    FUZZ_CHECK(ref[i] == (at < reference_samples.size() ? reference_samples[at] : 0));
                                }
                            }
                            // A stand-in library: the block delayed by 384 samples.
                            std::memcpy(out, history.data(), kDelay * sizeof *out);
                            std::memcpy(out + kDelay, in, (kBlock - kDelay) * sizeof *out);
                            std::memcpy(history.data(), in + kBlock - kDelay, kDelay * sizeof *out);
                            block_start += kBlock;
                        });
    output->commit();

    std::vector<int16_t> written;
    int written_rate = 0;
    FUZZ_CHECK(read_all(output_dir.path(), 0, written, written_rate));
    FUZZ_CHECK(written_rate == main_rate);
    std::vector<int16_t> expected = main_samples;
    if (keep_delay) {
        expected.insert(expected.begin(), kDelay, 0);
        expected.resize((main_samples.size() + kBlock - 1) / kBlock * kBlock, 0);
    }
    FUZZ_CHECK(written == expected);
    return 0;
}
