// nn_forward allocates nothing: built with Eigen's allocation guard
// (EIGEN_RUNTIME_NO_MALLOC, assertions on), the forward of every path runs
// with Eigen's heap forbidden, which aborts on any allocation of Eigen's, and
// under the project's allocation counter, which sees any other. Each copy of
// the kernels has an Eigen (and a guard) of its own; CTest runs this once per
// instruction set (VOX_ENGINE_ISA).
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "engine_test_support.h"
#include "kernel_choice.h"

#ifndef EIGEN_RUNTIME_NO_MALLOC
#error "this test needs the engine built with EIGEN_RUNTIME_NO_MALLOC (vox_engine_guarded)"
#endif

namespace {

using namespace vox_engine_test;

void set_eigen_malloc_allowed(bool allowed) {
    int count = 0;
    const vox_engine::NetworkKernels* const* kernels = vox_engine::built_kernels(count);
    for (int i = 0; i < count; ++i) kernels[i]->set_eigen_malloc_allowed(allowed);
}

class EngineNoAllocation : public testing::TestWithParam<Path> {};

TEST_P(EngineNoAllocation, InForward) {
    const Path path = GetParam();
    const ModelNetwork network = network_of(path);
    vox_test::TempDir dir;
    EnginePtr engine = engine_from_bytes(
        dir, "model.vxm",
        vox_test::synthetic_model_bytes(
            network, network == ModelNetwork::ns ? vox::Synthesis::designed : vox::Synthesis::none, 4));
    ASSERT_NE(engine, nullptr);
    const uint32_t handle = open_ready(engine.get(), network);
    ASSERT_NE(handle, 0u);
    BlockInputs blocks[3] = {make_inputs(path, 1), make_inputs(path, 2), make_inputs(path, 3)};

    const size_t before = vox_test::allocation_count();
    set_eigen_malloc_allowed(false);
    for (BlockInputs& in : blocks) {
        ASSERT_NE(engine->ops->nn_forward(engine.get(), handle, in.refs), nullptr);
    }
    set_eigen_malloc_allowed(true);
    if (vox_test::counting_available()) {
        EXPECT_EQ(vox_test::allocation_count(), before);
    }
    EXPECT_EQ(engine->ops->nn_close_raw(engine.get(), handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, EngineNoAllocation, testing::Values(Path::ns_int16, Path::ns_float32, Path::aec),
                         [](const testing::TestParamInfo<Path>& info) { return path_name(info.param); });

}  // namespace
