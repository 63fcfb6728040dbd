// Checks each built shared library as a file, the way a loader and a linker
// see it: the target architecture, a versioned SONAME with its symlink, no
// text relocations, a non-executable stack, and a dynamic symbol table that
// exports exactly the library's interface, read with tests/support/elf_file.h.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_file.h"
#include "missing_package.h"

namespace {

// Selects the symbol type that the export test demands of a name: STT_FUNC for a function,
// STT_OBJECT for data.
enum class Kind { Function, Data };

struct Export {
    const char* name;
    Kind kind;
};

// One case gives one instance of each test in the suite. The name is used three ways: in the
// expected SONAME, in messages and as the test name's suffix, so it must be unique and hold only
// letters, digits and underscores.
struct LibraryCase {
    const char* name;      // target name, lib<name>.so
    const char* so_path;   // built file, or nullptr when the target is not built
    const char* map_path;  // version script
    std::vector<Export> exports;
};

// Test names and failure messages show the library by name.
void PrintTo(const LibraryCase& library, std::ostream* out) { *out << library.name; }

#ifndef VOX_VOICE_CHANGER_SO
// A path left undefined by the build becomes null, so the case stays in the list and shows up as
// skipped. Only the _SO macro is tested, so the build has to define it together with its _MAP
// macro; the version script test makes a string from the latter.
#define VOX_VOICE_CHANGER_SO nullptr
#define VOX_VOICE_CHANGER_MAP nullptr
#endif
#ifndef VOX_NOISE_SUPPRESSOR_SO
#define VOX_NOISE_SUPPRESSOR_SO nullptr
#define VOX_NOISE_SUPPRESSOR_MAP nullptr
#endif
#ifndef VOX_ECHO_CANCELLER_SO
#define VOX_ECHO_CANCELLER_SO nullptr
#define VOX_ECHO_CANCELLER_MAP nullptr
#endif
#ifndef VOX_REF_DELAY_SO
#define VOX_REF_DELAY_SO nullptr
#define VOX_REF_DELAY_MAP nullptr
#endif
#ifndef VOX_ENGINE_SO
#define VOX_ENGINE_SO nullptr
#define VOX_ENGINE_MAP nullptr
#endif

// These lists are the reference for two tests, one on the built symbol table and one on the
// version script. A new public function therefore needs an entry here as well as in the script, or
// both tests report the difference.
const std::vector<LibraryCase>& library_cases() {
    static const std::vector<LibraryCase> cases = {
        {"voice_changer",
         VOX_VOICE_CHANGER_SO,
         VOX_VOICE_CHANGER_MAP,
         {{"vc_init", Kind::Function},
          {"vc_process", Kind::Function},
          {"vc_create", Kind::Function},
          {"vc_process_block", Kind::Function},
          {"vc_reset", Kind::Function},
          {"vc_destroy", Kind::Function},
          {"vc_voice_count", Kind::Function},
          {"vc_voice_name", Kind::Function},
          {"vc_voice_delay_samples", Kind::Function},
          {"vc_status_string", Kind::Function},
          {"vc_version", Kind::Function},
          {"tbl", Kind::Data},
          {"calculate_overlap", Kind::Data},
          {"ideal_overlap", Kind::Data}}},
        {"noise_suppressor",
         VOX_NOISE_SUPPRESSOR_SO,
         VOX_NOISE_SUPPRESSOR_MAP,
         {{"audio_net_ns_open", Kind::Function},
          {"audio_net_ns_prcess", Kind::Function},
          {"audio_net_ns_prcess_float32", Kind::Function},
          {"audio_net_close", Kind::Function},
          {"ns_create", Kind::Function},
          {"ns_process_block", Kind::Function},
          {"ns_process_block_float32", Kind::Function},
          {"ns_reset", Kind::Function},
          {"ns_destroy", Kind::Function},
          {"ns_status_string", Kind::Function},
          {"ns_version", Kind::Function}}},
        {"echo_canceller",
         VOX_ECHO_CANCELLER_SO,
         VOX_ECHO_CANCELLER_MAP,
         {{"audio_net_aec_open", Kind::Function},
          {"audio_net_aec_prcess", Kind::Function},
          {"audio_net_aec_close", Kind::Function},
          {"aec_create", Kind::Function},
          {"aec_process_block", Kind::Function},
          {"aec_reset", Kind::Function},
          {"aec_destroy", Kind::Function},
          {"aec_status_string", Kind::Function},
          {"aec_version", Kind::Function}}},
        {"vox_ref_delay",
         VOX_REF_DELAY_SO,
         VOX_REF_DELAY_MAP,
         {{"vox_ref_delay_create", Kind::Function},
          {"vox_ref_delay_process", Kind::Function},
          {"vox_ref_delay_set_delay", Kind::Function},
          {"vox_ref_delay_reset", Kind::Function},
          {"vox_ref_delay_get_state", Kind::Function},
          {"vox_ref_delay_max_samples", Kind::Function},
          {"vox_ref_delay_destroy", Kind::Function},
          {"vox_ref_delay_version", Kind::Function}}},
        {"vox_engine",
         VOX_ENGINE_SO,
         VOX_ENGINE_MAP,
         {{"vox_engine_create", Kind::Function},
          {"vox_engine_destroy", Kind::Function},
          {"vox_engine_info", Kind::Function},
          {"vox_engine_version", Kind::Function},
          {"vox_engine_check", Kind::Function},
          {"vox_engine_find_model", Kind::Function},
          {"vox_engine_create_shipped", Kind::Function},
          {"vox_engine_isa", Kind::Function}}},
    };
    return cases;
}

using vox_test::DynamicSymbol;
using vox_test::ElfFacts;
using vox_test::exported_symbols;
using vox_test::read_elf;

// The global names of a version script: `[NODE] { global: a; b; local: *; };`.
// Entries before any `global:`/`local:` label are global too.
bool read_version_script(const std::string& path, std::set<std::string>& globals, std::string& error) {
    // Works in two passes: the first drops comments and puts spaces around braces and semicolons,
    // the second walks the resulting words while tracking depth and the current label. Names are
    // added to whatever globals already holds.
    std::ifstream in(path);
    // The comma expression stores the message and then returns false, the failure value the
    // callers assert on.
    if (!in) return error = "cannot open " + path, false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string clean;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            // A comment that is never closed swallows the rest of the text.
            i = end == std::string::npos ? text.size() : end + 2;
        } else if (text[i] == '#' || text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') ++i;
        } else {
            const char c = text[i++];
            // The padding lets the stream split names written without spaces: "a;b;" becomes the
            // words a, ;, b and ;. Colons are not padded, so a label must be written as one word,
            // "global:" or "local:", with whitespace after it.
            clean += (c == '{' || c == '}' || c == ';') ? std::string(" ") + c + " " : std::string(1, c);
        }
    }
    std::istringstream tokens(clean);
    std::string token;
    int depth = 0;
    bool in_local = false;
    while (tokens >> token) {
        if (token == "{") {
            // A nested block such as extern "C++" holds patterns that this parser does not
            // interpret, so it is refused instead of being read as plain names.
            if (++depth > 1) return error = path + ": nested blocks (extern) not supported", false;
            // Each node starts out global, so a "local:" in the node before does not carry over.
            in_local = false;
        } else if (token == "}") {
            --depth;
        } else if (token == ";") {
        } else if (token == "global:") {
            in_local = false;
        } else if (token == "local:") {
            in_local = true;
        } else if (depth == 1 && !in_local) {
            // Words outside the braces, such as the node's name, are dropped by the depth test.
            // From "V1 { global: a; b; local: *; };" the set receives a and b: V1 stands at depth
            // 0 and the star comes after "local:".
            globals.insert(token);
        }
    }
    return true;
}

