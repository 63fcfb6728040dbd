// Sound files through libsndfile: one channel of an input file read as 16-bit
// samples block by block, and an output file that appears under its name only
// when it is complete.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace voxproc {

class InputSound {
public:
    // Opens `path`. A file with several channels needs `channel` (1-based) to
    // pick one; 0 means "the file must be mono". `channel_option` names the
    // option that sets it, for the error message. Throws FileError.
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
    // (less than `count` only at the end of the file). Throws FileError.
    size_t read(int16_t* dst, size_t count);

private:
    std::string path_;
    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    int channel_index_ = 0;
    bool float_data_ = false;  // read as float and rounded here (see read)
    bool at_end_ = false;
    std::vector<short> shorts_;
    std::vector<float> floats_;
};

class OutputSound {
public:
    // Prepares `path` for mono 16-bit PCM at `sample_rate`, written to a
    // temporary file in the same directory. The major format follows the
    // file name's extension where libsndfile knows it (".flac", ".aiff",
    // ".au", ...); WAV for any other name. Throws FileError.
    OutputSound(const std::string& path, int sample_rate);
    // Removes the temporary file unless commit() succeeded.
    ~OutputSound();
    OutputSound(const OutputSound&) = delete;
    OutputSound& operator=(const OutputSound&) = delete;

    void write(const int16_t* src, size_t count);  // throws FileError
    // Completes the file and moves it to its name. Throws FileError.
    void commit();

private:
    void discard();

    std::string path_;
    std::string temp_path_;
    SNDFILE* file_ = nullptr;
};

// Removes an unfinished output file when the process is interrupted
// (SIGINT, SIGTERM, SIGHUP). Call once at start-up.
void install_interrupt_cleanup();

// Peak and RMS of a file's first channel in dBFS (-inf for silence), and its
// duration in seconds. Throws FileError.
struct SoundSummary {
    double seconds = 0.0;
    double peak_dbfs = 0.0;
    double rms_dbfs = 0.0;
};
SoundSummary summarise(const std::string& path);

}  // namespace voxproc
