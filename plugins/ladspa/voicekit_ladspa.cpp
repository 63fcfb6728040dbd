// LADSPA plug-ins: the voice changer, the noise suppressor and the echo
// canceller in one file, each a thin shell around its HostRateCore, at any
// rate the host runs at (host_rate_core.h). The conventional "latency" output
// port tells the host the delay in its samples, which follows the voice. The noise suppressor runs the full synthesis (ns_full.vxm): a
// control port cannot choose the network without loading both.
#include <ladspa.h>

#include <cmath>
#include <cstdio>
#include <new>

#include "host_rate_core.h"
#include "effect_info.h"

namespace voxplug {
namespace {

// Port layout shared by the three: audio inputs first, then the output, the
// one control (none for the canceller), the latency; the canceller's
// reference delay (ms, -1 auto) and its estimate (an output, ms, -1 before
// one) follow.
enum Effect { kVoiceChanger, kNoiseSuppressor, kEchoCanceller, kEffectCount };
constexpr unsigned long kMaxPorts = 6;
constexpr unsigned long kRefDelayPort = 4;
constexpr unsigned long kRefDelayEstimatePort = 5;

const BlockStreamOps& ops_of(Effect effect) {
    switch (effect) {
        case kVoiceChanger: return voice_changer_ops();
        case kNoiseSuppressor: return noise_suppressor_ops();
        default: return echo_canceller_ops();
    }
}

struct Instance {
    Instance(Effect effect, const StreamSettings& settings, unsigned long rate_hz)
        : core(ops_of(effect), settings, effect == kEchoCanceller, static_cast<double>(rate_hz)) {}
    HostRateCore core;
    Effect effect = kVoiceChanger;
    LADSPA_Data* port[kMaxPorts] = {};
};

Effect effect_of(const LADSPA_Descriptor* descriptor);

LADSPA_Handle instantiate(const LADSPA_Descriptor* descriptor, unsigned long sample_rate_hz) {
    const std::string rate_fault = host_rate_fault(static_cast<double>(sample_rate_hz));
    if (!rate_fault.empty()) {
        std::fprintf(stderr, "%s: %s\n", descriptor->Label, rate_fault.c_str());
        return nullptr;
    }
    const Effect effect = effect_of(descriptor);
    auto* instance = new (std::nothrow) Instance(effect, StreamSettings{}, sample_rate_hz);
    if (instance == nullptr) return nullptr;
    if (!instance->core.ready()) {
        std::fprintf(stderr, "%s: %s\n", descriptor->Label, instance->core.error().c_str());
        delete instance;
        return nullptr;
    }
    instance->effect = effect;
    return instance;
}

void connect_port(LADSPA_Handle handle, unsigned long port, LADSPA_Data* data) {
    if (port < kMaxPorts) static_cast<Instance*>(handle)->port[port] = data;
}

void activate(LADSPA_Handle handle) { static_cast<Instance*>(handle)->core.reset(); }

// A control value as the integer the port's range allows (NaN gives the low end).
unsigned long clamp_control(const LADSPA_Data* port, unsigned long low, unsigned long high, unsigned long fallback) {
    if (port == nullptr) return fallback;
    const float value = *port;
    if (!(value > static_cast<float>(low))) return low;
    if (value >= static_cast<float>(high)) return high;
    return static_cast<unsigned long>(std::lround(value));
}

void run(LADSPA_Handle handle, unsigned long frames) {
    auto* instance = static_cast<Instance*>(handle);
    LADSPA_Data** port = instance->port;
    BlockControls controls;
    LADSPA_Data* latency = nullptr;
    switch (instance->effect) {
        case kVoiceChanger:
            controls.voice = static_cast<int>(clamp_control(port[2], 0, kVoiceCount - 1, kDefaultVoice));
            instance->core.process(port[0], static_cast<const float*>(nullptr), port[1], frames, controls);
            latency = port[3];
            break;
        case kNoiseSuppressor:
            controls.mix_percent = static_cast<unsigned>(clamp_control(port[2], 0, kMaxMixPercent, kMaxMixPercent));
            instance->core.process(port[0], static_cast<const float*>(nullptr), port[1], frames, controls);
            latency = port[3];
            break;
        default:
            if (port[kRefDelayPort] != nullptr)
                controls.ref_delay_samples = reference_delay_control(*port[kRefDelayPort]);
            instance->core.process(port[0], port[1], port[2], frames, controls);
            if (port[kRefDelayEstimatePort] != nullptr) {
                *port[kRefDelayEstimatePort] = instance->core.reference_delay().estimate_ms;
            }
            latency = port[3];
            break;
    }
    // The latency of the controls just read ("uncle" lines up later).
    if (latency != nullptr) *latency = static_cast<LADSPA_Data>(instance->core.latency_samples(controls));
}

void cleanup(LADSPA_Handle handle) { delete static_cast<Instance*>(handle); }

constexpr LADSPA_PortDescriptor kAudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kAudioOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortDescriptor kControlOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;

constexpr LADSPA_PortRangeHint kAudioRange = {0, 0, 0};
// Host samples: a block, the libraries' delay and the converters' at up to
// 192 kHz stay below 65536.
constexpr LADSPA_PortRangeHint kLatencyRange = {
    LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_INTEGER, 0, 65536};

const LADSPA_PortDescriptor kVoiceChangerPorts[] = {kAudioIn, kAudioOut, kControlIn, kControlOut};
const char* const kVoiceChangerPortNames[] = {"Input", "Output", "Voice (0 none, 1 robot, 2 joker, 3 uncle)",
                                              "latency"};
const LADSPA_PortRangeHint kVoiceChangerRanges[] = {
    kAudioRange,
    kAudioRange,
    {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_1, 0,
     kVoiceCount - 1},
    kLatencyRange};

const LADSPA_PortDescriptor kNoiseSuppressorPorts[] = {kAudioIn, kAudioOut, kControlIn, kControlOut};
const char* const kNoiseSuppressorPortNames[] = {"Input", "Output", "Mix (%)", "latency"};
const LADSPA_PortRangeHint kNoiseSuppressorRanges[] = {
    kAudioRange,
    kAudioRange,
    {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_MAXIMUM, 0,
     kMaxMixPercent},
    kLatencyRange};

const LADSPA_PortDescriptor kEchoCancellerPorts[] = {kAudioIn,    kAudioIn,   kAudioOut,
                                                     kControlOut, kControlIn, kControlOut};
const char* const kEchoCancellerPortNames[] = {"Microphone",
                                               "Reference",
                                               "Output",
                                               "latency",
                                               "Reference delay (ms, -1 auto)",
                                               "Estimated reference delay (ms, -1 none yet)"};
// Milliseconds: -1 is auto (the default), 0-500 a fixed delay.
constexpr LADSPA_PortRangeHint kRefDelayRange = {
    LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_MINIMUM, -1, kMaxReferenceDelayMs};
constexpr LADSPA_PortRangeHint kRefDelayEstimateRange = {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE, -1,
                                                         kMaxReferenceDelayEstimateMs};
const LADSPA_PortRangeHint kEchoCancellerRanges[] = {kAudioRange,   kAudioRange,    kAudioRange,
                                                     kLatencyRange, kRefDelayRange, kRefDelayEstimateRange};

// The unique IDs 7301-7303 are not registered; they lie away from the
// well-known collections.
LADSPA_Descriptor make_descriptor(unsigned long id, const char* label, const char* name, unsigned long port_count,
                                  const LADSPA_PortDescriptor* ports, const char* const* names,
                                  const LADSPA_PortRangeHint* ranges) {
    LADSPA_Descriptor d{};
    d.UniqueID = id;
    d.Label = label;
    d.Properties = LADSPA_PROPERTY_HARD_RT_CAPABLE;
    d.Name = name;
    d.Maker = kMaker;
    d.Copyright = kLicence;
    d.PortCount = port_count;
    d.PortDescriptors = ports;
    d.PortNames = names;
    d.PortRangeHints = ranges;
    d.instantiate = instantiate;
    d.connect_port = connect_port;
    d.activate = activate;
    d.run = run;
    d.cleanup = cleanup;
    return d;
}

const LADSPA_Descriptor kDescriptors[kEffectCount] = {
    make_descriptor(7301, "voicekit_voice_changer", "voicekit Voice Changer", 4, kVoiceChangerPorts,
                    kVoiceChangerPortNames, kVoiceChangerRanges),
    make_descriptor(7302, "voicekit_noise_suppressor", "voicekit Noise Suppressor", 4, kNoiseSuppressorPorts,
                    kNoiseSuppressorPortNames, kNoiseSuppressorRanges),
    make_descriptor(7303, "voicekit_echo_canceller", "voicekit Echo Canceller", 6, kEchoCancellerPorts,
                    kEchoCancellerPortNames, kEchoCancellerRanges),
};

Effect effect_of(const LADSPA_Descriptor* descriptor) { return static_cast<Effect>(descriptor - kDescriptors); }

}  // namespace
}  // namespace voxplug

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
    return index < voxplug::kEffectCount ? &voxplug::kDescriptors[index] : nullptr;
}
