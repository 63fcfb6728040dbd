// voxechocanceller: an aggregator with two sink pads, "sink" for the
// microphone and "ref" for what the loudspeaker played, and one source pad
// with the cleaned microphone signal in the microphone's format.
//
// The two streams are paired sample by sample from their starts, as the
// library expects them (one clock, one rate, the reference block played
// during the same 1024 samples): they must start together. A reference that
// ends early continues as silence, and so does one that is late in a live
// pipeline past the aggregator's latency; the output ends with the microphone.
// Output buffers are the microphone's, with its timestamps, delayed in
// content by the latency that the element adds to the latency query.
//
// End of stream: EOS on "ref" alone only turns the rest of the reference into
// silence. EOS on "sink" drains: silence stands in for the microphone for one
// latency, paired with what follows of the reference (silence once that has
// ended), as voxproc pairs them, and comes out as one more buffer; then the
// element sends EOS, dropping what is left of the reference. A microphone of
// n samples gives n + latency. The tail's buffer is allocated beforehand (at
// start, a flush and a new microphone stream): the drain allocates nothing.
#include <gst/audio/audio.h>
#include <gst/base/gstaggregator.h>
#include <gst/gst.h>

#include "effect_core.h"
#include "effect_info.h"
#include "model_location.h"
#include "vox_elements.h"

namespace {

using voxplug::BlockControls;
using voxplug::EffectCore;

struct GstVoxEchoCanceller {
    GstAggregator parent;
    GstAggregatorPad* mic_pad;
    GstAggregatorPad* ref_pad;
    EffectCore* core;       // from start to stop
    gboolean mic_is_float;  // F32LE, else S16LE; from each pad's caps
    gboolean ref_is_float;
    GstBuffer* out;         // output for the microphone buffer being consumed
    gsize mic_done;         // samples of that buffer processed
    gsize ref_done;         // samples of the reference buffer at the head of "ref" used
    GstBuffer* tail;        // for the drain: latency samples in F32LE, silence in, output out
    gboolean draining;      // the microphone has ended and the tail is being made
    guint64 mic_samples;    // since the stream (re)started; none in, no tail
    GstClockTime mic_end;   // end time of the last microphone buffer, if known
};

struct GstVoxEchoCancellerClass {
    GstAggregatorClass parent_class;
};

}  // namespace

G_DEFINE_TYPE(GstVoxEchoCanceller, gst_vox_echo_canceller, GST_TYPE_AGGREGATOR)

namespace {

GstVoxEchoCanceller* as_canceller(gpointer object) {
    return G_TYPE_CHECK_INSTANCE_CAST(object, gst_vox_echo_canceller_get_type(), GstVoxEchoCanceller);
}

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VOXPLUG_GST_CAPS));
GstStaticPadTemplate ref_template =
    GST_STATIC_PAD_TEMPLATE("ref", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VOXPLUG_GST_CAPS));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(VOXPLUG_GST_CAPS));

// The stream starts afresh: nothing of the microphone held, nothing owed.
void restart_stream(GstVoxEchoCanceller* self) {
    if (self->core != nullptr) self->core->reset();
    gst_clear_buffer(&self->out);
    self->mic_done = 0;
    self->ref_done = 0;
    self->draining = FALSE;
    self->mic_samples = 0;
    self->mic_end = GST_CLOCK_TIME_NONE;
}

// The canceller has no controls: its latency is the defaults' one.
guint latency_samples(const EffectCore& core) { return core.latency_samples(BlockControls{}); }

GstClockTime latency_time(const EffectCore& core) {
    return gst_util_uint64_scale_int(latency_samples(core), GST_SECOND, static_cast<gint>(voxplug::kSampleRateHz));
}

gsize sample_bytes(gboolean is_float) { return is_float ? sizeof(float) : sizeof(int16_t); }

// Allocates the drain buffer when there is none: before a stream, never on
// the way of its audio.
void arm_tail(GstVoxEchoCanceller* self) {
    if (self->tail == nullptr && self->core != nullptr)
        self->tail = gst_buffer_new_allocate(nullptr, latency_samples(*self->core) * sample_bytes(TRUE), nullptr);
}

