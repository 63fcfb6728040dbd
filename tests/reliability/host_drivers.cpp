#include "host_drivers.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc_counter.h"
#include "scripted_engine.h"

namespace vox_rel {

// --------------------------------------------------------------- signal --

SignalSource::SignalSource(uint32_t seed) : seed_(seed) {
    for (int k = 0; k < kTable; ++k) {
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * M_PI * h * k / kTable) / h;
        wave_[k] = static_cast<float>(v);
    }
    restart();
}

void SignalSource::restart() {
    rng_ = seed_;
    phase_ = 0.0;
    block_ = 0;
}

double SignalSource::noise() {
    rng_ = rng_ * 1664525u + 1013904223u;
    return static_cast<double>(rng_ >> 8) / 8388608.0 - 1.0;
}

int SignalSource::next(int16_t* block) {
    const int section = block_ % 32;
    // The tone's pitch glides between 80 and 200 Hz (at 16 kHz), one value
    // per block.
    const double seconds = block_ * static_cast<double>(kBlock) / 16000.0;
    const double pitch = 140.0 + 60.0 * std::sin(2.0 * M_PI * 0.7 * seconds);
    const double step = pitch * kTable / 16000.0;
    int impulse = -1;
    for (int n = 0; n < kBlock; ++n) {
        phase_ += step;
        if (phase_ >= kTable) phase_ -= kTable;
        const double tone = wave_[static_cast<int>(phase_)];
        double x;
        if (section < 10) x = 0.25 * tone;
        else if (section < 18) x = 0.2 * tone + 0.05 * noise();
        else if (section < 21) x = 0.0;
        else if (section < 27) x = 0.1 * noise();
        else x = 1.5 * tone;  // clips
        const double scaled = std::floor(x * 32768.0);
        block[n] = static_cast<int16_t>(scaled > 32767 ? 32767 : (scaled < -32768 ? -32768 : scaled));
    }
    // One impulse in the middle of the three silent blocks, so the 384
    // samples on either side of it are silent too.
    if (section == 19) {
        impulse = (block_ * 37 + 100) % kBlock;
        block[impulse] = kImpulse;
    }
    ++block_;
    return impulse;
}

// --------------------------------------------------------------- report --

void DriveReport::problem(const char* format, ...) {
    if (problems++ == 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(first_problem, sizeof first_problem, format, args);
        va_end(args);
    }
}

void DriveReport::describe(char* text, size_t size) const {
    std::snprintf(text, size,
                  "%s: %zu blocks (%d cycles), %zu failed calls, %zu neutral samples, %zu impulses, "
                  "%zu rescales, %zu state checks, %zu cycles compared, problems %d%s%s",
                  library, blocks, cycles, failed_calls, neutral_samples, impulses, rescales, state_checks,
                  cycles_compared, problems, problems ? ": " : "", first_problem);
}

// --------------------------------------------------------------- memory --

size_t resident_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return 0;
    char text[128] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    unsigned long size = 0, resident = 0;
    if (std::sscanf(text, "%lu %lu", &size, &resident) != 2) return 0;
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t heap_bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 0;
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

uint64_t fnv1a_update(uint64_t hash, const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    return hash;
}

// -------------------------------------------------------------- drivers --

namespace {

constexpr int16_t kSentinel = 0x5A5A;
constexpr int kPlane = 257 * 8;
constexpr int kStates = 384;

// The block before `cur` in the stream the library saw and the current one;
// output place n of a call is stream place n - 384, that is prev[640 + n]
// for n < 384 and cur[n - 384] from there on.
struct StreamWindow {
    int16_t prev[kBlock] = {};
    int prev_impulse = -1;
    int16_t cur[kBlock] = {};
    int cur_impulse = -1;

