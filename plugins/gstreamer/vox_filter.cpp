// The base of voxvoicechanger and voxnoisesuppressor (vox_filter.h). The
// voice changer's latency follows its voice, so a change of voice posts a
// latency message (vox_voice_changer.cpp), and so does a change of rate here.
//
// End of stream: the stream's tail (stream_tail.h) goes out as one more
// buffer, so a stream of n samples gives n + latency (the latency of the
// voice at the time), and the EOS follows it. The tail's buffer is allocated
// beforehand (at start, new caps, a flush and a new stream), large enough
// for the largest latency, so that the streaming thread allocates nothing
// for it. At a rate other than 16 kHz the converters are made again when the
// stream restarts after a tail or a flush (libsoxr allocates them), not
// while audio flows.
#include "vox_filter.h"

#include <new>

#include "effect_info.h"
#include "synthesis.h"
#include "vox_elements.h"

G_DEFINE_ABSTRACT_TYPE(GstVoxFilter, gst_vox_filter, GST_TYPE_AUDIO_FILTER)

namespace {

using voxplug::BlockControls;
using voxplug::HostRateCore;
using voxplug::StreamTail;

GstVoxFilter* as_filter(gpointer object) { return gst_vox_filter_cast(object); }

BlockControls controls_of(GstVoxFilter* self) {
    BlockControls controls;
    controls.voice = g_atomic_int_get(&self->voice);
    controls.mix_percent = static_cast<unsigned>(g_atomic_int_get(&self->mix_percent));
    return controls;
}

GstClockTime latency_time(const HostRateCore& core, const BlockControls& controls) {
    return gst_util_uint64_scale_int(core.latency_samples(controls), GST_SECOND, static_cast<gint>(core.rate_hz()));
}

guint tail_bytes(guint samples, gboolean is_float) {
    return samples * static_cast<guint>(is_float ? sizeof(float) : sizeof(int16_t));
}

// Allocates the tail's buffer when there is none: before a stream, never on
// the way of its audio.
void arm_tail(GstVoxFilter* self) {
    if (self->tail == nullptr && self->core != nullptr)
        self->tail =
            gst_buffer_new_allocate(nullptr, tail_bytes(StreamTail::capacity_samples(*self->core), TRUE), nullptr);
}

// The stream starts afresh: nothing collected, nothing owed.
void restart_stream(GstVoxFilter* self) {
    self->stream_tail.restart(*self->core);
    self->input_end = GST_CLOCK_TIME_NONE;
}

gboolean vox_filter_start(GstBaseTransform* trans) {
    GstVoxFilter* self = as_filter(trans);
    auto* klass = G_TYPE_INSTANCE_GET_CLASS(trans, gst_vox_filter_get_type(), GstVoxFilterClass);
    const vox::Synthesis synthesis = vox::synthesis_of_ns(g_atomic_int_get(&self->synthesis));
    auto* core = new HostRateCore(klass->ops(), voxplug::StreamSettings{synthesis}, false, voxplug::kLibraryRateHz);
    if (!core->ready()) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", core->error().c_str()), (nullptr));
        delete core;
        return FALSE;
    }
    self->core = core;
    self->stream_tail.forget_input();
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
    // A new rate: new converters, a new stream, a tail buffer of its size
    // and a latency the pipeline must ask for again.
    if (!self->core->set_rate(rate_hz)) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("%s", self->core->error().c_str()), (nullptr));
        return FALSE;
    }
    gst_clear_buffer(&self->tail);
    arm_tail(self);
    self->stream_tail.forget_input();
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
    self->stream_tail.took(process_in_place(self, map, controls_of(self)));
    gst_buffer_unmap(buffer, &map);
    // Silence in is sound out: the buffer now carries what came before it.
    GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_GAP);
    if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer))
        self->input_end = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
    else self->input_end = GST_CLOCK_TIME_NONE;
    return GST_FLOW_OK;
}

// The tail in the mapped buffer, in the stream's format.
void drain_in_place(GstVoxFilter* self, const GstMapInfo& map, const BlockControls& controls) {
    if (self->is_float)
        StreamTail::drain(*self->core, reinterpret_cast<float*>(map.data), map.size / sizeof(float), controls);
    else StreamTail::drain(*self->core, reinterpret_cast<int16_t*>(map.data), map.size / sizeof(int16_t), controls);
}

// Pushes the stream's tail with the current voice's latency (the one
// reported), timed from the end of the last input. The stream then starts
// afresh, for a new one after this EOS.
void push_tail(GstVoxFilter* self) {
    if (self->core == nullptr || !self->stream_tail.owed()) return;
    const BlockControls controls = controls_of(self);
    if (self->tail == nullptr) {
        GST_WARNING_OBJECT(self, "no buffer for the tail: the last %u samples are lost",
                           self->core->latency_samples(controls));
        restart_stream(self);
        return;
    }
    GstBuffer* tail = self->tail;
    self->tail = nullptr;
    const guint tail_samples = StreamTail::begin(*self->core, controls);
    gst_buffer_set_size(tail, tail_bytes(tail_samples, self->is_float));
    GstMapInfo map;
    if (!gst_buffer_map(tail, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(tail);
        restart_stream(self);
        return;
    }
    drain_in_place(self, map, controls);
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
            case GST_EVENT_EOS: push_tail(self); break;
            default: break;
        }
    }
    return GST_BASE_TRANSFORM_CLASS(gst_vox_filter_parent_class)->sink_event(trans, event);
}

}  // namespace

static void gst_vox_filter_class_init(GstVoxFilterClass* klass) {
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

static void gst_vox_filter_init(GstVoxFilter* self) {
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    self->voice = voxplug::kDefaultVoice;
    self->mix_percent = static_cast<gint>(voxplug::kMaxMixPercent);
    self->synthesis = vox::ns_synthesis(vox::Synthesis::full);
    new (&self->stream_tail) voxplug::StreamTail();
    self->input_end = GST_CLOCK_TIME_NONE;
}