gboolean canceller_start(GstAggregator* agg) {
    GstVoxEchoCanceller* self = as_canceller(agg);
    auto* core = new EffectCore(voxplug::echo_canceller_ops(), voxplug::StreamSettings{voxplug::find_model_dir()});
    if (!core->ready()) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", core->error().c_str()), (nullptr));
        delete core;
        return FALSE;
    }
    self->core = core;
    restart_stream(self);
    arm_tail(self);
    gst_aggregator_set_latency(agg, latency_time(*core), latency_time(*core));
    return TRUE;
}

gboolean canceller_stop(GstAggregator* agg) {
    GstVoxEchoCanceller* self = as_canceller(agg);
    restart_stream(self);
    gst_clear_buffer(&self->tail);
    delete self->core;
    self->core = nullptr;
    return TRUE;
}

GstFlowReturn canceller_flush(GstAggregator* agg) {
    GstVoxEchoCanceller* self = as_canceller(agg);
    restart_stream(self);
    arm_tail(self);
    return GST_FLOW_OK;
}

gboolean canceller_sink_event(GstAggregator* agg, GstAggregatorPad* pad, GstEvent* event) {
    GstVoxEchoCanceller* self = as_canceller(agg);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps;
        gst_event_parse_caps(event, &caps);
        GstAudioInfo info;
        if (!gst_audio_info_from_caps(&info, caps)) {
            gst_event_unref(event);
            return FALSE;
        }
        const gboolean is_float = GST_AUDIO_INFO_FORMAT(&info) == GST_AUDIO_FORMAT_F32LE;
        if (pad == self->mic_pad) {
            self->mic_is_float = is_float;
            // The source caps follow the microphone's.
            gst_pad_mark_reconfigure(GST_AGGREGATOR_SRC_PAD(agg));
        } else {
            self->ref_is_float = is_float;
        }
    }
    // A new microphone stream may follow an EOS without a flush.
    if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START && pad == self->mic_pad) arm_tail(self);
    return GST_AGGREGATOR_CLASS(gst_vox_echo_canceller_parent_class)->sink_event(agg, pad, event);
}

GstFlowReturn canceller_update_src_caps(GstAggregator* agg, GstCaps* caps, GstCaps** ret) {
    GstCaps* mic_caps = gst_pad_get_current_caps(GST_PAD(as_canceller(agg)->mic_pad));
    if (mic_caps == nullptr) return GST_AGGREGATOR_FLOW_NEED_DATA;
    *ret = gst_caps_intersect(caps, mic_caps);
    gst_caps_unref(mic_caps);
    return gst_caps_is_empty(*ret) ? GST_FLOW_NOT_NEGOTIATED : GST_FLOW_OK;
}

// Runs `frames` samples through the core in whichever formats the pads have;
// `ref` nullptr is silence.
void run_core(GstVoxEchoCanceller* self, const guint8* mic, const guint8* ref, guint8* out, gsize frames) {
    const BlockControls controls;
    EffectCore& core = *self->core;
    if (self->mic_is_float) {
        auto* o = reinterpret_cast<float*>(out);
        auto* m = reinterpret_cast<const float*>(mic);
        if (ref == nullptr || !self->ref_is_float)
            core.process(m, reinterpret_cast<const int16_t*>(ref), o, frames, controls);
        else
            core.process(m, reinterpret_cast<const float*>(ref), o, frames, controls);
    } else {
        auto* o = reinterpret_cast<int16_t*>(out);
        auto* m = reinterpret_cast<const int16_t*>(mic);
        if (ref == nullptr || !self->ref_is_float)
            core.process(m, reinterpret_cast<const int16_t*>(ref), o, frames, controls);
        else
            core.process(m, reinterpret_cast<const float*>(ref), o, frames, controls);
    }
}

enum class Consumed { kAll, kWaitingForReference, kError };