    int16_t delayed(int n) const { return n < kDelay ? prev[kBlock - kDelay + n] : cur[n - kDelay]; }
    // Output place of an impulse this call shows, or -1.
    int impulse_place() const {
        if (prev_impulse >= kBlock - kDelay) return prev_impulse - (kBlock - kDelay);
        if (cur_impulse >= 0 && cur_impulse < kBlock - kDelay) return cur_impulse + kDelay;
        return -1;
    }
    void accept() {
        std::memcpy(prev, cur, sizeof prev);
        prev_impulse = cur_impulse;
    }
};

// Checks a neutral call's output against the delayed input: equal within
// `tolerance`, the impulse (if the call shows one) at its place and silence
// around it. `exact_clamp` maps -32768 to -32767 first (the network paths).
void check_neutral(DriveReport& report, const StreamWindow& w, const int16_t* out, int tolerance, bool clamp_minimum,
                   size_t block) {
    for (int n = 0; n < kBlock; ++n) {
        int expected = w.delayed(n);
        if (clamp_minimum && expected == -32768) expected = -32767;
        if (std::abs(out[n] - expected) > tolerance) {
            report.problem("block %zu sample %d: %d, delayed input %d", block, n, out[n], expected);
            return;
        }
    }
    report.neutral_samples += kBlock;
    const int place = w.impulse_place();
    if (place < 0) return;
    if (std::abs(out[place] - kImpulse) > tolerance) {
        report.problem("block %zu: impulse at %d came out as %d", block, place, out[place]);
        return;
    }
    for (int d = 1; d <= 8; ++d)
        for (const int n : {place - d, place + d})
            if (n >= 0 && n < kBlock && std::abs(out[n]) > tolerance) {
                report.problem("block %zu: %d next to the impulse at %d", block, out[n], place);
                return;
            }
    ++report.impulses;
}

void memory_mark(size_t& allocations, size_t& resident, size_t& heap) {
    // A first reading brings in the pages of the reading code itself.
    resident_bytes();
    heap_bytes_in_use();
    allocations = vox_test::allocation_count();
    resident = resident_bytes();
    heap = heap_bytes_in_use();
}

// What every driver keeps of a run: the per-cycle output hash (cycle 0 starts
// from the load-time state, every later cycle must repeat cycle 1), the hash
// of the whole run, and memory after the first cycle (the warm-up) and at the
// end.
class RunRecord {
public:
    explicit RunRecord(DriveReport& report) : report_(report) {}

    // The place of `block` in its cycle; a cycle's first block closes the
    // cycle before it.
    int start_block(size_t block) {
        const int block_in_cycle = static_cast<int>(block % kCycleBlocks);
        if (block_in_cycle == 0 && block > 0) end_cycle();
        if (block == kCycleBlocks)
            memory_mark(report_.allocations_after_warmup, report_.resident_after_warmup, report_.heap_after_warmup);
        return block_in_cycle;
    }
    void add(const int16_t* out) {
        cycle_hash_ = fnv1a_update(cycle_hash_, out, kBlock * sizeof(int16_t));
        run_hash_ = fnv1a_update(run_hash_, out, kBlock * sizeof(int16_t));
    }
    void finish() {
        end_cycle();
        memory_mark(report_.allocations_at_end, report_.resident_at_end, report_.heap_at_end);
        report_.output_hash = run_hash_;
    }

private:
    DriveReport& report_;
    uint64_t cycle_hash_ = kFnvBasis;
    uint64_t reference_ = 0;  // cycle 1's hash
    int cycle_ = 0;
    uint64_t run_hash_ = kFnvBasis;

