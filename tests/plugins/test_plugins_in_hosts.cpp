// The plug-ins run in the real hosts on WAV files: applyplugin (LADSPA),
// lv2apply (LV2) and gst-launch-1.0 (GStreamer, 16-bit and float), each
// output identical to voxproc's on the same input once shifted by the latency
// the plug-in reports through its format's API, GStreamer's to the end of its
// output (its elements drain at EOS); and the hosts' own descriptions
// (analyseplugin, lv2ls/lv2info, gst-inspect-1.0).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "host_tools.h"
#include "plugin_api.h"
#include "plugin_cases.h"
#include "test_signal.h"

namespace plugin_test {
namespace {

enum class Host { Ladspa, Lv2, GstS16, GstF32 };

// GStreamer has an end of stream on which the elements push what they still
// hold; applyplugin and lv2apply keep the input's length, the last latency cut.
bool drains(Host host) { return host == Host::GstS16 || host == Host::GstF32; }

const char* host_name(Host host) {
    switch (host) {
        case Host::Ladspa: return "applyplugin";
        case Host::Lv2: return "lv2apply";
        case Host::GstS16: return "gst_S16LE";
        default: return "gst_F32LE";
    }
}

// Inputs shared by every case: a varied signal whose length is no whole
// number of blocks, a different one as the echo canceller's reference. The
// reference goes on past the microphone (the stereo files cut it), so the
// canceller's tail shows that it pairs the rest of the reference with the
// silence it drains, as voxproc does.
struct Inputs {
    ScratchDir dir;
    std::vector<int16_t> mic, ref;
    std::map<std::string, std::vector<int16_t>> voxproc_output;  // by case name
    std::vector<std::string> environment;

