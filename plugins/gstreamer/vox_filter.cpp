// voxvoicechanger and voxnoisesuppressor: in-place audio filters sharing one
// abstract base, GstVoxFilter, that owns the HostRateCore (made when the
// element starts, set to the caps' rate when they come), runs it over each
// buffer and adds its latency to the latency query. The voice changer's
// latency follows its voice, so a change of voice posts a latency message,
// and so does a change of rate.
//
// End of stream: the last latency's worth of processed audio is still inside
// the core. On EOS the filter runs silence through it into one more buffer,
// so a stream of n samples gives n + latency (the latency of the voice at
// the time), and forwards the EOS after it. That buffer is allocated
// beforehand (at start, new caps, a flush and a new stream), large enough for
// the largest latency, so that the streaming thread allocates nothing for
// it. At a rate other than 16 kHz the converters are made again when the
// stream restarts after a drain or a flush (libsoxr allocates them), not
// while audio flows.
#include <gst/audio/gstaudiofilter.h>
#include <gst/gst.h>

#include <cstring>

#include "host_rate_core.h"
#include "effect_info.h"
#include "model_location.h"
#include "vox_elements.h"

namespace {

using voxplug::BlockControls;
using voxplug::BlockStreamOps;
using voxplug::HostRateCore;

struct GstVoxFilter {
    GstAudioFilter parent;
    HostRateCore* core;     // from start to stop
    gboolean is_float;      // F32LE, else S16LE
    gint voice;             // properties, read once per buffer (atomic access)
    gint mix_percent;
    gint synthesis;         // voxplug::Synthesis, read when the element starts
    GstBuffer* tail;        // for the drain at EOS: the largest latency in F32LE
    guint64 samples_in;     // since the stream (re)started; none in, no tail
    GstClockTime input_end; // end time of the last input buffer, if known
};

struct GstVoxFilterClass {
    GstAudioFilterClass parent_class;
    const BlockStreamOps& (*ops)();
};

GType gst_vox_filter_get_type();
G_DEFINE_ABSTRACT_TYPE(GstVoxFilter, gst_vox_filter, GST_TYPE_AUDIO_FILTER)

GstVoxFilter* as_filter(gpointer object) { return G_TYPE_CHECK_INSTANCE_CAST(object, gst_vox_filter_get_type(), GstVoxFilter); }

BlockControls controls_of(GstVoxFilter* self) {
    BlockControls controls;
    controls.voice = g_atomic_int_get(&self->voice);
    controls.mix_percent = static_cast<unsigned>(g_atomic_int_get(&self->mix_percent));
    return controls;
}

GstClockTime latency_time(const HostRateCore& core, const BlockControls& controls) {
    return gst_util_uint64_scale_int(core.latency_samples(controls), GST_SECOND, static_cast<gint>(core.rate_hz()));
}

guint tail_bytes(guint latency_samples, gboolean is_float) {
    return latency_samples * static_cast<guint>(is_float ? sizeof(float) : sizeof(int16_t));
}

// Allocates the drain buffer when there is none: before a stream, never on
// the way of its audio. It holds the largest latency, as the voice may change
// at any time before the EOS.
void arm_tail(GstVoxFilter* self) {
    if (self->tail == nullptr && self->core != nullptr)
        self->tail = gst_buffer_new_allocate(nullptr, tail_bytes(self->core->max_latency_samples(), TRUE), nullptr);
}

// The stream starts afresh: nothing collected, nothing owed.
void restart_stream(GstVoxFilter* self) {
    self->core->reset();
    self->samples_in = 0;
    self->input_end = GST_CLOCK_TIME_NONE;
}

gboolean vox_filter_start(GstBaseTransform* trans) {
    GstVoxFilter* self = as_filter(trans);
    auto* klass = G_TYPE_INSTANCE_GET_CLASS(trans, gst_vox_filter_get_type(), GstVoxFilterClass);
    const auto synthesis = static_cast<voxplug::Synthesis>(g_atomic_int_get(&self->synthesis));
    auto* core = new HostRateCore(klass->ops(), voxplug::StreamSettings{voxplug::find_model_dir(), synthesis}, false,
                                  voxplug::kLibraryRateHz);
    if (!core->ready()) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", core->error().c_str()), (nullptr));
        delete core;
        return FALSE;
    }
    self->core = core;
    self->samples_in = 0;
    self->input_end = GST_CLOCK_TIME_NONE;
    arm_tail(self);
    return TRUE;
}