// Reads the library's file afresh before each test and hands the facts to the test body in facts_.
// A skip or a fatal failure in SetUp keeps the body from running, so the tests can rely on a file
// that was read.
class BuiltLibrary : public ::testing::TestWithParam<LibraryCase> {
protected:
    void SetUp() override {
        const LibraryCase& library = GetParam();
        // Has to come before read_elf, since the path is null for a library that is not built.
        if (!library.so_path) GTEST_SKIP() << "lib" << library.name << ".so is not built";
        std::string error;
        ASSERT_TRUE(read_elf(library.so_path, facts_, error)) << error;
    }
    ElfFacts facts_;
};

TEST_P(BuiltLibrary, IsASharedObjectForTheTarget) {
    // ET_DYN is the ELF type of shared objects. The architecture checks below follow the macros
    // this test was compiled with, so the test must be built for the same target as the libraries;
    // on other targets just these two checks remain.
    EXPECT_EQ(facts_.file_type, ET_DYN);
    EXPECT_TRUE(facts_.has_dynamic);
#if defined(__arm__)
    EXPECT_EQ(facts_.elf_class, ELFCLASS32);
    EXPECT_EQ(facts_.machine, EM_ARM);
    // The EABI version is a number stored in several bits of the flags, so the field is masked out
    // and compared whole, while the hard-float flag below is a single bit.
    EXPECT_EQ(facts_.flags & EF_ARM_EABIMASK, unsigned{EF_ARM_EABI_VER5});
    EXPECT_TRUE(facts_.flags & EF_ARM_ABI_FLOAT_HARD) << "not the hard-float ABI";
#elif defined(__x86_64__)
    EXPECT_EQ(facts_.elf_class, ELFCLASS64);
    EXPECT_EQ(facts_.machine, EM_X86_64);
#elif defined(__aarch64__)
    EXPECT_EQ(facts_.elf_class, ELFCLASS64);
    EXPECT_EQ(facts_.machine, EM_AARCH64);
#endif
}

