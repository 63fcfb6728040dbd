// Fuzzes voxproc's input path: malformed, truncated and hostile sound files
// opened and read by the same code voxproc uses (InputSound), streamed block
// by block through run_stream with or without a reference file (which may
// differ from the microphone file in length, rate, channels and format), and
// written with OutputSound to a new file or to what already has the name.
//
// Input layout (see fuzz/make_wav_seeds.py):
//   byte 0     bit 0: with a reference file; bit 1: keep the delay;
//              bits 2-4: channel of the main file (0: must be mono);
//              bits 5-7: channel of the reference
//   bytes 1-3  length of the main file's bytes, little-endian (cut to what
//              is there); the main file follows, the reference is the rest
//   byte 4     bits 0-2: what the output name already is (Target below)
//
// A file voxproc cannot use must be refused with a FileError (its one-line
// report, printable on a terminal once escaped), never anything else; a file
// it takes has a sample rate in its range (a rate of 1 Hz made the converter
// take time and memory by 16000 / rate, not by the file). A usable one must stream through unchanged:
// the blocks handed to the library are the file's samples padded with
// silence, the reference's beside them (padded with silence), and
// the finished output file holds exactly the input (through a stand-in
// library that delays by 384 samples like the real ones), aligned, or the
// raw delayed stream rounded up to whole blocks with the delay kept. Whatever
// the output name was is never replaced unless it was a regular file: a
// symbolic link stays a link and its target gets the output, a character
// device and a FIFO stay what they were (the FIFO's reader gets the output),
// a read-only file of another user and a socket are refused untouched, and
// the input is recognised as the input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host/aligned_stream.h"
#include "host/errors.h"
#include "host/output_target.h"
#include "host/progress.h"
#include "host/sound_file.h"
#include "printable_text.h"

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
MemFile* g_fifo_copy;     // what a FIFO output carried
std::string g_temp_root;  // where each input's output directory is made

// What the output name already is when OutputSound gets it.
enum Target : uint8_t {
    kNewFile,
    kExistingFile,  // mode 0640: replaced, the mode kept
    kLinkToFile,    // out.wav -> target.wav: the target written, the link kept
    kCharDevice,    // a null device of our own: written, kept
    kFifo,          // read after the run: gets the output, kept
    kReadOnlyFile,  // another user's, mode 0444: refused, untouched
    kTheInput,      // the main input's own name: recognised
    kSocket,        // refused, untouched
};

// What a name refers to itself (a link is not followed).
struct Node {
    bool exists = false;
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    dev_t rdev = 0;
    bool operator==(const Node& o) const {
        return exists == o.exists && mode == o.mode && dev == o.dev && ino == o.ino && uid == o.uid && rdev == o.rdev;
    }
};

Node node_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Node{};
    return Node{true, st.st_mode, st.st_dev, st.st_ino, st.st_uid, st.st_rdev};
}

void write_text(const std::string& path, const char* text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text, std::strlen(text)) != static_cast<ssize_t>(std::strlen(text))) std::abort();
    close(fd);
}

std::string read_text(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    return text;
}

