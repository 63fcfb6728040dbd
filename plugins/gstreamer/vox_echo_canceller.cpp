// voxechocanceller: an aggregator with two sink pads, "sink" for the
// microphone and "ref" for what the loudspeaker played, and one source pad
// with the cleaned microphone signal in the microphone's format.
//
// The two streams are paired sample by sample from their starts, as the
// library expects them (one clock, one rate: the two pads' rates must agree, the reference block played
// during the same 1024 samples): they must start together. A reference that
// ends early continues as silence, and so does one that is late in a live
// pipeline past the aggregator's latency; the output ends with the microphone.
// A gap (a GAP event, or a buffer flagged GAP) on either pad is silence of
// its duration, so that a dropped stretch keeps the two in line. A "ref" pad
// still unlinked a second after the microphone's stream began (a decoder's
// pad is linked well within that) is a reference of silence, with one
// warning on the bus: the microphone then passes through the canceller
// unchanged but for its latency.
// Output buffers are the microphone's, with its timestamps, delayed in
// content by the latency that the element adds to the latency query.
//
// Properties: "ref-delay", how much later than the reference its echo reaches
// the microphone (ms; -1, the default, estimates it), which delays the
// reference only, never the output; "ref-delay-estimate" (read-only, ms; -1
// before a trusted estimate).
//
// End of stream: EOS on "ref" alone only turns the rest of the reference into
// silence. EOS on "sink" drains: silence stands in for the microphone for one
// latency, paired with what follows of the reference (silence once that has
// ended), as voxproc pairs them, and comes out as one more buffer; then the
// element sends EOS, dropping what is left of the reference. A microphone of
// n samples gives n + latency (stream_tail.h). The tail's buffer is
// allocated beforehand (at start, a flush and a new microphone stream): the
// drain allocates nothing.
#include <gst/audio/audio.h>
#include <gst/base/gstaggregator.h>
#include <gst/gst.h>

#include <cstring>
#include <new>

#include "host_rate_core.h"
#include "effect_info.h"
#include "stream_tail.h"
#include "vox_elements.h"

namespace {

using voxplug::BlockControls;
using voxplug::HostRateCore;
using voxplug::StreamTail;

struct GstVoxEchoCanceller {
    GstAggregator parent;
    GstAggregatorPad* mic_pad;
    GstAggregatorPad* ref_pad;
    HostRateCore* core;     // from start to stop; at the microphone's rate
    gboolean mic_is_float;  // F32LE, else S16LE; from each pad's caps
    gboolean ref_is_float;
    gint mic_rate_hz;  // from each pad's caps; 0 before them
    gint ref_rate_hz;
    GstBuffer* out;          // output for the microphone buffer being consumed
    gsize mic_done;          // samples of that buffer processed
    gsize ref_done;          // samples of the reference buffer at the head of "ref" used
    GstBuffer* tail;         // room for the tail: its length in F32LE, silence in, output out
    gboolean draining;       // the microphone has ended and the tail is being made
    StreamTail stream_tail;  // what the microphone brought since the stream (re)started
    GstClockTime mic_end;    // end time of the last microphone buffer, if known
    // From start to stop, under the object lock: the wait for a peer on
    // "ref", armed when the microphone's stream began without one, and
    // whether the pad has been given an ended stream instead.
    GstClockID ref_link_wait;
    gboolean ref_stand_in;
    // Atomic: set by the application, read per block; written per block,
    // read by the application.
    gint ref_delay_samples;           // BlockControls::ref_delay_samples
    gint ref_delay_estimate_samples;  // -1 before a trusted estimate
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
    if (self->core != nullptr) self->stream_tail.restart(*self->core);
    else self->stream_tail.forget_input();
    gst_clear_buffer(&self->out);
    self->mic_done = 0;
    self->ref_done = 0;
    self->draining = FALSE;
    self->mic_end = GST_CLOCK_TIME_NONE;
}

// The canceller's controls leave its latency as the defaults' one: its
// reference delay delays the reference only.
guint latency_samples(const HostRateCore& core) { return core.latency_samples(BlockControls{}); }

GstClockTime latency_time(const HostRateCore& core) {
    return gst_util_uint64_scale_int(latency_samples(core), GST_SECOND, static_cast<gint>(core.rate_hz()));
}

gsize sample_bytes(gboolean is_float) { return is_float ? sizeof(float) : sizeof(int16_t); }

// A gap as the aggregator queues a GAP event: a buffer flagged GAP without
// memory, whose duration is what it stands for.
bool is_empty_gap(GstBuffer* buffer) {
    return GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP) && gst_buffer_get_size(buffer) == 0;
}

