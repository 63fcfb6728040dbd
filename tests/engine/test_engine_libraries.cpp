// The engine driven by the built libnoise_suppressor.so and
// libecho_canceller.so, each scenario in a fresh process as a host loads
// them. Between library and engine sits a recorder that keeps each call's
// tensors and the engine's outputs:
//  - the engine's outputs agree with the plain double-precision network run
//    on the tensors the library handed over (the dequantisation of the
//    library's own features and states);
//  - the states the library hands over next are its quantisation of the
//    engine's hidden and cell outputs (so the library reads them where the
//    engine put them: the output order of each path).
// With a synthetic model, and with each shipped model (models/) where the
// repository has it. Also: a model of the other network makes the library's
// open fail with its report, and block calls with the engine allocate
// nothing and stay within an audio thread's stack budget.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "alloc_counter.h"
#include "child_process.h"
#include "echo_canceller.h"
#include "engine_adapter.h"
#include "engine_test_support.h"
#include "noise_suppressor.h"
#include "stack_meter.h"
#include "test_signal.h"

namespace {

using namespace vox_engine_test;

// As for PyTorch's outputs (test_engine_reference): trained weights may be
// larger than synthetic ones, whose error stays below 6e-7.
constexpr double kTolerance = 2e-5;
constexpr int kBlocks = 4;

using OpenFn = int (*)(NnEngine*, int32_t, int32_t, int32_t, int32_t, int32_t);
using NsBlockFn = int (*)(const int16_t*, int16_t*, unsigned);
using AecBlockFn = int (*)(const int16_t*, const int16_t*, int16_t*);
using CloseFn = int (*)();

// Byte sizes of each tensor, by path, in descriptor order.
std::vector<size_t> tensor_bytes(Path path) {
    switch (path) {
        case Path::ns_int16: return {8224, 768, 768};
        case Path::ns_float32: return {16448, 1536, 1536};
        case Path::aec: return {12336, 12336, 768, 768};
    }
    return {};
}

// An engine that forwards to the real one and records each forward.
class Recorder : public vox_test::ForwardingEngine {
public:
    struct Call {
        BlockInputs inputs;
        std::vector<float> hidden, cell, logits;
    };

    Recorder(NnEngine* inner, Path path) : ForwardingEngine(inner), path_(path) {}
    const std::vector<Call>& calls() const { return calls_; }

protected:
    NnOutputs* forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) override {
        Call call;
        call.inputs.path = path_;
        const std::vector<size_t> bytes = tensor_bytes(path_);
        for (size_t k = 0; k < bytes.size(); ++k) {
            if (path_ == Path::ns_float32) {
                call.inputs.f[k].resize(bytes[k] / 4);
                std::memcpy(call.inputs.f[k].data(), refs[k].data, bytes[k]);
            } else {
                call.inputs.q[k].resize(bytes[k] / 2);
                std::memcpy(call.inputs.q[k].data(), refs[k].data, bytes[k]);
            }
        }
        call.inputs.point_refs();
        NnOutputs* out = ForwardingEngine::forward(engine, handle, refs);
        if (out == nullptr) return nullptr;
        const EngineOutputs o = by_meaning(path_, out);
        const size_t logits = size_t(output_features(network_of(path_))) * kFrames;
        call.hidden.assign(o.hidden, o.hidden + kStateValues);
        call.cell.assign(o.cell, o.cell + kStateValues);
        call.logits.assign(o.logits, o.logits + logits);
        calls_.push_back(std::move(call));
        return out;
    }

private:
    Path path_;
    std::vector<Call> calls_;
};