TEST_P(BuiltLibrary, HasAVersionedSonameWithItsLink) {
    const LibraryCase& library = GetParam();
    // VOX_SOVERSION is appended as text: were it "2", vox_engine would have to carry the SONAME
    // libvox_engine.so.2.
    const std::string expected = std::string("lib") + library.name + ".so." + VOX_SOVERSION;
    EXPECT_EQ(facts_.soname, expected);

    // The loader finds the library by its SONAME: the link beside the file
    // must name the same file.
    std::string path = library.so_path;
    // Keeps the directory with its slash and swaps the file name. For a path without a slash,
    // rfind gives npos, adding 1 wraps to 0, and the link is looked for in the current directory.
    const std::string link = path.substr(0, path.rfind('/') + 1) + expected;
    struct stat of_file {
    }, of_link{};
    ASSERT_EQ(stat(path.c_str(), &of_file), 0) << path;
    // stat follows symlinks, so a correct link yields the inode of the library itself. lstat would
    // yield the link's own inode and the comparison below would fail.
    ASSERT_EQ(stat(link.c_str(), &of_link), 0) << "missing " << link;
    EXPECT_EQ(of_file.st_ino, of_link.st_ino) << link << " is another file";
}

TEST_P(BuiltLibrary, HasNoTextRelocationsAndNoExecutableStack) {
    // With text relocations the loader has to patch code pages at load time, so these can no
    // longer be shared between processes, and some systems refuse the library.
    EXPECT_FALSE(facts_.text_relocations) << "code not position-independent (TEXTREL)";
    // A missing header is checked apart from the executable flag, because a file without the
    // header says nothing about its stack and the loader then falls back to its default.
    EXPECT_TRUE(facts_.has_stack_header) << "no PT_GNU_STACK: loaders assume an executable stack";
    EXPECT_FALSE(facts_.executable_stack);
}