    void end_cycle() {
        if (cycle_ == 1) {
            reference_ = cycle_hash_;
        } else if (cycle_ > 1) {
            ++report_.cycles_compared;
            if (cycle_hash_ != reference_) report_.problem("cycle %d differs from cycle 1", cycle_);
        }
        cycle_hash_ = kFnvBasis;
        ++cycle_;
    }
};

bool all_sentinel(const int16_t* out) {
    for (int n = 0; n < kBlock; ++n)
        if (out[n] != kSentinel) return false;
    return true;
}

// A network library's block call: an injected engine failure returns -1 and
// leaves the output unwritten, any other call returns 0 and never writes
// -32768. True when the block went through.
bool check_block_result(DriveReport& report, size_t block, bool injected_failure, int result, const int16_t* out) {
    if (injected_failure) {
        ++report.failed_calls;
        if (result != -1 || !all_sentinel(out)) report.problem("block %zu: a failed call wrote its output", block);
        return false;
    }
    if (result != 0) {
        report.problem("block %zu: call failed", block);
        return false;
    }
    for (int n = 0; n < kBlock; ++n)
        if (out[n] == -32768) {
            report.problem("block %zu sample %d: -32768", block, n);
            break;
        }
    return true;
}

// The 16-bit cell state a library hands its engine, against what the model
// of its rescaling schedule says it stored.
void check_cell_state(DriveReport& report, size_t block, const int16_t* c0, int16_t expected) {
    ++report.state_checks;
    for (int i = 0; i < kStates; ++i)
        if (c0[i] != expected) {
            report.problem("block %zu: cell state %d at %d, the schedule says %d", block, c0[i], i, expected);
            return;
        }
}

// Hidden state: varied, inside (-1, 1).
void fill_hidden(float* hidden, int block_in_cycle) {
    for (int i = 0; i < kStates; ++i) hidden[i] = static_cast<float>((i * 7 + block_in_cycle) % 64 - 32) / 32.0f;
}

// Mask logits that vary by place and block, with saturating values among them.
void fill_varied_logits(float* logits, int count, int block_in_cycle) {
    for (int i = 0; i < count; ++i) {
        float v = static_cast<float>((i * 5 + block_in_cycle) % 23) * 0.25f - 2.5f;
        if (i % 97 == 0) v = 100.0f;
        if (i % 89 == 0) v = -100.0f;
        logits[i] = v;
    }
}

}  // namespace

// Voice changer: the ten segments of a cycle and their effect names; the
// neutral names (not in the effect table) pass the audio through.
DriveReport drive_voice_changer(const VcLibrary& lib, int cycles, uint32_t seed) {
    struct Segment {
        const char* name;
        bool neutral;
    };
    static const Segment kSegments[10] = {
        {"", true},       {"robot", false}, {"Robot", true},  {"joker", false}, {nullptr, true},
        {"uncle", false}, {"uncle ", true}, {"robot", false}, {"uncle", false}, {"joker", false},
    };
    DriveReport report;
    report.library = "voice_changer";
    report.cycles = cycles;
    SignalSource source(seed);
    StreamWindow window;
    RunRecord record(report);
    int16_t out[kBlock];

    // "uncle" before vc_init prepares its tables itself; silence leaves the
    // stream as loaded.
    std::memset(window.cur, 0, sizeof window.cur);
    lib.process(window.cur, out, "uncle");
    if (lib.init() != 0) report.problem("vc_init failed");

    bool previous_neutral = false;
    for (size_t block = 0; block < static_cast<size_t>(cycles) * kCycleBlocks; ++block) {
        const int bic = record.start_block(block);
        if (bic == 0) source.restart();
        if (bic == kCycleBlocks / 2 && lib.init() != 0) report.problem("vc_init failed mid-stream");
        const Segment& segment = kSegments[bic / kSegmentBlocks];
        window.cur_impulse = source.next(window.cur);
        if (lib.process(window.cur, out, segment.name) != 0) report.problem("vc_process returned non-zero");
        ++report.blocks;
        // The first 384 places still hold frames of the previous call.
        if (segment.neutral && previous_neutral) check_neutral(report, window, out, 1, false, block);
        previous_neutral = segment.neutral;
        record.add(out);
        window.accept();
    }
    record.finish();
    return report;
}

namespace {

// What the noise suppressor's engine script needs from the driver and the
// model of the rescaling schedule it checks the received states against.
struct NsScript {
    DriveReport* report;
    int block_in_cycle = 0;
    bool c0_known = false;        // a 16-bit call has succeeded
    int16_t c0_expected = 0;      // what it stored: 2048, or 2 when it rescaled
    bool c0_float_known = false;  // a float call has succeeded
    size_t block = 0;
};

constexpr float kNsCell16 = 64.0f;  // stored as 2048, rescaled 2
constexpr float kNsCellFloat = 0.75f;

}  // namespace

