// The instruction set of the engine's kernels: by default the best this
// processor runs; VOX_ENGINE_ISA forces one, and vox_engine_isa says which
// runs; a name that is unknown or that the processor cannot run makes
// vox_engine_create fail with a line that says so, never a quiet fall-back.
// (That each set computes the network within tolerance is shown by the
// engine's other tests, which CTest runs once per set.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#if defined(__arm__)
#include <sys/auxv.h>
#endif

#include "engine_test_support.h"

namespace {

using namespace vox_engine_test;

// Sets VOX_ENGINE_ISA (or unsets it for nullptr) and puts back the value it
// had, which is CTest's for the per-set runs of this test.
class ScopedIsa {
public:
    explicit ScopedIsa(const char* value) {
        if (const char* old = std::getenv("VOX_ENGINE_ISA")) old_ = old;
        if (value) setenv("VOX_ENGINE_ISA", value, 1);
        else unsetenv("VOX_ENGINE_ISA");
    }
    ~ScopedIsa() {
        if (old_) setenv("VOX_ENGINE_ISA", old_->c_str(), 1);
        else unsetenv("VOX_ENGINE_ISA");
    }

private:
    std::optional<std::string> old_;
};

struct Created {
    EnginePtr engine;
    std::string error;
};

Created create_with(const char* isa) {
    const ScopedIsa scoped(isa);
    vox_test::TempDir dir;
    Created c;
    c.engine = engine_from_bytes(
        dir, "model.vxm", vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::designed, 2), &c.error);
    return c;
}

// What this processor runs, asked independently of the engine, the best last.
std::vector<std::string> runnable_here() {
    std::vector<std::string> sets = {"baseline"};
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2) sets.push_back("avx2");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) {
        sets.push_back("avx512");
    }
#elif defined(__arm__)
    if (getauxval(AT_HWCAP) & (1 << 12)) sets.push_back("neon");  // HWCAP_NEON
#endif
    return sets;
}

// This architecture's sets and the ones of others.
#if defined(__x86_64__)
const char* const kOwnSets[] = {"baseline", "avx2", "avx512"};
const char* const kForeignSets[] = {"neon"};
#elif defined(__arm__)
const char* const kOwnSets[] = {"baseline", "neon"};
const char* const kForeignSets[] = {"avx2", "avx512"};
#else
const char* const kOwnSets[] = {"baseline"};
const char* const kForeignSets[] = {"avx2", "neon"};
#endif

bool runnable(const std::string& isa) {
    const std::vector<std::string> sets = runnable_here();
    return std::find(sets.begin(), sets.end(), isa) != sets.end();
}

TEST(EngineIsa, DefaultIsTheBestThisProcessorRuns) {
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        const Created c = create_with(unset);
        ASSERT_NE(c.engine, nullptr) << c.error;
        ASSERT_NE(vox_engine_isa(c.engine.get()), nullptr);
        EXPECT_EQ(vox_engine_isa(c.engine.get()), runnable_here().back());
    }
}

TEST(EngineIsa, ForcedSetRunsOrIsRefusedWhereTheProcessorLacksIt) {
    for (const char* isa : kOwnSets) {
        SCOPED_TRACE(isa);
        const Created c = create_with(isa);
        if (runnable(isa)) {
            ASSERT_NE(c.engine, nullptr) << c.error;
            EXPECT_STREQ(vox_engine_isa(c.engine.get()), isa);
        } else {
            EXPECT_EQ(c.engine, nullptr);
            EXPECT_EQ(c.error, std::string("VOX_ENGINE_ISA=") + isa + ": this processor cannot run " + isa);
        }
    }
}

TEST(EngineIsa, UnknownNameIsAnError) {
    std::vector<std::string> names = {"avx", "AVX2", " avx2", "avx2 ", "sse2", "avx512f", "auto", "baseline,avx2"};
    for (const char* foreign : kForeignSets) names.push_back(foreign);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Created c = create_with(name.c_str());
        EXPECT_EQ(c.engine, nullptr);
        EXPECT_EQ(c.error.rfind("VOX_ENGINE_ISA=" + name + ": unknown instruction set (one of baseline", 0), 0u)
            << c.error;
    }
}

TEST(EngineIsa, UnknownNameIsShownEscaped) {
    const Created c = create_with("avx2\x1b[2J\n");
    EXPECT_EQ(c.engine, nullptr);
    EXPECT_EQ(c.error.rfind("VOX_ENGINE_ISA=avx2\\x1b[2J\\x0a: unknown instruction set", 0), 0u) << c.error;
}

TEST(EngineIsa, ReportsNothingForWhatIsNotAnEngine) {
    EXPECT_EQ(vox_engine_isa(nullptr), nullptr);
    NnEngine other{};
    EXPECT_EQ(vox_engine_isa(&other), nullptr);
}

}  // namespace
