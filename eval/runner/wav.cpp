/*
 * Reads and writes whole mono files through libsndfile, turning failures into a RunError that
 * names the caller's path.
 */
#include "wav.h"

#include <sndfile.h>

#include <cstdio>

#include "errors.h"

namespace vox_eval {

Sound read_sound(const std::string& path) {
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // With no handle to ask, a null argument fetches the error of the failed open.
    if (file == nullptr) throw RunError(path, sf_strerror(nullptr));
    if (info.channels != 1) {
        sf_close(file);
        throw RunError(path, "has " + std::to_string(info.channels) + " channels; the runner takes mono files");
    }
    Sound sound;
    sound.sample_rate = info.samplerate;
    sound.samples.resize(static_cast<size_t>(info.frames));
    const sf_count_t read = sf_readf_short(file, sound.samples.data(), info.frames);
    // Fetched before sf_close, after which the handle is no longer valid.
    const int error = sf_error(file);
    sf_close(file);
    if (error != SF_ERR_NO_ERROR || read != info.frames) throw RunError(path, "cannot read all samples");
    return sound;
}

void write_sound(const std::string& path, const Sound& sound) {
    // Written beside the target and renamed when complete, so a failure
    // leaves an earlier file of that name as it was.
    const std::string temp = path + ".part";
    SF_INFO info{};
    info.samplerate = sound.sample_rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(temp.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw RunError(path, sf_strerror(nullptr));
    const auto count = static_cast<sf_count_t>(sound.samples.size());
    const sf_count_t written = sf_writef_short(file, sound.samples.data(), count);
    // The order matters: sf_close comes first, so the handle is released and the data written out
    // in every case, and the rename is reached only if the close succeeded and the count matches.
    if (sf_close(file) != 0 || written != count || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        throw RunError(path, "cannot write all samples");
    }
}

}  // namespace vox_eval
