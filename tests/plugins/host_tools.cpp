/*
 * Runs a child program while capturing what it prints, and moves interleaved 16-bit audio between
 * memory and sound files through libsndfile. A Sound carries the samples between the steps:
 * interleave builds a stereo one, write_wav stores it as PCM or float, and read_sound brings a
 * file back as int16 and reports whether float samples were whole steps. A pipe that cannot be
 * created or a sound file that cannot be opened throws std::runtime_error.
 */
#include "host_tools.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace plugin_test {

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        const int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, STDIN_FILENO);
        // putenv keeps the pointer instead of copying the string, so the entries must stay alive
        // until execvp.
        for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(127);
    }
    // The parent must drop its own write end, or read would not see end of file after the child
    // exits. Reading to the end before waitpid keeps a child with much output from blocking on a
    // full pipe.
    close(pipe_fds[1]);
    ProgramResult result;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void write_wav(const std::string& path, const Sound& sound, bool float_samples, int rate_hz) {
    SF_INFO info{};
    info.samplerate = rate_hz;
    info.channels = sound.channels;
    info.format = SF_FORMAT_WAV | (float_samples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    const sf_count_t frames = static_cast<sf_count_t>(sound.samples.size() / static_cast<size_t>(sound.channels));
    if (float_samples) {
        std::vector<float> values(sound.samples.size());
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(sound.samples[i]) / 32768.0f;
        sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
        sf_writef_float(file, values.data(), frames);
    } else {
        sf_writef_short(file, sound.samples.data(), frames);
    }
    sf_close(file);
}

Sound read_sound(const std::string& path, bool& exact) {
    exact = true;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    Sound sound;
    sound.channels = info.channels;
    sound.samples.resize(static_cast<size_t>(info.frames * info.channels));
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        std::vector<double> values(sound.samples.size());
        sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
        sf_readf_double(file, values.data(), info.frames);
        for (size_t i = 0; i < values.size(); ++i) {
            const double scaled = values[i] * 32768.0;
            // 0.5 scales to 16384 and is exact; 1.0 scales to 32768, which clears the flag and is
            // stored as 32767.
            if (scaled != std::floor(scaled) || scaled < -32768.0 || scaled > 32767.0) exact = false;
            sound.samples[i] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, std::round(scaled))));
        }
    } else {
        sf_readf_short(file, sound.samples.data(), info.frames);
    }
    sf_close(file);
    return sound;
}

// The left signal sets the length: a shorter right one is padded with zeros, a longer one is cut.
// Left {1, 2} and right {9} give 1, 9, 2, 0.
Sound interleave(const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
    Sound sound;
    sound.channels = 2;
    for (size_t i = 0; i < left.size(); ++i) {
        sound.samples.push_back(left[i]);
        sound.samples.push_back(i < right.size() ? right[i] : int16_t{0});
    }
    return sound;
}

}  // namespace plugin_test
