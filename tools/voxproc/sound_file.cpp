#include "sound_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <strings.h>

#include "errors.h"

namespace voxproc {
namespace {

std::string system_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// float or double sample data in [-1, 1] to 16-bit: the nearest integer of
// x * 32768 (halves away from zero), saturated; NaN gives 0. libsndfile's own
// conversion to short does not scale such files by 32768.
int16_t float_to_sample(float x) {
    if (std::isnan(x)) return 0;
    const double scaled = static_cast<double>(x) * 32768.0;
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(scaled));
}

bool is_float_subformat(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// The major format libsndfile lists for the extension of `path`, or WAV.
int major_format_for(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return SF_FORMAT_WAV;
    const std::string extension = path.substr(dot + 1);
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
        if (info.extension != nullptr && strcasecmp(info.extension, extension.c_str()) == 0) {
            return info.format & SF_FORMAT_TYPEMASK;
        }
    }
    return SF_FORMAT_WAV;
}

// The unfinished output of this process, for the interrupt handler.
char g_temp_path[PATH_MAX];
volatile sig_atomic_t g_temp_active = 0;

void remember_temp(const std::string& path) {
    g_temp_active = 0;
    std::snprintf(g_temp_path, sizeof g_temp_path, "%s", path.c_str());
    g_temp_active = 1;
}

void forget_temp() { g_temp_active = 0; }

extern "C" void remove_temp_and_die(int sig) {
    if (g_temp_active) unlink(g_temp_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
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
    const int channels = info_.channels;
    if (channel == 0 && channels > 1) {
        sf_close(file_);
        throw FileError(path, "has " + std::to_string(channels) + " channels; pick one with " +
                                  channel_option + " N (1.." + std::to_string(channels) + ")");
    }
    if (channel > channels) {
        sf_close(file_);
        throw FileError(path, "has " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") +
                                  "; " + channel_option + " " + std::to_string(channel) + " is out of range");
    }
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
            if (sf_error(file_) != SF_ERR_NO_ERROR) {
                throw FileError(path_, std::string("read failed: ") + sf_strerror(file_));
            }
            at_end_ = true;
        }
        got = static_cast<size_t>(std::max<sf_count_t>(frames_read, 0));
    }
    std::fill(dst + got, dst + count, int16_t{0});
    return got;
}

OutputSound::OutputSound(const std::string& path, int sample_rate) : path_(path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw FileError(path, "is a directory");
    }
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = major_format_for(path) | SF_FORMAT_PCM_16;
    if (!sf_format_check(&info)) {
        throw FileError(path, "this file type cannot hold 16-bit PCM at " + std::to_string(sample_rate) +
                                  " Hz; name the output .wav");
    }

    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".voxproc-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) throw FileError(path, system_error(("cannot create a file in " + dir).c_str()));
    temp_path_ = name.data();
    remember_temp(temp_path_);

    // mkstemp makes the file private; give it the mode a new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        close(fd);
        discard();
        throw FileError(path, system_error("cannot set the file mode"));
    }
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
        close(fd);
        discard();
        throw FileError(path, std::string("cannot write: ") + sf_strerror(nullptr));
    }
}

OutputSound::~OutputSound() { discard(); }

void OutputSound::write(const int16_t* src, size_t count) {
    if (count == 0) return;
    const auto wanted = static_cast<sf_count_t>(count);
    if (sf_writef_short(file_, src, wanted) != wanted) {
        throw FileError(path_, std::string("write failed: ") + sf_strerror(file_));
    }
}

void OutputSound::commit() {
    sf_write_sync(file_);
    const int status = sf_close(file_);
    file_ = nullptr;
    if (status != 0) throw FileError(path_, std::string("write failed: ") + sf_error_number(status));
    if (rename(temp_path_.c_str(), path_.c_str()) != 0) {
        throw FileError(path_, system_error("cannot move the finished file into place"));
    }
    temp_path_.clear();
    forget_temp();
}

void OutputSound::discard() {
    if (file_ != nullptr) {
        sf_close(file_);
        file_ = nullptr;
    }
    if (!temp_path_.empty()) {
        unlink(temp_path_.c_str());
        temp_path_.clear();
        forget_temp();
    }
}

void install_interrupt_cleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_temp_and_die);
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
            peak = std::max(peak, v < 0 ? -v : v);
            sum_squares += static_cast<double>(v) * v;
        }
        total += static_cast<int64_t>(got);
        if (got < block.size()) break;
    }
    auto dbfs = [](double level) { return level > 0.0 ? 20.0 * std::log10(level / 32768.0) : -INFINITY; };
    SoundSummary summary;
    summary.seconds = static_cast<double>(total) / input.sample_rate();
    summary.peak_dbfs = dbfs(peak);
    summary.rms_dbfs = total > 0 ? dbfs(std::sqrt(sum_squares / static_cast<double>(total))) : -INFINITY;
    return summary;
}

}  // namespace voxproc
