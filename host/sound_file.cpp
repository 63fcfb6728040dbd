/*
 * Reads one channel of a sound file, or of standard input, as 16-bit samples through libsndfile,
 * and writes 16-bit samples to a file type chosen by the output name's extension. The input is
 * opened and checked in the constructor; read() then delivers blocks until it returns fewer
 * samples than asked, and only then can truncated() report a shortfall. The output settles its
 * format before its target exists, sends the encoder's bytes through that target, and is complete
 * only after commit(). The functions at the end wrap these steps for whole files.
 */
#include "sound_file.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "errors.h"

namespace vox_host {
namespace {

// float or double sample data in [-1, 1] to 16-bit: the nearest integer of
// x * 32768 (halves away from zero), saturated; NaN gives 0. libsndfile's own
// conversion to short does not scale such files by 32768.
int16_t float_to_sample(float x) {
    // NaN compares false with both limits below, so without this test it would reach lround, whose
    // result for it is unspecified.
    if (std::isnan(x)) return 0;
    const double scaled = static_cast<double>(x) * 32768.0;
    // Limits are tested before rounding, so lround and the cast see only values that fit. 0.5
    // gives 16384; 1.0 scales to 32768, which int16_t cannot hold, and becomes 32767.
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(scaled));
}

bool is_float_subformat(int format) {
    // The mask drops the container and byte order bits, so float data matches in a WAV and in an
    // AIFF file alike.
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// The extension of the file name in `name`, without its dot; "" for none.
std::string extension_of(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.find_last_of('.');
    // A dot in a directory name or at the start of the file name begins no extension: "a.b/c" and
    // "dir/.wav" both give "", while "x.tar.gz" gives "gz".
    if (dot == std::string::npos || dot <= base) return std::string();
    return name.substr(dot + 1);
}

// Types whose extension names a codec rather than one of libsndfile's
// containers with PCM.
struct CodecType {
    const char* extension;
    int format;
};
const CodecType kCodecTypes[] = {
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
};

// The format for `extension`, or 0 when no type has it.
int format_for_extension(const std::string& extension) {
    if (extension.empty()) return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // The codec table goes first: the search below would pair these extensions with 16-bit PCM
    // instead of their codec.
    for (const CodecType& type : kCodecTypes) {
        if (strcasecmp(type.extension, extension.c_str()) == 0) return type.format;
    }
    // libsndfile lists its own containers, so the accepted extensions follow the installed
    // library. If the call fails, count stays 0 and the extension is simply not found.
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        // The field is used both ways: it carries the list index in, and the call replaces it with
        // the format found there.
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
        if (info.extension != nullptr && strcasecmp(info.extension, extension.c_str()) == 0) {
            // The first container with this extension wins. Only its type bits are kept, and
            // whether it takes 16-bit PCM is left for can_write to find out.
            return (info.format & SF_FORMAT_TYPEMASK) | SF_FORMAT_PCM_16;
        }
    }
    return 0;
}

// Whether this libsndfile writes `format` at `sample_rate`: a real encoder
// is opened on a sink that discards what it gets (a format it lists may
// still lack its encoder, and some codecs take only some rates).
struct DiscardingSink {
    // The furthest position reached, not the current one: an encoder may seek back to rewrite its
    // header, and that must not shrink the length.
    sf_count_t length = 0;
    sf_count_t position = 0;
};

bool can_write(int format, int sample_rate) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = format;
    // Rejects impossible combinations of type, rate and channels before an encoder is opened.
    if (!sf_format_check(&info)) return false;
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* user) { return static_cast<DiscardingSink*>(user)->length; };
    io.seek = [](sf_count_t offset, int whence, void* user) {
        auto* sink = static_cast<DiscardingSink*>(user);
        // SEEK_SET counts from 0. A seek to before the start stops at 0.
        const sf_count_t base = whence == SEEK_CUR ? sink->position : whence == SEEK_END ? sink->length : 0;
        sink->position = std::max<sf_count_t>(0, base + offset);
        return sink->position;
    };
    // No bytes are kept, so a read finds the end of the data.
    io.read = [](void*, sf_count_t, void*) { return sf_count_t{0}; };
    io.write = [](const void*, sf_count_t count, void* user) {
        auto* sink = static_cast<DiscardingSink*>(user);
        sink->position += count;
        sink->length = std::max(sink->length, sink->position);
        return count;
    };
    io.tell = [](void* user) { return static_cast<DiscardingSink*>(user)->position; };
    DiscardingSink sink;
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (file == nullptr) return false;
    // Closing may still write through the callbacks, so it has to happen while sink is in scope.
    sf_close(file);
    return true;
}

