// Shared pieces of the libFuzzer targets: a failed check that the fuzzer
// records as a crash, sample blocks made from the fuzz input, and a scripted
// inference engine whose every decision and output value comes from it.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine_adapter.h"
#include "nn_engine.h"

namespace vox_fuzz {

// A broken property: print what and where, then abort, which libFuzzer
// reports as a crash and saves the input.
[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "FUZZ CHECK FAILED %s:%d: %s\n", file, line, what);
    std::abort();
}
#define FUZZ_CHECK(cond)                                          \
    do {                                                          \
        if (!(cond)) ::vox_fuzz::fail(__FILE__, __LINE__, #cond); \
    } while (0)

constexpr int kBlock = 1024;

// One block of 1024 samples. Loud and long signals are cheap to reach: the
// input picks a shape and a few parameters; only the "raw" shape spends
// input bytes per sample.
inline void make_block(FuzzedDataProvider& fdp, int16_t* block) {
    enum Shape : uint8_t { raw, constant, square, ramp, noise, extremes, count };
    switch (fdp.ConsumeIntegralInRange<uint8_t>(0, count - 1)) {
        case raw: {
            // As many samples as the input offers; the rest repeats them.
            const std::vector<uint8_t> bytes =
                fdp.ConsumeBytes<uint8_t>(2 * fdp.ConsumeIntegralInRange<size_t>(1, kBlock));
            const size_t n = bytes.size() / 2;
            if (n == 0) {
                std::memset(block, 0, kBlock * sizeof *block);
                break;
            }
            for (size_t i = 0; i < static_cast<size_t>(kBlock); ++i) {
                const size_t k = 2 * (i % n);
                block[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[k] | (bytes[k + 1] << 8)));
            }
            break;
        }
        case constant: {
            const int16_t v = fdp.ConsumeIntegral<int16_t>();
            for (int i = 0; i < kBlock; ++i) block[i] = v;
            break;
        }
        case square: {
            const int16_t hi = fdp.ConsumeIntegral<int16_t>();
            const int16_t lo = fdp.ConsumeIntegral<int16_t>();
            const int half = fdp.ConsumeIntegralInRange<int>(1, 600);
            for (int i = 0; i < kBlock; ++i) block[i] = (i / half) % 2 ? lo : hi;
            break;
        }
        case ramp: {
            const int start = fdp.ConsumeIntegral<int16_t>();
            const int step = fdp.ConsumeIntegralInRange<int>(-4096, 4096);
            for (int i = 0; i < kBlock; ++i) {
                // Wraps around the int16 range, a saw tooth for large steps.
                block[i] = static_cast<int16_t>(static_cast<uint16_t>(start + step * i));
            }
            break;
        }
        case noise: {
            uint32_t x = fdp.ConsumeIntegral<uint32_t>() | 1u;
            const int shift = fdp.ConsumeIntegralInRange<int>(0, 15);
            for (int i = 0; i < kBlock; ++i) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                block[i] = static_cast<int16_t>(static_cast<int16_t>(x) >> shift);
            }
            break;
        }
        default: {  // alternating full scale, the hardest case for every clamp
            const bool flip = fdp.ConsumeBool();
            for (int i = 0; i < kBlock; ++i) block[i] = ((i % 2) != flip) ? INT16_MAX : INT16_MIN;
            break;
        }
    }
}