    Inputs() {
        constexpr size_t kLength = 40 * 1024 - 300;
        mic = vox_test::varied_signal(40, 11u);
        ref = vox_test::varied_signal(42, 12u);
        mic.resize(kLength);
        ref.resize(kLength + 2 * 1024);
        write_wav(dir.file("mic16.wav"), Sound{1, mic}, false);
        write_wav(dir.file("micf.wav"), Sound{1, mic}, true);
        write_wav(dir.file("ref16.wav"), Sound{1, ref}, false);
        write_wav(dir.file("reff.wav"), Sound{1, ref}, true);
        write_wav(dir.file("both16.wav"), interleave(mic, ref), false);
        write_wav(dir.file("bothf.wav"), interleave(mic, ref), true);
        environment = host_environment(dir.file("registry.bin"));
        // This process asks GStreamer for the latency itself.
        for (std::string& entry : environment)
            if (entry.rfind("GST_", 0) == 0) putenv(entry.data());
    }
};

Inputs& inputs() {
    static Inputs shared;
    return shared;
}

// voxproc on the 16-bit input, its output aligned with the input (the
// library's delay removed): what every plug-in must give after its latency.
const std::vector<int16_t>& voxproc_output(const EffectCase& effect) {
    Inputs& in = inputs();
    auto found = in.voxproc_output.find(effect.name);
    if (found != in.voxproc_output.end()) return found->second;
    std::vector<std::string> argv = {VOXPROC_PATH};
    argv.insert(argv.end(), effect.voxproc.begin(), effect.voxproc.end());
    if (effect.model != nullptr) argv.insert(argv.end(), {"--model", staged_model(effect)});
    if (effect.two_inputs) argv.insert(argv.end(), {"--ref", in.dir.file("ref16.wav")});
    const std::string out = in.dir.file(std::string("voxproc_") + effect.name + ".wav");
    argv.insert(argv.end(), {in.dir.file("mic16.wav"), out});
    const ProgramResult run = run_program(argv);
    EXPECT_EQ(run.status, 0) << run.output;
    bool exact = false;
    return in.voxproc_output[effect.name] = read_sound(out, exact).samples;
}

// The GStreamer element with the case's properties, as gst-launch takes it.
std::string gst_element_description(const EffectCase& effect) {
    std::string element = effect.gst_element;
    if (effect.control_symbol) element += std::string(" ") + effect.control_symbol + "=" + effect.gst_control_value;
    if (effect.gst_only_property) element += std::string(" ") + effect.gst_only_property;
    return element;
}

// What the format's API says the plug-in's latency is with the case's
// control, in samples.
int64_t reported_latency(Host host, const EffectCase& effect) {
    if (host == Host::GstS16 || host == Host::GstF32) {
        // In a child process: GStreamer and GLib keep allocations to the
        // end of a process, which LeakSanitizer would report at its exit.
        const vox_test::ChildResult child = vox_test::run_in_child([&] {
            std::printf("%lld\n", static_cast<long long>(gst_element_latency_samples(gst_element_description(effect),
                                                                                    effect.two_inputs)));
        });
        EXPECT_EQ(child.exit_code, 0) << child.output;
        return child.output.empty() ? -1 : std::stoll(child.output);
    }
    auto plugin = host == Host::Ladspa ? open_ladspa(VOX_LADSPA_FILE, effect.ladspa_label, 16000)
                                       : open_lv2(effect.lv2_file, effect.lv2_uri, 16000);
    if (!plugin) return -1;
    if (effect.control_value) plugin->set_control(std::stof(effect.control_value));
    float in[1] = {0.0f}, out[1];
    plugin->run(in, in, out, 1);
    return static_cast<int64_t>(plugin->latency());
}

std::vector<std::string> host_command(Host host, const EffectCase& effect, const std::string& out) {
    Inputs& in = inputs();
    switch (host) {
        case Host::Ladspa: {
            // applyplugin feeds a file's channels to the audio inputs in order.
            std::vector<std::string> argv = {"applyplugin", in.dir.file(effect.two_inputs ? "both16.wav" : "mic16.wav"),
                                             out, "voicekit.so", effect.ladspa_label};
            if (effect.control_value) argv.push_back(effect.control_value);
            return argv;
        }
        case Host::Lv2: {
            // lv2apply converts through libsndfile, which scales floats by
            // 32767 when it writes 16-bit files: float files keep every bit.
            std::vector<std::string> argv = {"lv2apply", "-i", in.dir.file(effect.two_inputs ? "bothf.wav" : "micf.wav"),
                                             "-o", out};
            if (effect.control_symbol) argv.insert(argv.end(), {"-c", effect.control_symbol, effect.control_value});
            argv.push_back(effect.lv2_uri);
            return argv;
        }
        default: {
            const std::string kind = host == Host::GstS16 ? "16" : "f";
            const std::string mic = "filesrc location=" + in.dir.file("mic" + kind + ".wav") + " ! wavparse";
            const std::string sink = "wavenc ! filesink location=" + out;
            const std::string element = gst_element_description(effect);
            std::string pipeline = mic + " ! " + element + " ! " + sink;
            if (effect.two_inputs) {
                const std::string ref = "filesrc location=" + in.dir.file("ref" + kind + ".wav") + " ! wavparse";
                pipeline = element + " name=aec ! " + sink + " " + mic + " ! aec.sink " + ref + " ! aec.ref";
            }
            std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
            // gst-launch takes the pipeline as separate words.
            size_t start = 0;
            while (start < pipeline.size()) {
                const size_t space = pipeline.find(' ', start);
                argv.push_back(pipeline.substr(start, space - start));
                start = space == std::string::npos ? pipeline.size() : space + 1;
            }
            return argv;
        }
    }
}

void PrintTo(Host host, std::ostream* out) { *out << host_name(host); }

class PluginInHost : public ::testing::TestWithParam<std::tuple<Host, EffectCase>> {};

TEST_P(PluginInHost, MatchesVoxprocAfterTheReportedLatency) {
    const auto& [host, effect] = GetParam();
    const std::string missing = missing_network(effect);
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::vector<int16_t>& expected = voxproc_output(effect);
    ASSERT_EQ(expected.size(), inputs().mic.size());

    const int64_t latency = reported_latency(host, effect);
    ASSERT_EQ(latency, effect.latency);

    const std::string out = inputs().dir.file(std::string(host_name(host)) + "_" + effect.name + ".wav");
    const ProgramResult run = run_program(host_command(host, effect, out), inputs().environment);
    ASSERT_EQ(run.status, 0) << run.output;
    bool exact = false;
    const Sound got = read_sound(out, exact);
    EXPECT_TRUE(exact) << "float output that is no library sample / 32768";
    ASSERT_EQ(got.channels, 1);
    // Draining, every input sample comes out: the length grows by the latency.
    ASSERT_EQ(got.samples.size(), expected.size() + (drains(host) ? static_cast<size_t>(latency) : 0));

    // voxproc's aligned output lies in the plug-in's at the reported latency,
    // to its end where the host drains.
    const size_t shift = static_cast<size_t>(latency);
    for (size_t t = 0; t < static_cast<size_t>(kCollectingSamples); ++t) ASSERT_EQ(got.samples[t], 0) << "sample " << t;
    size_t differing = 0, first = 0;
    for (size_t k = 0; k + shift < got.samples.size(); ++k) {
        if (got.samples[k + shift] != expected[k] && differing++ == 0) first = k;
    }
    EXPECT_EQ(differing, 0u) << "first at " << first << ": " << got.samples[first + shift] << " instead of "
                             << expected[first];
}

// Every host with every case its format has.
std::vector<std::tuple<Host, EffectCase>> host_cases() {
    std::vector<std::tuple<Host, EffectCase>> cases;
    for (Host host : {Host::Ladspa, Host::Lv2, Host::GstS16, Host::GstF32}) {
        const bool gstreamer = host == Host::GstS16 || host == Host::GstF32;
        for (const EffectCase& effect : gstreamer ? effect_cases() : ladspa_lv2_cases()) cases.emplace_back(host, effect);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, PluginInHost, ::testing::ValuesIn(host_cases()),
    [](const ::testing::TestParamInfo<PluginInHost::ParamType>& info) {
        return std::string(host_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// ---- Descriptions, as the hosts' own tools show them ------------------------

struct DescriptionCase {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> expected;  // each must appear in the output
};

void PrintTo(const DescriptionCase& c, std::ostream* out) { *out << c.name; }

class HostDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(HostDescription, ShowsNamesMakerLicenceAndPorts) {
    const DescriptionCase& c = GetParam();
    const ProgramResult run = run_program(c.argv, inputs().environment);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const std::string& text : c.expected) EXPECT_NE(run.output.find(text), std::string::npos) << text << " in\n" << run.output;
}

const std::vector<DescriptionCase> description_cases = {
    {"analyseplugin",
     {"analyseplugin", "voicekit.so"},
     {"Plugin Name: \"voicekit Voice Changer\"", "Plugin Name: \"voicekit Noise Suppressor\"",
      "Plugin Name: \"voicekit Echo Canceller\"", "Maker: \"voicekit developers\"",
      "Copyright: \"GPL-2.0-or-later\"", "Environment: Normal or Hard Real-Time",
      "\"Voice (0 none, 1 robot, 2 joker, 3 uncle)\" input, control, 0 to 3, default 1, integer",
      "\"Mix (%)\" input, control, 0 to 100, default 100, integer", "\"Microphone\" input, audio",
      "\"Reference\" input, audio", "\"latency\" output, control, 0 to 4096, integer"}},
    {"lv2ls",
     {"lv2ls", "-n"},
     {"voicekit Voice Changer", "voicekit Noise Suppressor", "voicekit Echo Canceller"}},
    {"lv2info_voice_changer",
     {"lv2info", "urn:voicekit:lv2:voice-changer"},
     {"Name:              voicekit Voice Changer", "Author:            voicekit developers",
      "Has latency:       yes, reported by port 3", "Symbol:      voice", "Minimum:     0.000000",
      "Maximum:     3.000000", "Default:     1.000000", "3 = \"uncle\"", "Symbol:      latency",
      "Designation: http://lv2plug.in/ns/lv2core#latency"}},
    {"lv2info_noise_suppressor",
     {"lv2info", "urn:voicekit:lv2:noise-suppressor"},
     {"Name:              voicekit Noise Suppressor", "Symbol:      mix", "Maximum:     100.000000",
      "Default:     100.000000", "Has latency:       yes, reported by port 3"}},
    {"lv2info_echo_canceller",
     {"lv2info", "urn:voicekit:lv2:echo-canceller"},
     {"Name:              voicekit Echo Canceller", "Symbol:      mic", "Symbol:      ref",
      "Has latency:       yes, reported by port 3"}},
    {"gst_inspect_plugin",
     {"gst-inspect-1.0", "voicekit"},
     {"voxvoicechanger", "voxnoisesuppressor", "voxechocanceller", "License                  GPL"}},
    {"gst_inspect_voice_changer",
     {"gst-inspect-1.0", "voxvoicechanger"},
     {"Long-name                voicekit voice changer", "Author                   voicekit developers",
      "rate: 16000", "(string)S16LE, (string)F32LE", "Enum \"GstVoxVoice\" Default: 1, \"robot\"",
      "(3): uncle"}},
    {"gst_inspect_noise_suppressor",
     {"gst-inspect-1.0", "voxnoisesuppressor"},
     {"Long-name                voicekit noise suppressor", "mix ", "Range: 0 - 100 Default: 100", "synthesis ",
      "Enum \"GstVoxSynthesis\" Default: 1, \"full\"", "(0): designed"}},
    {"gst_inspect_echo_canceller",
     {"gst-inspect-1.0", "voxechocanceller"},
     {"Long-name                voicekit echo canceller", "SINK template: 'sink'", "SINK template: 'ref'",
      "SRC template: 'src'", "rate: 16000"}},
};

INSTANTIATE_TEST_SUITE_P(Tools, HostDescription, ::testing::ValuesIn(description_cases),
                         [](const ::testing::TestParamInfo<DescriptionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace plugin_test