// The samples an empty gap stands for: its duration at the stream's rate,
// taken between the sample positions of its two ends when it has a time, so
// that consecutive gaps add up without drift.
gsize gap_samples(GstBuffer* gap, guint rate_hz) {
    if (!GST_BUFFER_DURATION_IS_VALID(gap)) return 0;
    const auto samples_at = [rate_hz](GstClockTime time) {
        return gst_util_uint64_scale_round(time, rate_hz, GST_SECOND);
    };
    if (!GST_BUFFER_PTS_IS_VALID(gap)) return samples_at(GST_BUFFER_DURATION(gap));
    const GstClockTime start = GST_BUFFER_PTS(gap);
    return samples_at(start + GST_BUFFER_DURATION(gap)) - samples_at(start);
}

// Allocates the tail's buffer when there is none: before a stream, never on
// the way of its audio.
void arm_tail(GstVoxEchoCanceller* self) {
    if (self->tail == nullptr && self->core != nullptr)
        self->tail =
            gst_buffer_new_allocate(nullptr, StreamTail::capacity_samples(*self->core) * sample_bytes(TRUE), nullptr);
}

// How long "ref" may stay unlinked after the microphone's stream began: a
// decoder in front of it links its pad once it has found the stream's type,
// moments after the microphone's first data.
constexpr GstClockTime kReferenceLinkWait = GST_SECOND;

// Without a peer on "ref" the aggregator would wait for its data for ever:
// the pad gets a stream that has already ended, which the canceller takes as
// silence, as it takes any reference that ends early. Runs on the system
// clock's thread when the wait is over.
gboolean stand_in_for_unlinked_reference(GstClock*, GstClockTime, GstClockID wait, gpointer element) {
    GstVoxEchoCanceller* self = as_canceller(element);
    GstPad* ref = GST_PAD(self->ref_pad);
    const gboolean linked = gst_pad_is_linked(ref);
    GST_OBJECT_LOCK(self);
    // Stopped meanwhile (the wait is no longer this one), or linked in time.
    const bool due = self->ref_link_wait == wait && !self->ref_stand_in && !linked;
    if (due) self->ref_stand_in = TRUE;
    GST_OBJECT_UNLOCK(self);
    if (!due) return TRUE;
    GST_ELEMENT_WARNING(self, CORE, PAD,
                        ("Pad \"ref\" is not linked: the reference is taken as silence, so no echo is removed"),
                        (nullptr));
    gchar* stream_id = g_strdup_printf("%s/silent-reference", GST_ELEMENT_NAME(self));
    gst_pad_send_event(ref, gst_event_new_stream_start(stream_id));
    g_free(stream_id);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_send_event(ref, gst_event_new_segment(&segment));
    gst_pad_send_event(ref, gst_event_new_eos());
    return TRUE;
}

// The microphone's stream begins: without a peer on "ref", the canceller
// gives it a while to get one.
void wait_for_reference_link(GstVoxEchoCanceller* self) {
    if (gst_pad_is_linked(GST_PAD(self->ref_pad))) return;
    GST_OBJECT_LOCK(self);
    if (self->ref_link_wait == nullptr) {
        GstClock* clock = gst_system_clock_obtain();
        self->ref_link_wait = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + kReferenceLinkWait);
        gst_object_unref(clock);
        gst_clock_id_wait_async(self->ref_link_wait, stand_in_for_unlinked_reference, gst_object_ref(self),
                                gst_object_unref);
    }
    GST_OBJECT_UNLOCK(self);
}