int16_t library_round(float v) {
    const long r = std::lround(v);
    return int16_t(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
}

// Runs kBlocks of a varied signal through the library on `path` with the
// engine of the model in `bytes`, and checks each call as described at the top.
void check_path_through_library(Path path, const std::vector<uint8_t>& bytes) {
    const ModelNetwork network = network_of(path);
    ModelTensors model;
    ASSERT_TRUE(vox_test::read_tensors(bytes, model));
    vox_test::TempDir dir;
    std::string error;
    EnginePtr engine = engine_from_bytes(dir, "model.vxm", bytes, &error);
    ASSERT_NE(engine, nullptr) << error;
    Recorder recorder(engine.get(), path);

    const std::vector<int16_t> mic = vox_test::varied_signal(kBlocks, 5);
    const std::vector<int16_t> ref = vox_test::varied_signal(kBlocks, 6);
    std::vector<int16_t> out(1024);
    if (network == ModelNetwork::ns) {
        void* lib = vox_test::open_library(NS_SO_PATH);
        ASSERT_EQ(
            reinterpret_cast<OpenFn>(vox_test::symbol(lib, "audio_net_ns_open"))(recorder.engine(), 0, 0, 0, 0, 0), 0);
        const auto block = reinterpret_cast<NsBlockFn>(
            vox_test::symbol(lib, path == Path::ns_int16 ? "audio_net_ns_prcess" : "audio_net_ns_prcess_float32"));
        for (int b = 0; b < kBlocks; ++b) ASSERT_EQ(block(&mic[size_t(b) * 1024], out.data(), 100), 0);
        EXPECT_EQ(reinterpret_cast<CloseFn>(vox_test::symbol(lib, "audio_net_close"))(), 0);
    } else {
        void* lib = vox_test::open_library(AEC_SO_PATH);
        ASSERT_EQ(
            reinterpret_cast<OpenFn>(vox_test::symbol(lib, "audio_net_aec_open"))(recorder.engine(), 0, 0, 0, 0, 0), 0);
        const auto block = reinterpret_cast<AecBlockFn>(vox_test::symbol(lib, "audio_net_aec_prcess"));
        for (int b = 0; b < kBlocks; ++b)
            ASSERT_EQ(block(&mic[size_t(b) * 1024], &ref[size_t(b) * 1024], out.data()), 0);
        EXPECT_EQ(reinterpret_cast<CloseFn>(vox_test::symbol(lib, "audio_net_aec_close"))(), 0);
    }

    const std::vector<Recorder::Call>& calls = recorder.calls();
    ASSERT_EQ(calls.size(), size_t(kBlocks));
    const int h_index = path == Path::aec ? 2 : 1;
    const float hidden_scale = path == Path::aec ? 32767.0f : 32768.0f;
    const float cell_scale = path == Path::aec ? 16.0f : 32.0f;
    for (int k = 0; k < kBlocks; ++k) {
        const Recorder::Call& call = calls[size_t(k)];
        const ReferenceOutputs want =
            reference_forward(model, call.inputs.features(), call.inputs.hidden(), call.inputs.cell());
        EXPECT_LT(max_scaled_error(call.logits.data(), want.logits), kTolerance) << "logits of call " << k;
        EXPECT_LT(max_scaled_error(call.hidden.data(), want.hidden), kTolerance) << "hidden of call " << k;
        EXPECT_LT(max_scaled_error(call.cell.data(), want.cell), kTolerance) << "cell of call " << k;
        if (k == 0) continue;
        const Recorder::Call& before = calls[size_t(k - 1)];
        int wrong_h = 0, wrong_c = 0;
        for (int i = 0; i < kStateValues; ++i) {
            if (path == Path::ns_float32) {
                wrong_h += call.inputs.f[1][i] != before.hidden[i];
                wrong_c += call.inputs.f[2][i] != before.cell[i];
            } else {
                wrong_h += call.inputs.q[h_index][i] != library_round(before.hidden[i] * hidden_scale);
                wrong_c += call.inputs.q[h_index + 1][i] != library_round(before.cell[i] * cell_scale);
            }
        }
        EXPECT_EQ(wrong_h, 0) << "call " << k << ": h0 is not the library's copy of the hidden output";
        EXPECT_EQ(wrong_c, 0) << "call " << k << ": c0 is not the library's copy of the cell output";
    }
}

using vox_test::expect_child_ok;

struct LibraryCase {
    Path path;
    const char* shipped;  // a file of models/, or nullptr for a synthetic model
};

class EngineInLibrary : public testing::TestWithParam<LibraryCase> {};

TEST_P(EngineInLibrary, GetsTheLibrarysTensorsRightAndHandsBackItsOutputsInOrder) {
    const LibraryCase c = GetParam();
    std::vector<uint8_t> bytes;
    if (c.shipped == nullptr) {
        const bool ns = network_of(c.path) == ModelNetwork::ns;
        bytes = vox_test::synthetic_model_bytes(network_of(c.path),
                                                ns ? vox::Synthesis::designed : vox::Synthesis::none, 21);
    } else {
        bytes = vox_test::read_file(std::string(VOX_SOURCE_DIR) + "/models/" + c.shipped);
        if (bytes.empty()) GTEST_SKIP() << "models/" << c.shipped << " is not in the repository yet";
    }
    const vox_test::ChildResult result = vox_test::run_in_child([&] { check_path_through_library(c.path, bytes); });
    expect_child_ok(result);
    EXPECT_EQ(result.output, "") << "no failure line";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EngineInLibrary,
    testing::Values(LibraryCase{Path::ns_int16, nullptr}, LibraryCase{Path::ns_float32, nullptr},
                    LibraryCase{Path::aec, nullptr}, LibraryCase{Path::ns_int16, "ns_designed.vxm"},
                    LibraryCase{Path::ns_float32, "ns_designed.vxm"}, LibraryCase{Path::aec, "aec.vxm"}),
    [](const testing::TestParamInfo<LibraryCase>& info) {
        return std::string(path_name(info.param.path)) + (info.param.shipped ? "_shipped_model" : "_synthetic_model");
    });

TEST(EngineInLibrary, AModelOfTheOtherNetworkMakesOpenFailWithItsReport) {
    const vox_test::ChildResult ns = vox_test::run_in_child([] {
        vox_test::TempDir dir;
        EnginePtr engine = engine_from_bytes(
            dir, "aec.vxm", vox_test::synthetic_model_bytes(ModelNetwork::aec, vox::Synthesis::none, 1));
        ASSERT_NE(engine, nullptr);
        void* lib = vox_test::open_library(NS_SO_PATH);
        EXPECT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(lib, "audio_net_ns_open"))(engine.get(), 0, 0, 0, 0, 0),
                  -1);
    });
    expect_child_ok(ns);
    EXPECT_EQ(ns.output, "[ERR][audio_net_ns_open]515:nn_raw_init failed\n");

    const vox_test::ChildResult aec = vox_test::run_in_child([] {
        vox_test::TempDir dir;
        EnginePtr engine = engine_from_bytes(
            dir, "ns.vxm", vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::designed, 1));
        ASSERT_NE(engine, nullptr);
        void* lib = vox_test::open_library(AEC_SO_PATH);
        EXPECT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(lib, "audio_net_aec_open"))(engine.get(), 0, 0, 0, 0, 0),
                  -1);
    });
    expect_child_ok(aec);
    EXPECT_EQ(aec.output, "[ERR][audio_net_aec_open]211:nn_raw_init failed\n");
}

