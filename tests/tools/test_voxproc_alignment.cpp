// voxproc's output lines up with its input and has its length: the delay
// removed, the tail flushed, at 16 kHz and through the rate stage at any
// other rate.
#include <sys/file.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "voice_changer.h"
#include "voxproc_fixture.h"

namespace voxproc_test {
namespace {

// ---- Alignment: the output lines up with the input -----------------------

TEST_F(Voxproc, PassThroughReturnsTheInputAtItsLength) {
    // Lengths around the block and the delay (an empty file is an error).
    for (size_t length : {size_t{1}, size_t{383}, size_t{1023}, size_t{2048}, size_t{5001}}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::vector<int16_t> in = test_signal(length, 7u);
        write_sound(file("in.wav"), mono(in));
        run_ok({"vc", "--effect", "none", file("in.wav"), file("out.wav")});
        const Sound out = read_sound(file("out.wav"));
        ASSERT_EQ(out.samples.size(), in.size());
        EXPECT_LE(max_difference(out.samples, in), 1);  // one step of truncation
    }
}

TEST_F(Voxproc, KeepDelayWritesTheRawStream) {
    std::vector<int16_t> in(3000, 0);
    in[500] = 20000;
    write_sound(file("in.wav"), mono(in));
    run_ok({"vc", "--effect", "none", "--keep-delay", file("in.wav"), file("out.wav")});
    const Sound out = read_sound(file("out.wav"));
    ASSERT_EQ(out.samples.size(), rounded_up_to_blocks(in.size(), VC_BLOCK_SAMPLES));
    size_t peak = 0;
    for (size_t i = 0; i < out.samples.size(); ++i) {
        if (std::abs(out.samples[i]) > std::abs(out.samples[peak])) peak = i;
    }
    EXPECT_EQ(peak, 500u + VC_DELAY_SAMPLES);
    EXPECT_NEAR(out.samples[peak], 20000, 1);
    for (size_t i = 0; i < out.samples.size(); ++i) {
        if (i != peak) {
            EXPECT_LE(std::abs(out.samples[i]), 1) << "at " << i;
        }
    }
}

// Where the energy of x[from, to) lies on average (its centroid).
double energy_centre(const std::vector<int16_t>& x, size_t from, size_t to) {
    double weighted = 0.0, total = 0.0;
    for (size_t i = from; i < std::min(to, x.size()); ++i) {
        const double e = static_cast<double>(x[i]) * x[i];
        weighted += e * static_cast<double>(i);
        total += e;
    }
    return total > 0.0 ? weighted / total : -1.0;
}

double rms(const std::vector<int16_t>& x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST_F(Voxproc, UncleIsAlignedByItsOwnDelayAndFlushedToTheEnd) {
    // At 16 kHz, and from a 48 kHz file through the 16 kHz stream, where the
    // voice's 940 samples are three times as many of the file's.
    for (const size_t scale : {size_t{1}, size_t{3}}) {
        const int rate = static_cast<int>(16000 * scale);
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        // Two bursts of a 220 Hz tone: one in the middle, one in the input's
        // last 600 (16 kHz) samples, which the voice gives back only 940
        // samples later.
        const size_t length = 12000 * scale, burst_from = 3000 * scale, burst_to = 7000 * scale;
        const size_t tail_from = length - 600 * scale;
        std::vector<int16_t> in(length, 0);
        for (size_t n = 0; n < length; ++n) {
            if ((n >= burst_from && n < burst_to) || n >= tail_from) {
                in[n] = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 220.0 * n / rate)));
            }
        }
        write_sound(file("in.wav"), mono(in, rate));
        run_ok({"vc", "--effect", "uncle", file("in.wav"), file("out.wav")});
        const std::vector<int16_t> out = read_sound(file("out.wav")).samples;
        ASSERT_EQ(out.size(), length);
        // The burst's energy sits where the input's does (it would be 556
        // samples late with the other voices' 384-sample delay removed).
        const double centre = (burst_from + burst_to - 1) / 2.0;
        EXPECT_NEAR(energy_centre(out, 0, tail_from - 800 * scale), centre, 48.0 * scale);
        // And the tail has come out.
        EXPECT_GT(rms(out, tail_from, length), 0.5 * rms(in, tail_from, length));

        run_ok({"vc", "--effect", "uncle", "--keep-delay", file("in.wav"), file("raw.wav")});
        const std::vector<int16_t> raw = read_sound(file("raw.wav")).samples;
        EXPECT_NEAR(static_cast<double>(raw.size()),
                    static_cast<double>(rounded_up_to_blocks(12000, VC_BLOCK_SAMPLES) * scale), 1.0);
        EXPECT_NEAR(energy_centre(raw, 0, tail_from + 140 * scale), centre + 940.0 * scale, 48.0 * scale);
    }
}

// ---- Sample rates: the libraries run at 16 kHz ------------------------------

// A tone pair faded in and out over 50 ms (no edges for the converters to
// ring on), `seconds` long at `rate`, with an odd number of samples.
std::vector<int16_t> faded_tones(int rate, double seconds) {
    const size_t length = static_cast<size_t>(seconds * rate) | 1u;
    std::vector<int16_t> x(length);
    for (size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / rate, end = static_cast<double>(length - 1) / rate;
        const double fade = std::min({1.0, t / 0.05, (end - t) / 0.05});
        x[n] = static_cast<int16_t>(
            std::lround(fade * (6000.0 * std::sin(2 * M_PI * 440.0 * t) + 3000.0 * std::sin(2 * M_PI * 1700.0 * t))));
    }
    return x;
}