void cancel_reference_link_wait(GstVoxEchoCanceller* self) {
    GST_OBJECT_LOCK(self);
    GstClockID wait = self->ref_link_wait;
    self->ref_link_wait = nullptr;
    self->ref_stand_in = FALSE;
    GST_OBJECT_UNLOCK(self);
    if (wait == nullptr) return;
    gst_clock_id_unschedule(wait);
    gst_clock_id_unref(wait);
}

gboolean canceller_start(GstAggregator* agg) {
    GstVoxEchoCanceller* self = as_canceller(agg);
    auto* core =
        new HostRateCore(voxplug::echo_canceller_ops(), voxplug::StreamSettings{}, true, voxplug::kLibraryRateHz);
    if (!core->ready()) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", core->error().c_str()), (nullptr));
        delete core;
        return FALSE;
    }
    self->core = core;
    restart_stream(self);
    arm_tail(self);
    // The estimate of an ended stream stays readable until the next one's
    // first block.
    g_atomic_int_set(&self->ref_delay_estimate_samples, -1);
    gst_aggregator_set_latency(agg, latency_time(*core), latency_time(*core));
    return TRUE;
}

gboolean canceller_stop(GstAggregator* agg) {
    GstVoxEchoCanceller* self = as_canceller(agg);
    cancel_reference_link_wait(self);
    restart_stream(self);
    self->mic_rate_hz = 0;
    self->ref_rate_hz = 0;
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

// The microphone's rate, when it is new: new converters, a new stream, a
// drain buffer of its size and the latency at that rate.
bool set_rate(GstVoxEchoCanceller* self, guint rate_hz) {
    if (self->core == nullptr || self->core->rate_hz() == rate_hz) return true;
    if (!self->core->set_rate(rate_hz)) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("%s", self->core->error().c_str()), (nullptr));
        return false;
    }
    restart_stream(self);
    gst_clear_buffer(&self->tail);
    arm_tail(self);
    const GstClockTime latency = latency_time(*self->core);
    gst_aggregator_set_latency(GST_AGGREGATOR(self), latency, latency);
    return true;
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
        (pad == self->mic_pad ? self->mic_rate_hz : self->ref_rate_hz) = GST_AUDIO_INFO_RATE(&info);
        if (self->mic_rate_hz != 0 && self->ref_rate_hz != 0 && self->mic_rate_hz != self->ref_rate_hz) {
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                              ("The reference runs at %d Hz and the microphone at %d Hz: they must share one rate",
                               self->ref_rate_hz, self->mic_rate_hz),
                              (nullptr));
            gst_event_unref(event);
            return FALSE;
        }
        if (pad == self->mic_pad && !set_rate(self, static_cast<guint>(self->mic_rate_hz))) {
            gst_event_unref(event);
            return FALSE;
        }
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
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && pad == self->mic_pad) wait_for_reference_link(self);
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
    BlockControls controls;
    controls.ref_delay_samples = g_atomic_int_get(&self->ref_delay_samples);
    HostRateCore& core = *self->core;
    if (self->mic_is_float) {
        auto* o = reinterpret_cast<float*>(out);
        auto* m = reinterpret_cast<const float*>(mic);
        if (ref == nullptr || !self->ref_is_float)
            core.process(m, reinterpret_cast<const int16_t*>(ref), o, frames, controls);
        else core.process(m, reinterpret_cast<const float*>(ref), o, frames, controls);
    } else {
        auto* o = reinterpret_cast<int16_t*>(out);
        auto* m = reinterpret_cast<const int16_t*>(mic);
        if (ref == nullptr || !self->ref_is_float)
            core.process(m, reinterpret_cast<const int16_t*>(ref), o, frames, controls);
        else core.process(m, reinterpret_cast<const float*>(ref), o, frames, controls);
    }
    const float estimate_ms = core.reference_delay().estimate_ms;
    g_atomic_int_set(&self->ref_delay_estimate_samples,
                     estimate_ms < 0.0f ? -1 : static_cast<gint>(estimate_ms * 16.0f));
}