TEST(EngineInLibrary, BlockCallsAllocateNothingAndStayWithinTheStackBudget) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        vox_test::TempDir dir;
        EnginePtr ns_engine = engine_from_bytes(
            dir, "ns.vxm", vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::designed, 2));
        EnginePtr aec_engine = engine_from_bytes(
            dir, "aec.vxm", vox_test::synthetic_model_bytes(ModelNetwork::aec, vox::Synthesis::none, 2));
        ASSERT_NE(ns_engine, nullptr);
        ASSERT_NE(aec_engine, nullptr);
        void* ns = vox_test::open_library(NS_SO_PATH);
        void* aec = vox_test::open_library(AEC_SO_PATH);
        ASSERT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(ns, "audio_net_ns_open"))(ns_engine.get(), 0, 0, 0, 0, 0),
                  0);
        ASSERT_EQ(
            reinterpret_cast<OpenFn>(vox_test::symbol(aec, "audio_net_aec_open"))(aec_engine.get(), 0, 0, 0, 0, 0), 0);
        const auto ns16 = reinterpret_cast<NsBlockFn>(vox_test::symbol(ns, "audio_net_ns_prcess"));
        const auto ns32 = reinterpret_cast<NsBlockFn>(vox_test::symbol(ns, "audio_net_ns_prcess_float32"));
        const auto echo = reinterpret_cast<AecBlockFn>(vox_test::symbol(aec, "audio_net_aec_prcess"));
        const std::vector<int16_t> signal = vox_test::varied_signal(kBlocks, 9);
        std::vector<int16_t> out(1024);
        auto blocks = [&] {
            for (int b = 0; b < kBlocks; ++b) {
                const int16_t* in = &signal[size_t(b) * 1024];
                if (ns16(in, out.data(), 80) != 0 || ns32(in, out.data(), 80) != 0 || echo(in, in, out.data()) != 0) {
                    std::abort();
                }
            }
        };
        blocks();  // the first calls of the libraries themselves
        if (vox_test::counting_available()) {
            const size_t before = vox_test::allocation_count();
            blocks();
            EXPECT_EQ(vox_test::allocation_count(), before);
        }
        if (vox_test::stack_measurable()) {
            const size_t used = vox_test::measure_stack_use(blocks);
            EXPECT_GT(used, 0u);
            EXPECT_LE(used, vox_test::kStackBudgetBytes) << used << " bytes";
            std::fprintf(stderr, "stack use of the block calls with the engine: %zu bytes\n", used);
        }
    });
    expect_child_ok(result);
}

}  // namespace

