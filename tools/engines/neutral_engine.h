// The neutral inference engine of voxproc: no network, fixed outputs chosen so
// that the noise suppressor and the echo canceller run end to end and leave
// the audio close to what went in.
//
//  - Noise suppressor (three inputs "input", "h0", "c0"): a fixed mask made
//    for one of the suppressor's two syntheses (synthesis.h).
//    Full synthesis, which applies each mask value as a gain on its analysed
//    bin: mask 1 everywhere, so the input comes back 384 samples later,
//    within one step of the output's truncation.
//    Designed synthesis: every frame gets the per-bin mask
//    min(1, (1.35 / bin_gain[b])^0.3). The suppressor multiplies
//    its compressed magnitude feature, (bin_gain[b] * log1p(a) / 1.35)^0.3, by
//    the mask before undoing the power law and the log, so this mask undoes
//    the frequency weighting exactly where bin_gain exceeds 1.35 (bins
//    12-137, a few hundred Hz to about 4 kHz at 16 kHz) and leaves mask 1
//    elsewhere: a sigmoid mask cannot exceed 1, so bins with a gain below 1.35
//    come back slightly compressed, (1 + a)^(bin_gain[b] / 1.35) - 1 instead
//    of a. The masks are given as logits; mask 1 is the logit +inf, which the
//    logistic function maps to exactly 1. Both the 16-bit and the float path
//    are served (told apart by the byte size of the "input" tensor).
//  - Echo canceller (four inputs "mic", "lpb", "h0", "c0"): masks 1, 1 and 0
//    (logits +inf, +inf, -inf), which return the microphone signal unchanged
//    apart from the 384-sample delay; the reference has no influence.
//  - Both: the hidden and cell state outputs are the state inputs converted
//    back to float, so the recurrent state is fed back unchanged.
//
// Host values: the first (passed to nn_open_raw) selects the network and must
// be 0, the neutral one; open fails for any other value. The other four are
// accepted and ignored. Handles are never 0.
#pragma once

#include "nn_engine.h"
#include "synthesis.h"

namespace voxproc {

// A new neutral engine whose noise-suppressor mask is made for `synthesis`
// (the engine cannot tell which one the library runs, so the host says):
// designed, min(1, (1.35 / bin_gain)^0.3), near-transparent there; full, 1
// everywhere, the input itself. nullptr if memory runs out.
NnEngine* neutral_engine_create(vox::Synthesis synthesis = vox::Synthesis::designed);
// Releases an engine from neutral_engine_create; nullptr is ignored.
void neutral_engine_destroy(NnEngine* engine);

}  // namespace voxproc