TEST_P(BuiltLibrary, ExportsExactlyItsInterface) {
    const LibraryCase& library = GetParam();
    const std::map<std::string, DynamicSymbol> exported = exported_symbols(facts_);

    // Sets keep the names sorted, which set_difference requires of both inputs.
    std::set<std::string> expected_names, exported_names;
    for (const Export& e : library.exports) expected_names.insert(e.name);
    for (const auto& entry : exported) exported_names.insert(entry.first);
    std::vector<std::string> unexpected, missing;
    // Taking the difference both ways tells a leaked symbol from a lost one. With an interface of
    // a and b and exports b and c, unexpected holds c and missing holds a.
    std::set_difference(exported_names.begin(), exported_names.end(), expected_names.begin(), expected_names.end(),
                        std::back_inserter(unexpected));
    std::set_difference(expected_names.begin(), expected_names.end(), exported_names.begin(), exported_names.end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(unexpected.empty()) << "exported but not in the interface: " << ::testing::PrintToString(unexpected);
    EXPECT_TRUE(missing.empty()) << "not exported: " << ::testing::PrintToString(missing);

    for (const Export& e : library.exports) {
        const auto found = exported.find(e.name);
        // An absent name was already reported as missing above, and there is no symbol to look at.
        if (found == exported.end()) continue;
        const DynamicSymbol& symbol = found->second;
        // Default visibility, also for data: a protected data symbol breaks
        // the copy relocation a non-PIE host makes for it.
        EXPECT_EQ(symbol.visibility, unsigned{STV_DEFAULT}) << e.name;
        // A weak definition fails here even though its name is exported.
        EXPECT_EQ(symbol.binding, unsigned{STB_GLOBAL}) << e.name;
        if (e.kind == Kind::Function) EXPECT_EQ(symbol.type, unsigned{STT_FUNC}) << e.name << " is not a function";
        else EXPECT_EQ(symbol.type, unsigned{STT_OBJECT}) << e.name << " is not a data object";
    }
}

// Looks at the script instead of the binary, so it also finds a name that is listed there but
// defined nowhere, which leaves no trace in the symbol table. It is skipped with the other tests
// when the library is not built.
TEST_P(BuiltLibrary, VersionScriptListsExactlyTheInterface) {
    const LibraryCase& library = GetParam();
    std::set<std::string> globals;
    std::string error;
    ASSERT_TRUE(read_version_script(library.map_path, globals, error)) << error;
    std::set<std::string> expected;
    for (const Export& e : library.exports) expected.insert(e.name);
    EXPECT_EQ(globals, expected) << library.map_path;
}

INSTANTIATE_TEST_SUITE_P(Libraries, BuiltLibrary, ::testing::ValuesIn(library_cases()),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                             // The suffix makes a test selectable by library, as in
                             // Libraries/BuiltLibrary.ExportsExactlyItsInterface/vox_engine.
                             return std::string(info.param.name);
                         });

// The plug-ins are modules that hosts dlopen: no SONAME, and nothing exported
// but the format's entry points (the libraries they link stay their own).
#ifndef VOX_PLUGIN_LADSPA_SO
#define VOX_PLUGIN_LADSPA_SO nullptr
// The whole group hangs on the LADSPA macro alone, so the build has to define all of these or
// none.
#define VOX_PLUGIN_LV2_VOICE_CHANGER_SO nullptr
#define VOX_PLUGIN_LV2_NOISE_SUPPRESSOR_SO nullptr
#define VOX_PLUGIN_LV2_ECHO_CANCELLER_SO nullptr
#define VOX_PLUGIN_GSTREAMER_SO nullptr
#define VOX_PLUGIN_LADSPA_MAP nullptr
#define VOX_PLUGIN_LV2_MAP nullptr
#define VOX_PLUGIN_GSTREAMER_MAP nullptr
#endif

