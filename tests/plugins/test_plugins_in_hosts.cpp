// The plug-ins run in the real hosts on WAV files: applyplugin (LADSPA),
// lv2apply (LV2) and gst-launch-1.0 (GStreamer, 16-bit and float), each
// output identical to voxproc's on the same input once shifted by the latency
// the plug-in reports through its format's API, GStreamer's to the end of its
// output (its elements drain at EOS); and the hosts' own descriptions
// (analyseplugin, lv2ls/lv2info, gst-inspect-1.0). Then the faults a host
// must survive: voxechocanceller with gaps in its streams or no reference,
// and a model folder holding what is not a model.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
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
    // Where a stretch of silence goes into the canceller's streams, and how
    // long it is: five buffers of 1000 samples, which end inside a block and
    // inside the other stream's buffers.
    static constexpr size_t kHeadSamples = 10000;
    static constexpr size_t kStretchSamples = 5000;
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
        // The canceller's streams in two parts, for a stretch of silence
        // between them, and silence of the microphone's length.
        write_wav(dir.file("mic_head.wav"), Sound{1, {mic.begin(), mic.begin() + kHeadSamples}}, false);
        write_wav(dir.file("mic_tail.wav"), Sound{1, {mic.begin() + kHeadSamples, mic.end()}}, false);
        write_wav(dir.file("ref_head.wav"), Sound{1, {ref.begin(), ref.begin() + kHeadSamples}}, false);
        write_wav(dir.file("ref_tail.wav"), Sound{1, {ref.begin() + kHeadSamples, ref.end()}}, false);
        write_wav(dir.file("stretch_zeros.wav"), Sound{1, std::vector<int16_t>(kStretchSamples, 0)}, false);
        write_wav(dir.file("mic_zeros.wav"), Sound{1, std::vector<int16_t>(mic.size(), 0)}, false);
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

// voxproc on the 16-bit input (of the rate `tag` names, host_command), its
// output aligned with the input (the library's delay removed): what every
// plug-in must give after its latency.
const std::vector<int16_t>& voxproc_output(const EffectCase& effect, const std::string& tag = "") {
    Inputs& in = inputs();
    const std::string key = effect.name + tag;
    auto found = in.voxproc_output.find(key);
    if (found != in.voxproc_output.end()) return found->second;
    std::vector<std::string> argv = {VOXPROC_PATH};
    argv.insert(argv.end(), effect.voxproc.begin(), effect.voxproc.end());
    if (effect.model != nullptr) argv.insert(argv.end(), {"--model", shipped_model(effect)});
    if (effect.two_inputs) argv.insert(argv.end(), {"--ref", in.dir.file("ref16" + tag + ".wav")});
    const std::string out = in.dir.file("voxproc_" + key + ".wav");
    argv.insert(argv.end(), {in.dir.file("mic16" + tag + ".wav"), out});
    const ProgramResult run = run_program(argv);
    EXPECT_EQ(run.status, 0) << run.output;
    bool exact = false;
    return in.voxproc_output[key] = read_sound(out, exact).samples;
}

// gst-launch-1.0 with these options on `pipeline`, which it takes as
// separate words.
std::vector<std::string> gst_launch(const std::string& pipeline, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"gst-launch-1.0"};
    argv.insert(argv.end(), options.begin(), options.end());
    size_t start = 0;
    while (start < pipeline.size()) {
        const size_t space = pipeline.find(' ', start);
        argv.push_back(pipeline.substr(start, space - start));
        start = space == std::string::npos ? pipeline.size() : space + 1;
    }
    return argv;
}