// What the header of a WAV file declares when its data chunk is shorter:
// libsndfile then reads what is there and logs "data : <declared bytes>
// (should be <bytes there>)". -1 when it logged no such shortfall. The
// lengths left at 0 or all ones by a streaming writer declare nothing.
int64_t frames_declared_by_header(SNDFILE* file) {
    char log[16384] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    // The leading newline ties the match to the start of a log line, so "data : " inside another
    // line is not taken.
    const char* data = std::strstr(log, "\ndata : ");
    const char* align = std::strstr(log, "Block Align");
    long long declared_bytes = 0, present_bytes = 0;
    int block_bytes = 0;
    // The order matters: the pointers are tested before sscanf uses them, and a block size of 0 or
    // less is turned away before it divides below.
    if (data == nullptr || align == nullptr ||
        std::sscanf(data, "\ndata : %lld (should be %lld)", &declared_bytes, &present_bytes) != 2 ||
        std::sscanf(align, "Block Align : %d", &block_bytes) != 1 || block_bytes <= 0) {
        return -1;
    }
    // Besides equal or smaller lengths, which include 0, this drops those from 0xFFFFFF00 up, the
    // range of a length left at all ones.
    if (declared_bytes <= present_bytes || declared_bytes >= 0xFFFFFF00LL) return -1;
    // Bytes to frames: 8000 declared bytes in blocks of 4 (16-bit stereo) are 2000 frames.
    return declared_bytes / block_bytes;
}

std::string rate_range() {
    return std::string(program_name()) + " takes " + std::to_string(kMinSampleRate) + " to " +
           std::to_string(kMaxSampleRate) + " Hz";
}

uint32_t little_endian_32(const unsigned char* p) {
    // The casts keep the shifts unsigned; a top byte of 0x80 or more shifted as int would run into
    // the sign bit. The bytes 80 3E 00 00 give 0x3E80, which is 16000.
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// What is wrong with the header of the RIFF WAV file at `path` that
// libsndfile refused, in words; "" when it is not a RIFF WAV file or nothing
// is found. libsndfile's own words for these ("SF_INFO struct incomplete")
// do not say what it found.
std::string wav_header_fault(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::string();
    unsigned char head[12];
    std::string fault;
    // Bytes 4 to 7 hold the RIFF length, which is not looked at: the walk below ends where the
    // file does.
    if (std::fread(head, 1, sizeof head, file) == sizeof head && std::memcmp(head, "RIFF", 4) == 0 &&
        std::memcmp(head + 8, "WAVE", 4) == 0) {
        int data_chunks = 0;
        bool format_seen = false;
        uint32_t rate = 0;
        unsigned channels = 0;
        // Chunk by chunk: an id, a length, the content padded to an even length.
        unsigned char chunk[8];
        // The cap bounds the walk through a file made of countless tiny chunks; otherwise it ends
        // at the first incomplete chunk header.
        for (int chunks = 0; chunks < 4096 && std::fread(chunk, 1, sizeof chunk, file) == sizeof chunk; ++chunks) {
            const uint32_t length = little_endian_32(chunk + 4);
            // An odd length has one padding byte after it: 5 bytes of content mean a skip of 6.
            long skip = static_cast<long>(length) + (length & 1);
            if (std::memcmp(chunk, "fmt ", 4) == 0 && !format_seen && length >= 16) {
                unsigned char format[16];
                if (std::fread(format, 1, sizeof format, file) != sizeof format) break;
                format_seen = true;
                // In the format chunk the channel count is at offset 2 and the sample rate at
                // offset 4, both little-endian.
                channels = format[2] | format[3] << 8;
                rate = little_endian_32(format + 4);
                // These 16 bytes are already read, so only the rest is skipped: 2 bytes for a
                // chunk of 18.
                skip -= sizeof format;
            } else if (std::memcmp(chunk, "data", 4) == 0) {
                ++data_chunks;
            }
            // Seeking past the end of a file does not fail by itself; the next chunk header then
            // comes up short and ends the loop.
            if (std::fseek(file, skip, SEEK_CUR) != 0) break;
        }
        // One fault is reported, the first in this order. The format tests need format_seen, since
        // rate and channels are also 0 when no format chunk was found.
        if (format_seen && rate == 0) {
            fault = "its header gives a sample rate of 0 Hz";
        } else if (format_seen && rate > static_cast<uint32_t>(kMaxSampleRate)) {
            fault = "its header gives a sample rate of " + std::to_string(rate) + " Hz; " + rate_range();
        } else if (format_seen && channels == 0) {
            fault = "its header gives 0 channels";
        } else if (data_chunks > 1) {
            fault = "has " + std::to_string(data_chunks) + " data chunks; a WAV file has one";
        }
    }
    std::fclose(file);
    return fault;
}

}  // namespace

