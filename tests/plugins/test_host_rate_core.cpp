// The plug-in core at the host's rate, on a stand-in library whose block
// output is its block input: at any rate the output is the input's round trip
// through 16 kHz, converted as voxproc converts (rate_conversion.h), exactly
// the reported latency later, whatever the host's block sizes, and never
// late; the round trip keeps the band to 7.7 kHz; rates outside 8-192 kHz
// are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host_rate_core.h"
#include "rate_conversion.h"
#include "test_signal.h"

namespace voxplug {
namespace {

void* copy_create(const StreamSettings&, std::string&) { return reinterpret_cast<void*>(1); }
bool copy_process(void*, const int16_t* in, const int16_t*, int16_t* out, const BlockControls&) {
    std::copy(in, in + kBlockSamples, out);
    return true;
}
void copy_reset(void*) {}
void copy_destroy(void*) {}
size_t no_delay(const BlockControls&) { return 0; }
const BlockStreamOps kCopyOps{no_delay, copy_create, copy_process, copy_reset, copy_destroy, nullptr};

// What voxproc does to a signal at `rate_hz` with that library: to 16 kHz,
// rounded to 16 bits, and back, each converter with its second of silence.
std::vector<float> round_trip(const std::vector<float>& x, uint32_t rate_hz) {
    const auto convert = [](const std::vector<float>& in, uint32_t from, uint32_t to) {
        soxr_error_t error = nullptr;
        size_t to_drop = 0;
        soxr_t soxr = vox::create_rate_converter(from, to, error, to_drop);
        EXPECT_NE(soxr, nullptr);
        std::vector<float> out(in.size() * to / from + 8192);
        size_t used = 0, made = 0, produced = 0;
        soxr_process(soxr, in.data(), in.size(), &used, out.data(), out.size(), &made);
        produced += made;
        soxr_process(soxr, nullptr, 0, nullptr, out.data() + produced, out.size() - produced, &made);
        produced += made;
        soxr_delete(soxr);
        out.resize(produced);
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(to_drop));
        return out;
    };
    std::vector<float> at_16k = convert(x, rate_hz, kLibraryRateHz);
    for (float& s : at_16k) s = static_cast<float>(vox::round_to_int16(s * 32768.0f)) / 32768.0f;
    return convert(at_16k, kLibraryRateHz, rate_hz);
}

// The signal as the core takes and gives it: host floats that are 16-bit
// samples, in pieces cycling through `pieces`.
std::vector<float> run(HostRateCore& core, const std::vector<float>& in, const std::vector<size_t>& pieces) {
    std::vector<float> out(in.size());
    size_t at = 0;
    for (size_t p = 0; at < in.size(); ++p) {
        const size_t frames = std::min(pieces[p % pieces.size()], in.size() - at);
        core.process(&in[at], static_cast<const float*>(nullptr), &out[at], frames, BlockControls{});
        at += frames;
    }
    return out;
}

std::vector<float> as_float(const std::vector<int16_t>& samples) {
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
    return out;
}

class AtRate : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AtRate, OutputIsTheRoundTripAtTheReportedLatencyAndNeverLate) {
    const uint32_t rate_hz = GetParam();
    // Three seconds, at a quarter of full scale so that nothing clips.
    std::vector<float> in = as_float(vox_test::varied_signal(static_cast<int>(3 * rate_hz / 1024), 7u));
    for (float& s : in) s = std::round(s * 8192.0f) / 32768.0f;
    const std::vector<float> expected = round_trip(in, rate_hz);
    // Host blocks of one sample, odd sizes, and more than a converter piece.
    for (const std::vector<size_t>& pieces : {std::vector<size_t>{1}, std::vector<size_t>{3, 1000, 4096, 77, 256}}) {
        SCOPED_TRACE(::testing::Message() << rate_hz << " Hz, first piece " << pieces[0]);
        HostRateCore core(kCopyOps, StreamSettings{}, false, rate_hz);
        ASSERT_TRUE(core.ready()) << core.error();
        const size_t latency = core.latency_samples(BlockControls{});
        // At least the 16 kHz latency (1023 samples) at this rate.
        ASSERT_GE(latency, 1023u * rate_hz / kLibraryRateHz);
        const std::vector<float> out = run(core, in, pieces);
        EXPECT_EQ(core.late_samples(), 0u);
        EXPECT_EQ(core.latency_samples(BlockControls{}), latency);
        size_t differing = 0, first = 0;
        for (size_t t = 0; t < out.size(); ++t) {
            const float want = t < latency ? 0.0f : expected[t - latency];
            if (out[t] != want && differing++ == 0) first = t;
        }
        EXPECT_EQ(differing, 0u) << "first at " << first << ": " << out[first];
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AtRate,
                         ::testing::Values(8000u, 11025u, 22050u, 32000u, 44100u, 48000u, 96000u, 192000u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param); });

// The gain of a tone through the core at `rate_hz`, in dB, away from its edges.
double tone_gain_db(double frequency_hz, uint32_t rate_hz) {
    std::vector<float> in(rate_hz);
    for (size_t n = 0; n < in.size(); ++n)
        in[n] = static_cast<float>(std::round(8192.0 * std::sin(2 * M_PI * frequency_hz * n / rate_hz))) / 32768.0f;
    HostRateCore core(kCopyOps, StreamSettings{}, false, rate_hz);
    const std::vector<float> out = run(core, in, {480});
    const size_t latency = core.latency_samples(BlockControls{});
    double in_power = 0.0, out_power = 0.0;
    for (size_t n = rate_hz / 4; n < rate_hz * 3 / 4; ++n) {
        in_power += static_cast<double>(in[n]) * in[n];
        out_power += static_cast<double>(out[n + latency]) * out[n + latency];
    }
    return 10.0 * std::log10(out_power / in_power);
}

TEST(HostRateCore, TheBandReachesSevenPointSevenKilohertz) {
    for (uint32_t rate_hz : {44100u, 48000u}) {
        for (double frequency_hz : {1000.0, 4000.0, 7000.0, 7700.0}) {
            EXPECT_NEAR(tone_gain_db(frequency_hz, rate_hz), 0.0, 0.1) << frequency_hz << " Hz at " << rate_hz;
        }
        // Above the band nothing comes back (it would alias at 16 kHz).
        EXPECT_LT(tone_gain_db(8300.0, rate_hz), -60.0) << rate_hz;
    }
}

TEST(HostRateCore, RatesOutsideTheRangeAreRefused) {
    for (double rate_hz : {0.0, 7999.0, 192001.0, 44100.5, -48000.0, std::nan("")}) {
        EXPECT_NE(host_rate_fault(rate_hz), "") << rate_hz;
        HostRateCore core(kCopyOps, StreamSettings{}, false, rate_hz);
        EXPECT_FALSE(core.ready()) << rate_hz;
    }
    for (double rate_hz : {8000.0, 16000.0, 44100.0, 192000.0}) EXPECT_EQ(host_rate_fault(rate_hz), "") << rate_hz;
}

}  // namespace
}  // namespace voxplug
