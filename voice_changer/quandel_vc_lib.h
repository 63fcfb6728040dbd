// The voice changer's signal processing: the short-time Fourier analysis and
// synthesis (Convertor), the effect table and the three voices.
//
// "robot" and "joker" change the 8 frame spectra of a call in place; "uncle"
// is a time-domain pitch shifter (synchronised overlap-add, then resampling)
// that writes its own 1024 output samples. All persistent audio state of the
// pitch shifter lives in a PitchShifter object owned by the stream
// (audio_vc.h), so fresh instances can be made for tests.
#pragma once

#include <array>
#include <string_view>
#include <unordered_map>

#include "audio_fft.h"
#include "export.h"
#include "frame_geometry.h"

namespace vox {

// Short-time Fourier transform of one call: `preprocess` analyses a span into
// spec[0] (real parts) and spec[1] (imaginary parts), effects change them,
// `postprocess` overlap-adds them into the caller's accumulator. Member order
// matters: an effect receives &spec[0] and reaches spec[1] directly behind it.
class Convertor {
public:
    Convertor() { reset(); }
    // Makes the object as freshly constructed: spectra and buffers zero,
    // transform prepared for 512 points.
    void reset();
    void preprocess(const float* span);  // reads 1408 samples
    void postprocess(float* acc);        // updates the 1408-sample accumulator
    // preprocess followed by postprocess for a call whose effect leaves the
    // spectra alone: each frame goes from the forward transform straight
    // into the inverse one. The accumulator receives the same bits; `spec` is
    // not written.
    void resynthesise(const float* span, float* acc);

    SpectrumBlock spec[2];
    std::array<float, kFrameSamples> frame_buf;
    std::array<float, kBins> re_buf;
    std::array<float, kBins> im_buf;
    audiofft::AudioFFT fft;
};

// Pitch shifter ("uncle"): its tables, audio state and scratch. Trivially
// copyable; zero is the load-time state.
constexpr int kSegmentSamples = 1024;                             // analysis segment, windowed by hann_win
constexpr int kSegmentInHop = 512;                                // segments read every 512 input samples
constexpr int kSegmentOutHop = 288;                               // ... and laid down every 288 places
constexpr int kSearchOffsets = 60;                                // start moved by 0..59 samples
constexpr int kCompressedSamples = 576;                           // 2 x 288 new samples per call
constexpr int kInKeepSamples = 572;                               // input kept from the previous call
constexpr int kInBufferSamples = kInKeepSamples + kBlockSamples;  // 1596
constexpr int kOlaSamples = kSegmentOutHop + kSegmentSamples;     // 1312
constexpr float kSearchErrorLimit = 676.0f;                       // worse than this: nominal start

struct PitchShifter {
    // Tables, filled by vc_lib_init (or on first use).
    bool tables_ready;
    float i_hann_win[kSegmentOutHop];     // window-sum normaliser
    float xp[kCompressedSamples];         // xp[i] = i
    float interpolate_xp[kBlockSamples];  // output positions on the xp scale
    // The resampling walk, done once: output sample i (1..1022) lies in the
    // grid interval ending at interp_index[i], at distances interp_w0[i] =
    // xp[j] - x and interp_w1[i] = x - xp[j - 1] from its ends.
    int16_t interp_index[kBlockSamples];
    float interp_w0[kBlockSamples];
    float interp_w1[kBlockSamples];

    // Audio state carried from one "uncle" call to the next.
    float in_buffer[kInBufferSamples];
    float OLA_buffer[kOlaSamples];         // windowed overlap-add
    float OLA_no_win_buffer[kOlaSamples];  // the same without window
    float ideal_overlap[kSegmentOutHop];   // target of the next search

    // Scratch, rewritten in full by every call.
    float calculate_overlap[kSegmentOutHop];  // head of the candidate under test
    float interpolate_buffer[kCompressedSamples];
    float new_yp[kBlockSamples];
    float data_buffer[kBlockSamples];
    float out_one_frame[kBlockSamples];  // time-domain output of the effect
};

// An effect works on the spectrum pair (real plane, imaginary plane behind
// it) and may read the call's 1024 input samples; "uncle" uses the pitch
// shifter state instead.
using EffectFn = void (*)(SpectrumBlock* spectrum, const float* block, PitchShifter& shifter);
using EffectTable = std::unordered_map<std::string_view, EffectFn>;

// Runs the effect `tbl` lists under `name` and copies the time-domain effect
// output into `dst`; an unknown name does nothing and leaves `dst` alone.
void process_frame(SpectrumBlock* spectrum, const float* block, std::string_view name, float* dst,
                   PitchShifter& shifter);

// Voices.
void VC_robot(SpectrumBlock* spectrum, const float* block, PitchShifter& shifter);
void VC_joker(SpectrumBlock* spectrum, const float* block, PitchShifter& shifter);
void VC_uncle(SpectrumBlock* spectrum, const float* block, PitchShifter& shifter);

// Spectral helpers.
float calculate_energy(const SpectrumBlock* spectrum);
void interpolate(SpectrumBlock* spectrum, float ratio);

// Pitch shifter steps.
void move_buffer(float* buf, int length, int keep, int from, int fill, const float* src);
float calculate_area(const float* a, const float* b);
void interpolate_signal(PitchShifter& shifter, const float* y, int count);
// interpolate_signal(shifter, y, 1024) with the walk taken from the tables
// (the same bits; the tables must be filled).
void resample(PitchShifter& shifter, const float* y);
// err[j] = calculate_area(ideal_overlap, in_buffer + base + j), the same
// bits, for the 60 offsets j (computed for all of them together).
void segment_errors(const PitchShifter& shifter, int base, float* err);
// Start, within base..base + 59 of in_buffer, of the segment whose head best
// matches ideal_overlap (squared error); earliest on ties, base when none is
// below 676. Leaves calculate_overlap holding the last candidate, offset 59.
int best_segment_start(PitchShifter& shifter, int base);
void SOLA(PitchShifter& shifter, const float* block);
void get_i_hann_win(PitchShifter& shifter, int count);
void init_xp(PitchShifter& shifter);
void init_interpolate_xp(PitchShifter& shifter);
// Fills the tables (what vc_lib_init does, without its check).
void fill_tables(PitchShifter& shifter);
// Fills the three tables and checks them; prints "vc_init fail" and returns
// -1 if a check value is zero, 0 otherwise.
int vc_lib_init(PitchShifter& shifter);

// The 1024-point segment window (six-decimal table, tools/gen/gen_windows).
extern const float hann_win[kSegmentSamples];

}  // namespace vox

// Exported data: the effect table and the pitch shifter's search vectors of
// the library's stream (mirrored from it after every "uncle" call).
extern VOX_EXPORT const vox::EffectTable tbl;
extern VOX_EXPORT float calculate_overlap[vox::kSegmentOutHop];
extern VOX_EXPORT float ideal_overlap[vox::kSegmentOutHop];