// Where a host could hang, it runs under timeout(1): a hang fails the test
// with this status instead of stopping the suite.
constexpr int kTimedOut = 124;
std::vector<std::string> bounded(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", "60"});
    return argv;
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
int64_t reported_latency(Host host, const EffectCase& effect, int rate_hz = 16000) {
    if (host == Host::GstS16 || host == Host::GstF32) {
        // In a child process: GStreamer and GLib keep allocations to the
        // end of a process, which LeakSanitizer would report at its exit.
        const vox_test::ChildResult child = vox_test::run_in_child([&] {
            std::printf("%lld\n", static_cast<long long>(gst_element_latency_samples(gst_element_description(effect),
                                                                                     effect.two_inputs, rate_hz)));
        });
        EXPECT_EQ(child.exit_code, 0) << child.output;
        return child.output.empty() ? -1 : std::stoll(child.output);
    }
    auto plugin = host == Host::Ladspa
                      ? open_ladspa(VOX_LADSPA_FILE, effect.ladspa_label, static_cast<unsigned long>(rate_hz))
                      : open_lv2(effect.lv2_file, effect.lv2_uri, rate_hz);
    if (!plugin) return -1;
    if (effect.control_value) plugin->set_control(std::stof(effect.control_value));
    float in[1] = {0.0f}, out[1];
    plugin->run(in, in, out, 1);
    return static_cast<int64_t>(plugin->latency());
}

// The inputs are the files named in Inputs, or with `tag` ("_48000") before
// the extension those of another rate.
std::vector<std::string> host_command(Host host, const EffectCase& effect, const std::string& out,
                                      const std::string& tag = "") {
    Inputs& in = inputs();
    const auto input = [&](const std::string& stem) { return in.dir.file(stem + tag + ".wav"); };
    switch (host) {
        case Host::Ladspa: {
            // applyplugin feeds a file's channels to the audio inputs in order.
            std::vector<std::string> argv = {"applyplugin", input(effect.two_inputs ? "both16" : "mic16"), out,
                                             "voicekit.so", effect.ladspa_label};
            if (effect.control_value) argv.push_back(effect.control_value);
            return argv;
        }
        case Host::Lv2: {
            // lv2apply converts through libsndfile, which scales floats by
            // 32767 when it writes 16-bit files: float files keep every bit.
            std::vector<std::string> argv = {"lv2apply", "-i", input(effect.two_inputs ? "bothf" : "micf"), "-o", out};
            if (effect.control_symbol) argv.insert(argv.end(), {"-c", effect.control_symbol, effect.control_value});
            argv.push_back(effect.lv2_uri);
            return argv;
        }
        default: {
            const std::string kind = host == Host::GstS16 ? "16" : "f";
            const std::string mic = "filesrc location=" + input("mic" + kind) + " ! wavparse";
            const std::string sink = "wavenc ! filesink location=" + out;
            const std::string element = gst_element_description(effect);
            std::string pipeline = mic + " ! " + element + " ! " + sink;
            if (effect.two_inputs) {
                const std::string ref = "filesrc location=" + input("ref" + kind) + " ! wavparse";
                pipeline = element + " name=aec ! " + sink + " " + mic + " ! aec.sink " + ref + " ! aec.ref";
            }
            return gst_launch(pipeline, {"-q"});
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
        for (const EffectCase& effect : gstreamer ? effect_cases() : ladspa_lv2_cases())
            cases.emplace_back(host, effect);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Hosts, PluginInHost, ::testing::ValuesIn(host_cases()),
                         [](const ::testing::TestParamInfo<PluginInHost::ParamType>& info) {
                             return std::string(host_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- At the host's rate -----------------------------------------------------

// At 44.1 and 48 kHz the plug-ins convert to 16 kHz and back inside, as
// voxproc converts a file: each host's output is voxproc's on the same file at
// the latency the plug-in reports, within the converters' rounding, and as
// long as the input (GStreamer: and the latency, drained).
//
// The bound: none. voxproc converts as the plug-ins do (rate_conversion.h,
// its second of silence first included), so the samples are the same; only
// applyplugin's own conversion of the floats to 16 bits rounds other than
// voxproc's, by one step at most.
constexpr int kHostRates[] = {44100, 48000};
int rounding_bound(Host host) { return host == Host::Ladspa ? 1 : 0; }

// Writes the inputs at `rate_hz` once, as Inputs does at 16 kHz (the
// reference a second longer than the microphone, past the drain); returns
// the tag of their names.
std::string rate_inputs(int rate_hz) {
    static std::map<int, std::string> written;
    auto found = written.find(rate_hz);
    if (found != written.end()) return found->second;
    Inputs& in = inputs();
    const std::string tag = "_" + std::to_string(rate_hz);
    const size_t length = static_cast<size_t>(rate_hz) * 21 / 10 + 333;
    std::vector<int16_t> mic = vox_test::varied_signal(static_cast<int>(length / 1024 + 1), 41u);
    std::vector<int16_t> ref = vox_test::varied_signal(static_cast<int>((length + rate_hz) / 1024 + 1), 42u);
    mic.resize(length);
    ref.resize(length + static_cast<size_t>(rate_hz));
    for (bool is_float : {false, true}) {
        const std::string kind = is_float ? "f" : "16";
        write_wav(in.dir.file("mic" + kind + tag + ".wav"), Sound{1, mic}, is_float, rate_hz);
        write_wav(in.dir.file("ref" + kind + tag + ".wav"), Sound{1, ref}, is_float, rate_hz);
        write_wav(in.dir.file("both" + kind + tag + ".wav"), interleave(mic, ref), is_float, rate_hz);
    }
    return written[rate_hz] = tag;
}

class PluginAtHostRate : public ::testing::TestWithParam<std::tuple<Host, EffectCase, int>> {};

TEST_P(PluginAtHostRate, MatchesVoxprocAfterTheReportedLatency) {
    const auto& [host, effect, rate_hz] = GetParam();
    const std::string missing = missing_network(effect);
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string tag = rate_inputs(rate_hz);
    const std::vector<int16_t>& expected = voxproc_output(effect, tag);
    ASSERT_GT(expected.size(), static_cast<size_t>(rate_hz) * 2);

    const int64_t latency = reported_latency(host, effect, rate_hz);
    // More than the 16 kHz latency at this rate: the converters add theirs.
    ASSERT_GT(latency, effect.latency * rate_hz / 16000);

    const std::string out = inputs().dir.file(std::string(host_name(host)) + "_" + effect.name + tag + ".wav");
    const ProgramResult run = run_program(host_command(host, effect, out, tag), inputs().environment);
    ASSERT_EQ(run.status, 0) << run.output;
    bool exact = false;
    const Sound got = read_sound(out, exact);
    ASSERT_EQ(got.channels, 1);
    ASSERT_EQ(got.samples.size(), expected.size() + (drains(host) ? static_cast<size_t>(latency) : 0));

    const size_t shift = static_cast<size_t>(latency);
    for (size_t t = 0; t < shift; ++t) ASSERT_EQ(got.samples[t], 0) << "sample " << t;
    int largest = 0;
    size_t at = 0;
    for (size_t k = 0; k + shift < got.samples.size(); ++k) {
        const int difference = std::abs(got.samples[k + shift] - expected[k]);
        if (difference > largest) largest = difference, at = k;
    }
    EXPECT_LE(largest, rounding_bound(host))
        << "at " << at << ": " << got.samples[at + shift] << " instead of " << expected[at];
    RecordProperty("largest_difference", largest);
}

// Each host with the voice changer (both alignments), the noise suppressor
// and the echo canceller.
std::vector<std::tuple<Host, EffectCase, int>> rate_cases() {
    std::vector<std::tuple<Host, EffectCase, int>> cases;
    for (int rate_hz : kHostRates)
        for (Host host : {Host::Ladspa, Host::Lv2, Host::GstS16, Host::GstF32})
            for (const char* name : {"robot", "uncle", "ns_full_mix", "aec"})
                for (const EffectCase& effect : effect_cases())
                    if (effect.name == std::string(name)) cases.emplace_back(host, effect, rate_hz);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, PluginAtHostRate, ::testing::ValuesIn(rate_cases()),
                         [](const ::testing::TestParamInfo<PluginAtHostRate::ParamType>& info) {
                             return std::string(host_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name + "_" + std::to_string(std::get<2>(info.param));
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
    for (const std::string& text : c.expected)
        EXPECT_NE(run.output.find(text), std::string::npos) << text << " in\n" << run.output;
}

const std::vector<DescriptionCase> description_cases = {
    {"analyseplugin",
     {"analyseplugin", "voicekit.so"},
     {"Plugin Name: \"voicekit Voice Changer\"", "Plugin Name: \"voicekit Noise Suppressor\"",
      "Plugin Name: \"voicekit Echo Canceller\"", "Maker: \"voicekit developers\"", "Copyright: \"GPL-2.0-or-later\"",
      "Environment: Normal or Hard Real-Time",
      "\"Voice (0 none, 1 robot, 2 joker, 3 uncle)\" input, control, 0 to 3, default 1, integer",
      "\"Mix (%)\" input, control, 0 to 100, default 100, integer", "\"Microphone\" input, audio",
      "\"Reference\" input, audio", "\"latency\" output, control, 0 to 65536, integer",
      "\"Reference delay (ms, -1 auto)\" input, control, -1 to 500, default -1",
      "\"Estimated reference delay (ms, -1 none yet)\" output, control, -1 to 540"}},
    {"lv2ls", {"lv2ls", "-n"}, {"voicekit Voice Changer", "voicekit Noise Suppressor", "voicekit Echo Canceller"}},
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
      "Has latency:       yes, reported by port 3", "Symbol:      ref_delay", "-1.0 = \"auto\"",
      "Default:     -1.000000", "Symbol:      ref_delay_estimate"}},
    {"gst_inspect_plugin",
     {"gst-inspect-1.0", "voicekit"},
     {"voxvoicechanger", "voxnoisesuppressor", "voxechocanceller", "License                  GPL"}},
    {"gst_inspect_voice_changer",
     {"gst-inspect-1.0", "voxvoicechanger"},
     {"Long-name                voicekit voice changer", "Author                   voicekit developers",
      "rate: [ 8000, 192000 ]", "(string)S16LE, (string)F32LE", "Enum \"GstVoxVoice\" Default: 1, \"robot\"",
      "(3): uncle"}},
    {"gst_inspect_noise_suppressor",
     {"gst-inspect-1.0", "voxnoisesuppressor"},
     {"Long-name                voicekit noise suppressor", "mix ", "Range: 0 - 100 Default: 100", "synthesis ",
      "Enum \"GstVoxSynthesis\" Default: 1, \"full\"", "(0): designed"}},
    {"gst_inspect_echo_canceller",
     {"gst-inspect-1.0", "voxechocanceller"},
     {"Long-name                voicekit echo canceller", "SINK template: 'sink'", "SINK template: 'ref'",
      "SRC template: 'src'", "rate: [ 8000, 192000 ]", "ref-delay ", "ref-delay-estimate ",
      "Double. Range:              -1 -             500 Default:              -1"}},
};

INSTANTIATE_TEST_SUITE_P(Tools, HostDescription, ::testing::ValuesIn(description_cases),
                         [](const ::testing::TestParamInfo<DescriptionCase>& info) { return info.param.name; });

// ---- Gaps in the streams, and the canceller without a reference -------------

// A pipeline with a fault in an element's input streams against the same
// pipeline without it, which must give the same output: a stretch that
// arrives as a gap (GAP events, or buffers flagged GAP) against that stretch
// as real zeros, an unlinked "ref" against a silent reference. The element,
// named "a", feeds `after` (if any) and a WAV file; "@" stands for the
// scratch directory. Live ones are live sources of a fixed length.
struct StreamFaultCase {
    const char* name;
    std::string with_fault;
    std::string without;
    bool warns_of_unlinked_ref;
    std::string element;
    std::string after;
};

void PrintTo(const StreamFaultCase& c, std::ostream* out) { *out << c.name; }

const EffectCase& effect_named(const std::string& name) {
    for (const EffectCase& effect : effect_cases())
        if (effect.name == name) return effect;
    throw std::invalid_argument("no effect case " + name);
}

const char* const kCaps = "audio/x-raw,rate=16000,channels=1,format=S16LE";

std::string wav_source(const std::string& file) { return "filesrc location=@/" + file + " ! wavparse"; }

// Five buffers of 1000 samples of silence, flagged GAP; as GAP events when
// an identity drops them.
std::string silent_stretch(bool as_events) {
    return std::string("audiotestsrc wave=silence num-buffers=5 samplesperbuffer=1000 ! ") + kCaps +
           (as_events ? " ! identity drop-buffer-flags=gap" : "");
}

// `head`, the stretch, `tail` one after the other into pad `pad` of "a".
std::string with_stretch(const std::string& pad, const std::string& head, const std::string& stretch,
                         const std::string& tail) {
    return "concat name=c ! a." + pad + " " + wav_source(head) + " ! c. " + stretch + " ! c. " + wav_source(tail) +
           " ! c.";
}

std::string stretch_on_ref(bool as_events) {
    return wav_source("mic16.wav") + " ! a.sink " +
           with_stretch("ref", "ref_head.wav", silent_stretch(as_events), "ref_tail.wav");
}

std::string live_source(const std::string& wave, int buffers) {
    return "audiotestsrc is-live=true wave=" + wave + " samplesperbuffer=640" +
           (buffers > 0 ? " num-buffers=" + std::to_string(buffers) : std::string()) + " ! " + kCaps;
}

// Downstream of the element: what is flagged GAP is dropped, so output that
// is sound but still flagged GAP goes missing.
const char* const kDropGaps = "identity drop-buffer-flags=gap";
const char* const kCanceller = "voxechocanceller";

const std::vector<StreamFaultCase> stream_fault_cases = {
    {"unlinked_ref", wav_source("mic16.wav") + " ! a.sink",
     wav_source("mic16.wav") + " ! a.sink " + wav_source("mic_zeros.wav") + " ! a.ref", true, kCanceller, ""},
    {"gap_events_on_ref", stretch_on_ref(true),
     wav_source("mic16.wav") + " ! a.sink " +
         with_stretch("ref", "ref_head.wav", wav_source("stretch_zeros.wav"), "ref_tail.wav"),
     false, kCanceller, ""},
    {"gap_buffers_on_ref", stretch_on_ref(false),
     wav_source("mic16.wav") + " ! a.sink " +
         with_stretch("ref", "ref_head.wav", wav_source("stretch_zeros.wav"), "ref_tail.wav"),
     false, kCanceller, ""},
    {"gap_events_on_mic",
     with_stretch("sink", "mic_head.wav", silent_stretch(true), "mic_tail.wav") + " " + wav_source("ref16.wav") +
         " ! a.ref",
     with_stretch("sink", "mic_head.wav", wav_source("stretch_zeros.wav"), "mic_tail.wav") + " " +
         wav_source("ref16.wav") + " ! a.ref",
     false, kCanceller, ""},
    // Live, the microphone one second long and the reference without end.
    {"live_unlinked_ref", live_source("sine", 25) + " ! a.sink",
     live_source("sine", 25) + " ! a.sink " + live_source("silence", 0) + " ! a.ref", true, kCanceller, ""},
    {"live_gap_events_on_ref",
     live_source("sine", 25) + " ! a.sink " + live_source("silence", 0) + " ! identity drop-buffer-flags=gap ! a.ref",
     live_source("sine", 25) + " ! a.sink " + live_source("silence", 0) + " ! a.ref", false, kCanceller, ""},
    // A reference whose pad appears once its type is known is not taken for
    // an unlinked one.
    {"ref_linked_late", wav_source("mic16.wav") + " ! a.sink filesrc location=@/ref16.wav ! decodebin ! a.ref",
     wav_source("mic16.wav") + " ! a.sink " + wav_source("ref16.wav") + " ! a.ref", false, kCanceller, ""},
    // The output of a stretch flagged GAP holds what came before it.
    {"gap_buffers_on_mic_give_sound",
     with_stretch("sink", "mic_head.wav", silent_stretch(false), "mic_tail.wav") + " " + wav_source("ref16.wav") +
         " ! a.ref",
     with_stretch("sink", "mic_head.wav", wav_source("stretch_zeros.wav"), "mic_tail.wav") + " " +
         wav_source("ref16.wav") + " ! a.ref",
     false, kCanceller, kDropGaps},
    {"voice_changer_gap_buffers_give_sound",
     with_stretch("sink", "mic_head.wav", silent_stretch(false), "mic_tail.wav"),
     with_stretch("sink", "mic_head.wav", wav_source("stretch_zeros.wav"), "mic_tail.wav"), false,
     "voxvoicechanger voice=robot", kDropGaps},
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class StreamFault : public ::testing::TestWithParam<StreamFaultCase> {
protected:
    // Runs `pipeline`; its output, empty on a failure the test reports.
    std::vector<int16_t> run(const std::string& pipeline, const std::string& out_name, std::string& messages) {
        Inputs& in = inputs();
        const StreamFaultCase& c = GetParam();
        std::string text = c.element + " name=a ! " + (c.after.empty() ? "" : c.after + " ! ") +
                           "wavenc ! filesink location=" + in.dir.file(out_name) + " " + pipeline;
        for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
            text.replace(at, 1, in.dir.file(""));
        // Without -q, so that the bus's warnings are printed.
        const ProgramResult run = run_program(bounded(gst_launch(text, {})), in.environment);
        messages = run.output;
        EXPECT_EQ(run.status, 0) << (run.status == kTimedOut ? "did not end within 60 s\n" : "") << run.output;
        if (run.status != 0) return {};
        bool exact = false;
        return read_sound(in.dir.file(out_name), exact).samples;
    }
};

TEST_P(StreamFault, RunsToTheEndAsIfTheStretchWereSilence) {
    const StreamFaultCase& c = GetParam();
    const std::string missing = missing_network(effect_named("aec"));
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string fault_messages, plain_messages;
    const std::vector<int16_t> without = run(c.without, std::string("plain_") + c.name + ".wav", plain_messages);
    const std::vector<int16_t> with_fault = run(c.with_fault, std::string("fault_") + c.name + ".wav", fault_messages);
    ASSERT_FALSE(without.empty());
    ASSERT_EQ(with_fault.size(), without.size());
    size_t differing = 0, first = 0;
    for (size_t t = 0; t < without.size(); ++t)
        if (with_fault[t] != without[t] && differing++ == 0) first = t;
    EXPECT_EQ(differing, 0u) << "first at sample " << first;
    const std::string warning = "Pad \"ref\" is not linked: the reference is taken as silence";
    EXPECT_EQ(occurrences(fault_messages, warning), c.warns_of_unlinked_ref ? 1u : 0u) << fault_messages;
    EXPECT_EQ(occurrences(plain_messages, warning), 0u) << plain_messages;
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamFault, ::testing::ValuesIn(stream_fault_cases),
                         [](const ::testing::TestParamInfo<StreamFaultCase>& info) { return info.param.name; });

// ---- A broken model folder ----------------------------------------------------

// Each host with a copy of its noise-suppressor plug-in in a tree of its own,
// whose share/voicekit (where VOICEKIT_MODEL_DIR sends the engine) holds a
// model that must be refused: the host ends,
// reports the fault in our words, and passes nothing of the file to the
// terminal that could act on it.
enum class FolderHost { Gst, Ladspa, Lv2 };

struct ModelFault {
    const char* name;
    bool fifo;             // ns_full.vxm is a FIFO without a writer
    const char* tensor;    // else the shipped model with its first tensor renamed to this
    const char* reported;  // in the host's output
};

const ModelFault model_faults[] = {
    {"fifo", true, nullptr, "share/voicekit/ns_full.vxm: not a regular file (a FIFO)"},
    {"terminal_escapes_in_a_tensor_name", false, "x\x1b]0;retitled\x07\x1b[2J",
     "unknown tensor \"x\\x1b]0;retitled\\x07\\x1b[2J\""},
};

void PrintTo(const std::tuple<FolderHost, ModelFault>& c, std::ostream* out) { *out << std::get<1>(c).name; }

std::string folder_host_name(FolderHost host) {
    return host == FolderHost::Gst ? "gst" : host == FolderHost::Ladspa ? "applyplugin" : "lv2apply";
}

void copy_file(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The shipped model with the name of its first table entry replaced.
void write_renamed_model(const std::string& to, const std::string& tensor) {
    std::ifstream in(shipped_model(effect_named("ns_full_mix")), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 64u);
    constexpr size_t kTableAt = 48, kNameBytes = 40;
    uint32_t table = 0;
    for (int k = 3; k >= 0; --k) table = table << 8 | static_cast<uint8_t>(bytes[kTableAt + k]);
    ASSERT_LT(tensor.size(), kNameBytes);
    ASSERT_LE(table + kNameBytes, bytes.size());
    std::fill_n(bytes.begin() + table, kNameBytes, '\0');
    std::copy(tensor.begin(), tensor.end(), bytes.begin() + table);
    std::ofstream(to, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The output as a test failure may print it: controls as '?'.
std::string with_controls_shown(std::string text) {
    for (char& c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == '\x7f') c = '?';
    return text;
}

class BrokenModelFolder : public ::testing::TestWithParam<std::tuple<FolderHost, ModelFault>> {};

TEST_P(BrokenModelFolder, HostEndsWithTheFaultInPrintableText) {
    const auto& [host, fault] = GetParam();
    const EffectCase& effect = effect_named("ns_full_mix");
    const std::string missing = missing_network(effect);
    if (!missing.empty()) GTEST_SKIP() << missing;
    Inputs& in = inputs();
    const std::string tree = in.dir.file("tree_" + folder_host_name(host) + "_" + fault.name);
    const std::string stage = VOX_PLUGIN_STAGE_DIR;
    std::vector<std::string> argv;
    switch (host) {
        case FolderHost::Gst:
            copy_file(stage + "/lib/gstreamer-1.0/libgstvoicekit.so", tree + "/lib/gstreamer-1.0/libgstvoicekit.so");
            argv = gst_launch("filesrc location=" + in.dir.file("mic16.wav") +
                                  " ! wavparse ! voxnoisesuppressor ! "
                                  "fakesink",
                              {"-q"});
            break;
        case FolderHost::Ladspa:
            copy_file(VOX_LADSPA_FILE, tree + "/lib/ladspa/voicekit.so");
            argv = {"applyplugin", in.dir.file("mic16.wav"), tree + "/out.wav",
                    "voicekit.so", effect.ladspa_label,      "100"};
            break;
        case FolderHost::Lv2: {
            const std::string bundle = "/lib/lv2/voicekit-noise-suppressor.lv2";
            for (const char* file : {"manifest.ttl", "noise_suppressor.ttl", "voicekit_noise_suppressor.so"})
                copy_file(stage + bundle + "/" + file, tree + bundle + "/" + file);
            argv = {"lv2apply", "-i", in.dir.file("micf.wav"), "-o", tree + "/out.wav", effect.lv2_uri};
            break;
        }
    }
    const std::string model = tree + "/share/voicekit/ns_full.vxm";
    std::filesystem::create_directories(tree + "/share/voicekit");
    if (fault.fifo) ASSERT_EQ(mkfifo(model.c_str(), 0600), 0);
    else write_renamed_model(model, fault.tensor);

    // The engine takes the shipped models from the folder VOICEKIT_MODEL_DIR names.
    std::vector<std::string> environment = host_environment(tree + "/registry.bin", tree);
    environment.push_back("VOICEKIT_MODEL_DIR=" + tree + "/share/voicekit");
    const ProgramResult run = run_program(bounded(argv), environment);
    // lv2apply goes on with the instance it did not get and crashes: its
    // status says nothing of ours, only that it did not end well.
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.status, kTimedOut) << "did not end within 60 s\n" << run.output;
    EXPECT_NE(run.output.find(fault.reported), std::string::npos) << run.output;
    for (char control : {'\x1b', '\x07'})
        EXPECT_EQ(run.output.find(control), std::string::npos)
            << "control character " << int{control} << " in: " << with_controls_shown(run.output);
}

INSTANTIATE_TEST_SUITE_P(Hosts, BrokenModelFolder,
                         ::testing::Combine(::testing::Values(FolderHost::Gst, FolderHost::Ladspa, FolderHost::Lv2),
                                            ::testing::ValuesIn(model_faults)),
                         [](const ::testing::TestParamInfo<BrokenModelFolder::ParamType>& info) {
                             return folder_host_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace plugin_test
