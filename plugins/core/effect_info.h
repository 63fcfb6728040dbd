// What every plug-in format says about the effects: names, maker, licence,
// the only sample rate the libraries run at, and the control ranges.
#pragma once

namespace voxplug {

constexpr const char* kMaker = "voicekit developers";
// The libraries link FFTW (GPL-2.0-or-later), and so do the plug-ins.
constexpr const char* kLicence = "GPL-2.0-or-later";

// The libraries process 16 kHz audio; hosts at other rates resample around
// the plug-in (PipeWire's audio.rate, GStreamer's audioresample).
constexpr unsigned long kSampleRateHz = 16000;

constexpr int kDefaultVoice = 1;  // robot
constexpr unsigned kMaxMixPercent = 100;

}  // namespace voxplug
