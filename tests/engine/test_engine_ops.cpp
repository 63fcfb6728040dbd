// The engine's table of operations on synthetic models: what it computes on
// each path against a plain double-precision reference of the network (the
// dequantisation by each descriptor's fractional bits, the layouts, the
// output order), the descriptor checks of nn_open_raw, the life of handles,
// and independent handles, also on two threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "engine_test_support.h"

namespace {

using namespace vox_engine_test;

// Float32 arithmetic against double: the error, relative to 1 + |value|,
// stays below 6e-7 here; 5e-6 leaves room for other processors' order of
// summation, while a wrong scale or layout is off by far more.
constexpr double kTolerance = 5e-6;

// Members initialise in declaration order, so the folder and both tensor sets must stand before
// the engines that are made from them, and the engines are destroyed first.
struct Models {
    vox_test::TempDir dir;
    ModelTensors ns = vox_test::synthetic_tensors(ModelNetwork::ns, 7);
    ModelTensors aec = vox_test::synthetic_tensors(ModelNetwork::aec, 8);
    // The engine's file is built from the same tensors that tensors() hands to the reference, so
    // both sides compute with identical weights.
    EnginePtr ns_engine = engine_from_bytes(dir, "ns.vxm", vox_test::model_bytes(ns, vox::Synthesis::designed, ""));
    EnginePtr aec_engine = engine_from_bytes(dir, "aec.vxm", vox_test::model_bytes(aec, vox::Synthesis::none, ""));

    NnEngine* engine(ModelNetwork n) { return (n == ModelNetwork::ns ? ns_engine : aec_engine).get(); }
    const ModelTensors& tensors(ModelNetwork n) const { return n == ModelNetwork::ns ? ns : aec; }
};

// Built on first use and then shared by the tests of this program. A test has to close the handles
// it opens, since the limit test counts on finding the engine empty.
Models& models() {
    static Models m;
    return m;
}

NnOutputs* forward(NnEngine* e, uint32_t handle, BlockInputs& in) { return e->ops->nn_forward(e, handle, in.refs); }

class EnginePath : public testing::TestWithParam<Path> {};

// One handle serves three blocks with fresh inputs from seeds 100, 101 and 102. The reference
// starts each block from the states given in that block's inputs, so an engine that carried its
// own state from one call to the next would disagree from the second block on.
TEST_P(EnginePath, MatchesThePlainReferenceOverConsecutiveBlocks) {
    const Path path = GetParam();
    const ModelNetwork network = network_of(path);
    NnEngine* e = models().engine(network);
    ASSERT_NE(e, nullptr);
    // Zero stands for a failed open here, which is why no valid handle may be zero.
    const uint32_t handle = open_ready(e, network);
    ASSERT_NE(handle, 0u);
    for (uint32_t block = 0; block < 3; ++block) {
        BlockInputs in = make_inputs(path, 100 + block);
        const NnOutputs* out = forward(e, handle, in);
        ASSERT_NE(out, nullptr);
        // The order of the outputs depends on the path; by_meaning sorts them into logits, hidden
        // and cell before anything is compared.
        const EngineOutputs got = by_meaning(path, out);
        const ReferenceOutputs want =
            reference_forward(models().tensors(network), in.features(), in.hidden(), in.cell());
        // The error is scaled by 1 + |value|: a reference value of 3 may be missed by less than 4
        // * 5e-6 = 2e-5, and a value near 0 by less than 5e-6.
        EXPECT_LT(max_scaled_error(got.logits, want.logits), kTolerance) << "logits, block " << block;
        EXPECT_LT(max_scaled_error(got.hidden, want.hidden), kTolerance) << "hidden, block " << block;
        EXPECT_LT(max_scaled_error(got.cell, want.cell), kTolerance) << "cell, block " << block;
    }
    EXPECT_EQ(e->ops->nn_close_raw(e, handle), 0);
}

// Both noise paths run on the same engine and differ in the type of their input tensors. The
// path's name becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, EnginePath, testing::Values(Path::ns_int16, Path::ns_float32, Path::aec),
                         [](const testing::TestParamInfo<Path>& info) { return path_name(info.param); });

// Each case spoils one field of the libraries' descriptors.
struct DescriptorCase {
    const char* what;
    ModelNetwork model;
    // The network whose descriptors are the starting point. It differs from model only in the
    // cases that exchange whole sets.
    ModelNetwork descriptors;
    // Changes the copied descriptors in place; null passes them on as they are.
    void (*spoil)(std::vector<NnInputConfig>&);
};