namespace {

// libsndfile reads standard input from memory, where it can seek.
template <typename Memory>
SF_VIRTUAL_IO memory_io() {
    // A template because Memory is a private type of InputSound: the constructor can name it as
    // the argument, a free function here cannot.
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* user) { return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes.size()); };
    io.seek = [](sf_count_t offset, int whence, void* user) {
        auto* m = static_cast<Memory*>(user);
        const auto length = static_cast<sf_count_t>(m->bytes.size());
        const sf_count_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? length : 0;
        // Only the lower end is limited. The position may lie past the last byte, and read copes
        // with that.
        m->position = std::max<sf_count_t>(0, base + offset);
        return m->position;
    };
    io.read = [](void* data, sf_count_t count, void* user) {
        auto* m = static_cast<Memory*>(user);
        const auto length = static_cast<sf_count_t>(m->bytes.size());
        // With 100 bytes, a request for 64 at position 90 gets 10; at position 120 the difference
        // is negative and the result is 0.
        const sf_count_t got = std::max<sf_count_t>(0, std::min(count, length - m->position));
        if (got > 0) std::memcpy(data, m->bytes.data() + m->position, static_cast<size_t>(got));
        m->position += got;
        return got;
    };
    io.write = [](const void*, sf_count_t, void*) { return sf_count_t{0}; };
    io.tell = [](void* user) { return static_cast<Memory*>(user)->position; };
    return io;
}

}  // namespace

// Runs before libsndfile opens memory_. Empty input is no error here: the buffer stays empty and
// the open or the checks after it decide.
void InputSound::read_standard_input() {
    // Reserved, not touched: only the pages that fill are memory.
    memory_.bytes.reserve(kMaxStandardInputBytes + 1);
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // A signal interrupted the call before any data came; nothing is lost, so it is tried
        // again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FileError(path_, std::string("read failed: ") + std::strerror(errno));
        if (got == 0) break;
        // Tested before the insert, so the buffer stays within its reserved capacity and is not
        // copied to grow. Input of exactly the limit is accepted.
        if (memory_.bytes.size() + static_cast<size_t>(got) > kMaxStandardInputBytes) {
            throw FileError(path_, "holds more than " + std::to_string(kMaxStandardInputBytes >> 20) +
                                       " MiB, the most " + program_name() +
                                       " reads from a pipe; give the file by name");
        }
        memory_.bytes.insert(memory_.bytes.end(), chunk, chunk + got);
    }
}

