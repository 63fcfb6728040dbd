/*
 * Drives audio plug-ins through three host interfaces. For LADSPA and LV2 it loads the shared
 * library, finds the descriptor, instantiates it and wraps the handle in one template class that
 * connects ports, activates, runs and cleans up. For GStreamer it builds short pipelines around an
 * element under test, then reads latency through pad queries, latency messages from the bus, or a
 * property. The pipeline helpers find their elements by the names "element" and "upstream", so the
 * description strings and the lookups must agree.
 */
#include "plugin_api.h"

#include <dlfcn.h>
#include <gst/gst.h>
#include <ladspa.h>
#include <lv2/core/lv2.h>

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace plugin_test {
namespace {

// RTLD_NOW makes unresolved symbols fail here instead of at the first call. The library handle is
// not closed, because the descriptors and the code that instances call live inside the library.
void* open_file(const std::string& file) {
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    return library;
}

// The port indices the three plug-ins share.
struct PortLayout {
    bool two_inputs;
    // Without a reference the output is port 1 and port 2 is the control; with one, port 1 is the
    // reference and port 2 the output. That is why kControl may be connected only in the one-input
    // case.
    uint32_t output() const { return two_inputs ? 2 : 1; }
    static constexpr uint32_t kControl = 2;
    static constexpr uint32_t kLatency = 3;
    static constexpr uint32_t kRefDelay = 4;          // the canceller's control
    static constexpr uint32_t kRefDelayEstimate = 5;  // the canceller's
};

// A LADSPA or an LV2 instance: both descriptors offer connect_port, activate,
// run and cleanup with the same meaning.
template <typename Descriptor>
class DescriptorInstance : public FloatPluginInstance {
public:
    // The plug-in keeps the addresses of control_, latency_ and estimate_, so the object must stay
    // at one place in memory while the handle lives. All control ports are connected before
    // activate; the audio ports follow in run.
    DescriptorInstance(const Descriptor* d, void* h, bool two_inputs) : descriptor_(d), handle_(h) {
        layout_.two_inputs = two_inputs;
        if (!two_inputs) descriptor_->connect_port(handle_, PortLayout::kControl, &control_);
        descriptor_->connect_port(handle_, PortLayout::kLatency, &latency_);
        if (two_inputs) {
            control_ = -1.0f;  // auto, the port's default
            descriptor_->connect_port(handle_, PortLayout::kRefDelay, &control_);
            descriptor_->connect_port(handle_, PortLayout::kRefDelayEstimate, &estimate_);
        }
        descriptor_->activate(handle_);
    }
    ~DescriptorInstance() override {
        // LV2 pairs activate with deactivate before cleanup; LADSPA's
        // deactivate is optional (may be NULL), so it is not called.
        if constexpr (std::is_same_v<Descriptor, LV2_Descriptor>) descriptor_->deactivate(handle_);
        descriptor_->cleanup(handle_);
    }
    // The audio ports are connected anew on each call, so the caller may pass different buffers
    // every time; they need to hold frames samples. The const_casts are there because connect_port
    // takes a non-const pointer even for inputs. With one input, ref is ignored and may be null.
    void run(const float* in, const float* ref, float* out, uint32_t frames) override {
        descriptor_->connect_port(handle_, 0, const_cast<float*>(in));
        if (layout_.two_inputs) descriptor_->connect_port(handle_, 1, const_cast<float*>(ref));
        descriptor_->connect_port(handle_, layout_.output(), out);
        descriptor_->run(handle_, frames);
    }
    // Nothing is sent to the plug-in here: it sees the value through the connected pointer when it
    // next reads the port. With two inputs this sets the reference delay.
    void set_control(float value) override { control_ = value; }
    void reactivate() override {
        // The null check is for LADSPA, where deactivate is optional.
        if (descriptor_->deactivate != nullptr) descriptor_->deactivate(handle_);
        descriptor_->activate(handle_);
    }
    float latency() const override { return latency_; }
    float reference_delay_estimate() const override { return estimate_; }

private:
    const Descriptor* descriptor_;
    void* handle_;  // LADSPA_Handle and LV2_Handle are both void*
    PortLayout layout_{};
    float control_ = 0.0f;
    // Stays negative until the plug-in writes its latency port, so a missing write can be told
    // from a latency of 0.
    float latency_ = -1.0f;
    float estimate_ = -2.0f;  // never written by a plug-in
};

}  // namespace

// Throws when the library, its entry point or the label is missing, but returns nullptr when the
// plug-in itself refuses to instantiate, for example at this rate, so a caller can tell the two
// apart.
std::unique_ptr<FloatPluginInstance> open_ladspa(const std::string& file, const std::string& label,
                                                 unsigned long rate_hz) {
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(open_file(file), "ladspa_descriptor"));
    if (entry == nullptr) throw std::runtime_error(file + ": no ladspa_descriptor");
    // The entry function returns null past the last plug-in, which ends the search.
    for (unsigned long i = 0; const LADSPA_Descriptor* d = entry(i); ++i) {
        if (label != d->Label) continue;
        LADSPA_Handle handle = d->instantiate(d, rate_hz);
        if (handle == nullptr) return nullptr;
        // A second audio input port: the echo canceller's reference.
        const bool two_inputs =
            LADSPA_IS_PORT_AUDIO(d->PortDescriptors[1]) && LADSPA_IS_PORT_INPUT(d->PortDescriptors[1]);
        return std::make_unique<DescriptorInstance<LADSPA_Descriptor>>(d, handle, two_inputs);
    }
    throw std::runtime_error(file + ": no plug-in labelled " + label);
}