// Noise suppressor: both block functions, mix 0 (neutral: the dry input
// delayed), 50, 70, 100 and 130, and a failed engine run every 41 blocks.
DriveReport drive_noise_suppressor(const NsLibrary& lib, int cycles, uint32_t seed) {
    struct Segment {
        bool float_path;
        unsigned mix;
    };
    static const Segment kSegments[10] = {
        {false, 0},  {false, 100}, {true, 0},    {false, 50}, {false, 0},
        {true, 100}, {false, 130}, {false, 100}, {true, 70},  {false, 100},
    };
    DriveReport report;
    report.library = "noise_suppressor";
    report.cycles = cycles;
    SignalSource source(seed);
    StreamWindow window;
    RunRecord record(report);
    int16_t out[kBlock];

    NsScript script{&report};
    vox_test::ScriptedEngine engine;
    engine.set_output_sizes(kPlane, kPlane, kPlane);
    engine.set_output_script([&script](size_t, const NnTensorRef* refs, float* const outputs[3]) {
        const bool float_path = refs[0].bytes == static_cast<int32_t>(2 * kPlane * sizeof(float));
        float* hidden = float_path ? outputs[1] : outputs[0];
        float* cell = float_path ? outputs[2] : outputs[1];
        float* logits = float_path ? outputs[0] : outputs[2];
        if (float_path && script.c0_float_known) {
            const float* c0 = static_cast<const float*>(refs[2].data);
            ++script.report->state_checks;
            for (int i = 0; i < kStates; ++i)
                if (c0[i] != kNsCellFloat) {
                    script.report->problem("block %zu: float cell state %g at %d", script.block, c0[i], i);
                    break;
                }
        } else if (!float_path && script.c0_known) {
            check_cell_state(*script.report, script.block, static_cast<const int16_t*>(refs[2].data),
                             script.c0_expected);
        }
        fill_hidden(hidden, script.block_in_cycle);
        for (int i = 0; i < kStates; ++i) cell[i] = float_path ? kNsCellFloat : kNsCell16;
        fill_varied_logits(logits, kPlane, script.block_in_cycle);
    });

    int16_t probe[kBlock] = {};
    std::memset(out, 0x5A, sizeof out);
    if (lib.process(probe, out, 100) != -1 || lib.process_float32(probe, out, 100) != -1 || !all_sentinel(out))
        report.problem("a block call before open did not fail cleanly");
    report.failed_calls += 2;
    if (lib.open(engine.engine(), 1, 2, 3, 4, 5) != 0) report.problem("open failed");
    engine.set_recording(false);

    int64_t counter = 0;  // the model of audio_clac, without any limit
    for (size_t block = 0; block < static_cast<size_t>(cycles) * kCycleBlocks; ++block) {
        const int bic = record.start_block(block);
        if (bic == 0) source.restart();
        const Segment& segment = kSegments[bic / kSegmentBlocks];
        window.cur_impulse = source.next(window.cur);
        script.block_in_cycle = bic;
        script.block = block;
        const bool fail = bic % 41 == 40;
        if (fail) engine.fail_at(vox_test::EngineOp::forward, engine.count(vox_test::EngineOp::forward) + 1);
        std::memset(out, 0x5A, sizeof out);
        const auto fn = segment.float_path ? lib.process_float32 : lib.process;
        const int result = fn(window.cur, out, segment.mix);
        ++report.blocks;
        // After a failed call the stream goes on from the last successful block.
        if (!check_block_result(report, block, fail, result, out)) continue;
        if (segment.mix == 0) check_neutral(report, window, out, 0, true, block);
        if (segment.float_path) {
            script.c0_float_known = true;
        } else {
            const bool rescale = (counter + 1) % 125 == 0;
            if (rescale) {
                counter = 0;
                ++report.rescales;
            }
            script.c0_known = true;
            script.c0_expected = rescale ? 2 : 2048;
        }
        ++counter;
        record.add(out);
        window.accept();
    }
    record.finish();
    if (lib.close() != 0) report.problem("close failed");
    return report;
}

