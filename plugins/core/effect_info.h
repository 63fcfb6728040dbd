// What every plug-in format says about the effects: names, maker, licence,
// and the control ranges (the rates are host_rate_core.h's).
#pragma once

#include "noise_suppressor.h"

namespace voxplug {

constexpr const char* kMaker = "voicekit developers";
// The libraries link FFTW (GPL-2.0-or-later), and so do the plug-ins.
constexpr const char* kLicence = "GPL-2.0-or-later";

constexpr int kDefaultVoice = 1;  // robot
constexpr unsigned kMaxMixPercent = NS_MIX_PERCENT_MAX;

}  // namespace voxplug
