// Long-running hosts for the three built libraries, shared by the soak, the
// concurrency and the floating-point trap tests.
//
// Each driver plays one library through the C entry points of its .so for a
// number of cycles of 250 blocks. Every cycle replays the same input and the
// same engine script, so from the second cycle on every cycle's output must
// be the same bit for bit (anything that drifts, grows or wraps shows up).
// Along the way the driver checks what holds for every block:
//  - outputs stay in range and failed calls leave the output unwritten;
//  - on the neutral paths (voice changer pass-through, noise suppressor mix
//    0, echo canceller masks 1, 1, 0) the output is the input delayed by 384
//    samples, and impulses injected into silence come out exactly 384 later;
//  - the cell state the engine receives follows the rescaling schedule of a
//    64-bit model counter (noise suppressor every 125/124 16-bit calls, echo
//    canceller every 250th successful call), with failed calls injected.
// A driver allocates nothing once its first cycle is done (the warm-up), so
// the tests can count allocations and watch the resident size over the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "library_entry_points.h"

namespace vox_rel {

constexpr int kBlock = 1024;
constexpr int kDelay = 384;
constexpr int kCycleBlocks = 250;
constexpr int kSegmentBlocks = 25;  // ten segments per cycle
constexpr int16_t kImpulse = 20000;

// ---------------------------------------------------------------- signal --

// A deterministic block source, cheap enough for 100,000 blocks: sections of
// 32 blocks with a gliding harmonic tone, tone plus noise, silence with one
// impulse in its middle block, noise, and a clipped loud tone. restart()
// replays the same blocks from the beginning.
class SignalSource {
public:
    explicit SignalSource(uint32_t seed);
    void restart();
    // Writes the next block; returns the place of its impulse, or -1.
    int next(int16_t* block);

private:
    static constexpr int kTable = 2048;
    std::array<float, kTable> wave_{};  // one period of the harmonic tone
    uint32_t seed_;
    uint32_t rng_ = 0;
    double phase_ = 0.0;  // in table places
    int block_ = 0;
    double noise();
};

// ------------------------------------------------------------- libraries --

// The designed entry points and the instance API of each library.
using vox_test::AecLibrary;
using vox_test::NsLibrary;
using vox_test::VcLibrary;
using vox_test::load_echo_canceller;
using vox_test::load_noise_suppressor;
using vox_test::load_voice_changer;

// ---------------------------------------------------------------- report --

struct DriveReport {
    const char* library = "";
    int cycles = 0;
    size_t blocks = 0;           // block calls made
    size_t failed_calls = 0;     // calls that returned -1 (all injected)
    size_t neutral_samples = 0;  // output samples compared with the delayed input
    size_t impulses = 0;         // impulses found exactly 384 samples later
    size_t rescales = 0;         // rescaling calls the model expected (and saw)
    size_t state_checks = 0;     // cell-state tensors compared with the model
    size_t cycles_compared = 0;  // cycles compared with the second one
    uint64_t output_hash = 0;    // FNV-1a of every output sample of the run
    // Memory after the first cycle and at the end.
    size_t allocations_after_warmup = 0, allocations_at_end = 0;
    size_t resident_after_warmup = 0, resident_at_end = 0;
    size_t heap_after_warmup = 0, heap_at_end = 0;

    int problems = 0;
    char first_problem[320] = "";
    // Counts a problem and keeps the text of the first (printf format).
    void problem(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // One line: what was run and checked, and the first problem if any.
    void describe(char* text, size_t size) const;
};

DriveReport drive_voice_changer(const VcLibrary& lib, int cycles, uint32_t seed);
DriveReport drive_noise_suppressor(const NsLibrary& lib, int cycles, uint32_t seed);
DriveReport drive_echo_canceller(const AecLibrary& lib, int cycles, uint32_t seed);

// ---------------------------------------------------------------- memory --

// Under AddressSanitizer and ThreadSanitizer the process's memory is theirs
// (shadow memory, quarantine), and under an emulator such as qemu-arm the
// resident size is the emulator's (its translated code grows with every
// load): there the resident size says nothing about us.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VOX_TEST_EMULATED)
constexpr bool kResidentSizeIsOurs = false;
#else
constexpr bool kResidentSizeIsOurs = true;
#endif

// Resident set size of this process (from /proc/self/statm), in bytes.
size_t resident_bytes();
// Bytes of heap in use as the C library's allocator counts them (mallinfo2),
// 0 where that is not available (under the sanitizers' allocators).
size_t heap_bytes_in_use();

uint64_t fnv1a_update(uint64_t hash, const void* data, size_t bytes);
constexpr uint64_t kFnvBasis = 1469598103934665603ull;

}  // namespace vox_rel
