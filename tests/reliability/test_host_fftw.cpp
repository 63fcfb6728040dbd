// A host that uses FFTW itself (this test links libfftw3, not its threads
// library) loads and unloads our libraries, then plans a transform of its
// own. Each library makes FFTW's planner thread-safe at load, which installs
// hooks into libfftw3 that point into libfftw3_threads; unloading the
// library used to unload libfftw3_threads with it, and the host's next plan
// jumped into unmapped code.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "child_process.h"

namespace {

TEST(HostUsingFftw, PlansAfterOurLibrariesAreUnloaded) {
    for (const char* path : {VC_SO_PATH, NS_SO_PATH, AEC_SO_PATH}) {
        const vox_test::ChildResult result = vox_test::run_in_child([path] {
            for (int cycle = 0; cycle < 3; ++cycle) {
                void* library = vox_test::open_library(path);
                ASSERT_EQ(dlclose(library), 0);
                double* in = fftw_alloc_real(256);
                fftw_complex* out = fftw_alloc_complex(129);
                fftw_plan plan = fftw_plan_dft_r2c_1d(256, in, out, FFTW_ESTIMATE);
                ASSERT_NE(plan, nullptr);
                fftw_execute(plan);
                fftw_destroy_plan(plan);
                fftw_free(in);
                fftw_free(out);
            }
        });
        EXPECT_EQ(result.signal, 0) << path << "\n" << result.output;
        EXPECT_EQ(result.exit_code, 0) << path << "\n" << result.output;
    }
}

}  // namespace