InputSound::InputSound(const std::string& path, int channel, const char* channel_option, int raw_sample_rate)
    : path_(path == kStandardInputName ? "standard input" : path) {
    const bool standard_input = path == kStandardInputName;
    if (standard_input) {
        read_standard_input();
    } else {
        struct stat st {};
        // Looking at the path first lets a missing file or a directory be reported in plain terms
        // instead of libsndfile's.
        if (stat(path.c_str(), &st) != 0) throw FileError(path, std::strerror(errno));
        if (S_ISDIR(st.st_mode)) throw FileError(path, "is a directory, not a sound file");
    }
    // Headerless data tells libsndfile nothing, so all three fields are given. Otherwise info_
    // stays zeroed and the open fills it from the header.
    if (raw_sample_rate > 0) {
        info_.samplerate = raw_sample_rate;
        info_.channels = 1;
        info_.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    }
    if (standard_input) {
        // One table serves all inputs because it holds only functions; the state is memory_,
        // passed as user data. Its address must hold while file_ is open, which the deleted copy
        // operations ensure.
        static SF_VIRTUAL_IO io = memory_io<Memory>();
        file_ = sf_open_virtual(&io, SFM_READ, &info_, &memory_);
    } else {
        file_ = sf_open(path.c_str(), SFM_READ, &info_);
    }
    if (file_ == nullptr) {
        // With no handle, libsndfile gives the error of the last failed open, so it is fetched
        // before anything else is done.
        const std::string why = sf_strerror(nullptr);
        // Standard input has been consumed and has no path to open again, so only a named file
        // gets the closer look.
        const std::string fault = standard_input ? std::string() : wav_header_fault(path);
        throw FileError(path_, fault.empty() ? "not a readable sound file (" + why + ")"
                                             : "not a readable sound file: " + fault);
    }
    // Has to come before the checks below, as no_audio() uses this count in its message.
    declared_frames_ = frames_declared_by_header(file_);
    const int channels = info_.channels;
    std::string refusal;
    if (info_.samplerate < kMinSampleRate || info_.samplerate > kMaxSampleRate) {
        refusal = "has a sample rate of " + std::to_string(info_.samplerate) + " Hz; " + rate_range();
    } else if (info_.frames == 0) {
        refusal = no_audio();
    } else if (channel == 0 && channels > 1) {
        refusal = channel_option == nullptr ? "has " + std::to_string(channels) + " channels; a mono file is needed"
                                            : "has " + std::to_string(channels) + " channels; pick one with " +
                                                  channel_option + " N (1.." + std::to_string(channels) + ")";
    } else if (channel > channels) {
        refusal = "has " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") + "; " +
                  channel_option + " " + std::to_string(channel) + " is out of range";
    }
    if (!refusal.empty()) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // closed here.
        sf_close(file_);
        throw FileError(path_, refusal);
    }
    // From 1-based to an index: channel 2 gives 1. Both 0 (a mono file) and kEachChannel give the
    // first channel.
    channel_index_ = channel > 0 ? channel - 1 : 0;
    float_data_ = is_float_subformat(info_.format);
}

void InputSound::select_channel(int channel) {
    if (channel < 1 || channel > info_.channels) throw FileError(path_, "has no channel " + std::to_string(channel));
    // sf_seek returns the new position, or -1 on failure, so anything but 0 means the file is not
    // at its start. The members below change only after this succeeded.
    if (sf_seek(file_, 0, SEEK_SET) != 0) {
        throw FileError(path_, std::string("cannot go back to its start: ") + sf_strerror(file_));
    }
    channel_index_ = channel - 1;
    // Both belong to one pass through the file. With at_end_ left set, read() would give nothing
    // but silence for the new channel.
    frames_read_ = 0;
    at_end_ = false;
}

InputSound::~InputSound() {
    if (file_ != nullptr) sf_close(file_);
}

// An unknown length becomes -1, so it loses against any real count in the std::max of no_audio()
// and truncated().
int64_t InputSound::frames() const { return info_.frames >= 0 && info_.frames < SF_COUNT_MAX ? info_.frames : -1; }

size_t InputSound::read(int16_t* dst, size_t count) {
    size_t got = 0;
    // Once the end was seen libsndfile is not asked again; further calls return 0 and a block of
    // silence.
    if (!at_end_ && count > 0) {
        const size_t channels = static_cast<size_t>(info_.channels);
        const auto wanted = static_cast<sf_count_t>(count);
        sf_count_t frames_read;
        if (float_data_) {
            // libsndfile delivers whole frames, so the buffer has room for every channel, not just
            // the chosen one. Calls with a constant count reuse its memory.
            floats_.resize(count * channels);
            frames_read = sf_readf_float(file_, floats_.data(), wanted);
            for (sf_count_t i = 0; i < frames_read; ++i) {
                // Samples are interleaved: in a stereo file, frame 3 of channel index 1 is at 3 *
                // 2 + 1 = 7.
                dst[i] = float_to_sample(floats_[static_cast<size_t>(i) * channels + channel_index_]);
            }
        } else {
            shorts_.resize(count * channels);
            frames_read = sf_readf_short(file_, shorts_.data(), wanted);
            for (sf_count_t i = 0; i < frames_read; ++i) {
                dst[i] = shorts_[static_cast<size_t>(i) * channels + channel_index_];
            }
        }
        // A short read is either an error or the end. A file that ends exactly with a block is not
        // known to have ended until the next call reads 0 frames.
        if (frames_read < wanted) {
            if (sf_error(file_) != SF_ERR_NO_ERROR) {
                throw FileError(path_, std::string("read failed: ") + sf_strerror(file_));
            }
            at_end_ = true;
        }
        got = static_cast<size_t>(std::max<sf_count_t>(frames_read, 0));
        frames_read_ += static_cast<int64_t>(got);
        // Damage the header hid: not a single frame there after all.
        if (at_end_ && frames_read_ == 0) throw FileError(path_, no_audio());
    }
    std::fill(dst + got, dst + count, int16_t{0});
    return got;
}