enum class Consumed { kAll, kWaitingForReference, kError };

// Consumes reference samples against the current microphone samples (`mic`,
// `mic_frames` of them; `out` may be `mic`), as far as the reference reaches.
// Where there is no reference, because it has ended or (live) it is late past
// the aggregator's timeout, silence stands in; a gap on "ref" is silence too,
// for as many samples as it lasts.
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
        // A buffer flagged GAP holds silence, or nothing but its duration.
        const bool silent = GST_BUFFER_FLAG_IS_SET(ref, GST_BUFFER_FLAG_GAP);
        GstMapInfo ref_map = GST_MAP_INFO_INIT;
        gsize ref_frames;
        if (is_empty_gap(ref)) {
            ref_frames = gap_samples(ref, self->core->rate_hz());
        } else if (gst_buffer_map(ref, &ref_map, GST_MAP_READ)) {
            ref_frames = ref_map.size / ref_bytes;
        } else {
            gst_buffer_unref(ref);
            failed = true;
            break;
        }
        const gsize frames = std::min(mic_frames - self->mic_done, ref_frames - self->ref_done);
        run_core(self, mic_at, silent ? nullptr : ref_map.data + self->ref_done * ref_bytes, out_at, frames);
        if (ref_map.memory != nullptr) gst_buffer_unmap(ref, &ref_map);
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

// The microphone buffer at the head of "sink" into self->out, which has
// room for all of it; an empty gap is silence, run in place in the output.
Consumed consume_microphone(GstVoxEchoCanceller* self, GstBuffer* mic, bool timed_out) {
    GstMapInfo out_map;
    if (!gst_buffer_map(self->out, &out_map, GST_MAP_READWRITE)) return Consumed::kError;
    const gsize mic_frames = out_map.size / sample_bytes(self->mic_is_float);
    Consumed consumed = Consumed::kError;
    if (is_empty_gap(mic)) {
        // What is not processed yet is still silence on a later call.
        if (self->mic_done == 0) memset(out_map.data, 0, out_map.size);
        consumed = consume(self, out_map.data, out_map.data, mic_frames, timed_out);
    } else {
        GstMapInfo mic_map;
        if (gst_buffer_map(mic, &mic_map, GST_MAP_READ)) {
            consumed = consume(self, mic_map.data, out_map.data, mic_frames, timed_out);
            gst_buffer_unmap(mic, &mic_map);
        }
    }
    gst_buffer_unmap(self->out, &out_map);
    return consumed;
}

