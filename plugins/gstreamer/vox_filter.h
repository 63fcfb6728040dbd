// GstVoxFilter: the abstract base of voxvoicechanger (vox_voice_changer.cpp)
// and voxnoisesuppressor (vox_noise_suppressor.cpp), an in-place audio
// filter that owns the effect's HostRateCore (made when the element starts,
// set to the caps' rate when they come), runs it over each buffer, adds its
// latency to the latency query and, at EOS, pushes the stream's tail
// (stream_tail.h) before forwarding the EOS. A subclass names its effect
// (the class's `ops`) and its properties, which set the controls below.
#pragma once

#include <gst/audio/gstaudiofilter.h>
#include <gst/gst.h>

#include "host_rate_core.h"
#include "stream_tail.h"

struct GstVoxFilter {
    GstAudioFilter parent;
    voxplug::HostRateCore* core;  // from start to stop
    gboolean is_float;            // F32LE, else S16LE
    // The controls (atomic access): the voice and the mix are read once per
    // buffer, the synthesis (its NsSynthesis number, the property's value)
    // when the element starts.
    gint voice;
    gint mix_percent;
    gint synthesis;
    GstBuffer* tail;  // room for the tail: its largest length in F32LE
    voxplug::StreamTail stream_tail;
    GstClockTime input_end;  // end time of the last input buffer, if known
};

struct GstVoxFilterClass {
    GstAudioFilterClass parent_class;
    const voxplug::BlockStreamOps& (*ops)();
};

GType gst_vox_filter_get_type();

inline GstVoxFilter* gst_vox_filter_cast(gpointer object) {
    return G_TYPE_CHECK_INSTANCE_CAST(object, gst_vox_filter_get_type(), GstVoxFilter);
}