// The three LV2 modules share one version script, so its global names must suit all of them.
const std::vector<LibraryCase>& plugin_cases() {
    static const std::vector<LibraryCase> cases = {
        {"ladspa", VOX_PLUGIN_LADSPA_SO, VOX_PLUGIN_LADSPA_MAP, {{"ladspa_descriptor", Kind::Function}}},
        {"lv2_voice_changer",
         VOX_PLUGIN_LV2_VOICE_CHANGER_SO,
         VOX_PLUGIN_LV2_MAP,
         {{"lv2_descriptor", Kind::Function}}},
        {"lv2_noise_suppressor",
         VOX_PLUGIN_LV2_NOISE_SUPPRESSOR_SO,
         VOX_PLUGIN_LV2_MAP,
         {{"lv2_descriptor", Kind::Function}}},
        {"lv2_echo_canceller",
         VOX_PLUGIN_LV2_ECHO_CANCELLER_SO,
         VOX_PLUGIN_LV2_MAP,
         {{"lv2_descriptor", Kind::Function}}},
        {"gstreamer",
         VOX_PLUGIN_GSTREAMER_SO,
         VOX_PLUGIN_GSTREAMER_MAP,
         {{"gst_plugin_voicekit_get_desc", Kind::Function}, {"gst_plugin_voicekit_register", Kind::Function}}},
    };
    return cases;
}

// Not built for want of their development files (VOX_BUILD_PLUGINS=AUTO):
// that is a missing package, not a choice.
class BuiltPlugin : public BuiltLibrary {
protected:
    // When packages are missing, this reports them for an unbuilt plug-in ahead of the plain skip
    // in the base class. VOX_PLUGINS_MISSING_PACKAGES must be a string literal, as it is joined to
    // the message at compile time. The base SetUp then reads the file of a built plug-in.
    void SetUp() override {
#ifdef VOX_PLUGINS_MISSING_PACKAGES
        if (!GetParam().so_path) {
            VOX_SKIP_FOR_MISSING_PACKAGE("the plug-ins are not built: missing " VOX_PLUGINS_MISSING_PACKAGES);
        }
#endif
        BuiltLibrary::SetUp();
    }
};

// Tests defined on BuiltLibrary are not run for the derived fixture, which is a suite of its own,
// so the checks that also apply to plug-ins are repeated here.
TEST_P(BuiltPlugin, IsAPositionIndependentModuleWithoutSoname) {
    EXPECT_EQ(facts_.file_type, ET_DYN);
    EXPECT_EQ(facts_.soname, "");
    EXPECT_FALSE(facts_.text_relocations) << "code not position-independent (TEXTREL)";
    EXPECT_TRUE(facts_.has_stack_header) << "no PT_GNU_STACK: loaders assume an executable stack";
    EXPECT_FALSE(facts_.executable_stack);
}

// Checks the built symbol table and the version script against the same set of names. Symbol types
// are tested inside the loop for whatever is exported, so an unexpected data symbol fails twice:
// by type and by name.
TEST_P(BuiltPlugin, ExportsExactlyItsEntryPoints) {
    const LibraryCase& plugin = GetParam();
    std::set<std::string> expected, exported, globals;
    for (const Export& e : plugin.exports) expected.insert(e.name);
    for (const auto& entry : exported_symbols(facts_)) {
        exported.insert(entry.first);
        EXPECT_EQ(entry.second.type, unsigned{STT_FUNC}) << entry.first;
    }
    // Does not stop the test on failure, so the script is still compared and one run shows both
    // results.
    EXPECT_EQ(exported, expected);
    std::string error;
    ASSERT_TRUE(read_version_script(plugin.map_path, globals, error)) << error;
    EXPECT_EQ(globals, expected) << plugin.map_path;
}

INSTANTIATE_TEST_SUITE_P(Plugins, BuiltPlugin, ::testing::ValuesIn(plugin_cases()),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                             // The LV2 cases export the same symbol, so it is the case name that
                             // tells them apart in the results.
                             return std::string(info.param.name);
                         });

}  // namespace