// After the microphone's EOS: the stream's tail (stream_tail.h), silence for
// the microphone in place in the tail buffer against the rest of the
// reference; then the tail goes out and the element ends the stream, which
// starts afresh after that.
GstFlowReturn drain(GstAggregator* agg, bool timed_out) {
    GstVoxEchoCanceller* self = as_canceller(agg);
    if (!self->stream_tail.owed()) return GST_FLOW_EOS;
    if (self->tail == nullptr) {
        GST_WARNING_OBJECT(self, "no buffer for the tail: the last %u samples are lost", latency_samples(*self->core));
        return GST_FLOW_EOS;
    }
    if (!self->draining) {
        const gsize tail_samples = StreamTail::begin(*self->core, BlockControls{});
        gst_buffer_set_size(self->tail, static_cast<gssize>(tail_samples * sample_bytes(self->mic_is_float)));
        gst_buffer_memset(self->tail, 0, 0, gst_buffer_get_size(self->tail));
        self->mic_done = 0;
        self->draining = TRUE;
    }
    const gsize frames = gst_buffer_get_size(self->tail) / sample_bytes(self->mic_is_float);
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
        const gsize bytes = is_empty_gap(mic)
                                ? gap_samples(mic, self->core->rate_hz()) * sample_bytes(self->mic_is_float)
                                : gst_buffer_get_size(mic);
        self->out = gst_buffer_new_allocate(nullptr, bytes, nullptr);
        gst_buffer_copy_into(self->out, mic, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
        // The output is sound even where the input was a gap: it carries
        // what came before, one latency later.
        GST_BUFFER_FLAG_UNSET(self->out, GST_BUFFER_FLAG_GAP);
        GST_BUFFER_FLAG_UNSET(self->out, GST_BUFFER_FLAG_DROPPABLE);
        self->mic_done = 0;
    }
    const Consumed consumed = consume_microphone(self, mic, timeout);
    if (consumed == Consumed::kAll) {
        self->stream_tail.took(gst_buffer_get_size(self->out) / sample_bytes(self->mic_is_float));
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

enum { kPropRefDelay = 1, kPropRefDelayEstimate };

void canceller_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    if (id != kPropRefDelay) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    const auto ms = static_cast<float>(g_value_get_double(value));
    g_atomic_int_set(&as_canceller(object)->ref_delay_samples, voxplug::reference_delay_control(ms));
}

double samples_to_ms(gint samples) { return samples < 0 ? -1.0 : samples / 16.0; }

void canceller_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    GstVoxEchoCanceller* self = as_canceller(object);
    if (id == kPropRefDelay) g_value_set_double(value, samples_to_ms(g_atomic_int_get(&self->ref_delay_samples)));
    else if (id == kPropRefDelayEstimate)
        g_value_set_double(value, samples_to_ms(g_atomic_int_get(&self->ref_delay_estimate_samples)));
    else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

}  // namespace

static void gst_vox_echo_canceller_class_init(GstVoxEchoCancellerClass* klass) {
    auto* element_class = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template_with_gtype(element_class, &src_template, GST_TYPE_AGGREGATOR_PAD);
    gst_element_class_add_static_pad_template_with_gtype(element_class, &sink_template, GST_TYPE_AGGREGATOR_PAD);
    gst_element_class_add_static_pad_template_with_gtype(element_class, &ref_template, GST_TYPE_AGGREGATOR_PAD);
    gst_element_class_set_static_metadata(element_class, "voicekit echo canceller", "Filter/Effect/Audio",
                                          "Removes the loudspeaker's echo (pad ref) from microphone audio "
                                          "(pad sink) with a recurrent network",
                                          voxplug::kMaker);
    auto* agg_class = GST_AGGREGATOR_CLASS(klass);
    agg_class->start = canceller_start;
    agg_class->stop = canceller_stop;
    agg_class->flush = canceller_flush;
    agg_class->sink_event = canceller_sink_event;
    agg_class->update_src_caps = canceller_update_src_caps;
    agg_class->aggregate = canceller_aggregate;
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = canceller_set_property;
    object_class->get_property = canceller_get_property;
    g_object_class_install_property(
        object_class, kPropRefDelay,
        g_param_spec_double(
            "ref-delay", "Reference delay",
            "How much later than the reference its echo reaches the microphone, in ms: -1 "
            "estimates it (auto); 0-500 fixes it. Delays the reference only; may change while "
            "playing",
            -1.0, voxplug::kMaxReferenceDelayMs, -1.0,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(
        object_class, kPropRefDelayEstimate,
        g_param_spec_double("ref-delay-estimate", "Reference delay estimate",
                            "The estimated delay of the echo behind the reference, in ms; -1 until an estimate "
                            "is trusted",
                            -1.0, voxplug::kMaxReferenceDelayEstimateMs, -1.0,
                            static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

static void gst_vox_echo_canceller_init(GstVoxEchoCanceller* self) {
    self->mic_pad = add_sink_pad(self, &sink_template);
    self->ref_pad = add_sink_pad(self, &ref_template);
    self->ref_delay_samples = voxplug::kReferenceDelayAuto;
    self->ref_delay_estimate_samples = -1;
    new (&self->stream_tail) StreamTail();
}