// A directory of its own for one input's output "out.wav" (OutputSound may
// write a temporary file beside it), with the name made into `target` first;
// removed with whatever is left in it.
class OutputDir {
public:
    // `output_bytes`: at most what the output file takes (a FIFO's reader
    // reads only after the run, so the output must fit in its pipe).
    OutputDir(Target target, size_t output_bytes) : dir_(g_temp_root + "/voxproc-fuzz-XXXXXX"), target_(target) {
        if (mkdtemp(dir_.data()) == nullptr) std::abort();
        path_ = dir_ + "/out.wav";
        written_ = path_;
        switch (target_) {
            case kExistingFile:
                write_text(path_, "earlier\n");
                chmod(path_.c_str(), 0640);
                break;
            case kLinkToFile:
                written_ = dir_ + "/target.wav";
                write_text(written_, "earlier\n");
                if (symlink("target.wav", path_.c_str()) != 0) std::abort();
                break;
            case kCharDevice:
                written_.clear();
                if (mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) target_ = kNewFile;  // not root
                break;
            case kFifo:
                if (output_bytes > kPipeBytes || mkfifo(path_.c_str(), 0600) != 0) {
                    target_ = kNewFile;
                    break;
                }
                fifo_reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
                if (fifo_reader_ < 0) std::abort();
                break;
            case kReadOnlyFile:
                write_text(path_, "keep me\n");
                if (geteuid() == 0 && chown(path_.c_str(), 65534, 65534) != 0) std::abort();
                chmod(path_.c_str(), 0444);
                break;
            case kSocket: {
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
                close(fd);
                break;
            }
            case kNewFile:
            case kTheInput: break;
        }
        before_ = node_of(path_);
    }
    ~OutputDir() {
        if (fifo_reader_ >= 0) close(fifo_reader_);
        unlink(path_.c_str());
        unlink((dir_ + "/target.wav").c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    bool must_refuse() const { return target_ == kReadOnlyFile || target_ == kSocket; }

    // A refused or failed run: the name is as it was, and nothing else is left.
    void check_untouched() const {
        FUZZ_CHECK(node_of(path_) == before_);
        if (target_ == kReadOnlyFile) FUZZ_CHECK(read_text(path_) == "keep me\n");
        if (target_ == kExistingFile) FUZZ_CHECK(read_text(path_) == "earlier\n");
        FUZZ_CHECK(entries() == (target_ == kNewFile || target_ == kTheInput ? 0 : target_ == kLinkToFile ? 2 : 1));
    }

    // After a successful run: where the output can be read back ("" for a
    // device), the name still what it was unless it was a regular file.
    std::string check_written() {
        switch (target_) {
            case kLinkToFile:
            case kCharDevice:
            case kFifo: FUZZ_CHECK(node_of(path_) == before_); break;
            case kExistingFile: {
                const Node now = node_of(path_);
                FUZZ_CHECK(S_ISREG(now.mode) && (now.mode & 07777) == 0640);
                break;
            }
            default: FUZZ_CHECK(S_ISREG(node_of(path_).mode)); break;
        }
        FUZZ_CHECK(entries() == (target_ == kLinkToFile ? 2 : 1));
        if (target_ != kFifo) return written_;
        // Everything in the pipe, as the file its reader would have made.
        std::string bytes;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fifo_reader_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
        g_fifo_copy->set(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return g_fifo_copy->path();
    }

    static constexpr size_t kPipeBytes = 65536;

private:
    // Names in the directory: no temporary file may stay.
    int entries() const {
        int count = 0;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                count += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
            closedir(d);
        }
        return count;
    }

    std::string dir_;
    std::string path_;
    std::string written_;
    Target target_;
    Node before_;
    int fifo_reader_ = -1;
};

// Everything voxproc would read from `path`, or false if it refuses the file.
bool read_all(const std::string& path, int channel, std::vector<int16_t>& samples, int& rate) {
    try {
        vox_host::InputSound sound(path, channel, "--channel");
        rate = sound.sample_rate();
        FUZZ_CHECK(rate >= vox_host::kMinSampleRate && rate <= vox_host::kMaxSampleRate);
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
    } catch (const vox_host::FileError& e) {
        FUZZ_CHECK(!e.subject.empty() && std::strlen(e.what()) > 0);
        for (const unsigned char c : vox::printable_text(e.subject + ": " + e.what()))
            FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_main_file = new MemFile("voxfuzz-main");
    g_reference_file = new MemFile("voxfuzz-reference");
    g_fifo_copy = new MemFile("voxfuzz-fifo-copy");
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
    size_t main_size = data[1] | data[2] << 8 | data[3] << 16;
    main_size = std::min(main_size, size - 5);
    const auto target = static_cast<Target>(data[4] & 7);
    g_main_file->set(data + 5, main_size);
    g_reference_file->set(data + 5 + main_size, size - 5 - main_size);

    // What the files hold, read on their own.
    std::vector<int16_t> main_samples, reference_samples;
    int main_rate = 0, reference_rate = 0;
    try {
        if (!read_all(g_main_file->path(), main_channel, main_samples, main_rate)) return 0;
        if (with_reference && !read_all(g_reference_file->path(), reference_channel, reference_samples, reference_rate))
            return 0;
    } catch (const TooLong&) {
        return 0;
    }

    // The same files through voxproc's stream.
    vox_host::InputSound input(g_main_file->path(), main_channel, "--channel");
    std::unique_ptr<vox_host::InputSound> reference;
    if (with_reference) {
        reference.reset(new vox_host::InputSound(g_reference_file->path(), reference_channel, "--ref-channel"));
    }
    // The file voxproc would write: a WAV header and the samples.
    const size_t output_samples =
        keep_delay ? (main_samples.size() + kBlock - 1) / kBlock * kBlock : main_samples.size();
    OutputDir output_dir(target, 44 + 2 * output_samples);
    if (target == kTheInput) {
        FUZZ_CHECK(vox_host::input_that_is_the_output(g_main_file->path(), {g_main_file->path()}) ==
                   g_main_file->path());
        FUZZ_CHECK(vox_host::input_that_is_the_output(g_main_file->path(), {g_reference_file->path()}).empty());
    }
    std::unique_ptr<vox_host::OutputSound> output;
    try {
        output.reset(new vox_host::OutputSound(output_dir.path(), input.sample_rate()));
    } catch (const vox_host::UsageError& e) {
        // A rate that no 16-bit WAV file holds: found before the name is touched.
        FUZZ_CHECK(std::string(e.what()).find("cannot write") != std::string::npos);
        output_dir.check_untouched();
        return 0;
    } catch (const vox_host::FileError& e) {
        FUZZ_CHECK(output_dir.must_refuse() && e.subject == output_dir.path());
        output_dir.check_untouched();
        return 0;
    }
    FUZZ_CHECK(!output_dir.must_refuse());
    vox_host::Progress progress("fuzz", input.frames(), input.sample_rate());
    const vox_host::StreamShape shape{kBlock, kDelay, keep_delay};
    std::vector<int16_t> history(kDelay, 0);
    size_t block_start = 0;
    const auto process = [&](const int16_t* in, const int16_t* ref, int16_t* out) {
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
    };
    // read_all took both files whole (a file without a sample it refuses,
    // however its header hides that), so streaming them cannot fail.
    try {
        vox_host::SoundSource source(input);
        vox_host::SoundSink sink(*output);
        std::unique_ptr<vox_host::SoundSource> reference_source;
        if (reference) reference_source.reset(new vox_host::SoundSource(*reference));
        vox_host::run_stream(source, reference_source.get(), sink, shape, progress, process);
    } catch (const vox_host::FileError& e) {
        ::vox_fuzz::fail(__FILE__, __LINE__, e.what());
    }
    FUZZ_CHECK(!main_samples.empty());
    output->commit();

    const std::string written_path = output_dir.check_written();
    if (written_path.empty()) return 0;  // a device: nothing to read back
    std::vector<int16_t> written;
    int written_rate = 0;
    FUZZ_CHECK(read_all(written_path, 0, written, written_rate));
    FUZZ_CHECK(written_rate == main_rate);
    std::vector<int16_t> expected = main_samples;
    if (keep_delay) {
        expected.insert(expected.begin(), kDelay, 0);
        expected.resize((main_samples.size() + kBlock - 1) / kBlock * kBlock, 0);
    }
    FUZZ_CHECK(written == expected);
    return 0;
}
