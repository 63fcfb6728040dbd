#include "demo.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "host/engine_source.h"
#include "host/sound_file.h"

namespace voxproc {

using vox_host::OutputSound;
using vox_host::SoundSummary;
using vox_host::summarise;
using vox_host::EngineSource;
using vox_host::EngineNetwork;
using vox::Synthesis;
namespace {

constexpr int kRate = 16000;
constexpr double kSeconds = 5.0;
constexpr double kPi = 3.14159265358979323846;

// ---- A small formant synthesiser ------------------------------------------

struct Vowel {
    double f1, f2, f3;  // formant frequencies in Hz
};
constexpr Vowel kA{730, 1090, 2440}, kE{530, 1840, 2480}, kI{270, 2290, 3010}, kO{570, 840, 2410}, kU{300, 870, 2240};

// One syllable: voiced for `length` seconds, the vowel gliding from `from`
// to `to`.
struct Syllable {
    double length;
    Vowel from, to;
};

// Syllables spoken one after the other from `start` (seconds); the pitch
// falls by a quarter across a phrase.
struct Phrase {
    double start;
    std::vector<Syllable> syllables;
};

struct Talker {
    double f0_hz;          // pitch at the start of a phrase
    double vibrato_hz;     // rate of the pitch vibrato
    double vibrato_depth;  // its depth, as a fraction of the pitch
    double peak;           // peak level of the result, full scale 1
    std::vector<Phrase> phrases;
};

// 32-bit linear congruential generator: the same noise on every platform.
struct Noise {
    uint32_t state;
    double next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;  // [-1, 1)
    }
};

// Two-pole resonator with unit gain near its centre frequency.
struct Resonator {
    double y1 = 0.0, y2 = 0.0;
    double run(double x, double freq_hz, double bandwidth_hz) {
        const double r = std::exp(-kPi * bandwidth_hz / kRate);
        const double a1 = 2.0 * r * std::cos(2.0 * kPi * freq_hz / kRate);
        const double y = (1.0 - r) * x + a1 * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Glottal flow over one period (Rosenberg pulse): opening over 40 % of the
// period, closing over 16 %, closed for the rest.
double glottal_flow(double phase) {
    constexpr double kOpen = 0.40, kClose = 0.16;
    if (phase < kOpen) return 0.5 * (1.0 - std::cos(kPi * phase / kOpen));
    if (phase < kOpen + kClose) return std::cos(0.5 * kPi * (phase - kOpen) / kClose);
    return 0.0;
}

// Raised-cosine attack and release of a syllable `u` seconds into it.
double syllable_envelope(double u, double length) {
    constexpr double kAttack = 0.04, kRelease = 0.07;
    if (u < kAttack) return 0.5 * (1.0 - std::cos(kPi * u / kAttack));
    if (u > length - kRelease) return 0.5 * (1.0 - std::cos(kPi * (length - u) / kRelease));
    return 1.0;
}

// What the talker does at one instant.
struct Articulation {
    double envelope = 0.0;    // 0 in pauses
    double pitch_fall = 0.0;  // 0 at a phrase's start, 1 at its end
    Vowel vowel = kA;
};

Articulation articulation_at(const Talker& talker, double t) {
    Articulation a;
    for (const Phrase& phrase : talker.phrases) {
        double phrase_length = 0.0;
        for (const Syllable& s : phrase.syllables) phrase_length += s.length;
        double start = phrase.start;
        for (const Syllable& s : phrase.syllables) {
            if (t >= start && t < start + s.length) {
                const double u = t - start, w = u / s.length;
                a.envelope = syllable_envelope(u, s.length);
                a.pitch_fall = (t - phrase.start) / phrase_length;
                a.vowel = {s.from.f1 + w * (s.to.f1 - s.from.f1), s.from.f2 + w * (s.to.f2 - s.from.f2),
                           s.from.f3 + w * (s.to.f3 - s.from.f3)};
                return a;
            }
            start += s.length;
        }
    }
    return a;
}

// Glottal pulses with vibrato, shaped by three formant resonators, scaled to
// the talker's peak level.
std::vector<double> synthesise(const Talker& talker, uint32_t seed) {
    const size_t count = static_cast<size_t>(kSeconds * kRate);
    std::vector<double> out(count, 0.0);
    Noise noise{seed};
    Resonator formants[3];
    double phase = 0.0, previous_flow = 0.0;
    for (size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const Articulation a = articulation_at(talker, t);
        const double f0 = talker.f0_hz * (1.0 - 0.25 * a.pitch_fall) *
                          (1.0 + talker.vibrato_depth * std::sin(2.0 * kPi * talker.vibrato_hz * t));
        phase += f0 / kRate;
        phase -= std::floor(phase);
        const double flow = glottal_flow(phase);
        // The flow's derivative includes the radiation at the lips; a little
        // breath noise rides on the open phase.
        const double source = a.envelope * ((flow - previous_flow) * 8.0 + 0.02 * flow * noise.next());
        previous_flow = flow;
        double y = formants[0].run(source, a.vowel.f1, 90.0);
        y = formants[1].run(y, a.vowel.f2, 110.0) * 4.0;
        out[n] = formants[2].run(y, a.vowel.f3, 170.0) * 4.0;
    }
    double peak = 0.0;
    for (double x : out) peak = std::max(peak, std::fabs(x));
    if (peak > 0.0) {
        for (double& x : out) x *= talker.peak / peak;
    }
    return out;
}

std::vector<int16_t> to_samples(const std::vector<double>& x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        out[i] = static_cast<int16_t>(std::lround(std::clamp(x[i] * 32768.0, -32768.0, 32767.0)));
    }
    return out;
}

// The near-end talker: three phrases with pauses.
Talker near_talker() {
    return {120.0,
            5.5,
            0.03,
            0.5,
            {{0.25, {{0.40, kA, kI}, {0.35, kO, kU}, {0.45, kE, kA}}},
             {2.20, {{0.30, kI, kE}, {0.40, kA, kO}, {0.50, kU, kA}}},
             {3.90, {{0.35, kE, kI}, {0.50, kO, kA}}}}};
}

// The far-end talker of the echo demo: higher, speaking mostly in the near
// talker's pauses, once over the near talker's last phrase.
Talker far_talker() {
    return {210.0,
            4.8,
            0.04,
            0.45,
            {{1.55, {{0.30, kE, kO}, {0.30, kA, kE}}}, {3.40, {{0.40, kI, kA}}}, {4.30, {{0.45, kA, kU}}}}};
}

// ---- Running the files ------------------------------------------------------

void write_sound(const std::string& path, const std::vector<int16_t>& samples) {
    OutputSound out(path, kRate);
    out.write(samples.data(), samples.size());
    out.commit();
}

void make_directory(const std::string& dir) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            throw FileError(dir, std::string("cannot create the directory: ") + std::strerror(errno));
        }
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw FileError(dir, "is not a directory");
}

