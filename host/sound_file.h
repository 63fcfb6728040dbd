// Sound files through libsndfile: one channel of an input file read as 16-bit
// samples block by block, and an output file that appears under its name only
// when it is complete (output_target.h).
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "aligned_stream.h"
#include "output_target.h"

namespace vox_host {

// The sample rates the offline hosts take. Below 1 kHz a file holds no speech, and
// its conversion to 16 kHz would make more than 16 samples of each one (the
// time and memory of a run would follow 16000 / rate, not the file); above
// 768 kHz, the highest rate audio devices and formats use, is no sound file.
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;

// The input name that reads standard input.
constexpr const char* kStandardInputName = "-";
// Standard input is read into memory whole before it is opened: FLAC, Ogg and
// some WAV files need to seek, which a pipe cannot. 512 MiB holds 93 minutes
// of 48 kHz 16-bit stereo; more is refused (a file name has no limit).
constexpr size_t kMaxStandardInputBytes = size_t{512} << 20;

// The `channel` of an InputSound that takes any number of channels, one at a
// time (select_channel), starting with the first.
constexpr int kEachChannel = -1;

class InputSound {
public:
    // Opens `path`. A file with several channels needs `channel` (1-based) to
    // pick one; 0 means "the file must be mono". `channel_option` names the
    // option that sets it, for the error message (nullptr: a host that takes
    // mono files only). A file without a single
    // frame, or at a rate outside kMinSampleRate..kMaxSampleRate, is refused.
    // `path` kStandardInputName reads standard input (up to
    // kMaxStandardInputBytes). `raw_sample_rate` > 0: the input is headerless
    // 16-bit little-endian mono PCM at that rate. Throws FileError.
    InputSound(const std::string& path, int channel, const char* channel_option, int raw_sample_rate = 0);
    ~InputSound();
    InputSound(const InputSound&) = delete;
    InputSound& operator=(const InputSound&) = delete;

    const std::string& path() const { return path_; }
    int sample_rate() const { return info_.samplerate; }
    int channels() const { return info_.channels; }
    // Back to the start, reading `channel` (1-based) from now on. Throws
    // FileError where the file cannot go back.
    void select_channel(int channel);
    // Length in samples, or -1 where the format does not tell.
    int64_t frames() const;

    // Reads up to `count` samples of the chosen channel into `dst` and fills
    // the rest of the `count` places with silence. Returns the number read
    // (less than `count` only at the end of the file). Throws FileError, also
    // for a file that ends before its first frame.
    size_t read(int16_t* dst, size_t count);

    // True when the file ended with fewer frames than its header declares;
    // sets the two counts. Meaningful once read() has reached the end.
    bool truncated(int64_t* declared_frames, int64_t* found_frames) const;

private:
    std::string no_audio() const;  // why a file without a frame is refused

    // Standard input, as read, and the position libsndfile reads it at.
    struct Memory {
        std::vector<char> bytes;
        sf_count_t position = 0;
    };
    void read_standard_input();

    std::string path_;
    Memory memory_;
    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    int64_t declared_frames_ = -1;  // what the header says, where it says more than is there
    int64_t frames_read_ = 0;
    int channel_index_ = 0;
    bool float_data_ = false;  // read as float and rounded here (see read)
    bool at_end_ = false;
    std::vector<short> shorts_;
    std::vector<float> floats_;
};

// The file type an output name asks for: the type its extension names
// (".flac", ".aiff", ".au", ".ogg" and ".oga" Vorbis, ".opus", ".mp3", ...),
// WAV for "-" and a name without an extension. Throws UsageError when the
// installed libsndfile cannot write that type, or not at `sample_rate`.
int output_format(const std::string& name, int sample_rate);
// The same check before the sample rate is known (at 16 kHz).
void check_output_type(const std::string& name);

class OutputSound {
public:
    // Prepares `name` ("-": standard output) for audio at `sample_rate`
    // in the type output_format gives, 16-bit PCM where the type holds PCM.
    // With several `channels` each is written whole in turn (write, then
    // next_channel) and kept in memory until commit interleaves them.
    // Throws FileError, or UsageError for a type it cannot write.
    OutputSound(const std::string& name, int sample_rate, int channels = 1);
    // Drops the unfinished output unless commit() succeeded.
    ~OutputSound();
    OutputSound(const OutputSound&) = delete;
    OutputSound& operator=(const OutputSound&) = delete;

    void write(const int16_t* src, size_t count);  // throws FileError
    // The channel written from now on, after the one before is complete.
    void next_channel() { ++current_channel_; }
    // Completes the file and puts it in place. Throws FileError.
    void commit();

private:
    void write_frames(const int16_t* src, size_t frames);

    std::string name_;
    std::vector<std::vector<int16_t>> channel_samples_;  // with several channels
    size_t current_channel_ = 0;
    int format_;  // found before the target is touched
    OutputTarget target_;
    SNDFILE* file_ = nullptr;
};

// A sound file as a source and as a sink of a stream (aligned_stream.h).
class SoundSource : public SampleSource {
public:
    explicit SoundSource(InputSound& sound) : sound_(sound) {}
    size_t read(int16_t* dst, size_t count) override { return sound_.read(dst, count); }

private:
    InputSound& sound_;
};
class SoundSink : public SampleSink {
public:
    explicit SoundSink(OutputSound& sound) : sound_(sound) {}
    void write(const int16_t* src, size_t count) override { sound_.write(src, count); }

private:
    OutputSound& sound_;
};

// A whole sound file in memory: one channel as 16-bit samples and its rate.
struct Signal {
    int sample_rate = 0;
    std::vector<int16_t> samples;
};
// All of `path` as InputSound reads it (`channel` and `channel_option` as
// there). Throws FileError.
Signal read_signal(const std::string& path, int channel = 0, const char* channel_option = "--channel");
// `signal` written as OutputSound writes (the type the name's extension
// asks for), in place only when complete. Throws FileError or UsageError.
void write_signal(const std::string& name, const Signal& signal);

// Peak and RMS of a file's first channel in dBFS (-inf for silence), and its
// duration in seconds. Throws FileError.
struct SoundSummary {
    double seconds = 0.0;
    double peak_dbfs = 0.0;
    double rms_dbfs = 0.0;
};
SoundSummary summarise(const std::string& path);

}  // namespace vox_host
