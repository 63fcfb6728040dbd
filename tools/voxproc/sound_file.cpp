/*
 * Reads one channel of a sound file as 16-bit samples and writes mono sound files through
 * libsndfile. InputSound refuses unusable files when it opens them, then read() counts the frames
 * it really gets, which truncated() later compares with the length the header declared.
 * OutputSound picks a format from the name's extension, tries its encoder on a sink in memory, and
 * writes to the work file of an OutputTarget; only commit() puts that under its name, so it must
 * follow the last write(). summarise() runs an InputSound to its end for level and length.
 */
#include "sound_file.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "errors.h"

namespace voxproc {
namespace {

// float or double sample data in [-1, 1] to 16-bit: the nearest integer of
// x * 32768 (halves away from zero), saturated; NaN gives 0. libsndfile's own
// conversion to short does not scale such files by 32768.
int16_t float_to_sample(float x) {
    // NaN fails both comparisons below and would reach lround, whose result for it is unspecified.
    if (std::isnan(x)) return 0;
    const double scaled = static_cast<double>(x) * 32768.0;
    // Full scale is one step too large for 16 bits: 1.0 scales to 32768 and becomes 32767, while
    // 0.5 gives 16384 and -1.0 fits exactly as -32768.
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(scaled));
}

bool is_float_subformat(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// The extension of the file name in `name`, without its dot; "" for none.
std::string extension_of(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.find_last_of('.');
    // A dot in a directory name or at the start of the file name is no extension: "a.b/song" has
    // its dot at 1 and its base at 4, and ".wav" has both at 0, so each gives "".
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
    // No extension means WAV, which also covers standard output and a name that ends in a dot.
    if (extension.empty()) return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    for (const CodecType& type : kCodecTypes) {
        if (strcasecmp(type.extension, extension.c_str()) == 0) return type.format;
    }
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
        if (info.extension != nullptr && strcasecmp(info.extension, extension.c_str()) == 0) {
            // The mask keeps the container alone, so the subtype libsndfile lists with it cannot
            // mix with the PCM_16 bits.
            return (info.format & SF_FORMAT_TYPEMASK) | SF_FORMAT_PCM_16;
        }
    }
    return 0;
}

// Whether this libsndfile writes `format` at `sample_rate`: a real encoder
// is opened on a sink that discards what it gets (a format it lists may
// still lack its encoder, and some codecs take only some rates).
struct DiscardingSink {
    // The length is the furthest byte written and the position the next one; an encoder may seek
    // back to rewrite its header, so the two can differ.
    sf_count_t length = 0;
    sf_count_t position = 0;
};

bool can_write(int format, int sample_rate) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = format;
    // This turns down combinations the library does not know before an encoder is opened for them.
    if (!sf_format_check(&info)) return false;
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* user) { return static_cast<DiscardingSink*>(user)->length; };
    io.seek = [](sf_count_t offset, int whence, void* user) {
        auto* sink = static_cast<DiscardingSink*>(user);
        // Any `whence` other than SEEK_CUR and SEEK_END counts from 0. From position 100, SEEK_CUR
        // with -40 gives 60; a result below 0 is held at 0.
        const sf_count_t base = whence == SEEK_CUR ? sink->position : whence == SEEK_END ? sink->length : 0;
        sink->position = std::max<sf_count_t>(0, base + offset);
        return sink->position;
    };
    io.read = [](void*, sf_count_t, void*) { return sf_count_t{0}; };
    io.write = [](const void*, sf_count_t count, void* user) {
        auto* sink = static_cast<DiscardingSink*>(user);
        sink->position += count;
        // Writing 44 bytes at offset 0 of a 1000-byte sink leaves the length at 1000.
        sink->length = std::max(sink->length, sink->position);
        return count;
    };
    io.tell = [](void* user) { return static_cast<DiscardingSink*>(user)->position; };
    DiscardingSink sink;
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (file == nullptr) return false;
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
    const char* data = std::strstr(log, "\ndata : ");
    const char* align = std::strstr(log, "Block Align");
    long long declared_bytes = 0, present_bytes = 0;
    int block_bytes = 0;
    // Both values must parse from the "data" line: without the "(should be ...)" part sscanf
    // returns 1 and the result is -1. The match depends on libsndfile's wording of its log.
    if (data == nullptr || align == nullptr ||
        std::sscanf(data, "\ndata : %lld (should be %lld)", &declared_bytes, &present_bytes) != 2 ||
        std::sscanf(align, "Block Align : %d", &block_bytes) != 1 || block_bytes <= 0) {
        return -1;
    }
    if (declared_bytes <= present_bytes || declared_bytes >= 0xFFFFFF00LL) return -1;
    // 64000 declared bytes with 32000 present and a block align of 2 give 32000 frames, the count
    // for all channels together.
    return declared_bytes / block_bytes;
}

}  // namespace

