// The LADSPA and LV2 plug-ins driven through their own APIs in this process:
// the rates they accept, instances that share nothing, any block size the
// host picks, and a run callback that allocates nothing, at 16 kHz and at
// rates the plug-in converts from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "child_process.h"
#include "host_tools.h"
#include "plugin_api.h"
#include "plugin_cases.h"
#include "test_signal.h"

namespace plugin_test {
namespace {

enum class Format { Ladspa, Lv2 };

struct ApiCase {
    Format format;
    EffectCase effect;
};

void PrintTo(const ApiCase& c, std::ostream* out) {
    *out << (c.format == Format::Ladspa ? "ladspa_" : "lv2_") << c.effect.name;
}

std::unique_ptr<FloatPluginInstance> open(const ApiCase& c, double rate_hz) {
    if (c.format == Format::Ladspa)
        return open_ladspa(VOX_LADSPA_FILE, c.effect.ladspa_label, static_cast<unsigned long>(rate_hz));
    return open_lv2(c.effect.lv2_file, c.effect.lv2_uri, rate_hz);
}

std::vector<float> as_float(const std::vector<int16_t>& samples) {
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
    return out;
}

// Runs `in` (and `ref`) through `plugin` in pieces of the given sizes, cycled.
void run_in_pieces(FloatPluginInstance& plugin, const std::vector<float>& in, const std::vector<float>& ref,
                   std::vector<float>& out, const std::vector<uint32_t>& pieces, size_t& at, size_t& piece) {
    const uint32_t frames = std::min<uint32_t>(pieces[piece++ % pieces.size()], static_cast<uint32_t>(in.size() - at));
    plugin.run(in.data() + at, ref.data() + at, out.data() + at, frames);
    at += frames;
}

class PluginApi : public ::testing::TestWithParam<ApiCase> {
protected:
    void SetUp() override {
        const std::string missing = missing_network(GetParam().effect);
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
};

TEST_P(PluginApi, TakesWholeRatesFrom8To192kHz) {
    for (double rate_hz : {8000.0, 16000.0, 44100.0, 48000.0, 192000.0})
        EXPECT_NE(open(GetParam(), rate_hz), nullptr) << rate_hz;
    for (double rate_hz : {7999.0, 192001.0}) EXPECT_EQ(open(GetParam(), rate_hz), nullptr) << rate_hz;
    // LV2 hosts give the rate as a double.
    if (GetParam().format == Format::Lv2) {
        EXPECT_EQ(open(GetParam(), 44100.5), nullptr);
    }
}

TEST_P(PluginApi, InstancesAreIndependentWhateverTheHostBlockSize) {
    const ApiCase& c = GetParam();
    const std::vector<float> x = as_float(vox_test::varied_signal(24, 21u));
    const std::vector<float> y = as_float(vox_test::varied_signal(24, 22u));
    const std::vector<float> x_ref = as_float(vox_test::varied_signal(24, 23u));
    const std::vector<float> y_ref = as_float(vox_test::varied_signal(24, 24u));
    const float control = c.effect.control_value ? std::stof(c.effect.control_value) : 0.0f;

    // Alone, in the library's own block size.
    auto alone = open(c, 16000);
    ASSERT_NE(alone, nullptr);
    alone->set_control(control);
    std::vector<float> expected(x.size());
    for (size_t at = 0; at < x.size(); at += 1024) alone->run(&x[at], &x_ref[at], &expected[at], 1024);
    EXPECT_EQ(alone->latency(), static_cast<float>(c.effect.latency));

    // Two more instances at once, interleaved, in pieces no block size
    // divides; the second one processes other audio with another control.
    auto first = open(c, 16000), second = open(c, 16000);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first->set_control(control);
    second->set_control(0.0f);
    std::vector<float> got(x.size()), other(y.size());
    const std::vector<uint32_t> first_pieces = {1, 1000, 7, 2500, 64, 1023, 1025, 4096};
    const std::vector<uint32_t> second_pieces = {333, 1024, 17};
    size_t first_at = 0, second_at = 0, first_piece = 0, second_piece = 0;
    while (first_at < x.size() || second_at < y.size()) {
        if (first_at < x.size()) run_in_pieces(*first, x, x_ref, got, first_pieces, first_at, first_piece);
        if (second_at < y.size()) run_in_pieces(*second, y, y_ref, other, second_pieces, second_at, second_piece);
    }
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i];
    EXPECT_EQ(differing, 0u);
}

TEST_P(PluginApi, RunAllocatesNothing) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting is not available here";
    // At 48 kHz from the stream's first sample on, over three seconds, in
    // pieces of many sizes (libsoxr grows its buffers over a stream's first
    // second unless they were sized before).
    for (double rate_hz : {16000.0, 48000.0}) {
        SCOPED_TRACE(rate_hz);
        auto plugin = open(GetParam(), rate_hz);
        ASSERT_NE(plugin, nullptr);
        const std::vector<float> x = as_float(vox_test::varied_signal(static_cast<int>(rate_hz * 3 / 1024), 31u));
        std::vector<float> out(x.size());
        const std::vector<uint32_t> pieces = {1024, 300, 1, 4096, 77, 2048, 513};
        plugin->run(x.data(), x.data(), out.data(), 1024);  // the ports' first use, at 16 kHz the first block
        const size_t before = vox_test::allocation_count();
        size_t at = 1024;
        for (size_t p = 0; at + 4096 <= x.size(); at += pieces[p++ % pieces.size()])
            plugin->run(&x[at], &x[at], &out[at], pieces[p % pieces.size()]);
        EXPECT_EQ(vox_test::allocation_count(), before);
    }
}

// The latency port follows the voice control from one run to the next:
// "uncle" lines up 940 samples after its input, the other voices 384; at
// 48 kHz, where the library's alignment is set by its first block's voice,
// a later change moves the output by three times the difference.
TEST(PluginLatency, FollowsTheVoiceAtTheHostsRate) {
    for (Format format : {Format::Ladspa, Format::Lv2}) {
        SCOPED_TRACE(format == Format::Ladspa ? "LADSPA" : "LV2");
        const EffectCase& robot = effect_cases()[0];
        for (float first_voice : {1.0f, 3.0f}) {
            auto plugin = format == Format::Ladspa ? open_ladspa(VOX_LADSPA_FILE, robot.ladspa_label, 48000)
                                                   : open_lv2(robot.lv2_file, robot.lv2_uri, 48000);
            ASSERT_NE(plugin, nullptr);
            std::vector<float> in(4096, 0.0f), out(4096);
            plugin->set_control(first_voice);
            plugin->run(in.data(), in.data(), out.data(), 4096);  // the first block runs with it
            const float first = plugin->latency();
            EXPECT_GT(first, static_cast<float>(3 * (first_voice == 3.0f ? kUncleLatencySamples : kLatencySamples)));
            const float shift = 3.0f * static_cast<float>(kUncleLatencySamples - kLatencySamples);
            plugin->set_control(first_voice == 3.0f ? 1.0f : 3.0f);
            plugin->run(in.data(), in.data(), out.data(), 300);
            EXPECT_EQ(plugin->latency(), first + (first_voice == 3.0f ? -shift : shift));
        }
    }
}

TEST(PluginLatency, FollowsTheVoice) {
    for (Format format : {Format::Ladspa, Format::Lv2}) {
        SCOPED_TRACE(format == Format::Ladspa ? "LADSPA" : "LV2");
        const EffectCase& robot = effect_cases()[0];
        auto plugin = format == Format::Ladspa ? open_ladspa(VOX_LADSPA_FILE, robot.ladspa_label, 16000)
                                               : open_lv2(robot.lv2_file, robot.lv2_uri, 16000);
        ASSERT_NE(plugin, nullptr);
        const std::pair<float, int64_t> steps[] = {
            {1.0f, kLatencySamples},      {3.0f, kUncleLatencySamples}, {0.0f, kLatencySamples},
            {3.0f, kUncleLatencySamples}, {2.0f, kLatencySamples},
        };
        std::vector<float> in(300, 0.0f), out(300);
        for (const auto& [voice, latency] : steps) {
            plugin->set_control(voice);
            plugin->run(in.data(), in.data(), out.data(), static_cast<uint32_t>(in.size()));
            EXPECT_EQ(plugin->latency(), static_cast<float>(latency)) << "voice " << voice;
        }
    }
}

// The canceller's reference delay: with the control at -1 (auto) the
// estimate port finds an echo 120 ms behind the reference within 2 s; a
// control out of range (above 500 ms, NaN) is taken as the maximum or auto,
// and a fixed delay leaves the estimate readable.
TEST(PluginReferenceDelay, TheEstimatePortFindsTheEchoAndTheControlFixesTheDelay) {
    const EffectCase& aec = *std::find_if(effect_cases().begin(), effect_cases().end(),
                                          [](const EffectCase& c) { return std::string(c.name) == "aec"; });
    const std::string missing = missing_network(aec);
    if (!missing.empty()) GTEST_SKIP() << missing;
    constexpr size_t kDelay = 120 * 16, kLength = 4 * 16000;
    std::vector<float> far(kLength), mic(kLength, 0.0f), out(kLength);
    uint32_t state = 3u;
    for (size_t n = 0; n < kLength; ++n) {
        state = state * 1664525u + 1013904223u;
        far[n] = (n / 4000) % 4 == 3 ? 0.0f : 0.2f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
        if (n >= kDelay) mic[n] = 0.5f * far[n - kDelay];
    }
    for (Format format : {Format::Ladspa, Format::Lv2}) {
        SCOPED_TRACE(format == Format::Ladspa ? "LADSPA" : "LV2");
        auto plugin = open({format, aec}, 16000);
        ASSERT_NE(plugin, nullptr);
        auto run = [&](size_t from, size_t to) {
            for (size_t at = from; at < to; at += 700) {
                const uint32_t frames = static_cast<uint32_t>(std::min<size_t>(700, to - at));
                plugin->run(&mic[at], &far[at], &out[at], frames);
            }
        };
        run(0, 1024);
        EXPECT_EQ(plugin->reference_delay_estimate(), -1.0f) << "no estimate yet";
        run(1024, 2 * 16000);
        EXPECT_NEAR(plugin->reference_delay_estimate(), 120.0f, 1.0f);
        for (float control : {60.0f, 9999.0f, std::nanf(""), -1.0f}) {
            plugin->set_control(control);
            run(2 * 16000, 3 * 16000);
            EXPECT_NEAR(plugin->reference_delay_estimate(), 120.0f, 1.0f) << "control " << control;
        }
    }
}

// GStreamer's "ref-delay-estimate": the echo 120 ms behind the reference,
// found under the default (auto) and readable beside a fixed delay.
TEST(PluginReferenceDelay, GStreamerReportsTheEstimateAsAProperty) {
    const EffectCase& aec = *std::find_if(effect_cases().begin(), effect_cases().end(),
                                          [](const EffectCase& c) { return std::string(c.name) == "aec"; });
    const std::string missing = missing_network(aec);
    if (!missing.empty()) GTEST_SKIP() << missing;
    constexpr size_t kDelay = 120 * 16, kLength = 3 * 16000;
    std::vector<int16_t> far(kLength), mic(kLength, 0);
    uint32_t state = 5u;
    for (size_t n = 0; n < kLength; ++n) {
        state = state * 1664525u + 1013904223u;
        far[n] = static_cast<int16_t>((n / 4000) % 4 == 3 ? 0 : static_cast<int32_t>(state >> 20) - 2048);
        if (n >= kDelay) mic[n] = static_cast<int16_t>(far[n - kDelay] / 2);
    }
    ScratchDir scratch;
    write_wav(scratch.file("mic.wav"), Sound{1, mic}, false);
    write_wav(scratch.file("far.wav"), Sound{1, far}, false);
    std::vector<std::string> environment = host_environment(scratch.file("registry.bin"));
    const vox_test::ChildResult child = vox_test::run_in_child([&] {
        for (std::string& entry : environment)
            if (entry.rfind("GST_", 0) == 0) putenv(entry.data());
        for (const char* properties : {"", "ref-delay=-1", "ref-delay=60"}) {
            EXPECT_NEAR(gst_reference_delay_estimate(scratch.file("mic.wav"), scratch.file("far.wav"), properties),
                        120.0, 1.0)
                << properties;
        }
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

// GStreamer's: a change of voice posts a latency message, and the latency
// query then gives the new voice's.
TEST(PluginLatency, GStreamerPostsALatencyMessageWhenTheVoiceChanges) {
    ScratchDir scratch;
    std::vector<std::string> environment = host_environment(scratch.file("registry.bin"));
    const vox_test::ChildResult child = vox_test::run_in_child([&] {
        // GStreamer finds the staged plug-in (in a child: GStreamer and GLib
        // keep allocations to the end of a process).
        for (std::string& entry : environment)
            if (entry.rfind("GST_", 0) == 0) putenv(entry.data());
        const GstVoiceChange change = gst_latency_across_voice_change("robot", "uncle");
        EXPECT_EQ(change.before, kLatencySamples);
        EXPECT_TRUE(change.latency_message);
        EXPECT_EQ(change.after, kUncleLatencySamples);
        const GstVoiceChange same = gst_latency_across_voice_change("robot", "joker");
        EXPECT_EQ(same.before, kLatencySamples);
        EXPECT_EQ(same.after, kLatencySamples);
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

// The folder VOICEKIT_MODEL_DIR names for one test, restored after it.
class ModelDirVariable {
public:
    explicit ModelDirVariable(const std::string& value) {
        const char* old = std::getenv("VOICEKIT_MODEL_DIR");
        if (old != nullptr) old_ = old, had_ = true;
        setenv("VOICEKIT_MODEL_DIR", value.c_str(), 1);
    }
    ~ModelDirVariable() {
        if (had_) setenv("VOICEKIT_MODEL_DIR", old_.c_str(), 1);
        else unsetenv("VOICEKIT_MODEL_DIR");
    }

private:
    std::string old_;
    bool had_ = false;
};

// The plug-in takes its network from where the engine finds the shipped
// models for every host: with VOICEKIT_MODEL_DIR set, from that folder only.
TEST(PluginModelLocation, TheNetworkComesFromWhereTheEngineFindsIt) {
    const EffectCase& ns = effect_cases()[4];
    ASSERT_STREQ(ns.model, "ns_full.vxm");
    const std::string missing = missing_network(ns);
    if (!missing.empty()) GTEST_SKIP() << missing;
    ScratchDir models;
    ModelDirVariable variable(models.file(""));
    EXPECT_EQ(open_ladspa(VOX_LADSPA_FILE, ns.ladspa_label, 16000), nullptr);
    ASSERT_EQ(run_program({"cp", shipped_model(ns), models.file("ns_full.vxm")}).status, 0);
    EXPECT_NE(open_ladspa(VOX_LADSPA_FILE, ns.ladspa_label, 16000), nullptr);
}

// A network trained for the other synthesis in the plug-in's place is
// refused: the plug-ins run the full synthesis.
TEST(PluginModelLocation, AModelOfTheOtherSynthesisIsRefused) {
    const EffectCase& ns = effect_cases()[4];
    const EffectCase& designed = effect_cases().back();
    ASSERT_STREQ(designed.model, "ns_designed.vxm");
    for (const EffectCase* effect : {&ns, &designed}) {
        const std::string missing = missing_network(*effect);
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
    ScratchDir models;
    ModelDirVariable variable(models.file(""));
    ASSERT_EQ(run_program({"cp", shipped_model(designed), models.file("ns_full.vxm")}).status, 0);
    EXPECT_EQ(open_ladspa(VOX_LADSPA_FILE, ns.ladspa_label, 16000), nullptr);
}

std::vector<ApiCase> api_cases() {
    std::vector<ApiCase> cases;
    for (Format format : {Format::Ladspa, Format::Lv2})
        for (const EffectCase& effect : ladspa_lv2_cases()) cases.push_back({format, effect});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, PluginApi, ::testing::ValuesIn(api_cases()),
                         [](const ::testing::TestParamInfo<ApiCase>& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

}  // namespace
}  // namespace plugin_test