gboolean vox_filter_stop(GstBaseTransform* trans) {
    GstVoxFilter* self = as_filter(trans);
    gst_clear_buffer(&self->tail);
    delete self->core;
    self->core = nullptr;
    return TRUE;
}

gboolean vox_filter_setup(GstAudioFilter* filter, const GstAudioInfo* info) {
    GstVoxFilter* self = as_filter(filter);
    self->is_float = GST_AUDIO_INFO_FORMAT(info) == GST_AUDIO_FORMAT_F32LE;
    const auto rate_hz = static_cast<uint32_t>(GST_AUDIO_INFO_RATE(info));
    if (self->core == nullptr || self->core->rate_hz() == rate_hz) return TRUE;
    // A new rate: new converters, a new stream, a drain buffer of its size
    // and a latency the pipeline must ask for again.
    if (!self->core->set_rate(rate_hz)) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("%s", self->core->error().c_str()), (nullptr));
        return FALSE;
    }
    gst_clear_buffer(&self->tail);
    arm_tail(self);
    self->samples_in = 0;
    self->input_end = GST_CLOCK_TIME_NONE;
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
    return TRUE;
}

// Runs the mapped samples through the core in place; returns their number.
guint64 process_in_place(GstVoxFilter* self, const GstMapInfo& map, const BlockControls& controls) {
    if (self->is_float) {
        auto* samples = reinterpret_cast<float*>(map.data);
        const gsize frames = map.size / sizeof(float);
        self->core->process(samples, static_cast<const float*>(nullptr), samples, frames, controls);
        return frames;
    }
    auto* samples = reinterpret_cast<int16_t*>(map.data);
    const gsize frames = map.size / sizeof(int16_t);
    self->core->process(samples, static_cast<const int16_t*>(nullptr), samples, frames, controls);
    return frames;
}

GstFlowReturn vox_filter_transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
    GstVoxFilter* self = as_filter(trans);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return GST_FLOW_ERROR;
    self->samples_in += process_in_place(self, map, controls_of(self));
    gst_buffer_unmap(buffer, &map);
    // Silence in is sound out: the buffer now carries what came before it.
    GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_GAP);
    if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer))
        self->input_end = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
    else
        self->input_end = GST_CLOCK_TIME_NONE;
    return GST_FLOW_OK;
}

// Pushes what the core still holds of the stream: the output of `latency`
// samples of silence (the current voice's latency, the one reported), whose
// last sample is the last input's. The stream then starts afresh, for a new
// one after this EOS.
void push_tail(GstVoxFilter* self) {
    if (self->core == nullptr || self->samples_in == 0) return;
    const BlockControls controls = controls_of(self);
    const guint latency_samples = self->core->latency_samples(controls);
    if (self->tail == nullptr) {
        GST_WARNING_OBJECT(self, "no buffer for the tail: the last %u samples are lost", latency_samples);
        restart_stream(self);
        return;
    }
    GstBuffer* tail = self->tail;
    self->tail = nullptr;
    gst_buffer_set_size(tail, tail_bytes(latency_samples, self->is_float));
    GstMapInfo map;
    if (!gst_buffer_map(tail, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(tail);
        restart_stream(self);
        return;
    }
    memset(map.data, 0, map.size);
    self->core->end_input();
    process_in_place(self, map, controls);
    gst_buffer_unmap(tail, &map);
    GST_BUFFER_PTS(tail) = self->input_end;
    GST_BUFFER_DURATION(tail) = latency_time(*self->core, controls);
    restart_stream(self);
    const GstFlowReturn flow = gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), tail);
    if (flow != GST_FLOW_OK) GST_DEBUG_OBJECT(self, "tail pushed with %s", gst_flow_get_name(flow));
}