// ------------------------------------------------- the instance APIs --

using NsCreateFn = NsInstance* (*)(NnEngine*, int32_t, int32_t, int32_t, int32_t, int32_t, int, NsStatus*);
using NsInstanceBlockFn = NsStatus (*)(NsInstance*, const int16_t*, int16_t*, unsigned);
using NsDestroyFn = void (*)(NsInstance*);
using AecCreateFn = AecInstance* (*)(NnEngine*, int32_t, int32_t, int32_t, int32_t, int32_t, AecStatus*);
using AecDestroyFn = void (*)(AecInstance*);

struct NsApi {
    NsCreateFn create;
    NsInstanceBlockFn block16, block32;
    NsDestroyFn destroy;
};

NsApi ns_api() {
    void* lib = vox_test::open_library(NS_SO_PATH);
    return {reinterpret_cast<NsCreateFn>(vox_test::symbol(lib, "ns_create")),
            reinterpret_cast<NsInstanceBlockFn>(vox_test::symbol(lib, "ns_process_block")),
            reinterpret_cast<NsInstanceBlockFn>(vox_test::symbol(lib, "ns_process_block_float32")),
            reinterpret_cast<NsDestroyFn>(vox_test::symbol(lib, "ns_destroy"))};
}

// The real engine behind a table of its four operations alone, as an engine
// built before the synthesis query was there, counting the forward calls
// whose outputs hold a non-finite value.
class Forwarder : public vox_test::ForwardingEngine {
public:
    explicit Forwarder(NnEngine* inner) : ForwardingEngine(inner) {}
    int non_finite_calls() const { return non_finite_calls_; }

protected:
    NnOutputs* forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) override {
        NnOutputs* out = ForwardingEngine::forward(engine, handle, refs);
        if (out != nullptr) {
            bool finite = true;
            // Two states of 384 values and the logits, 2056 values, first
            // on the float path and last on the 16-bit one.
            const int logits_slot = refs[0].bytes == 16448 ? 0 : 2;
            for (int k = 0; k < 3; ++k) {
                const int count = k == logits_slot ? 2056 : 384;
                for (int i = 0; i < count; ++i) finite = finite && std::isfinite(out->out[k][i]);
            }
            non_finite_calls_ += !finite;
        }
        return out;
    }

private:
    int non_finite_calls_ = 0;
};