std::string InputSound::no_audio() const {
    // Either count can be -1 for unknown, so the larger one is the header's claim. When neither is
    // above 0 the plain message is used.
    const int64_t declared = std::max(declared_frames_, frames());
    return declared > 0
               ? "holds no audio: its header declares " + std::to_string(declared) + " frames and none are there"
               : "holds no audio (0 frames)";
}

bool InputSound::truncated(int64_t* declared_frames, int64_t* found_frames) const {
    // libsndfile gives the frames that are there, or (for some damage) what
    // the header says, and then reads fewer.
    const int64_t declared = std::max(declared_frames_, frames());
    // Before the end, a lower count only means reading is not finished. With 48000 frames declared
    // and 30000 read at the end, the result is true; on false the two outputs are left untouched.
    if (!at_end_ || declared <= frames_read_) return false;
    *declared_frames = declared;
    *found_frames = frames_read_;
    return true;
}

int output_format(const std::string& name, int sample_rate) {
    const std::string extension = name == "-" ? std::string() : extension_of(name);
    const int format = format_for_extension(extension);
    if (format == 0) {
        const char* const help = program_help_command();
        throw UsageError(name + ": no sound file type has the extension '." + extension +
                         "' (.wav, .flac, .ogg, .opus, .mp3, .aiff, .au, ..." +
                         (help != nullptr ? std::string("; see '") + help + "'" : std::string()) + ")");
    }
    if (!can_write(format, sample_rate)) {
        throw UsageError(name + ": this system's libsndfile cannot write the '." + extension + "' type at " +
                         std::to_string(sample_rate) + " Hz; choose another, such as .wav");
    }
    return format;
}

// Only the possible throw matters here. Passing does not settle the real rate, which OutputSound
// checks again: Opus takes 16000 Hz but not 44100.
void check_output_type(const std::string& name) { output_format(name, 16000); }

namespace {

// libsndfile writes the work file through its target, which sees every
// write's result.
OutputTarget& target_of(void* user) { return *static_cast<OutputTarget*>(user); }

// The entries are matched by position, so they must keep the order of SF_VIRTUAL_IO: length, seek,
// read, write, tell.
const SF_VIRTUAL_IO kWorkFileIo = {
    [](void* user) -> sf_count_t { return target_of(user).length(); },
    [](sf_count_t offset, int whence, void* user) -> sf_count_t { return target_of(user).seek(offset, whence); },
    [](void* data, sf_count_t count, void* user) -> sf_count_t { return target_of(user).read(data, count); },
    [](const void* data, sf_count_t count, void* user) -> sf_count_t { return target_of(user).write(data, count); },
    [](void* user) -> sf_count_t { return target_of(user).tell(); },
};

}  // namespace

OutputSound::OutputSound(const std::string& name, int sample_rate, int channels)
    : name_(name), format_(output_format(name, sample_rate)), target_(name) {
    // For a single channel this stays empty, which write() and commit() take as the sign that
    // samples go straight to the encoder.
    if (channels > 1) channel_samples_.resize(static_cast<size_t>(channels));
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = format_;
    file_ = sf_open_virtual(const_cast<SF_VIRTUAL_IO*>(&kWorkFileIo), SFM_WRITE, &info, &target_);
    if (file_ == nullptr) {
        // Opening may already write a header, so a write that failed at the target is reported
        // ahead of libsndfile's own message.
        target_.check_writes();
        throw FileError(name, std::string("cannot write: ") + sf_strerror(nullptr));
    }
}

OutputSound::~OutputSound() {
    // Closing can still write through target_, which is alive here because members are destroyed
    // after this body. After commit() has closed the file, file_ is null.
    if (file_ != nullptr) sf_close(file_);
}

