// Minimal in-process hosts for the plug-ins, speaking each format's own API:
// what the tests ask a plug-in directly (the latency it reports, whether it
// refuses a rate, whether its instances are independent, what its callback
// allocates).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plugin_test {

// One instance of a LADSPA or LV2 plug-in with the voicekit port layout:
// audio inputs (one, or microphone and reference), the audio output, an
// optional control input, the latency output; the canceller's control input
// (its reference delay in ms, -1 auto, the default) and estimate output
// after the latency.
class FloatPluginInstance {
public:
    virtual ~FloatPluginInstance() = default;
    // Runs `frames` samples; `ref` only for the canceller.
    virtual void run(const float* in, const float* ref, float* out, uint32_t frames) = 0;
    virtual void set_control(float value) = 0;
    // Deactivates (where the format has it) and activates again, as a host
    // does to start the stream afresh.
    virtual void reactivate() = 0;
    // The latency output port after the last run.
    virtual float latency() const = 0;
    // The canceller's reference delay estimate port after the last run.
    virtual float reference_delay_estimate() const = 0;
};

// nullptr when the plug-in refuses to instantiate at this rate.
std::unique_ptr<FloatPluginInstance> open_ladspa(const std::string& file, const std::string& label,
                                                 unsigned long rate_hz);
std::unique_ptr<FloatPluginInstance> open_lv2(const std::string& file, const std::string& uri, double rate_hz);

// The latency the element adds to a latency query, in samples at `rate_hz`,
// in a live pipeline at that rate; -1 when the pipeline could not be run.
// `element` is its factory name with any properties, as gst-launch takes them.
int64_t gst_element_latency_samples(const std::string& element, bool two_inputs, int rate_hz = 16000);

// voxvoicechanger in a live pipeline, playing `from` and then switched to
// `to`: the latency it adds before and after, and whether it posted a
// latency message on the bus in between.
struct GstVoiceChange {
    int64_t before = -1;
    int64_t after = -1;
    bool latency_message = false;
};
GstVoiceChange gst_latency_across_voice_change(const std::string& from, const std::string& to);

// voxechocanceller run to the end of two 16-bit WAV files (microphone,
// reference) with `properties`: its "ref-delay-estimate" then, in ms; -2
// when the pipeline could not be run.
double gst_reference_delay_estimate(const std::string& mic_wav, const std::string& ref_wav,
                                    const std::string& properties);

}  // namespace plugin_test