// A voiced tone (harmonics below 2 kHz) at -12 dBFS, `blocks` blocks.
std::vector<int16_t> voiced(int blocks, double start_phase = 0.0) {
    std::vector<int16_t> out(size_t(blocks) * 1024);
    double phase = start_phase;
    for (size_t n = 0; n < out.size(); ++n) {
        phase += 2.0 * M_PI * 150.0 / 16000.0;
        double x = 0.0;
        for (int h = 1; h <= 8; ++h) x += std::sin(h * phase) / h;
        out[n] = int16_t(std::floor(0.25 * x * 32768.0));
    }
    return out;
}

double rms(const std::vector<int16_t>& x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t n = from; n < to; ++n) sum += double(x[n]) * x[n];
    return std::sqrt(sum / double(to - from));
}

// The models below overflow to NaN through products of +-3e38 whose sum is
// inf - inf; that needs the products unfused. With the fused multiply-adds
// of the avx2 and avx512 kernels, (3e38 x + bias) - 3e38 x rounds once, to
// +inf, the activations saturate and no NaN appears. The two tests make
// their engines with the baseline kernels (unfused on every architecture),
// whichever set the run forces.
EnginePtr unfused_engine(const vox_test::TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                         std::string* error) {
    const char* forced = std::getenv("VOX_ENGINE_ISA");
    const std::string old = forced ? forced : "";
    setenv("VOX_ENGINE_ISA", "baseline", 1);
    EnginePtr engine = engine_from_bytes(dir, name, bytes, error);
    if (forced) setenv("VOX_ENGINE_ISA", old.c_str(), 1);
    else unsetenv("VOX_ENGINE_ISA");
    return engine;
}

// Weights that overflow on loud input: input.scale 4 and bias 0 on two
// high-frequency magnitude features (bins 200 and 201), and one first-layer
// row of +3e38 and -3e38 on them. Loud noise makes both products infinite
// and their sum NaN, and the NaN spreads through the whole network in that
// block; the voiced tone leaves both features near 0.
std::vector<uint8_t> overflowing_model(vox::Synthesis synthesis) {
    ModelTensors tensors = vox_test::synthetic_tensors(ModelNetwork::ns, 11);
    const int a = 200, b = 201;
    for (int f : {a, b}) {
        tensors.values[0][size_t(f)] = 4.0f;  // input.scale
        tensors.values[1][size_t(f)] = 0.0f;  // input.bias
    }
    tensors.values[2][size_t(a)] = 3.0e38f;  // lstm.0.w_ih, row 0
    tensors.values[2][size_t(b)] = -3.0e38f;
    return vox_test::model_bytes(tensors, synthesis, "{}");
}

// A stream that meets a model overflowing to NaN in one stretch of loud
// noise recovers once the noise is over, on the float path as on the 16-bit
// path: the NaN does not stay in the recurrent state.
TEST(EngineInLibrary, TheFloatPathRecoversFromANetworkThatOverflowed) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        vox_test::TempDir dir;
        std::string error;
        EnginePtr engine = unfused_engine(dir, "overflow.vxm", overflowing_model(vox::Synthesis::full), &error);
        ASSERT_NE(engine, nullptr) << error;
        const NsApi api = ns_api();
        // Tone (16 blocks), loud noise (8 blocks), tone (24 blocks).
        std::vector<int16_t> signal = voiced(16);
        vox_test::Lcg rng(7);
        for (int n = 0; n < 8 * 1024; ++n) signal.push_back(int16_t(std::floor(0.9 * rng.uniform() * 32768.0)));
        const std::vector<int16_t> after = voiced(24);
        signal.insert(signal.end(), after.begin(), after.end());

        std::vector<int16_t> out[2];
        for (int path = 0; path < 2; ++path) {
            Forwarder forwarder(engine.get());
            NsStatus status = NS_OK;
            NsInstance* ns = api.create(forwarder.engine(), 0, 0, 0, 0, 0, NS_SYNTHESIS_FULL, &status);
            ASSERT_NE(ns, nullptr) << status;
            out[path].resize(signal.size());
            for (size_t at = 0; at < signal.size(); at += 1024)
                ASSERT_EQ((path ? api.block32 : api.block16)(ns, &signal[at], &out[path][at], 100), NS_OK);
            api.destroy(ns);
            EXPECT_GT(forwarder.non_finite_calls(), 0) << "the model must overflow in the noise";
            EXPECT_LT(forwarder.non_finite_calls(), 12) << "and only there";
        }
        // The last 16 blocks, well after the noise.
        const size_t from = signal.size() - 16 * 1024;
        const double rms16 = rms(out[0], from, signal.size()), rms32 = rms(out[1], from, signal.size());
        EXPECT_GT(rms16, 300.0);
        EXPECT_GT(rms32, 0.5 * rms16) << "float path " << rms32 << ", 16-bit path " << rms16;
        std::fprintf(stderr, "output RMS after the noise: 16-bit path %.0f, float path %.0f\n", rms16, rms32);
    });
    expect_child_ok(result);
}