// A case changes one thing and leaves the rest valid, so a refusal can only come from that change.
// The counts matter too: the noise model takes 3 descriptors, so one missing gives 2, and one too
// many gives 4, which is the echo canceller's count. The unterminated name fills its whole array,
// leaving no zero byte for a string comparison to stop at.
const DescriptorCase kDescriptorCases[] = {
    {"echo-canceller descriptors, noise model", ModelNetwork::ns, ModelNetwork::aec, nullptr},
    {"noise descriptors, echo-canceller model", ModelNetwork::aec, ModelNetwork::ns, nullptr},
    {"one descriptor missing", ModelNetwork::ns, ModelNetwork::ns, [](std::vector<NnInputConfig>& c) { c.pop_back(); }},
    {"one descriptor too many", ModelNetwork::ns, ModelNetwork::ns,
     [](std::vector<NnInputConfig>& c) { c.push_back(c.back()); }},
    {"inputs swapped", ModelNetwork::aec, ModelNetwork::aec,
     [](std::vector<NnInputConfig>& c) { std::swap(c[2], c[3]); }},
    {"name", ModelNetwork::ns, ModelNetwork::ns, [](std::vector<NnInputConfig>& c) { c[0].name[0] = 'I'; }},
    {"name not terminated", ModelNetwork::ns, ModelNetwork::ns,
     [](std::vector<NnInputConfig>& c) { std::memset(c[1].name, 'h', sizeof c[1].name); }},
    {"feature planes", ModelNetwork::ns, ModelNetwork::ns, [](std::vector<NnInputConfig>& c) { c[0].dims[2] = 3; }},
    {"frames", ModelNetwork::aec, ModelNetwork::aec, [](std::vector<NnInputConfig>& c) { c[1].dims[0] = 16; }},
    {"state size", ModelNetwork::ns, ModelNetwork::ns, [](std::vector<NnInputConfig>& c) { c[2].dims[1] = 128; }},
    {"state layers", ModelNetwork::aec, ModelNetwork::aec, [](std::vector<NnInputConfig>& c) { c[3].dims[3] = 1; }},
    {"feature fractional bits", ModelNetwork::ns, ModelNetwork::ns,
     [](std::vector<NnInputConfig>& c) { c[0].frac_bits = 14; }},
    {"hidden fractional bits", ModelNetwork::aec, ModelNetwork::aec,
     [](std::vector<NnInputConfig>& c) { c[2].frac_bits = 14; }},
    {"cell fractional bits: the other network's", ModelNetwork::ns, ModelNetwork::ns,
     [](std::vector<NnInputConfig>& c) { c[2].frac_bits = 4; }},
};

