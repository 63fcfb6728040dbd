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

// The sample rates voxproc takes. Below 1 kHz a file holds no speech, and
// its conversion to 16 kHz would make more than 16 samples of each one (the
// time and memory of a run would follow 16000 / rate, not the file); above
// 768 kHz, the highest rate audio devices and formats use, is no sound file.
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;

class InputSound {
public:
    // Opens `path`. A file with several channels needs `channel` (1-based) to
    // pick one; 0 means "the file must be mono". `channel_option` names the
    // option that sets it, for the error message (nullptr: a host that takes
    // mono files only). A file without a single
    // frame, or at a rate outside kMinSampleRate..kMaxSampleRate, is refused.
    // Throws FileError.
    InputSound(const std::string& path, int channel, const char* channel_option);
    ~InputSound();
    InputSound(const InputSound&) = delete;
    InputSound& operator=(const InputSound&) = delete;

    const std::string& path() const { return path_; }
    int sample_rate() const { return info_.samplerate; }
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

    std::string path_;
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
    // Prepares `name` ("-": standard output) for mono audio at `sample_rate`
    // in the type output_format gives, 16-bit PCM where the type holds PCM.
    // Throws FileError, or UsageError for a type it cannot write.
    OutputSound(const std::string& name, int sample_rate);
    // Drops the unfinished output unless commit() succeeded.
    ~OutputSound();
    OutputSound(const OutputSound&) = delete;
    OutputSound& operator=(const OutputSound&) = delete;

    void write(const int16_t* src, size_t count);  // throws FileError
    // Completes the file and puts it in place. Throws FileError.
    void commit();

private:
    std::string name_;
    int format_;            // found before the target is touched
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