// A model that gives NaN everywhere, for any input: with mix 0 each path and
// synthesis still gives the input back, delayed.
TEST(EngineInLibrary, MixZeroGivesTheInputWhateverTheNetworkReturns) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const NsApi api = ns_api();
        vox_test::TempDir dir;
        for (vox::Synthesis synthesis : {vox::Synthesis::designed, vox::Synthesis::full}) {
            // Features 0 and 1 fixed at 2 (scale 0, bias 2) under +-3e38 in
            // every first-layer row: every gate is inf - inf.
            ModelTensors tensors = vox_test::synthetic_tensors(ModelNetwork::ns, 12);
            for (int f : {0, 1}) tensors.values[0][size_t(f)] = 0.0f, tensors.values[1][size_t(f)] = 2.0f;
            for (size_t row = 0; row < 4 * 192; ++row) {
                tensors.values[2][row * 2 * kBins + 0] = 3.0e38f;
                tensors.values[2][row * 2 * kBins + 1] = -3.0e38f;
            }
            std::string error;
            EnginePtr engine = unfused_engine(dir, "nan.vxm", vox_test::model_bytes(tensors, synthesis, "{}"), &error);
            ASSERT_NE(engine, nullptr) << error;
            const int ns_synthesis = synthesis == vox::Synthesis::full ? NS_SYNTHESIS_FULL : NS_SYNTHESIS_DESIGNED;
            const std::vector<int16_t> signal = vox_test::varied_signal(6, 17);
            for (int path = 0; path < 2; ++path) {
                SCOPED_TRACE(testing::Message() << "synthesis " << ns_synthesis << ", path " << path);
                Forwarder forwarder(engine.get());
                NsInstance* ns = api.create(forwarder.engine(), 0, 0, 0, 0, 0, ns_synthesis, nullptr);
                ASSERT_NE(ns, nullptr);
                std::vector<int16_t> out(signal.size());
                for (size_t at = 0; at < signal.size(); at += 1024)
                    ASSERT_EQ((path ? api.block32 : api.block16)(ns, &signal[at], &out[at], 0), NS_OK);
                api.destroy(ns);
                EXPECT_EQ(forwarder.non_finite_calls(), 6) << "the model gives NaN in every call";
                int wrong = 0;
                for (size_t n = 0; n < out.size(); ++n) {
                    const int in = n < 384 ? 0 : signal[n - 384];
                    wrong += out[n] != (in == -32768 ? -32767 : in);
                }
                EXPECT_EQ(wrong, 0) << "samples that are not the delayed input";
            }
        }
    });
    expect_child_ok(result);
}