TEST(EngineOpen, RefusesDescriptorsThatDoNotMatchTheModel) {
    for (const DescriptorCase& c : kDescriptorCases) {
        NnEngine* e = models().engine(c.model);
        std::vector<NnInputConfig> cfg = library_descriptors(c.descriptors);
        if (c.spoil) c.spoil(cfg);
        // A value no failed open may touch; if it has changed afterwards, the engine wrote the
        // handle before it had finished its checks.
        uint32_t handle = 12345;
        // The count comes from the vector, so the missing and surplus descriptors reach the engine
        // as a wrong count with an array of matching length.
        EXPECT_NE(e->ops->nn_open_raw(e, 0, int32_t(cfg.size()), cfg.data(), &handle), 0) << c.what;
        EXPECT_EQ(handle, 12345u) << c.what << ": handle written on failure";
    }
    // Host values are reserved: 0 only. A null descriptor array or handle
    // pointer is refused too.
    NnEngine* e = models().engine(ModelNetwork::ns);
    std::vector<NnInputConfig> cfg = library_descriptors(ModelNetwork::ns);
    uint32_t handle = 0;
    EXPECT_NE(e->ops->nn_open_raw(e, 1, 3, cfg.data(), &handle), 0);
    EXPECT_NE(e->ops->nn_open_raw(e, 0, 3, nullptr, &handle), 0);
    EXPECT_NE(e->ops->nn_open_raw(e, 0, 3, cfg.data(), nullptr), 0);
    // The untouched descriptors are accepted, which shows that the refusals above were due to the
    // changed arguments. The handle is needed for the calls below.
    ASSERT_EQ(e->ops->nn_open_raw(e, 0, 3, cfg.data(), &handle), 0);
    // Two refused sets of arguments, then the accepted one on the same handle: a refused
    // nn_init_raw must leave the handle open and still able to be initialised.
    EXPECT_NE(e->ops->nn_init_raw(e, handle, 0, 0, 0, 1, 1), 0);
    EXPECT_NE(e->ops->nn_init_raw(e, handle, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(e->ops->nn_init_raw(e, handle, 0, 0, 0, 0, 1), 0);
    EXPECT_EQ(e->ops->nn_close_raw(e, handle), 0);
}

TEST(EngineForward, RefusesWhatIsNotReadyOrNotThisPath) {
    NnEngine* e = models().engine(ModelNetwork::ns);
    const std::vector<NnInputConfig> cfg = library_descriptors(ModelNetwork::ns);
    BlockInputs in = make_inputs(Path::ns_int16, 1);
    uint32_t handle = 0;
    ASSERT_EQ(e->ops->nn_open_raw(e, 0, 3, cfg.data(), &handle), 0);
    EXPECT_EQ(forward(e, handle, in), nullptr) << "before nn_init_raw";
    ASSERT_EQ(e->ops->nn_init_raw(e, handle, 0, 0, 0, 0, 1), 0);
    // A forward that succeeds comes first, so the null results below can be put down to the one
    // thing each call changes.
    ASSERT_NE(forward(e, handle, in), nullptr);

    EXPECT_EQ(e->ops->nn_forward(e, handle, nullptr), nullptr);
    EXPECT_EQ(forward(e, handle + 1, in), nullptr) << "unknown handle";
    EXPECT_EQ(forward(e, 0, in), nullptr);
    for (int k = 0; k < 3; ++k) {
        // Every fault starts from a fresh copy of the good inputs, so the null pointer of the
        // first check is gone when the byte size is tested.
        BlockInputs broken = in;
        broken.refs[k].data = nullptr;
        EXPECT_EQ(forward(e, handle, broken), nullptr) << "null tensor " << k;
        broken = in;
        // Half the size of an int16 tensor fits neither the int16 nor the float32 form of that
        // tensor.
        broken.refs[k].bytes /= 2;
        EXPECT_EQ(forward(e, handle, broken), nullptr) << "byte size of tensor " << k;
    }
    BlockInputs mixed = make_inputs(Path::ns_float32, 1);
    // The borrowed reference still points to storage that in owns, so in must stay alive until the
    // call. Each tensor is valid by itself; only the combination is refused.
    mixed.refs[1] = in.refs[1];  // float features with int16 states
    EXPECT_EQ(forward(e, handle, mixed), nullptr);

    EXPECT_EQ(e->ops->nn_close_raw(e, handle), 0);
    // A closed handle must be looked up and refused by forward, close and init alike, never
    // followed to a network that is gone.
    EXPECT_EQ(forward(e, handle, in), nullptr) << "after close";
    EXPECT_NE(e->ops->nn_close_raw(e, handle), 0) << "second close";
    EXPECT_NE(e->ops->nn_init_raw(e, handle, 0, 0, 0, 0, 1), 0) << "init after close";
}

TEST(EngineHandles, AreNonZeroDistinctUpToTheLimitAndNeverReused) {
    NnEngine* e = models().engine(ModelNetwork::aec);
    const std::vector<NnInputConfig> cfg = library_descriptors(ModelNetwork::aec);
    // Holds every handle ever given, closed ones included, while open holds just those that still
    // have to be closed.
    std::set<uint32_t> seen;
    std::vector<uint32_t> open;
    for (int i = 0; i < VOX_ENGINE_MAX_NETWORKS; ++i) {
        uint32_t handle = 0;
        ASSERT_EQ(e->ops->nn_open_raw(e, 0, 4, cfg.data(), &handle), 0) << i;
        EXPECT_NE(handle, 0u);
        // insert reports false when the value is already in the set, which is how a repeated
        // handle shows up.
        EXPECT_TRUE(seen.insert(handle).second) << "handle " << handle << " given twice";
        open.push_back(handle);
    }
    uint32_t extra = 0;
    EXPECT_NE(e->ops->nn_open_raw(e, 0, 4, cfg.data(), &extra), 0) << "more than the limit";
    // A closed handle stays unknown when its slot is taken again.
    ASSERT_EQ(e->ops->nn_close_raw(e, open[5]), 0);
    uint32_t again = 0;
    // Closing one handle must free exactly one place, so this open succeeds although the previous
    // one was refused.
    ASSERT_EQ(e->ops->nn_open_raw(e, 0, 4, cfg.data(), &again), 0);
    EXPECT_TRUE(seen.insert(again).second);
    // The old handle must not reach the network that may now occupy its slot. If this close
    // succeeded, it would end the new network instead.
    EXPECT_NE(e->ops->nn_close_raw(e, open[5]), 0);
    // The new handle takes the closed one's place in the list, so the last loop closes each open
    // handle once and leaves the engine empty for other tests.
    open[5] = again;
    for (uint32_t handle : open) EXPECT_EQ(e->ops->nn_close_raw(e, handle), 0);
}

// Outputs of `blocks` consecutive forwards on one handle.
std::vector<std::vector<float>> run_blocks(NnEngine* e, uint32_t handle, Path path, uint32_t seed, int blocks) {
    std::vector<std::vector<float>> results;
    for (int b = 0; b < blocks; ++b) {
        // Inputs depend only on path and seed, so a later run with the same seed can be compared
        // bit for bit with this one.
        BlockInputs in = make_inputs(path, seed + uint32_t(b));
        const NnOutputs* out = forward(e, handle, in);
        // An empty result marks a refused forward; callers notice it by the number of blocks.
        if (out == nullptr) return {};
        const EngineOutputs o = by_meaning(path, out);
        const size_t logits = size_t(output_features(network_of(path))) * kFrames;
        // The values are copied out before the next forward on this handle, in the order logits,
        // hidden, cell. The interleaved test relies on the logits standing at the front.
        std::vector<float> all(o.logits, o.logits + logits);
        all.insert(all.end(), o.hidden, o.hidden + kStateValues);
        all.insert(all.end(), o.cell, o.cell + kStateValues);
        results.push_back(std::move(all));
    }
    return results;
}

TEST(EngineHandles, AreIndependentInterleavedAndOnTwoThreads) {
    NnEngine* e = models().engine(ModelNetwork::ns);
    constexpr int kBlocks = 4;
    const uint32_t a = open_ready(e, ModelNetwork::ns), b = open_ready(e, ModelNetwork::ns);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // Each handle first runs by itself; these results are what the interleaved and threaded runs
    // have to repeat.
    const auto alone_a = run_blocks(e, a, Path::ns_int16, 10, kBlocks);
    const auto alone_b = run_blocks(e, b, Path::ns_float32, 20, kBlocks);
    ASSERT_EQ(alone_a.size(), size_t(kBlocks));
    ASSERT_EQ(alone_b.size(), size_t(kBlocks));

    // Interleaved, each block's outputs read after the other handle ran.
    for (int k = 0; k < kBlocks; ++k) {
        BlockInputs in_a = make_inputs(Path::ns_int16, 10 + uint32_t(k));
        BlockInputs in_b = make_inputs(Path::ns_float32, 20 + uint32_t(k));
        const NnOutputs* out_a = forward(e, a, in_a);
        // out_a is still held while the second handle runs. If the two shared an output or work
        // buffer, the comparison of out_a below would meet the wrong values.
        const NnOutputs* out_b = forward(e, b, in_b);
        ASSERT_NE(out_a, nullptr);
        ASSERT_NE(out_b, nullptr);
        // Compares the bits of the first kPlane logits, 4 bytes per float, with no tolerance: the
        // same inputs on the same handle must give the same result.
        EXPECT_EQ(std::memcmp(by_meaning(Path::ns_int16, out_a).logits, alone_a[k].data(), kPlane * 4), 0) << k;
        EXPECT_EQ(std::memcmp(by_meaning(Path::ns_float32, out_b).logits, alone_b[k].data(), kPlane * 4), 0) << k;
    }

    // Both at once on two threads.
    std::vector<std::vector<float>> thread_a, thread_b;
    // Each thread writes only its own vector, and the vectors are read after both joins, so the
    // test adds no data race of its own.
    std::thread ta([&] { thread_a = run_blocks(e, a, Path::ns_int16, 10, kBlocks); });
    std::thread tb([&] { thread_b = run_blocks(e, b, Path::ns_float32, 20, kBlocks); });
    ta.join();
    tb.join();
    // Compares logits and both states of all blocks. A forward refused inside a thread leaves an
    // empty vector, which fails here.
    EXPECT_EQ(thread_a, alone_a);
    EXPECT_EQ(thread_b, alone_b);
    EXPECT_EQ(e->ops->nn_close_raw(e, a), 0);
    EXPECT_EQ(e->ops->nn_close_raw(e, b), 0);
}

}  // namespace
