// Oracle engines: inference engines handed the signal the library should give
// back, which answer every block call with the best masks the library's
// synthesis allows for it. Run through the real library, they give the
// ceiling that no network feeding the same synthesis can pass.
//
//  - Noise suppressor, designed synthesis. The library rebuilds bin magnitude
//    expm1((m c)^(1/0.3)) from the mask m and its compressed feature
//    c = (gain log1p(|Y|) / 1.35)^0.3 of the noisy bin Y, with Y's phase. The
//    magnitude |S| of the clean bin needs m c = log1p(|S|)^0.3; the output
//    grows with m, so m = clamp(log1p(|S|)^0.3 / c, 0, 1) is the mask nearest
//    to it (0 where c is 0: that bin comes back 0 whatever the mask).
//  - Noise suppressor, full synthesis (mask as a gain on |Y|, Y's phase):
//    m = clamp(|S| / |Y|, 0, 1).
//  - Echo canceller. The resynthesis gives the bin (M0 + M2) re + j (M1 + M2) im
//    (M2 times the magnitude along the bin's own phase adds M2 to both
//    parts), with M0, M1, M2 in [0, 1]. The masks minimise
//    |output - S|^2 for the clean near-end bin S: with a = M0 + M2 and
//    b = M1 + M2, a weighted least-squares problem over the hexagon
//    0 <= a, b <= 2, |a - b| <= 1 (exactly the pairs that such masks can
//    make), solved in closed form per bin; then M2 = max(0, a - 1, b - 1).
//
// The engine counts its nn_forward calls to know which block the library is
// at, so it serves one stream from its start, without failed calls. States go
// back unchanged, as the neutral engine's do. The mask is computed from the
// engine's own analysis of the input (the same window and transform), not
// from the quantised features it is handed.
#pragma once

#include <cstdint>
#include <vector>

#include "nn_engine.h"

namespace vox_eval {

enum class OracleKind { noise_designed, noise_full, echo };

// `input` is what the library is given (the noisy signal, or the microphone),
// `target` what it should give back (the clean speech, or the near-end speech
// as the microphone picks it up), both from the start of the stream.
// nullptr if memory runs out.
NnEngine* oracle_engine_create(OracleKind kind, std::vector<int16_t> input, std::vector<int16_t> target);
void oracle_engine_destroy(NnEngine* engine);

// The pair (a, b) = (M0 + M2, M1 + M2) nearest to the target bin (s_re, s_im)
// for the microphone bin (re, im), and the three masks that give it.
struct EchoMasks {
    double m0, m1, m2;
};
EchoMasks best_echo_masks(double re, double im, double s_re, double s_im);

}  // namespace vox_eval
