// Each library reports the version it was built as, the project's one
// version (CMakeLists.txt), so a host can say which library it runs.
#include <gtest/gtest.h>

#include <string>

#include "echo_canceller.h"
#include "noise_suppressor.h"
#include "voice_changer.h"
#include "vox_engine.h"
#include "vox_ref_delay.h"

namespace {

TEST(LibraryVersion, EveryLibraryReportsTheProjectVersion) {
    const struct {
        const char* library;
        const char* (*version)(void);
    } cases[] = {
        {"voice_changer", vc_version},      {"noise_suppressor", ns_version},         {"echo_canceller", aec_version},
        {"vox_engine", vox_engine_version}, {"vox_ref_delay", vox_ref_delay_version},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.version(), nullptr) << c.library;
        EXPECT_EQ(std::string(c.version()), VOX_EXPECTED_VERSION) << c.library;
    }
}

}  // namespace