// ns_create refuses a model trained for the other synthesis, through the
// engine's synthesis query, before opening a network; an engine without the
// query (the Forwarder) is taken at its word.
TEST(EngineInLibrary, NsCreateRefusesAModelOfTheOtherSynthesis) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        const NsApi api = ns_api();
        vox_test::TempDir dir;
        for (vox::Synthesis trained : {vox::Synthesis::designed, vox::Synthesis::full}) {
            EnginePtr engine =
                engine_from_bytes(dir, "ns.vxm", vox_test::synthetic_model_bytes(ModelNetwork::ns, trained, 3));
            ASSERT_NE(engine, nullptr);
            const int own = trained == vox::Synthesis::full ? NS_SYNTHESIS_FULL : NS_SYNTHESIS_DESIGNED;
            const int other = own == NS_SYNTHESIS_FULL ? NS_SYNTHESIS_DESIGNED : NS_SYNTHESIS_FULL;
            NsStatus status = NS_OK;
            EXPECT_EQ(api.create(engine.get(), 0, 0, 0, 0, 0, other, &status), nullptr);
            EXPECT_EQ(status, NS_ERR_SYNTHESIS);
            // Refused before anything was opened: all the engine's networks
            // are still there to open.
            std::vector<NsInstance*> open;
            for (int i = 0; i < VOX_ENGINE_MAX_NETWORKS; ++i) {
                open.push_back(api.create(engine.get(), 0, 0, 0, 0, 0, own, &status));
                EXPECT_NE(open.back(), nullptr) << i << ": status " << status;
            }
            for (NsInstance* ns : open) api.destroy(ns);
            Forwarder older(engine.get());
            for (int synthesis : {own, other}) {
                NsInstance* ns = api.create(older.engine(), 0, 0, 0, 0, 0, synthesis, &status);
                EXPECT_NE(ns, nullptr) << "an engine that does not tell: status " << status;
                api.destroy(ns);
            }
        }
    });
    expect_child_ok(result);
}

// Creates that fail in nn_init_raw (a host value the engine refuses) close
// the network they opened: a long-lived engine serves a valid create after
// thousands of them, for either library.
TEST(EngineInLibrary, FailedCreatesLeaveNoNetworkOpenInTheEngine) {
    constexpr int kFailedCreates = 3000;
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        vox_test::TempDir dir;
        EnginePtr ns_engine = engine_from_bytes(
            dir, "ns.vxm", vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::full, 4));
        EnginePtr aec_engine = engine_from_bytes(
            dir, "aec.vxm", vox_test::synthetic_model_bytes(ModelNetwork::aec, vox::Synthesis::none, 4));
        ASSERT_NE(ns_engine, nullptr);
        ASSERT_NE(aec_engine, nullptr);
        const NsApi ns = ns_api();
        void* aec_lib = vox_test::open_library(AEC_SO_PATH);
        const auto aec_create = reinterpret_cast<AecCreateFn>(vox_test::symbol(aec_lib, "aec_create"));
        const auto aec_destroy = reinterpret_cast<AecDestroyFn>(vox_test::symbol(aec_lib, "aec_destroy"));
        int ns_wrong = 0, aec_wrong = 0;
        for (int i = 0; i < kFailedCreates; ++i) {
            NsStatus ns_status = NS_OK;
            AecStatus aec_status = AEC_OK;
            ns_wrong += ns.create(ns_engine.get(), 0, 1, 0, 0, 0, NS_SYNTHESIS_FULL, &ns_status) != nullptr ||
                        ns_status != NS_ERR_INIT;
            aec_wrong +=
                aec_create(aec_engine.get(), 0, 0, 0, 0, 1, &aec_status) != nullptr || aec_status != AEC_ERR_INIT;
        }
        EXPECT_EQ(ns_wrong, 0) << "creates that did not fail in nn_init_raw";
        EXPECT_EQ(aec_wrong, 0) << "creates that did not fail in nn_init_raw";
        NsStatus ns_status = NS_OK;
        AecStatus aec_status = AEC_OK;
        NsInstance* good_ns = ns.create(ns_engine.get(), 0, 0, 0, 0, 0, NS_SYNTHESIS_FULL, &ns_status);
        AecInstance* good_aec = aec_create(aec_engine.get(), 0, 0, 0, 0, 0, &aec_status);
        EXPECT_NE(good_ns, nullptr) << "status " << ns_status;
        EXPECT_NE(good_aec, nullptr) << "status " << aec_status;
        ns.destroy(good_ns);
        aec_destroy(good_aec);
    });
    expect_child_ok(result);
}