std::unique_ptr<FloatPluginInstance> open_lv2(const std::string& file, const std::string& uri, double rate_hz) {
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(open_file(file), "lv2_descriptor"));
    if (entry == nullptr) throw std::runtime_error(file + ": no lv2_descriptor");
    // Only the first descriptor is looked at, so the wanted plug-in must be at index 0 of its
    // library.
    const LV2_Descriptor* d = entry(0);
    if (d == nullptr || uri != d->URI) throw std::runtime_error(file + ": does not describe " + uri);
    // The bundle path keeps its trailing slash: "/x/a.lv2/a.so" gives "/x/a.lv2/".
    const std::string bundle = file.substr(0, file.rfind('/') + 1);
    const LV2_Feature* const no_features[] = {nullptr};
    LV2_Handle handle = d->instantiate(d, rate_hz, bundle.c_str(), no_features);
    if (handle == nullptr) return nullptr;
    // An LV2 descriptor holds no port list, unlike LADSPA's, so the number of inputs is taken from
    // the URI.
    const bool two_inputs = uri.find("echo-canceller") != std::string::npos;
    return std::make_unique<DescriptorInstance<LV2_Descriptor>>(d, handle, two_inputs);
}

namespace {

// A live pipeline around the element (named "element"), its upstream queue
// named "upstream", started; nullptr when it could not be built or played.
GstElement* start_live_pipeline(const std::string& element, bool two_inputs, int rate_hz = 16000) {
    gst_init(nullptr, nullptr);
    // A buffer holds a hundredth of a second: 160 samples at 16000 Hz.
    const std::string source = "audiotestsrc is-live=true samplesperbuffer=" + std::to_string(rate_hz / 100) +
                               " ! audio/x-raw,format=S16LE,rate=" + std::to_string(rate_hz) + ",channels=1";
    std::string description = two_inputs
                                  ? element + " name=element ! fakesink " + source +
                                        " ! queue name=upstream ! element.sink " + source + " ! queue ! element.ref"
                                  : source + " ! queue name=upstream ! " + element + " name=element ! fakesink";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The state change may finish asynchronously, so this waits up to ten seconds; a timeout
    // counts as failure just as an error does.
    if (gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return nullptr;
    }
    return pipeline;
}

void stop_pipeline(GstElement* pipeline) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// The minimum latency of a pad's latency query; false when it fails.
bool minimum_latency(GstElement* element, GstClockTime& min) {
    GstPad* src = gst_element_get_static_pad(element, "src");
    GstQuery* query = gst_query_new_latency();
    const bool answered = gst_pad_query(src, query);
    if (answered) gst_query_parse_latency(query, nullptr, &min, nullptr);
    gst_query_unref(query);
    gst_object_unref(src);
    return answered;
}

// What "element" adds to the latency of "upstream", in samples at `rate_hz`.
int64_t added_latency(GstElement* pipeline, int rate_hz = 16000) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "element");
    GstElement* upstream = gst_bin_get_by_name(GST_BIN(pipeline), "upstream");
    GstClockTime with = 0, without = 0;
    int64_t samples = -1;
    // Subtracting the upstream figure leaves the element's own share. With 30 ms at the element
    // and 10 ms upstream, 20,000,000 ns * 16000 / 1,000,000,000 gives 320 samples. If either query
    // fails, the result stays -1.
    if (minimum_latency(element, with) && minimum_latency(upstream, without))
        samples = static_cast<int64_t>(
            gst_util_uint64_scale_int_round(with - without, rate_hz, static_cast<gint>(GST_SECOND)));
    gst_object_unref(element);
    gst_object_unref(upstream);
    return samples;
}

}  // namespace