// Consumes reference samples against the current microphone samples (`mic`,
// `mic_frames` of them; `out` may be `mic`), as far as the reference reaches.
// Where there is no reference, because it has ended or (live) it is late past
// the aggregator's timeout, silence stands in.
Consumed consume(GstVoxEchoCanceller* self, const guint8* mic, guint8* out, gsize mic_frames, bool timed_out) {
    const gsize mic_bytes = sample_bytes(self->mic_is_float);
    const gsize ref_bytes = sample_bytes(self->ref_is_float);
    bool waiting = false, failed = false;
    while (self->mic_done < mic_frames) {
        const guint8* mic_at = mic + self->mic_done * mic_bytes;
        guint8* out_at = out + self->mic_done * mic_bytes;
        GstBuffer* ref = gst_aggregator_pad_peek_buffer(self->ref_pad);
        if (ref == nullptr) {
            if (!timed_out && !gst_aggregator_pad_is_eos(self->ref_pad)) {
                waiting = true;
                break;
            }
            run_core(self, mic_at, nullptr, out_at, mic_frames - self->mic_done);
            self->mic_done = mic_frames;
            break;
        }
        GstMapInfo ref_map;
        if (!gst_buffer_map(ref, &ref_map, GST_MAP_READ)) {
            gst_buffer_unref(ref);
            failed = true;
            break;
        }
        const gsize ref_frames = ref_map.size / ref_bytes;
        const gsize frames = std::min(mic_frames - self->mic_done, ref_frames - self->ref_done);
        run_core(self, mic_at, ref_map.data + self->ref_done * ref_bytes, out_at, frames);
        gst_buffer_unmap(ref, &ref_map);
        gst_buffer_unref(ref);
        self->mic_done += frames;
        self->ref_done += frames;
        if (self->ref_done == ref_frames) {
            gst_aggregator_pad_drop_buffer(self->ref_pad);
            self->ref_done = 0;
        }
    }
    return failed ? Consumed::kError : waiting ? Consumed::kWaitingForReference : Consumed::kAll;
}

// The microphone buffer at the head of "sink" into self->out.
Consumed consume_microphone(GstVoxEchoCanceller* self, GstBuffer* mic, bool timed_out) {
    GstMapInfo mic_map, out_map;
    if (!gst_buffer_map(mic, &mic_map, GST_MAP_READ)) return Consumed::kError;
    if (!gst_buffer_map(self->out, &out_map, GST_MAP_WRITE)) {
        gst_buffer_unmap(mic, &mic_map);
        return Consumed::kError;
    }
    const gsize mic_frames = mic_map.size / sample_bytes(self->mic_is_float);
    const Consumed consumed = consume(self, mic_map.data, out_map.data, mic_frames, timed_out);
    gst_buffer_unmap(self->out, &out_map);
    gst_buffer_unmap(mic, &mic_map);
    return consumed;
}

// After the microphone's EOS: a latency of silence through the core, in place
// in the tail buffer, against the rest of the reference; then the tail goes
// out and the element ends the stream, which starts afresh after that.
GstFlowReturn drain(GstAggregator* agg, bool timed_out) {
    GstVoxEchoCanceller* self = as_canceller(agg);
    if (self->mic_samples == 0) return GST_FLOW_EOS;
    if (self->tail == nullptr) {
        GST_WARNING_OBJECT(self, "no buffer for the tail: the last %u samples are lost",
                           latency_samples(*self->core));
        return GST_FLOW_EOS;
    }
    const gsize frames = latency_samples(*self->core);
    if (!self->draining) {
        gst_buffer_set_size(self->tail, static_cast<gssize>(frames * sample_bytes(self->mic_is_float)));
        gst_buffer_memset(self->tail, 0, 0, gst_buffer_get_size(self->tail));
        self->mic_done = 0;
        self->draining = TRUE;
    }
    GstMapInfo map;
    if (!gst_buffer_map(self->tail, &map, GST_MAP_READWRITE)) return GST_FLOW_ERROR;
    const Consumed consumed = consume(self, map.data, map.data, frames, timed_out);
    gst_buffer_unmap(self->tail, &map);
    if (consumed == Consumed::kError) return GST_FLOW_ERROR;
    if (consumed == Consumed::kWaitingForReference) return GST_FLOW_OK;
    GstBuffer* tail = self->tail;
    self->tail = nullptr;
    GST_BUFFER_PTS(tail) = self->mic_end;
    GST_BUFFER_DURATION(tail) = latency_time(*self->core);
    restart_stream(self);
    const GstFlowReturn flow = gst_aggregator_finish_buffer(agg, tail);
    return flow == GST_FLOW_OK ? GST_FLOW_EOS : flow;
}