InputSound::InputSound(const std::string& path, int channel, const char* channel_option)
    : path_(path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw FileError(path, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw FileError(path, "is a directory, not a sound file");
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) {
        throw FileError(path, std::string("not a readable sound file (") + sf_strerror(nullptr) + ")");
    }
    // This is set before the checks below because no_audio() uses it in its message.
    declared_frames_ = frames_declared_by_header(file_);
    const int channels = info_.channels;
    std::string refusal;
    if (info_.frames == 0) {
        refusal = no_audio();
    } else if (channel == 0 && channels > 1) {
        refusal = "has " + std::to_string(channels) + " channels; pick one with " + channel_option + " N (1.." +
                  std::to_string(channels) + ")";
    } else if (channel > channels) {
        refusal = "has " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") + "; " +
                  channel_option + " " + std::to_string(channel) + " is out of range";
    }
    if (!refusal.empty()) {
        // A constructor that throws never runs its destructor, so the file is closed here by hand.
        sf_close(file_);
        throw FileError(path, refusal);
    }
    // Channels are 1-based outside and 0-based here: 2 becomes 1. Channel 0 gets this far only
    // with a mono file and picks its one channel.
    channel_index_ = channel > 0 ? channel - 1 : 0;
    float_data_ = is_float_subformat(info_.format);
}

InputSound::~InputSound() {
    if (file_ != nullptr) sf_close(file_);
}

int64_t InputSound::frames() const {
    return info_.frames >= 0 && info_.frames < SF_COUNT_MAX ? info_.frames : -1;
}