int64_t gst_element_latency_samples(const std::string& element, bool two_inputs, int rate_hz) {
    GstElement* pipeline = start_live_pipeline(element, two_inputs, rate_hz);
    if (pipeline == nullptr) return -1;
    const int64_t samples = added_latency(pipeline, rate_hz);
    stop_pipeline(pipeline);
    return samples;
}

// Measures before and after in the same running pipeline, and returns a default-constructed result
// if that pipeline does not start.
GstVoiceChange gst_latency_across_voice_change(const std::string& from, const std::string& to) {
    GstVoiceChange change;
    GstElement* pipeline = start_live_pipeline("voxvoicechanger voice=" + from, false);
    if (pipeline == nullptr) return change;
    change.before = added_latency(pipeline);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "element");
    // Flushing discards the messages queued during start-up, and the bus must accept messages
    // again before the property is set, or the one being tested for would be dropped.
    gst_bus_set_flushing(bus, TRUE);  // only what comes after the change
    gst_bus_set_flushing(bus, FALSE);
    gst_util_set_object_arg(G_OBJECT(element), "voice", to.c_str());
    // The element posts at once, from the thread that set the property.
    while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_LATENCY)) {
        // Latency messages from other elements are drained but not counted.
        change.latency_message = change.latency_message || GST_MESSAGE_SRC(message) == GST_OBJECT(element);
        gst_message_unref(message);
    }
    change.after = added_latency(pipeline);
    gst_object_unref(element);
    gst_object_unref(bus);
    stop_pipeline(pipeline);
    return change;
}

// Plays both files to the end and returns the element's estimate, or -2.0 when the pipeline cannot
// be built, reports an error or has not finished within 60 seconds.
double gst_reference_delay_estimate(const std::string& mic_wav, const std::string& ref_wav,
                                    const std::string& properties) {
    gst_init(nullptr, nullptr);
    const std::string description =
        "voxechocanceller name=element " + properties + " ! fakesink filesrc location=" + mic_wav +
        " ! wavparse ! element.sink filesrc location=" + ref_wav + " ! wavparse ! element.ref";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        g_clear_error(&error);
        return -2.0;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    double estimate = -2.0;
    if (end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS) {
        // Still playing: the element keeps its stream until it stops.
        GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "element");
        // g_object_get writes through an untyped pointer, so the variable's type must match the
        // property's.
        g_object_get(element, "ref-delay-estimate", &estimate, nullptr);
        gst_object_unref(element);
    }
    if (end != nullptr) gst_message_unref(end);
    gst_object_unref(bus);
    // Comes last because the pipeline must be in the NULL state before its final reference is
    // dropped.
    stop_pipeline(pipeline);
    return estimate;
}

}  // namespace plugin_test