// Each library serves one stream from its load-time state on, with no reset:
// every run gets a process of its own, forked before this one has called any
// library, so it starts from that state. Returns true on success; the run
// reports its own error.
bool run_isolated(const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) throw FileError("demo", std::string("cannot start a process: ") + std::strerror(errno));
    if (pid == 0) {
        int status = 0;
        try {
            body();
        } catch (const FileError& e) {
            print_error_line(e.subject, e.what());
            status = 1;
        } catch (const std::exception& e) {
            print_error_line("", e.what());
            status = 1;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw FileError("demo", std::string("lost a process: ") + std::strerror(errno));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print_summary(const std::string& dir, const char* name, const char* what) {
    const SoundSummary s = summarise(dir + "/" + name);
    std::printf("%-16s %5.2f s  peak %6.1f dBFS  RMS %6.1f dBFS  %s\n", name, s.seconds, s.peak_dbfs, s.rms_dbfs, what);
    std::fflush(stdout);
}

}  // namespace

int run_demo(const std::string& dir_argument) {
    std::string dir = dir_argument;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    make_directory(dir);
    auto path = [&](const char* name) { return dir + "/" + name; };

    const std::vector<double> voice = synthesise(near_talker(), 1u);
    const std::vector<double> far = synthesise(far_talker(), 2u);
    std::vector<double> noisy(voice), mic(voice);
    // Pink-ish background noise at about -40 dBFS for the noise suppressor.
    Noise noise{3u};
    double low = 0.0;
    for (double& x : noisy) {
        const double white = noise.next();
        low = 0.97 * low + 0.03 * white;
        x += 0.012 * white + 0.08 * low;
    }
    // The far end's echo in the microphone: 30 ms and 70 ms paths.
    constexpr size_t kDirect = kRate * 30 / 1000, kReflection = kRate * 70 / 1000;
    for (size_t n = 0; n < mic.size(); ++n) {
        if (n >= kDirect) mic[n] += 0.5 * far[n - kDirect];
        if (n >= kReflection) mic[n] += 0.2 * far[n - kReflection];
    }
    write_sound(path("voice.wav"), to_samples(voice));
    print_summary(dir, "voice.wav", "synthetic voice, 16 kHz");

    struct VcRun {
        const char* effect;
        const char* file;
        const char* what;
    };
    const VcRun vc_runs[] = {
        {"robot", "vc_robot.wav", "voice.wav through \"robot\""},
        {"joker", "vc_joker.wav", "voice.wav through \"joker\""},
        {"uncle", "vc_uncle.wav", "voice.wav through \"uncle\""},
        {"none", "vc_none.wav", "voice.wav through the pass-through"},
    };
    for (const VcRun& run : vc_runs) {
        VcOptions options;
        options.input = path("voice.wav");
        options.output = path(run.file);
        options.effect = run.effect;
        if (!run_isolated([&] { run_vc(options); })) return 1;
        print_summary(dir, run.file, run.what);
    }

    write_sound(path("ns_noisy.wav"), to_samples(noisy));
    print_summary(dir, "ns_noisy.wav", "voice.wav with background noise");
    // The shipped networks (the default engine): the full synthesis, the
    // default, and the designed one beside it for comparison.
    struct NsRun {
        Synthesis synthesis;
        const char* file;
        const char* what;
    };
    const NsRun ns_runs[] = {
        {Synthesis::full, "ns_output.wav", "ns_noisy.wav through the noise suppressor, ns_full.vxm"},
        {Synthesis::designed, "ns_designed.wav", "the same through the designed synthesis, ns_designed.vxm"},
    };
    for (const NsRun& run : ns_runs) {
        NsOptions ns;
        ns.input = path("ns_noisy.wav");
        ns.output = path(run.file);
        ns.synthesis = run.synthesis;
        if (!run_isolated([&] { run_ns(ns); })) return 1;
        print_summary(dir, run.file, run.what);
    }

    write_sound(path("aec_far.wav"), to_samples(far));
    print_summary(dir, "aec_far.wav", "far-end talker (the loudspeaker's signal)");
    write_sound(path("aec_mic.wav"), to_samples(mic));
    print_summary(dir, "aec_mic.wav", "voice.wav with the far end's echo");
    AecOptions aec;
    aec.input = path("aec_mic.wav");
    aec.reference = path("aec_far.wav");
    aec.output = path("aec_output.wav");
    aec.report_ref_delay = false;
    if (!run_isolated([&] { run_aec(aec); })) return 1;
    print_summary(dir, "aec_output.wav", "aec_mic.wav through the echo canceller, aec.vxm");
    return 0;
}

}  // namespace voxproc