gboolean vox_filter_query(GstBaseTransform* trans, GstPadDirection direction, GstQuery* query) {
    GstVoxFilter* self = as_filter(trans);
    if (direction != GST_PAD_SRC || GST_QUERY_TYPE(query) != GST_QUERY_LATENCY || self->core == nullptr)
        return GST_BASE_TRANSFORM_CLASS(gst_vox_filter_parent_class)->query(trans, direction, query);
    if (!gst_pad_peer_query(GST_BASE_TRANSFORM_SINK_PAD(trans), query)) return FALSE;
    gboolean live;
    GstClockTime min, max;
    gst_query_parse_latency(query, &live, &min, &max);
    const GstClockTime own = latency_time(*self->core, controls_of(self));
    gst_query_set_latency(query, live, min + own, GST_CLOCK_TIME_IS_VALID(max) ? max + own : max);
    return TRUE;
}

gboolean vox_filter_sink_event(GstBaseTransform* trans, GstEvent* event) {
    GstVoxFilter* self = as_filter(trans);
    if (self->core != nullptr) {
        switch (GST_EVENT_TYPE(event)) {
            case GST_EVENT_FLUSH_STOP:
                // After a flush the stream starts afresh: no old audio in the blocks.
                restart_stream(self);
                arm_tail(self);
                break;
            case GST_EVENT_STREAM_START:
                // A new stream may follow an EOS without a flush.
                arm_tail(self);
                break;
            case GST_EVENT_EOS:
                push_tail(self);
                break;
            default:
                break;
        }
    }
    return GST_BASE_TRANSFORM_CLASS(gst_vox_filter_parent_class)->sink_event(trans, event);
}

void gst_vox_filter_class_init(GstVoxFilterClass* klass) {
    auto* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
    trans_class->start = vox_filter_start;
    trans_class->stop = vox_filter_stop;
    trans_class->transform_ip = vox_filter_transform_ip;
    trans_class->query = vox_filter_query;
    trans_class->sink_event = vox_filter_sink_event;
    GST_AUDIO_FILTER_CLASS(klass)->setup = vox_filter_setup;
    GstCaps* caps = gst_caps_from_string(VOXPLUG_GST_CAPS);
    gst_audio_filter_class_add_pad_templates(GST_AUDIO_FILTER_CLASS(klass), caps);
    gst_caps_unref(caps);
}

void gst_vox_filter_init(GstVoxFilter* self) {
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    self->voice = voxplug::kDefaultVoice;
    self->mix_percent = static_cast<gint>(voxplug::kMaxMixPercent);
    self->synthesis = static_cast<gint>(voxplug::Synthesis::full);
}

// voxvoicechanger ---------------------------------------------------------

enum { kPropVoice = 1 };

GType voice_enum_type() {
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {
            {0, "Pass-through", "none"},
            {1, "Robot: a band moved up by 4 bins", "robot"},
            {2, "Joker: spectrum stretched by 1.6, upper bands lifted", "joker"},
            {3, "Uncle: pitch lowered by 575/1023", "uncle"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type, g_enum_register_static("GstVoxVoice", values));
    }
    return type;
}

struct GstVoxVoiceChanger {
    GstVoxFilter parent;
};
struct GstVoxVoiceChangerClass {
    GstVoxFilterClass parent_class;
};

}  // namespace

G_DEFINE_TYPE(GstVoxVoiceChanger, gst_vox_voice_changer, gst_vox_filter_get_type())

namespace {

void voice_changer_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    if (id != kPropVoice) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    const gint voice = g_value_get_enum(value);
    const gint before = g_atomic_int_get(&as_filter(object)->voice);
    g_atomic_int_set(&as_filter(object)->voice, voice);
    // "uncle" lines up later than the other voices: the pipeline must ask
    // for the latency again (without a bus yet there is nobody to tell).
    const voxplug::BlockStreamOps& ops = voxplug::voice_changer_ops();
    BlockControls was, now;
    was.voice = before;
    now.voice = voice;
    if (ops.delay_samples(was) != ops.delay_samples(now))
        gst_element_post_message(GST_ELEMENT(object), gst_message_new_latency(GST_OBJECT(object)));
}

