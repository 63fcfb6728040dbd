// Which copy of the network's kernels runs: the best one the processor can
// run, or the one VOX_ENGINE_ISA names (for tests and benchmarks).
#pragma once

#include <string>

#include "network_kernels.h"

namespace vox_engine {

// The kernels for `requested` (VOX_ENGINE_ISA's value): nullptr or "" picks
// the best this processor runs. An unknown name, or one this processor
// cannot run, gives nullptr with `error` saying so.
const NetworkKernels* choose_kernels(const char* requested, std::string& error);

// Every copy this build holds, the baseline first; `count` receives how many.
const NetworkKernels* const* built_kernels(int& count);

}  // namespace vox_engine
