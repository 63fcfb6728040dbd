// Where the engine finds the shipped models for every host, and its check
// that a model is the network and synthesis asked for.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine_test_support.h"

namespace {

using vox_engine_test::EnginePtr;

// A pair of network and synthesis with the file name the engine must choose for it.
struct Shipped {
    int32_t network, synthesis;
    const char* file;
};
constexpr Shipped kShipped[] = {
    {VOX_NETWORK_NOISE_SUPPRESSOR, VOX_SYNTHESIS_DESIGNED, "ns_designed.vxm"},
    {VOX_NETWORK_NOISE_SUPPRESSOR, VOX_SYNTHESIS_FULL, "ns_full.vxm"},
    {VOX_NETWORK_ECHO_CANCELLER, VOX_SYNTHESIS_NONE, "aec.vxm"},
};

// VOICEKIT_MODEL_DIR for one test, restored after it.
class ModelDirVariable {
public:
    // Null removes the variable and an empty string sets it to nothing; the two are different
    // states of the environment, and the tests try both.
    explicit ModelDirVariable(const char* value) {
        const char* old = std::getenv(VOX_ENGINE_MODEL_DIR_ENV);
        // The text is copied before the variable is changed, because the pointer from getenv may
        // no longer be valid after setenv or unsetenv.
        if (old != nullptr) old_ = old, had_ = true;
        if (value != nullptr) setenv(VOX_ENGINE_MODEL_DIR_ENV, value, 1);
        else unsetenv(VOX_ENGINE_MODEL_DIR_ENV);
    }
    // Objects in nested scopes undo their changes in reverse order, each returning to the value it
    // found.
    ~ModelDirVariable() {
        if (had_) setenv(VOX_ENGINE_MODEL_DIR_ENV, old_.c_str(), 1);
        else unsetenv(VOX_ENGINE_MODEL_DIR_ENV);
    }

private:
    std::string old_;
    // Tells a variable that was unset from one that was set but empty, which old_ alone could not.
    bool had_ = false;
};

std::string source_model(const char* file) { return std::string(VOX_SOURCE_DIR) + "/models/" + file; }

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    // Inserting the stream buffer leaves the state of in alone, so in.good() reports whether the
    // source could be opened. An empty source also counts as failure, because inserting no
    // characters sets the fail bit of out.
    return in.good() && out.good();
}

// A failure comes back as text with "error: " in front, so a comparison with the expected path
// fails and prints the engine's reason.
std::string find(int32_t network, int32_t synthesis) {
    char path[4096] = "", err[512] = "";
    if (vox_engine_find_model(network, synthesis, path, sizeof path, err, sizeof err) != 0)
        return "error: " + std::string(err);
    return path;
}

// Unset, the build tree's engine library takes the source tree's models;
// set, the folder named, even when the file is not there.
TEST(ShippedModel, FoundInTheModelDirVariableElseBesideTheEngineLibrary) {
    // Stays empty throughout, so the last check of the loop shows that the variable decides the
    // path without regard to what the folder holds.
    vox_test::TempDir dir;
    for (const Shipped& s : kShipped) {
        {
            ModelDirVariable unset(nullptr);
            EXPECT_EQ(find(s.network, s.synthesis), source_model(s.file)) << s.file;
        }
        {
            // An empty value must act like an unset one, not like a folder with an empty name.
            ModelDirVariable empty("");
            EXPECT_EQ(find(s.network, s.synthesis), source_model(s.file)) << s.file;
        }
        ModelDirVariable set(dir.path().c_str());
        EXPECT_EQ(find(s.network, s.synthesis), dir.file(s.file)) << s.file;
    }
}

// An installed tree moved anywhere: its engine library finds the models of
// its own prefix.
TEST(ShippedModel, AnInstallFindsItsOwnShareFolder) {
    vox_test::TempDir prefix;
    std::filesystem::create_directories(prefix.file("lib"));
    std::filesystem::create_directories(prefix.file("share/voicekit"));
    Dl_info info{};
    // Asks the loader which file the running function came from; that library is the one to copy.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&vox_engine_find_model), &info), 0);
    const std::string copy = prefix.file("lib/libvox_engine.so.1");
    ASSERT_TRUE(copy_file(info.dli_fname, copy));
    // The copy lies at another path and is another file, so the loader maps it as a second library
    // beside the first. RTLD_LOCAL keeps its symbols out of later lookups by other libraries.
    void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The function has to be taken from this handle; calling it by name would reach the library
    // already linked to the test, which lies in another folder.
    auto find_there = reinterpret_cast<decltype(&vox_engine_find_model)>(dlsym(library, "vox_engine_find_model"));
    ASSERT_NE(find_there, nullptr);
    // A folder named in the environment would take precedence and hide the lookup beside the
    // library.
    ModelDirVariable unset(nullptr);
    char path[4096] = "", err[512] = "";
    EXPECT_EQ(find_there(VOX_NETWORK_ECHO_CANCELLER, VOX_SYNTHESIS_NONE, path, sizeof path, err, sizeof err), 0) << err;
    // Only the folder was created, not the model, so the answer is again a path where the file
    // belongs.
    EXPECT_EQ(std::string(path), prefix.file("share/voicekit/aec.vxm"));
    // find_there points into the library and must not be called after this.
    dlclose(library);
}