// Float values an engine might return: raw bit patterns (NaN payloads,
// infinities, subnormals, anything), special values, values that overflow
// the 16-bit states once scaled, and ordinary ones.
inline float engine_value(FuzzedDataProvider& fdp) {
    static const float kSpecial[] = {
        0.0f,
        -0.0f,
        1.0f,
        -1.0f,
        0.5f,
        -0.5f,
        __builtin_nanf(""),
        -__builtin_nanf(""),
        __builtin_inff(),
        -__builtin_inff(),
        3.4028235e38f,
        -3.4028235e38f,
        1.17549435e-38f,
        1.0e-45f,
        -1.0e-45f,
        1.0e-40f,
        0.99999994f,
        1.0000001f,
        2.0f,
        -2.0f,  // hidden state x 32768 / 32767
        1023.99f,
        1024.0f,
        -1024.0f,
        2048.5f,
        -2048.5f,  // cell state x 32 / x 16
        32767.5f,
        -32768.5f,
        4.2e6f,
        -4.2e6f,
        1.0e20f,  // beyond any scale
        88.73f,
        -88.73f,
        103.98f,
        -103.98f,  // expf over- and underflow
    };
    constexpr uint8_t kSpecialCount = sizeof kSpecial / sizeof kSpecial[0];
    const uint8_t kind = fdp.ConsumeIntegral<uint8_t>();
    if (kind < kSpecialCount) return kSpecial[kind];
    if (kind < 200) {
        const uint32_t bits = fdp.ConsumeIntegral<uint32_t>();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    return fdp.ConsumeFloatingPointInRange<float>(-40.0f, 40.0f);
}

// Fills `dst`: one value everywhere, a few values repeated, or a pseudo-random
// spread around a value, with a handful of single positions overridden.
inline void fill_engine_array(FuzzedDataProvider& fdp, float* dst, size_t n) {
    const uint8_t mode = fdp.ConsumeIntegralInRange<uint8_t>(0, 2);
    const float base = engine_value(fdp);
    if (mode == 0) {
        for (size_t i = 0; i < n; ++i) dst[i] = base;
    } else if (mode == 1) {
        const float other = engine_value(fdp);
        const size_t period = fdp.ConsumeIntegralInRange<size_t>(1, 64);
        for (size_t i = 0; i < n; ++i) dst[i] = (i / period) % 2 ? other : base;
    } else {
        uint32_t x = fdp.ConsumeIntegral<uint32_t>() | 1u;
        const float spread = engine_value(fdp);
        for (size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            dst[i] = base + spread * (static_cast<float>(static_cast<int32_t>(x)) * 4.656613e-10f);
        }
    }
    const int overrides = fdp.ConsumeIntegralInRange<int>(0, 4);
    for (int k = 0; k < overrides && n > 0; ++k) dst[fdp.ConsumeIntegralInRange<size_t>(0, n - 1)] = engine_value(fdp);
}

// An inference engine driven by the fuzz input. The harness tells it the
// sizes of the tensors the next nn_forward must receive and of the arrays it
// returns; it reads every byte of every lent tensor (so a short or missing
// tensor is an AddressSanitizer report), may scribble over them, and returns
// arrays of exactly the expected sizes (an over-read is a report too).
class FuzzEngine : public vox_test::EngineAdapter {
public:
    explicit FuzzEngine(FuzzedDataProvider& fdp) : fdp_(fdp) {}

    // The same engine with one operation missing from its table.
    NnEngine* engine_without(int op) { return EngineAdapter::engine_without(static_cast<vox_test::EngineOp>(op)); }

    // What the next nn_forward must receive and return.
    // Each output array is allocated anew at its exact size, so reading past
    // it is a heap overflow whatever size the previous call used. With
    // `check_sizes` the refs' byte sizes must be the expected ones.
    void expect_forward(std::vector<size_t> tensor_bytes, const size_t (&output_floats)[3], bool check_sizes) {
        tensor_bytes_ = std::move(tensor_bytes);
        check_sizes_ = check_sizes;
        for (int k = 0; k < 3; ++k) outputs_[k] = std::vector<float>(output_floats[k]);
    }

    // Outcome of the last call of each operation.
    struct Last {
        bool open_ok = false, init_ok = false, forward_ok = false;
        uint32_t written_handle = 0;
    } last;

    // Calls seen, with the handle and engine each received.
    int opens = 0, inits = 0, forwards = 0, closes = 0;
    uint32_t last_handle_arg = 0;
    NnEngine* last_engine_arg = nullptr;
    int32_t last_input_count = 0;
    int32_t last_init_one = 0;

protected:
    int open_raw(NnEngine* e, int32_t, int32_t count, const NnInputConfig* cfg, uint32_t* handle) override {
        ++opens;
        last_engine_arg = e;
        last_input_count = count;
        // Read every descriptor the library claims to pass.
        uint32_t sum = 0;
        for (int32_t i = 0; i < count; ++i) sum += static_cast<uint8_t>(cfg[i].name[0]) + cfg[i].frac_bits;
        (void)sum;
        FuzzedDataProvider& fdp = fdp_;
        const bool ok = fdp.ConsumeIntegralInRange<int>(0, 7) != 0;
        // Mostly a plausible handle; sometimes 0, which means "not open".
        const bool write = ok || fdp.ConsumeBool();
        if (write) {
            *handle = fdp.ConsumeIntegralInRange<int>(0, 15) == 0 ? 0u : (fdp.ConsumeIntegral<uint32_t>() | 0x100u);
        }
        last.open_ok = ok;
        last.written_handle = *handle;
        return ok ? 0 : fdp.ConsumeIntegralInRange<int>(1, 3) == 1 ? -1 : fdp.ConsumeIntegral<int>() | 1;
    }

    int init_raw(NnEngine* e, uint32_t handle, int32_t, int32_t, int32_t, int32_t, int32_t one) override {
        ++inits;
        last_engine_arg = e;
        last_handle_arg = handle;
        last_init_one = one;
        const bool ok = fdp_.ConsumeIntegralInRange<int>(0, 7) != 0;
        last.init_ok = ok;
        return ok ? 0 : -2;
    }

    NnOutputs* forward(NnEngine* e, uint32_t handle, NnTensorRef* refs) override {
        FuzzedDataProvider& fdp = fdp_;
        ++forwards;
        last_engine_arg = e;
        last_handle_arg = handle;
        // Read all of every tensor lent, then maybe scribble over it: the
        // library must not take anything back from its inputs.
        uint8_t sum = 0;
        for (size_t i = 0; i < tensor_bytes_.size(); ++i) {
            FUZZ_CHECK(refs[i].data != nullptr);
            if (check_sizes_) FUZZ_CHECK(refs[i].bytes == static_cast<int32_t>(tensor_bytes_[i]));
            auto* bytes = static_cast<uint8_t*>(refs[i].data);
            for (size_t b = 0; b < tensor_bytes_[i]; ++b) sum = static_cast<uint8_t>(sum + bytes[b]);
            if (fdp.ConsumeIntegralInRange<int>(0, 15) == 0) {
                std::memset(bytes, fdp.ConsumeIntegral<uint8_t>(), tensor_bytes_[i]);
            }
        }
        (void)sum;
        const uint8_t outcome = fdp.ConsumeIntegralInRange<uint8_t>(0, 15);
        last.forward_ok = false;
        if (outcome == 0) return nullptr;
        for (int k = 0; k < 3; ++k) {
            if (!outputs_[k].empty()) fill_engine_array(fdp, outputs_[k].data(), outputs_[k].size());
            result_.out[k] = outputs_[k].data();
        }
        // A run that leaves one output array out is a failure too.
        if (outcome == 1) result_.out[fdp.ConsumeIntegralInRange<int>(0, 2)] = nullptr;
        last.forward_ok = outcome != 1;
        return &result_;
    }

    int close_raw(NnEngine* e, uint32_t handle) override {
        ++closes;
        last_engine_arg = e;
        last_handle_arg = handle;
        return fdp_.ConsumeIntegral<int>();  // not examined
    }

private:
    FuzzedDataProvider& fdp_;
    std::vector<size_t> tensor_bytes_;
    bool check_sizes_ = false;
    std::vector<float> outputs_[3];
    NnOutputs result_{};
};

}  // namespace vox_fuzz