size_t InputSound::read(int16_t* dst, size_t count) {
    size_t got = 0;
    if (!at_end_ && count > 0) {
        const size_t channels = static_cast<size_t>(info_.channels);
        const auto wanted = static_cast<sf_count_t>(count);
        sf_count_t frames_read;
        if (float_data_) {
            floats_.resize(count * channels);
            frames_read = sf_readf_float(file_, floats_.data(), wanted);
            for (sf_count_t i = 0; i < frames_read; ++i) {
                // Frames are interleaved: in a stereo file, channel index 1 of frame 3 is element
                // 3 * 2 + 1 = 7.
                dst[i] = float_to_sample(floats_[static_cast<size_t>(i) * channels + channel_index_]);
            }
        } else {
            shorts_.resize(count * channels);
            frames_read = sf_readf_short(file_, shorts_.data(), wanted);
            for (sf_count_t i = 0; i < frames_read; ++i) {
                dst[i] = shorts_[static_cast<size_t>(i) * channels + channel_index_];
            }
        }
        if (frames_read < wanted) {
            // A short count means either the end or a failure, and only the library's error state
            // tells them apart.
            if (sf_error(file_) != SF_ERR_NO_ERROR) {
                throw FileError(path_, std::string("read failed: ") + sf_strerror(file_));
            }
            // Set only by a short read: a file of 8192 frames read 4096 at a time needs a third
            // call, which returns 0. Later calls give silence without going back to the library.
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
    const int64_t declared = std::max(declared_frames_, frames());
    return declared > 0 ? "holds no audio: its header declares " + std::to_string(declared) + " frames and none are there"
                        : "holds no audio (0 frames)";
}

bool InputSound::truncated(int64_t* declared_frames, int64_t* found_frames) const {
    // libsndfile gives the frames that are there, or (for some damage) what
    // the header says, and then reads fewer.
    const int64_t declared = std::max(declared_frames_, frames());
    // Before the end a lower count is normal and proves nothing. An unknown length is -1 and never
    // exceeds the count, so it gives false, with both outputs left untouched.
    if (!at_end_ || declared <= frames_read_) return false;
    *declared_frames = declared;
    *found_frames = frames_read_;
    return true;
}

int output_format(const std::string& name, int sample_rate) {
    const std::string extension = name == "-" ? std::string() : extension_of(name);
    const int format = format_for_extension(extension);
    if (format == 0) {
        throw UsageError(name + ": no sound file type has the extension '." + extension +
                         "' (.wav, .flac, .ogg, .opus, .mp3, .aiff, .au, ...; see 'voxproc help')");
    }
    if (!can_write(format, sample_rate)) {
        throw UsageError(name + ": this system's libsndfile cannot write the '." + extension + "' type at " +
                         std::to_string(sample_rate) + " Hz; choose another, such as .wav");
    }
    return format;
}

// Only the UsageError matters here, and no output file is touched. The rate is a fixed one; the
// OutputSound constructor checks again with the real rate.
void check_output_type(const std::string& name) { output_format(name, 16000); }

OutputSound::OutputSound(const std::string& name, int sample_rate)
    : name_(name), format_(output_format(name, sample_rate)), target_(name) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = format_;
    // SF_FALSE keeps sf_close from closing the descriptor, which belongs to target_ and is still
    // needed by its commit().
    file_ = sf_open_fd(target_.work_fd(), SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) throw FileError(name, std::string("cannot write: ") + sf_strerror(nullptr));
}

OutputSound::~OutputSound() {
    // Reached with an open file only when commit() did not get as far as closing it. The body runs
    // before members are destroyed, so libsndfile is finished before target_ drops the work file.
    if (file_ != nullptr) sf_close(file_);
}

void OutputSound::write(const int16_t* src, size_t count) {
    if (count == 0) return;
    const auto wanted = static_cast<sf_count_t>(count);
    if (sf_writef_short(file_, src, wanted) != wanted) {
        throw FileError(name_, std::string("write failed: ") + sf_strerror(file_));
    }
}

void OutputSound::commit() {
    sf_write_sync(file_);
    // Closing lets the library finish the file, so it must come before target_.commit() and its
    // status must be checked: a failure here leaves the target uncommitted.
    const int status = sf_close(file_);
    // Cleared before the throw so that the destructor does not close the handle a second time. No
    // write() or commit() may follow.
    file_ = nullptr;
    if (status != 0) throw FileError(name_, std::string("write failed: ") + sf_error_number(status));
    target_.commit();
}

SoundSummary summarise(const std::string& path) {
    InputSound input(path, 1, "--channel");
    std::vector<int16_t> block(4096);
    double sum_squares = 0.0;
    int peak = 0;
    int64_t total = 0;
    for (;;) {
        const size_t got = input.read(block.data(), block.size());
        for (size_t i = 0; i < got; ++i) {
            const int v = block[i];
            // The sample is held as int because the magnitude of -32768 does not fit in 16 bits.
            peak = std::max(peak, v < 0 ? -v : v);
            sum_squares += static_cast<double>(v) * v;
        }
        total += static_cast<int64_t>(got);
        if (got < block.size()) break;
    }
    // 0 dBFS is a level of 32768, so 16384 gives about -6.02. Silence is answered apart from the
    // logarithm.
    auto dbfs = [](double level) { return level > 0.0 ? 20.0 * std::log10(level / 32768.0) : -INFINITY; };
    SoundSummary summary;
    summary.seconds = static_cast<double>(total) / input.sample_rate();
    summary.peak_dbfs = dbfs(peak);
    summary.rms_dbfs = total > 0 ? dbfs(std::sqrt(sum_squares / static_cast<double>(total))) : -INFINITY;
    return summary;
}

}  // namespace voxproc