void voice_changer_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    if (id == kPropVoice)
        g_value_set_enum(value, g_atomic_int_get(&as_filter(object)->voice));
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

}  // namespace

static void gst_vox_voice_changer_class_init(GstVoxVoiceChangerClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = voice_changer_set_property;
    object_class->get_property = voice_changer_get_property;
    g_object_class_install_property(
        object_class, kPropVoice,
        g_param_spec_enum("voice", "Voice", "The character voice; may change while playing", voice_enum_type(),
                          voxplug::kDefaultVoice,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_PLAYING)));
    reinterpret_cast<GstVoxFilterClass*>(klass)->ops = voxplug::voice_changer_ops;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "voicekit voice changer",
                                          "Filter/Effect/Audio", "Character voices for speech",
                                          voxplug::kMaker);
}

static void gst_vox_voice_changer_init(GstVoxVoiceChanger*) {}

// voxnoisesuppressor ------------------------------------------------------

namespace {

enum { kPropMix = 1, kPropSynthesis };

GType synthesis_enum_type() {
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {
            {static_cast<gint>(voxplug::Synthesis::designed),
             "Designed: the devices' synthesis, with ns_designed.vxm", "designed"},
            {static_cast<gint>(voxplug::Synthesis::full), "Full: the mask as a gain on each bin, with ns_full.vxm",
             "full"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type, g_enum_register_static("GstVoxSynthesis", values));
    }
    return type;
}

struct GstVoxNoiseSuppressor {
    GstVoxFilter parent;
};
struct GstVoxNoiseSuppressorClass {
    GstVoxFilterClass parent_class;
};

}  // namespace

G_DEFINE_TYPE(GstVoxNoiseSuppressor, gst_vox_noise_suppressor, gst_vox_filter_get_type())

namespace {

void noise_suppressor_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    if (id == kPropMix)
        g_atomic_int_set(&as_filter(object)->mix_percent, static_cast<gint>(g_value_get_uint(value)));
    else if (id == kPropSynthesis)
        g_atomic_int_set(&as_filter(object)->synthesis, g_value_get_enum(value));
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void noise_suppressor_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    if (id == kPropMix)
        g_value_set_uint(value, static_cast<guint>(g_atomic_int_get(&as_filter(object)->mix_percent)));
    else if (id == kPropSynthesis)
        g_value_set_enum(value, g_atomic_int_get(&as_filter(object)->synthesis));
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

}  // namespace

static void gst_vox_noise_suppressor_class_init(GstVoxNoiseSuppressorClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = noise_suppressor_set_property;
    object_class->get_property = noise_suppressor_get_property;
    g_object_class_install_property(
        object_class, kPropMix,
        g_param_spec_uint("mix", "Mix", "Percent of the cleaned signal in the output (the rest is the input)", 0,
                          voxplug::kMaxMixPercent, voxplug::kMaxMixPercent,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_PLAYING)));
    // Each synthesis has its own network, loaded when the element starts.
    g_object_class_install_property(
        object_class, kPropSynthesis,
        g_param_spec_enum("synthesis", "Synthesis",
                          "How the network's mask becomes the output, each with its own network; taken when the "
                          "element starts",
                          synthesis_enum_type(), static_cast<gint>(voxplug::Synthesis::full),
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));
    reinterpret_cast<GstVoxFilterClass*>(klass)->ops = voxplug::noise_suppressor_ops;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "voicekit noise suppressor",
                                          "Filter/Effect/Audio",
                                          "Removes background noise from speech with a recurrent network",
                                          voxplug::kMaker);
}

static void gst_vox_noise_suppressor_init(GstVoxNoiseSuppressor*) {}