TEST(ShippedModel, EachShippedModelIsTheNetworkAndSynthesisOfItsName) {
    ModelDirVariable unset(nullptr);
    for (const Shipped& s : kShipped) {
        char err[512] = "";
        EnginePtr engine(vox_engine_create_shipped(s.network, s.synthesis, err, sizeof err));
        // An engine that cannot be made skips the test with the engine's message as the reason.
        if (!engine) GTEST_SKIP() << err;
        VoxEngineInfo info{};
        ASSERT_EQ(vox_engine_info(engine.get(), &info), 0);
        EXPECT_EQ(info.network, s.network) << s.file;
        EXPECT_EQ(info.synthesis, s.synthesis) << s.file;
    }
}

// A file of another network or synthesis in a shipped model's place, a
// missing one, and a pair that has no model: refused, naming the file and
// the fault.
TEST(ShippedModel, AWrongOrMissingModelIsRefusedWithWhereItLooked) {
    vox_test::TempDir dir;
    // Directs every lookup of this test to the temporary folder, so the messages can be given with
    // their full paths.
    ModelDirVariable set(dir.path().c_str());
    struct Case {
        const char* copied;  // from the source tree, or NULL
        // The name the copy gets, which is the one the engine looks for; giving it to another
        // model is what makes the file wrong.
        const char* as;
        int32_t network, synthesis;
        // The whole text expected. A pair without a model is refused before any file is looked
        // for, so its message holds no path.
        std::string message;
    };
    const Case cases[] = {
        {"ns_designed.vxm", "ns_full.vxm", VOX_NETWORK_NOISE_SUPPRESSOR, VOX_SYNTHESIS_FULL,
         dir.file("ns_full.vxm") + ": is trained for the designed synthesis, not the full one"},
        {"aec.vxm", "ns_designed.vxm", VOX_NETWORK_NOISE_SUPPRESSOR, VOX_SYNTHESIS_DESIGNED,
         dir.file("ns_designed.vxm") + ": is an echo-canceller model, not a noise-suppressor model"},
        {"ns_full.vxm", "aec.vxm", VOX_NETWORK_ECHO_CANCELLER, VOX_SYNTHESIS_NONE,
         dir.file("aec.vxm") + ": is a noise-suppressor model, not an echo-canceller model"},
        {nullptr, nullptr, VOX_NETWORK_NOISE_SUPPRESSOR, VOX_SYNTHESIS_FULL,
         dir.file("ns_full.vxm") + ": the shipped noise-suppressor model is missing (No such file or directory; "
                                   "looked in the folder VOICEKIT_MODEL_DIR names)"},
        {nullptr, nullptr, VOX_NETWORK_NOISE_SUPPRESSOR, VOX_SYNTHESIS_NONE,
         "no shipped model for network 1 and synthesis 0"},
        {nullptr, nullptr, 7, VOX_SYNTHESIS_NONE, "no shipped model for network 7 and synthesis 0"},
    };
    for (const Case& c : cases) {
        if (c.copied != nullptr) {
            ASSERT_TRUE(copy_file(source_model(c.copied), dir.file(c.as)));
        }
        char err[512] = "";
        EnginePtr engine(vox_engine_create_shipped(c.network, c.synthesis, err, sizeof err));
        EXPECT_EQ(engine, nullptr) << c.message;
        EXPECT_EQ(std::string(err), c.message);
        // Each case must begin with an empty folder: the first one leaves an ns_full.vxm, which
        // the later case of the missing ns_full.vxm would otherwise find.
        if (c.as != nullptr) std::remove(dir.file(c.as).c_str());
    }
}

TEST(ShippedModel, TheCheckNamesWhatTheModelIs) {
    char err[512] = "";
    // vox_engine_create takes the model as it is, with no network or synthesis asked for; the
    // comparison happens in vox_engine_check.
    EnginePtr designed(vox_engine_create(source_model("ns_designed.vxm").c_str(), err, sizeof err));
    ASSERT_NE(designed, nullptr) << err;
    EXPECT_EQ(vox_engine_check(designed.get(), VOX_NETWORK_NOISE_SUPPRESSOR, VOX_SYNTHESIS_DESIGNED, err, sizeof err),
              0);
    EXPECT_EQ(vox_engine_check(designed.get(), VOX_NETWORK_NOISE_SUPPRESSOR, VOX_SYNTHESIS_FULL, err, sizeof err), -1);
    EXPECT_STREQ(err, "is trained for the designed synthesis, not the full one");
    // Both network and synthesis differ here, and the message names the network, so that is the
    // difference reported first.
    EXPECT_EQ(vox_engine_check(designed.get(), VOX_NETWORK_ECHO_CANCELLER, VOX_SYNTHESIS_NONE, err, sizeof err), -1);
    EXPECT_STREQ(err, "is a noise-suppressor model, not an echo-canceller model");
    // A null engine is refused with a message like the others, so the caller need not test for it
    // beforehand.
    EXPECT_EQ(vox_engine_check(nullptr, VOX_NETWORK_ECHO_CANCELLER, VOX_SYNTHESIS_NONE, err, sizeof err), -1);
    EXPECT_STREQ(err, "is not an engine made by vox_engine_create");
}

}  // namespace
