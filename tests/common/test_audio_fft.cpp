// The transform contract every spectral class relies on, checked against a
// direct long-double DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio_fft.h"

namespace {

constexpr int kN = 512;
// A real frame has a conjugate-symmetric spectrum, so bins 0 to 256 describe all 512.
constexpr int kBins = kN / 2 + 1;

// Both parts start as zeros, so a test that builds a spectrum sets just the bins it needs.
struct Spectrum {
    std::vector<float> re = std::vector<float>(kBins);
    std::vector<float> im = std::vector<float>(kBins);
};

// Makes a new transform for each call, so no result can depend on an earlier one.
Spectrum forward(const std::vector<float>& frame) {
    audiofft::AudioFFT fft;
    fft.init(kN);
    Spectrum s;
    fft.fft(frame.data(), s.re.data(), s.im.data());
    return s;
}

std::vector<float> inverse(const Spectrum& s) {
    audiofft::AudioFFT fft;
    fft.init(kN);
    std::vector<float> frame(kN);
    fft.ifft(frame.data(), s.re.data(), s.im.data());
    return frame;
}

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
std::vector<float> frame_of(float (*f)(int)) {
    std::vector<float> frame(kN);
    for (int n = 0; n < kN; ++n) frame[n] = f(n);
    return frame;
}

struct ExactCase {
    const char* name;
    float (*sample)(int);
    int bin;         // the one non-zero bin
    float re_value;  // its real part; every other output exactly 0
};

TEST(AudioFFT, ImpulseConstantAndAlternatingAreExact) {
    const ExactCase cases[] = {
        {"constant", [](int) { return 1.0f; }, 0, 512.0f},
        {"alternating", [](int n) { return (n % 2) ? -1.0f : 1.0f; }, 256, 512.0f},
    };
    for (const ExactCase& c : cases) {
        const Spectrum s = forward(frame_of(c.sample));
        for (int k = 0; k < kBins; ++k) {
            // Exact comparison is intended: the inputs are 1 and -1, and the 512 terms in the one
            // filled bin add up to 512 without rounding. A negative zero still compares equal to
            // 0.
            EXPECT_EQ(s.re[k], k == c.bin ? c.re_value : 0.0f) << c.name << " bin " << k;
            EXPECT_EQ(s.im[k], 0.0f) << c.name << " bin " << k;
        }
    }
    // An impulse at sample 0 meets the factor 1 in each bin, so the spectrum is flat and real.
    const Spectrum impulse = forward(frame_of([](int n) { return n == 0 ? 1.0f : 0.0f; }));
    for (int k = 0; k < kBins; ++k) {
        EXPECT_EQ(impulse.re[k], 1.0f) << k;
        EXPECT_EQ(impulse.im[k], 0.0f) << k;
    }
}

TEST(AudioFFT, SineAndCosineLandInTheirBinWithTheForwardSign) {
    const Spectrum sine =
        forward(frame_of([](int n) { return static_cast<float>(std::sin(2.0 * M_PI * 3.0 * n / kN)); }));
    const Spectrum cosine = forward(frame_of([](int n) { return static_cast<float>(std::cos(2.0 * M_PI * n / kN)); }));
    for (int k = 0; k < kBins; ++k) {
        // The minus sign pins the forward kernel to exp(-i...): a unit sine puts -512 / 2 in the
        // imaginary part, where the opposite convention would give +256.
        EXPECT_NEAR(sine.im[k], k == 3 ? -256.0f : 0.0f, 2e-6) << k;
        EXPECT_NEAR(sine.re[k], 0.0f, 2e-6) << k;
        EXPECT_NEAR(cosine.re[k], k == 1 ? 256.0f : 0.0f, 2e-6) << k;
        EXPECT_NEAR(cosine.im[k], 0.0f, 2e-6) << k;
    }
}

TEST(AudioFFT, MatchesADirectDftOfARandomFrame) {
    const unsigned seed = 20261222;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> frame(kN);
    for (float& x : frame) x = uniform(rng);
    const Spectrum s = forward(frame);
    for (int k = 0; k < kBins; ++k) {
        long double re = 0, im = 0;
        for (int n = 0; n < kN; ++n) {
            const long double phase = 2.0L * M_PIl * k * n / kN;
            // The sums run in long double so that the reference's own rounding stays far below the
            // tolerance.
            re += frame[n] * cosl(phase);
            im -= frame[n] * sinl(phase);
        }
        // Rounded to float once at the output: within one float step.
        EXPECT_NEAR(s.re[k], static_cast<double>(re), 4e-6) << "seed " << seed << " bin " << k;
        EXPECT_NEAR(s.im[k], static_cast<double>(im), 4e-6) << "seed " << seed << " bin " << k;
    }
}

TEST(AudioFFT, RoundTripReproducesTheFrame) {
    const unsigned seed = 7;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, std::nextafter(1.0f, 0.0f));
    std::vector<float> frame(kN);
    for (float& x : frame) x = uniform(rng);
    // No scaling is applied in between, so this also pins the 1 / 512 factor to the inverse.
    const std::vector<float> back = inverse(forward(frame));
    for (int n = 0; n < kN; ++n) EXPECT_NEAR(back[n], frame[n], 1e-7) << "seed " << seed << " n " << n;
}

TEST(AudioFFT, InverseIgnoresTheImaginaryPartsOfDcAndNyquist) {
    Spectrum s;
    for (int k = 0; k < kBins; ++k) {
        s.re[k] = 1.0f / (1 + k);
        // Runs through -1, 0 and 1, so other bins have imaginary parts and the comparison covers
        // more than a purely real spectrum.
        s.im[k] = (k % 3) - 1.0f;
    }
    s.im[0] = 0.0f;
    s.im[256] = 0.0f;
    const std::vector<float> reference = inverse(s);
    s.im[0] = 123.0f;
    s.im[256] = -7.5f;
    // Equality is exact because the two values must not enter the arithmetic at all, not merely
    // have a small effect.
    EXPECT_EQ(inverse(s), reference);
}

TEST(AudioFFT, InverseOfASingleBinIsItsCosine) {
    Spectrum s;
    // The factor 2 comes from the mirrored bin 507, which the half spectrum implies.
    s.re[5] = 256.0f;  // data[n] = (2 / 512) * 256 cos(2 pi 5 n / 512)
    const std::vector<float> frame = inverse(s);
    for (int n = 0; n < kN; ++n) EXPECT_NEAR(frame[n], std::cos(2.0 * M_PI * 5 * n / kN), 1e-6) << n;
}

TEST(AudioFFT, ComplexSizeAndPowerOfTwoCheck) {
    EXPECT_EQ(audiofft::AudioFFT::ComplexSize(512), 257u);
    EXPECT_TRUE(audiofft::detail::IsPowerOf2(512));
    EXPECT_FALSE(audiofft::detail::IsPowerOf2(500));
    // Zero needs its own case: the usual bit test, n & (n - 1), gives 0 for it just as for a real
    // power of two.
    EXPECT_FALSE(audiofft::detail::IsPowerOf2(0));
}

TEST(AudioFFTDeathTest, InitWithASizeThatIsNotAPowerOfTwoStops) {
    // "fast" forks without re-executing the binary, which also works under qemu-arm.
    GTEST_FLAG_SET(death_test_style, "fast");
    audiofft::AudioFFT fft;
    // The text is matched against what the dying child process writes to stderr, so the failure
    // message has to contain this name.
    EXPECT_DEATH(fft.init(500), "IsPowerOf2");
}

}  // namespace