namespace {

struct AecScript {
    DriveReport* report;
    int block_in_cycle = 0;
    bool neutral = false;
    bool c0_known = false;
    int16_t c0_expected = 0;
    size_t block = 0;
};

constexpr float kAecCell = 128.0f;  // stored as 2048, rescaled 1

}  // namespace

// Echo canceller: segments with masks 1, 1, 0 (neutral: the microphone
// delayed, whatever the reference) and with varied masks; a failed engine
// run every 43 blocks.
DriveReport drive_echo_canceller(const AecLibrary& lib, int cycles, uint32_t seed) {
    static const bool kNeutral[10] = {true, false, true, false, true, false, false, true, false, false};
    DriveReport report;
    report.library = "echo_canceller";
    report.cycles = cycles;
    SignalSource mic_source(seed), ref_source(seed ^ 0x9E3779B9u);
    StreamWindow window;
    int16_t ref[kBlock];
    RunRecord record(report);
    int16_t out[kBlock];

    AecScript script{&report};
    vox_test::ScriptedEngine engine;
    engine.set_output_sizes(kStates, kStates, 3 * kPlane);
    engine.set_output_script([&script](size_t, const NnTensorRef* refs, float* const outputs[3]) {
        if (script.c0_known)
            check_cell_state(*script.report, script.block, static_cast<const int16_t*>(refs[3].data),
                             script.c0_expected);
        fill_hidden(outputs[0], script.block_in_cycle);
        for (int i = 0; i < kStates; ++i) outputs[1][i] = kAecCell;
        if (script.neutral) {
            for (int i = 0; i < 3 * kPlane; ++i) outputs[2][i] = i < 2 * kPlane ? 100.0f : -100.0f;
        } else {
            fill_varied_logits(outputs[2], 3 * kPlane, script.block_in_cycle);
        }
    });

    int16_t probe[kBlock] = {};
    std::memset(out, 0x5A, sizeof out);
    if (lib.process(probe, probe, out) != -1 || !all_sentinel(out))
        report.problem("a block call before open did not fail cleanly");
    report.failed_calls += 1;
    if (lib.open(engine.engine(), 11, 12, 13, 14, 15) != 0) report.problem("open failed");
    engine.set_recording(false);

    int64_t successes = 0;  // the model of audio_clac, without any limit
    bool previous_neutral = false;
    for (size_t block = 0; block < static_cast<size_t>(cycles) * kCycleBlocks; ++block) {
        const int bic = record.start_block(block);
        if (bic == 0) {
            mic_source.restart();
            ref_source.restart();
        }
        const bool neutral = kNeutral[bic / kSegmentBlocks];
        window.cur_impulse = mic_source.next(window.cur);
        ref_source.next(ref);
        script.block_in_cycle = bic;
        script.neutral = neutral;
        script.block = block;
        const bool fail = bic % 43 == 42;
        if (fail) engine.fail_at(vox_test::EngineOp::forward, engine.count(vox_test::EngineOp::forward) + 1);
        std::memset(out, 0x5A, sizeof out);
        const int result = lib.process(window.cur, ref, out);
        ++report.blocks;
        if (!check_block_result(report, block, fail, result, out)) continue;
        // The first 384 places still hold frames of the previous call.
        if (neutral && previous_neutral) check_neutral(report, window, out, 1, true, block);
        previous_neutral = neutral;
        ++successes;
        const bool rescale = successes % 250 == 0;
        report.rescales += rescale;
        script.c0_known = true;
        script.c0_expected = rescale ? 1 : 2048;
        record.add(out);
        window.accept();
    }
    record.finish();
    if (lib.close() != 0) report.problem("close failed");
    return report;
}

}  // namespace vox_rel
