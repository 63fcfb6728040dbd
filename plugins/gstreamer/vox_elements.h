// The GStreamer elements of the voicekit plug-in, a file each
// (vox_voice_changer.cpp and vox_noise_suppressor.cpp on the base in
// vox_filter.h, vox_echo_canceller.cpp), registered by plugin.cpp.
//
//   voxvoicechanger      voice changer, property "voice"
//   voxnoisesuppressor   noise suppressor, properties "mix" (percent) and
//                        "synthesis" (full, the default, or designed; taken
//                        when the element starts)
//   voxechocanceller     echo canceller: microphone on pad "sink", what the
//                        loudspeaker played on pad "ref"
//
// All take and give audio/x-raw S16LE or F32LE, mono, at any rate from 8000
// to 192000 Hz: the libraries run at 16 kHz, and at another rate the element
// converts to it and back inside (host_rate_core.h), so no audioresample is
// needed. Each element delays the audio by its latency, at 16 kHz
// kBlockSamples - 1 + 384 samples (87.9375 ms; 1023 + 940 for "uncle"), at
// other rates that and the converters' delay, and adds it to the latency
// query; buffers keep their timestamps. At EOS each pushes the rest, one latency more than it was
// given, so that nothing of the input is lost, then forwards the EOS.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

GType gst_vox_voice_changer_get_type(void);
GType gst_vox_noise_suppressor_get_type(void);
GType gst_vox_echo_canceller_get_type(void);

G_END_DECLS

// The caps every pad of the three accepts.
#define VOXPLUG_GST_CAPS                                                                                   \
    "audio/x-raw, format = (string) { S16LE, F32LE }, rate = (int) [ 8000, 192000 ], channels = (int) 1, " \
    "layout = (string) interleaved"