GstFlowReturn canceller_aggregate(GstAggregator* agg, gboolean timeout) {
    GstVoxEchoCanceller* self = as_canceller(agg);
    GstBuffer* mic = gst_aggregator_pad_peek_buffer(self->mic_pad);
    if (mic == nullptr) return gst_aggregator_pad_is_eos(self->mic_pad) ? drain(agg, timeout) : GST_FLOW_OK;
    if (self->out == nullptr) {
        self->out = gst_buffer_new_allocate(nullptr, gst_buffer_get_size(mic), nullptr);
        gst_buffer_copy_into(self->out, mic, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
        self->mic_done = 0;
    }
    const Consumed consumed = consume_microphone(self, mic, timeout);
    if (consumed == Consumed::kAll) {
        self->mic_samples += gst_buffer_get_size(mic) / sample_bytes(self->mic_is_float);
        self->mic_end = GST_BUFFER_PTS_IS_VALID(mic) && GST_BUFFER_DURATION_IS_VALID(mic)
                            ? GST_BUFFER_PTS(mic) + GST_BUFFER_DURATION(mic)
                            : GST_CLOCK_TIME_NONE;
    }
    gst_buffer_unref(mic);
    if (consumed == Consumed::kError) return GST_FLOW_ERROR;
    if (consumed == Consumed::kWaitingForReference) return GST_FLOW_OK;
    gst_aggregator_pad_drop_buffer(self->mic_pad);
    GstBuffer* out = self->out;
    self->out = nullptr;
    self->mic_done = 0;
    return gst_aggregator_finish_buffer(agg, out);
}

GstAggregatorPad* add_sink_pad(GstVoxEchoCanceller* self, GstStaticPadTemplate* pad_template) {
    GstPadTemplate* templ = gst_static_pad_template_get(pad_template);
    auto* pad = GST_AGGREGATOR_PAD(g_object_new(GST_TYPE_AGGREGATOR_PAD, "name", pad_template->name_template,
                                                "direction", GST_PAD_SINK, "template", templ, nullptr));
    gst_object_unref(templ);
    gst_element_add_pad(GST_ELEMENT(self), GST_PAD(pad));
    return pad;
}

}  // namespace

static void gst_vox_echo_canceller_class_init(GstVoxEchoCancellerClass* klass) {
    auto* element_class = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template_with_gtype(element_class, &src_template, GST_TYPE_AGGREGATOR_PAD);
    gst_element_class_add_static_pad_template_with_gtype(element_class, &sink_template, GST_TYPE_AGGREGATOR_PAD);
    gst_element_class_add_static_pad_template_with_gtype(element_class, &ref_template, GST_TYPE_AGGREGATOR_PAD);
    gst_element_class_set_static_metadata(element_class, "voicekit echo canceller", "Filter/Effect/Audio",
                                          "Removes the loudspeaker's echo (pad ref) from 16 kHz microphone audio "
                                          "(pad sink) with a recurrent network",
                                          voxplug::kMaker);
    auto* agg_class = GST_AGGREGATOR_CLASS(klass);
    agg_class->start = canceller_start;
    agg_class->stop = canceller_stop;
    agg_class->flush = canceller_flush;
    agg_class->sink_event = canceller_sink_event;
    agg_class->update_src_caps = canceller_update_src_caps;
    agg_class->aggregate = canceller_aggregate;
}

static void gst_vox_echo_canceller_init(GstVoxEchoCanceller* self) {
    self->mic_pad = add_sink_pad(self, &sink_template);
    self->ref_pad = add_sink_pad(self, &ref_template);
}
