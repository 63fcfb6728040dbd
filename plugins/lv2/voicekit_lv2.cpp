// An LV2 plug-in around one HostRateCore, at any rate the host runs at
// (host_rate_core.h); built once per bundle, with
// VOXPLUG_LV2_<EFFECT> choosing the effect. The ports match the bundle's .ttl:
// 0 and 1 the audio input and output (the canceller: 0 microphone,
// 1 reference, 2 output), then the control, then the latency output that
// the .ttl designates lv2:latency (it follows the voice). The canceller has
// no control there; after the latency come its reference delay (ms, -1
// auto) and, an output, the delay's estimate (ms, -1 before one). The noise
// suppressor runs the full synthesis (ns_full.vxm).
#include <lv2/core/lv2.h>

#include <cmath>
#include <cstdio>
#include <new>

#include "host_rate_core.h"
#include "effect_info.h"

namespace voxplug {
namespace {

// A control value as an integer in [low, high]; NaN gives `low`.
[[maybe_unused]] int integer_control(const float* port, int low, int high, int fallback) {
    if (port == nullptr) return fallback;
    const float value = *port;
    if (!(value > static_cast<float>(low))) return low;
    if (value >= static_cast<float>(high)) return high;
    return static_cast<int>(std::lround(value));
}

#if defined(VOXPLUG_LV2_VOICE_CHANGER)
constexpr const char* kUri = "urn:voicekit:lv2:voice-changer";
const BlockStreamOps& effect_ops() { return voice_changer_ops(); }
constexpr bool kHasReference = false;
void read_control(const float* port, BlockControls& controls) {
    controls.voice = integer_control(port, 0, kVoiceCount - 1, kDefaultVoice);
}
#elif defined(VOXPLUG_LV2_NOISE_SUPPRESSOR)
constexpr const char* kUri = "urn:voicekit:lv2:noise-suppressor";
const BlockStreamOps& effect_ops() { return noise_suppressor_ops(); }
constexpr bool kHasReference = false;
void read_control(const float* port, BlockControls& controls) {
    const int max = static_cast<int>(kMaxMixPercent);
    controls.mix_percent = static_cast<unsigned>(integer_control(port, 0, max, max));
}
#elif defined(VOXPLUG_LV2_ECHO_CANCELLER)
constexpr const char* kUri = "urn:voicekit:lv2:echo-canceller";
const BlockStreamOps& effect_ops() { return echo_canceller_ops(); }
constexpr bool kHasReference = true;
void read_control(const float*, BlockControls&) {}
#else
#error "define VOXPLUG_LV2_VOICE_CHANGER, VOXPLUG_LV2_NOISE_SUPPRESSOR or VOXPLUG_LV2_ECHO_CANCELLER"
#endif

constexpr uint32_t kPortCount = 6;
constexpr uint32_t kLatencyPort = 3;
constexpr uint32_t kRefDelayPort = 4;          // the canceller's
constexpr uint32_t kRefDelayEstimatePort = 5;  // the canceller's

struct Instance {
    Instance(const StreamSettings& settings, double rate_hz) : core(effect_ops(), settings, kHasReference, rate_hz) {}
    HostRateCore core;
    float* port[kPortCount] = {};
};

LV2_Handle instantiate(const LV2_Descriptor*, double sample_rate_hz, const char*, const LV2_Feature* const*) {
    const std::string rate_fault = host_rate_fault(sample_rate_hz);
    if (!rate_fault.empty()) {
        std::fprintf(stderr, "%s: %s\n", kUri, rate_fault.c_str());
        return nullptr;
    }
    auto* instance = new (std::nothrow) Instance(StreamSettings{}, sample_rate_hz);
    if (instance == nullptr) return nullptr;
    if (!instance->core.ready()) {
        std::fprintf(stderr, "%s: %s\n", kUri, instance->core.error().c_str());
        delete instance;
        return nullptr;
    }
    return instance;
}

void connect_port(LV2_Handle handle, uint32_t port, void* data) {
    if (port < kPortCount) static_cast<Instance*>(handle)->port[port] = static_cast<float*>(data);
}

void activate(LV2_Handle handle) { static_cast<Instance*>(handle)->core.reset(); }

void run(LV2_Handle handle, uint32_t frames) {
    auto* instance = static_cast<Instance*>(handle);
    float** port = instance->port;
    BlockControls controls;
    if constexpr (kHasReference) {
        if (port[kRefDelayPort] != nullptr) {
            controls.ref_delay_samples = reference_delay_control(*port[kRefDelayPort]);
        }
        instance->core.process(port[0], port[1], port[2], frames, controls);
        if (port[kRefDelayEstimatePort] != nullptr) {
            *port[kRefDelayEstimatePort] = instance->core.reference_delay().estimate_ms;
        }
    } else {
        read_control(port[2], controls);
        instance->core.process(port[0], static_cast<const float*>(nullptr), port[1], frames, controls);
    }
    // The latency of the controls just read ("uncle" lines up later).
    if (port[kLatencyPort] != nullptr) {
        *port[kLatencyPort] = static_cast<float>(instance->core.latency_samples(controls));
    }
}

void deactivate(LV2_Handle) {}
void cleanup(LV2_Handle handle) { delete static_cast<Instance*>(handle); }
const void* extension_data(const char*) { return nullptr; }

const LV2_Descriptor kDescriptor = {kUri, instantiate, connect_port, activate,
                                    run,  deactivate,  cleanup,      extension_data};

}  // namespace
}  // namespace voxplug

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &voxplug::kDescriptor : nullptr;
}
