// The effect settings every plug-in test runs, with how each host and voxproc
// name them, and where the built plug-ins are.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace plugin_test {

struct EffectCase {
    const char* name;                  // test name
    std::vector<std::string> voxproc;  // voxproc's command and options (input, output follow)
    const char* ladspa_label;
    const char* lv2_uri;
    const char* lv2_file;        // the bundle's .so
    const char* gst_element;     // factory name
    const char* control_symbol;  // LV2 symbol, GStreamer property; nullptr: none
    const char* control_value;   // LADSPA and LV2: a number (the canceller's: its
                                 // reference delay, which applyplugin needs given)
                                 // GStreamer: the property value, by name
    const char* gst_control_value;
    bool two_inputs;                // the canceller: microphone and reference
    const char* model;              // the network's model file; nullptr: none
    int64_t latency;                // what the plug-in reports, in samples
    const char* gst_only_property;  // non-null: a GStreamer property LADSPA and LV2 lack
};

// The latency every plug-in reports: collecting host samples into
// 1024-sample blocks costs 1023 of them, during which the output is silent;
// the libraries' output lines up with their input 384 samples later, and
// "uncle"'s 940 (where voxproc aligns it).
constexpr int64_t kCollectingSamples = 1023;
constexpr int64_t kLatencySamples = kCollectingSamples + 384;
constexpr int64_t kUncleLatencySamples = kCollectingSamples + 940;

inline void PrintTo(const EffectCase& effect, std::ostream* out) { *out << effect.name; }

inline const std::vector<EffectCase>& effect_cases() {
    static const std::vector<EffectCase> cases = {
        {"robot",
         {"vc", "--effect", "robot"},
         "voicekit_voice_changer",
         "urn:voicekit:lv2:voice-changer",
         VOX_LV2_VOICE_CHANGER,
         "voxvoicechanger",
         "voice",
         "1",
         "robot",
         false,
         nullptr,
         kLatencySamples,
         nullptr},
        {"joker",
         {"vc", "--effect", "joker"},
         "voicekit_voice_changer",
         "urn:voicekit:lv2:voice-changer",
         VOX_LV2_VOICE_CHANGER,
         "voxvoicechanger",
         "voice",
         "2",
         "joker",
         false,
         nullptr,
         kLatencySamples,
         nullptr},
        {"uncle",
         {"vc", "--effect", "uncle"},
         "voicekit_voice_changer",
         "urn:voicekit:lv2:voice-changer",
         VOX_LV2_VOICE_CHANGER,
         "voxvoicechanger",
         "voice",
         "3",
         "uncle",
         false,
         nullptr,
         kUncleLatencySamples,
         nullptr},
        {"none",
         {"vc", "--effect", "none"},
         "voicekit_voice_changer",
         "urn:voicekit:lv2:voice-changer",
         VOX_LV2_VOICE_CHANGER,
         "voxvoicechanger",
         "voice",
         "0",
         "none",
         false,
         nullptr,
         kLatencySamples,
         nullptr},
        {"ns_full_mix",
         {"ns", "--mix", "100"},
         "voicekit_noise_suppressor",
         "urn:voicekit:lv2:noise-suppressor",
         VOX_LV2_NOISE_SUPPRESSOR,
         "voxnoisesuppressor",
         "mix",
         "100",
         "100",
         false,
         "ns_full.vxm",
         kLatencySamples,
         nullptr},
        {"ns_mix_35",
         {"ns", "--mix", "35"},
         "voicekit_noise_suppressor",
         "urn:voicekit:lv2:noise-suppressor",
         VOX_LV2_NOISE_SUPPRESSOR,
         "voxnoisesuppressor",
         "mix",
         "35",
         "35",
         false,
         "ns_full.vxm",
         kLatencySamples,
         nullptr},
        {"aec",
         {"aec"},
         "voicekit_echo_canceller",
         "urn:voicekit:lv2:echo-canceller",
         VOX_LV2_ECHO_CANCELLER,
         "voxechocanceller",
         nullptr,
         "-1",
         nullptr,
         true,
         "aec.vxm",
         kLatencySamples,
         nullptr},
        // The reference delay fixed at 150 ms: each host's control (LADSPA's
        // value, LV2's symbol, GStreamer's property) against voxproc's option.
        {"aec_ref_delay_150",
         {"aec", "--ref-delay", "150"},
         "voicekit_echo_canceller",
         "urn:voicekit:lv2:echo-canceller",
         VOX_LV2_ECHO_CANCELLER,
         "voxechocanceller",
         "ref_delay",
         "150",
         "150",
         true,
         "aec.vxm",
         kLatencySamples,
         nullptr},
        {"ns_designed",
         {"ns", "--synthesis", "designed", "--mix", "80"},
         "voicekit_noise_suppressor",
         "urn:voicekit:lv2:noise-suppressor",
         VOX_LV2_NOISE_SUPPRESSOR,
         "voxnoisesuppressor",
         "mix",
         "80",
         "80",
         false,
         "ns_designed.vxm",
         kLatencySamples,
         "synthesis=designed"},
    };
    return cases;
}

// The cases LADSPA and LV2 run: those without a GStreamer-only property.
inline std::vector<EffectCase> ladspa_lv2_cases() {
    std::vector<EffectCase> cases;
    for (const EffectCase& effect : effect_cases())
        if (effect.gst_only_property == nullptr) cases.push_back(effect);
    return cases;
}

// The shipped model a network plug-in of the build tree runs: the engine
// library of a build tree takes the source's models/.
inline std::string shipped_model(const EffectCase& effect) {
    return std::string(VOX_SOURCE_MODEL_DIR "/") + effect.model;
}

// Non-empty when the effect's plug-in cannot run here: a network plug-in
// whose model is not in this tree.
inline std::string missing_network(const EffectCase& effect) {
    if (effect.model != nullptr && access(shipped_model(effect).c_str(), R_OK) != 0)
        return std::string("models/") + effect.model + " is not in this tree: the " + effect.name +
               " plug-ins have no network to run";
    return {};
}

// The hosts' search paths, pointed at the build tree's staged plug-ins (or
// another tree of that layout); a registry of our own so that no cached one
// from elsewhere is used. GStreamer scans plug-ins in the process itself, not
// in its scanner program, so that a sanitized build's plug-in loads where
// the runtime is.
inline std::vector<std::string> host_environment(const std::string& gst_registry,
                                                 const std::string& tree = VOX_PLUGIN_STAGE_DIR) {
    std::vector<std::string> environment = {"LADSPA_PATH=" + tree + "/lib/ladspa", "LV2_PATH=" + tree + "/lib/lv2",
                                            "GST_PLUGIN_PATH=" + tree + "/lib/gstreamer-1.0",
                                            "GST_REGISTRY=" + gst_registry, "GST_REGISTRY_FORK=no"};
#ifdef VOX_HOST_PRELOAD
    environment.push_back("LD_PRELOAD=" VOX_HOST_PRELOAD);
    environment.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
#endif
    return environment;
}

}  // namespace plugin_test