// Error power of `out` against `in` over their common length, in dB below
// the power of `in` there.
double error_db(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
    double signal = 0.0, error = 0.0;
    for (size_t n = 0; n < std::min(in.size(), out.size()); ++n) {
        signal += static_cast<double>(in[n]) * in[n];
        error += std::pow(static_cast<double>(out[n]) - in[n], 2.0);
    }
    return 10.0 * std::log10(error / signal);
}

TEST_F(Voxproc, AnyRateComesBackAlignedAndAtItsLength) {
    for (int rate : {8000, 22050, 44100, 48000}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const std::vector<int16_t> in = faded_tones(rate, 0.7);
        write_sound(file("in.wav"), mono(in, rate));
        write_sound(file("far.wav"), mono(test_signal(in.size() / 2, 31u), rate));
        // Through 16 kHz and back: the pass-through voice, and the echo
        // canceller whose neutral engine passes the microphone.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"vc", "--effect", "none"},
              std::vector<std::string>{"aec", "--engine", "neutral", "--ref", file("far.wav")}}) {
            SCOPED_TRACE(command[0]);
            std::vector<std::string> args = command;
            args.insert(args.end(), {file("in.wav"), file("out.wav")});
            run_ok(args);
            const Sound out = read_sound(file("out.wav"));
            EXPECT_EQ(out.rate, rate);
            ASSERT_EQ(out.samples.size(), in.size());
            EXPECT_LE(max_difference(out.samples, in), 4);
            EXPECT_LT(error_db(in, out.samples), -70.0);
        }
        // The raw 16 kHz stream converted back: the whole blocks, and the
        // libraries' delay at the file's rate.
        run_ok({"vc", "--effect", "none", "--keep-delay", file("in.wav"), file("raw.wav")});
        const size_t at_16k = static_cast<size_t>(std::lround(in.size() * 16000.0 / rate));
        const size_t raw_16k = rounded_up_to_blocks(at_16k, VC_BLOCK_SAMPLES);
        const Sound raw = read_sound(file("raw.wav"));
        EXPECT_NEAR(static_cast<double>(raw.samples.size()), raw_16k * rate / 16000.0, 1.0);
        if (rate == 48000) {  // the delay is a whole number of samples there: 3 x 384
            // Up to where the raw stream's cut (mid-signal) makes the
            // converter ring.
            ASSERT_GT(raw.samples.size(), 3 * VC_DELAY_SAMPLES + in.size() * 9 / 10);
            const auto from = raw.samples.begin() + 3 * VC_DELAY_SAMPLES;
            const std::vector<int16_t> delayed(from, from + static_cast<std::ptrdiff_t>(in.size() * 9 / 10));
            EXPECT_LT(error_db(in, delayed), -70.0);
        }
    }
}

// Energy in 250 Hz bands from 0 to rate / 2, as the power of a sinusoid
// (independent of the length).
std::vector<double> band_energies(const std::vector<int16_t>& x, int rate) {
    const int n = static_cast<int>(x.size());
    std::vector<double> time(x.begin(), x.end());
    fftw_complex* spectrum = fftw_alloc_complex(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, time.data(), spectrum, FFTW_ESTIMATE);
    fftw_execute(plan);
    std::vector<double> bands(rate / 2 / 250, 0.0);
    for (int k = 0; k <= n / 2; ++k) {
        const size_t band = static_cast<size_t>(static_cast<double>(k) * rate / n / 250.0);
        if (band < bands.size()) {
            bands[band] +=
                (spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1]) / (static_cast<double>(n) * n);
        }
    }
    fftw_destroy_plan(plan);
    fftw_free(spectrum);
    return bands;
}

TEST_F(Voxproc, RobotsBandFromA48kHzFileMatchesItsBandAt16kHz) {
    auto robot = [this](int rate, bool native) {
        write_sound(file("in.wav"), mono(harmonics(rate, 2.0), rate));
        std::vector<std::string> args = {"vc", "--effect", "robot", file("in.wav"), file("out.wav")};
        if (native) args.insert(args.begin() + 3, {"--rate", "native"});
        run_ok(args);
        return band_energies(read_sound(file("out.wav")).samples, rate);
    };
    const std::vector<double> at_16k = robot(16000, false), at_48k = robot(48000, false);
    const std::vector<double> native_48k = robot(48000, true);
    const double strongest = *std::max_element(at_16k.begin(), at_16k.end());
    for (size_t b = 0; b < at_16k.size(); ++b) {
        if (at_16k[b] < strongest * 1e-3) continue;  // bands within 30 dB of the strongest
        EXPECT_NEAR(10.0 * std::log10(at_48k[b] / at_16k[b]), 0.0, 0.25) << "band from " << b * 250 << " Hz";
    }
    auto share = [](const std::vector<double>& bands, double from_hz, double to_hz) {
        double inside = 0.0, all = 0.0;
        for (size_t b = 0; b < bands.size(); ++b) {
            all += bands[b];
            if (b * 250.0 >= from_hz && b * 250.0 < to_hz) inside += bands[b];
        }
        return inside / all;
    };
    // Nothing above the 16 kHz stream's 8 kHz; robot's band from 250 Hz to
    // 4.8 kHz in both, and at the file's own rate from 750 Hz up instead.
    EXPECT_LT(share(at_48k, 8000.0, 24000.0), 1e-5);
    EXPECT_GT(share(at_48k, 250.0, 4750.0), 0.999);
    EXPECT_GT(share(at_16k, 250.0, 750.0), 0.5);
    EXPECT_NEAR(share(at_48k, 250.0, 750.0), share(at_16k, 250.0, 750.0), 0.01);
    EXPECT_LT(share(native_48k, 250.0, 750.0), 0.01);
}

}  // namespace
}  // namespace voxproc_test
