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
#include <cstring>

#include "alloc_counter.h"
#include "child_process.h"
#include "echo_canceller.h"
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
class Recorder {
public:
    struct Call {
        BlockInputs inputs;
        std::vector<float> hidden, cell, logits;
    };

    Recorder(NnEngine* inner, Path path) : inner_(inner), path_(path) {
        ops_.nn_open_raw = [](NnEngine* e, int32_t host1, int32_t count, const NnInputConfig* cfg, uint32_t* handle) {
            NnEngine* inner = self(e).inner_;
            return inner->ops->nn_open_raw(inner, host1, count, cfg, handle);
        };
        ops_.nn_init_raw = [](NnEngine* e, uint32_t handle, int32_t a, int32_t b, int32_t c, int32_t d, int32_t one) {
            NnEngine* inner = self(e).inner_;
            return inner->ops->nn_init_raw(inner, handle, a, b, c, d, one);
        };
        ops_.nn_forward = forward;
        ops_.nn_close_raw = [](NnEngine* e, uint32_t handle) {
            NnEngine* inner = self(e).inner_;
            return inner->ops->nn_close_raw(inner, handle);
        };
        core_.base.ops = &ops_;
        core_.self = this;
    }
    NnEngine* engine() { return &core_.base; }
    const std::vector<Call>& calls() const { return calls_; }

private:
    struct Core {
        NnEngine base;
        Recorder* self;
    };

    static Recorder& self(NnEngine* engine) { return *reinterpret_cast<Core*>(engine)->self; }

    static NnOutputs* forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) {
        Recorder& r = self(engine);
        Call call;
        call.inputs.path = r.path_;
        const std::vector<size_t> bytes = tensor_bytes(r.path_);
        for (size_t k = 0; k < bytes.size(); ++k) {
            if (r.path_ == Path::ns_float32) {
                call.inputs.f[k].resize(bytes[k] / 4);
                std::memcpy(call.inputs.f[k].data(), refs[k].data, bytes[k]);
            } else {
                call.inputs.q[k].resize(bytes[k] / 2);
                std::memcpy(call.inputs.q[k].data(), refs[k].data, bytes[k]);
            }
        }
        call.inputs.point_refs();
        NnOutputs* out = r.inner_->ops->nn_forward(r.inner_, handle, refs);
        if (out == nullptr) return nullptr;
        const EngineOutputs o = by_meaning(r.path_, out);
        const size_t logits = size_t(output_features(network_of(r.path_))) * kFrames;
        call.hidden.assign(o.hidden, o.hidden + kStateValues);
        call.cell.assign(o.cell, o.cell + kStateValues);
        call.logits.assign(o.logits, o.logits + logits);
        r.calls_.push_back(std::move(call));
        return out;
    }

    NnEngine* inner_;
    Path path_;
    NnEngineOps ops_{};
    Core core_{};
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
        ASSERT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(lib, "audio_net_ns_open"))(recorder.engine(), 0, 0, 0, 0, 0), 0);
        const auto block = reinterpret_cast<NsBlockFn>(
            vox_test::symbol(lib, path == Path::ns_int16 ? "audio_net_ns_prcess" : "audio_net_ns_prcess_float32"));
        for (int b = 0; b < kBlocks; ++b) ASSERT_EQ(block(&mic[size_t(b) * 1024], out.data(), 100), 0);
        EXPECT_EQ(reinterpret_cast<CloseFn>(vox_test::symbol(lib, "audio_net_close"))(), 0);
    } else {
        void* lib = vox_test::open_library(AEC_SO_PATH);
        ASSERT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(lib, "audio_net_aec_open"))(recorder.engine(), 0, 0, 0, 0, 0), 0);
        const auto block = reinterpret_cast<AecBlockFn>(vox_test::symbol(lib, "audio_net_aec_prcess"));
        for (int b = 0; b < kBlocks; ++b) ASSERT_EQ(block(&mic[size_t(b) * 1024], &ref[size_t(b) * 1024], out.data()), 0);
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
        bytes = vox_test::synthetic_model_bytes(network_of(c.path), ns ? ModelSynthesis::designed : ModelSynthesis::none, 21);
    } else {
        bytes = vox_test::read_file(std::string(VOX_SOURCE_DIR) + "/models/" + c.shipped);
        if (bytes.empty()) GTEST_SKIP() << "models/" << c.shipped << " is not in the repository yet";
    }
    const vox_test::ChildResult result =
        vox_test::run_in_child([&] { check_path_through_library(c.path, bytes); });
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
            dir, "aec.vxm", vox_test::synthetic_model_bytes(ModelNetwork::aec, ModelSynthesis::none, 1));
        ASSERT_NE(engine, nullptr);
        void* lib = vox_test::open_library(NS_SO_PATH);
        EXPECT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(lib, "audio_net_ns_open"))(engine.get(), 0, 0, 0, 0, 0), -1);
    });
    expect_child_ok(ns);
    EXPECT_EQ(ns.output, "[ERR][audio_net_ns_open]515:nn_raw_init failed\n");

    const vox_test::ChildResult aec = vox_test::run_in_child([] {
        vox_test::TempDir dir;
        EnginePtr engine = engine_from_bytes(
            dir, "ns.vxm", vox_test::synthetic_model_bytes(ModelNetwork::ns, ModelSynthesis::designed, 1));
        ASSERT_NE(engine, nullptr);
        void* lib = vox_test::open_library(AEC_SO_PATH);
        EXPECT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(lib, "audio_net_aec_open"))(engine.get(), 0, 0, 0, 0, 0), -1);
    });
    expect_child_ok(aec);
    EXPECT_EQ(aec.output, "[ERR][audio_net_aec_open]211:nn_raw_init failed\n");
}

TEST(EngineInLibrary, BlockCallsAllocateNothingAndStayWithinTheStackBudget) {
    const vox_test::ChildResult result = vox_test::run_in_child([] {
        vox_test::TempDir dir;
        EnginePtr ns_engine = engine_from_bytes(
            dir, "ns.vxm", vox_test::synthetic_model_bytes(ModelNetwork::ns, ModelSynthesis::designed, 2));
        EnginePtr aec_engine = engine_from_bytes(
            dir, "aec.vxm", vox_test::synthetic_model_bytes(ModelNetwork::aec, ModelSynthesis::none, 2));
        ASSERT_NE(ns_engine, nullptr);
        ASSERT_NE(aec_engine, nullptr);
        void* ns = vox_test::open_library(NS_SO_PATH);
        void* aec = vox_test::open_library(AEC_SO_PATH);
        ASSERT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(ns, "audio_net_ns_open"))(ns_engine.get(), 0, 0, 0, 0, 0), 0);
        ASSERT_EQ(reinterpret_cast<OpenFn>(vox_test::symbol(aec, "audio_net_aec_open"))(aec_engine.get(), 0, 0, 0, 0, 0), 0);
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