void OutputSound::write(const int16_t* src, size_t count) {
    if (channel_samples_.empty()) return write_frames(src, count);
    // next_channel() counts without a limit; going past the last channel shows up here, at the
    // first write to it.
    if (current_channel_ >= channel_samples_.size()) throw FileError(name_, "more channels written than it has");
    std::vector<int16_t>& samples = channel_samples_[current_channel_];
    samples.insert(samples.end(), src, src + count);
}

void OutputSound::write_frames(const int16_t* src, size_t count) {
    if (count == 0) return;
    const auto wanted = static_cast<sf_count_t>(count);
    // The count is in frames, so with several channels src holds count times that many interleaved
    // samples.
    const sf_count_t written = sf_writef_short(file_, src, wanted);
    // The device's word over the encoder's: some report a failed write in
    // their own terms, some not at all.
    target_.check_writes();
    if (written != wanted) throw FileError(name_, std::string("write failed: ") + sf_strerror(file_));
}

void OutputSound::commit() {
    if (!channel_samples_.empty()) {
        // Every channel has the input's length.
        const size_t channels = channel_samples_.size(), frames = channel_samples_[0].size();
        std::vector<int16_t> interleaved(channels * frames);
        for (size_t c = 0; c < channels; ++c) {
            // A channel that was skipped or cut short is caught here, before its missing samples
            // would be read below.
            if (channel_samples_[c].size() != frames) throw FileError(name_, "its channels differ in length");
            // With two channels, sample 3 of channel 1 goes to place 3 * 2 + 1 = 7.
            for (size_t i = 0; i < frames; ++i) interleaved[i * channels + c] = channel_samples_[c][i];
        }
        write_frames(interleaved.data(), frames);
        channel_samples_.clear();
    }
    // Closing flushes what the encoder holds and completes the header, so some write failures
    // appear only now.
    const int status = sf_close(file_);
    // Cleared before anything below can throw, or the destructor would close the same handle
    // twice.
    file_ = nullptr;
    target_.check_writes();
    if (status != 0) throw FileError(name_, std::string("write failed: ") + sf_error_number(status));
    // Comes last: a throw from any step above leaves the target without its commit.
    target_.commit();
}

Signal read_signal(const std::string& path, int channel, const char* channel_option) {
    InputSound input(path, channel, channel_option);
    Signal signal;
    signal.sample_rate = input.sample_rate();
    std::vector<int16_t> block(4096);
    for (;;) {
        const size_t got = input.read(block.data(), block.size());
        // Only the samples read are kept, not the silence that read() puts after them in the last
        // block.
        signal.samples.insert(signal.samples.end(), block.begin(), block.begin() + static_cast<long>(got));
        if (got < block.size()) break;
    }
    return signal;
}

void write_signal(const std::string& name, const Signal& signal) {
    OutputSound output(name, signal.sample_rate);
    output.write(signal.samples.data(), signal.samples.size());
    // If the write throws, this is not reached and the output is dropped by its destructor.
    output.commit();
}

SoundSummary summarise(const std::string& path) {
    // Asking for channel 1 rather than 0 accepts files with several channels and measures the
    // first.
    InputSound input(path, 1, "--channel");
    std::vector<int16_t> block(4096);
    double sum_squares = 0.0;
    int peak = 0;
    int64_t total = 0;
    for (;;) {
        const size_t got = input.read(block.data(), block.size());
        for (size_t i = 0; i < got; ++i) {
            // Held as int because the negative of -32768 does not fit 16 bits.
            const int v = block[i];
            peak = std::max(peak, v < 0 ? -v : v);
            // Summed in double: two full-scale squares, 2^30 each, would already overflow an int.
            sum_squares += static_cast<double>(v) * v;
        }
        total += static_cast<int64_t>(got);
        if (got < block.size()) break;
    }
    // Full scale is 32768: a level of 16384 gives about -6.02 dBFS. Zero has no logarithm and is
    // set to minus infinity.
    auto dbfs = [](double level) { return level > 0.0 ? 20.0 * std::log10(level / 32768.0) : -INFINITY; };
    SoundSummary summary;
    // Uses the samples actually read, so a truncated file gives the duration that is there. The
    // rate cannot be 0, as the constructor refuses rates below kMinSampleRate.
    summary.seconds = static_cast<double>(total) / input.sample_rate();
    summary.peak_dbfs = dbfs(peak);
    summary.rms_dbfs = total > 0 ? dbfs(std::sqrt(sum_squares / static_cast<double>(total))) : -INFINITY;
    return summary;
}

}  // namespace vox_host
