// Checks each built shared library as a file, the way a loader and a linker
// see it: the target architecture, a versioned SONAME with its symlink, no
// text relocations, a non-executable stack, and a dynamic symbol table that
// exports exactly the library's interface. Reads the ELF structures directly
// (32- and 64-bit), so the check needs no binutils at test time.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "missing_package.h"

namespace {

enum class Kind { Function, Data };

struct Export {
    const char* name;
    Kind kind;
};

struct LibraryCase {
    const char* name;      // target name, lib<name>.so
    const char* so_path;   // built file, or nullptr when the target is not built
    const char* map_path;  // version script
    std::vector<Export> exports;
};

// Test names and failure messages show the library by name.
void PrintTo(const LibraryCase& library, std::ostream* out) { *out << library.name; }

#ifndef VOX_VOICE_CHANGER_SO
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

const std::vector<LibraryCase>& library_cases() {
    static const std::vector<LibraryCase> cases = {
        {"voice_changer", VOX_VOICE_CHANGER_SO, VOX_VOICE_CHANGER_MAP,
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
        {"noise_suppressor", VOX_NOISE_SUPPRESSOR_SO, VOX_NOISE_SUPPRESSOR_MAP,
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
        {"echo_canceller", VOX_ECHO_CANCELLER_SO, VOX_ECHO_CANCELLER_MAP,
         {{"audio_net_aec_open", Kind::Function},
          {"audio_net_aec_prcess", Kind::Function},
          {"audio_net_aec_close", Kind::Function},
          {"aec_create", Kind::Function},
          {"aec_process_block", Kind::Function},
          {"aec_reset", Kind::Function},
          {"aec_destroy", Kind::Function},
          {"aec_status_string", Kind::Function},
          {"aec_version", Kind::Function}}},
        {"vox_ref_delay", VOX_REF_DELAY_SO, VOX_REF_DELAY_MAP,
         {{"vox_ref_delay_create", Kind::Function},
          {"vox_ref_delay_process", Kind::Function},
          {"vox_ref_delay_set_delay", Kind::Function},
          {"vox_ref_delay_reset", Kind::Function},
          {"vox_ref_delay_get_state", Kind::Function},
          {"vox_ref_delay_max_samples", Kind::Function},
          {"vox_ref_delay_destroy", Kind::Function},
          {"vox_ref_delay_version", Kind::Function}}},
        {"vox_engine", VOX_ENGINE_SO, VOX_ENGINE_MAP,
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

struct DynamicSymbol {
    std::string name;
    unsigned type = 0;        // STT_*
    unsigned binding = 0;     // STB_*
    unsigned visibility = 0;  // STV_*
    uint16_t section = 0;     // st_shndx
};

struct ElfFacts {
    unsigned char elf_class = 0;  // ELFCLASS32 / ELFCLASS64
    uint16_t file_type = 0;       // ET_*
    uint16_t machine = 0;         // EM_*
    uint32_t flags = 0;           // e_flags
    std::string soname;
    bool has_dynamic = false;
    bool text_relocations = false;
    bool has_stack_header = false;
    bool executable_stack = false;
    std::vector<DynamicSymbol> symbols;
    std::set<std::string> version_names;  // version definitions other than the base
};

// Bounds-checked view of the file: a damaged or truncated file fails the test
// with a message instead of crashing it.
class FileView {
public:
    explicit FileView(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

    template <typename T>
    bool read(uint64_t offset, T& out) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return false;
        std::memcpy(&out, bytes_.data() + offset, sizeof(T));
        return true;
    }

    // NUL-terminated string at `index` within the table [offset, offset + size).
    bool string_at(uint64_t offset, uint64_t size, uint64_t index, std::string& out) const {
        if (offset > bytes_.size() || size > bytes_.size() - offset || index >= size) return false;
        const char* begin = reinterpret_cast<const char*>(bytes_.data() + offset + index);
        const void* end = std::memchr(begin, '\0', size - index);
        if (!end) return false;
        out.assign(begin, static_cast<const char*>(end));
        return true;
    }

private:
    std::vector<unsigned char> bytes_;
};

template <typename Ehdr, typename Phdr, typename Shdr, typename Dyn, typename Sym, typename Verdef,
          typename Verdaux>
bool parse_elf(const FileView& file, ElfFacts& facts, std::string& error) {
    Ehdr header;
    if (!file.read(0, header)) return error = "truncated ELF header", false;
    facts.file_type = header.e_type;
    facts.machine = header.e_machine;
    facts.flags = header.e_flags;
    if (header.e_phentsize != sizeof(Phdr) || header.e_shentsize != sizeof(Shdr))
        return error = "unexpected program or section header size", false;

    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        if (!file.read(header.e_phoff + uint64_t{i} * sizeof(Phdr), segment))
            return error = "truncated program headers", false;
        if (segment.p_type == PT_GNU_STACK) {
            facts.has_stack_header = true;
            facts.executable_stack = (segment.p_flags & PF_X) != 0;
        }
    }

    std::vector<Shdr> sections(header.e_shnum);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        if (!file.read(header.e_shoff + uint64_t{i} * sizeof(Shdr), sections[i]))
            return error = "truncated section headers", false;
    }
    auto linked_strings = [&](const Shdr& section, const Shdr*& strings) {
        if (section.sh_link >= sections.size()) return false;
        strings = &sections[section.sh_link];
        return strings->sh_type == SHT_STRTAB;
    };

    for (const Shdr& section : sections) {
        const Shdr* strings = nullptr;
        if (section.sh_type == SHT_DYNAMIC) {
            facts.has_dynamic = true;
            if (!linked_strings(section, strings)) return error = "bad .dynamic string link", false;
            for (uint64_t at = 0; at + sizeof(Dyn) <= section.sh_size; at += sizeof(Dyn)) {
                Dyn entry;
                if (!file.read(section.sh_offset + at, entry))
                    return error = "truncated .dynamic", false;
                if (entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_TEXTREL) facts.text_relocations = true;
                if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_TEXTREL))
                    facts.text_relocations = true;
                if (entry.d_tag == DT_SONAME &&
                    !file.string_at(strings->sh_offset, strings->sh_size, entry.d_un.d_val,
                                    facts.soname))
                    return error = "bad DT_SONAME string", false;
            }
        } else if (section.sh_type == SHT_DYNSYM) {
            if (!linked_strings(section, strings)) return error = "bad .dynsym string link", false;
            for (uint64_t at = 0; at + sizeof(Sym) <= section.sh_size; at += sizeof(Sym)) {
                Sym raw;
                if (!file.read(section.sh_offset + at, raw)) return error = "truncated .dynsym", false;
                DynamicSymbol symbol;
                if (!file.string_at(strings->sh_offset, strings->sh_size, raw.st_name, symbol.name))
                    return error = "bad symbol name", false;
                symbol.type = ELF32_ST_TYPE(raw.st_info);
                symbol.binding = ELF32_ST_BIND(raw.st_info);
                symbol.visibility = ELF32_ST_VISIBILITY(raw.st_other);
                symbol.section = raw.st_shndx;
                facts.symbols.push_back(symbol);
            }
        } else if (section.sh_type == SHT_GNU_verdef) {
            if (!linked_strings(section, strings)) return error = "bad verdef string link", false;
            uint64_t at = section.sh_offset;
            for (uint64_t n = 0; n < section.sh_info; ++n) {
                Verdef definition;
                Verdaux aux;
                if (!file.read(at, definition) || !file.read(at + definition.vd_aux, aux))
                    return error = "truncated version definitions", false;
                std::string name;
                if (!file.string_at(strings->sh_offset, strings->sh_size, aux.vda_name, name))
                    return error = "bad version name", false;
                if (!(definition.vd_flags & VER_FLG_BASE)) facts.version_names.insert(name);
                if (definition.vd_next == 0) break;
                at += definition.vd_next;
            }
        }
    }
    return true;
}

bool read_elf(const std::string& path, ElfFacts& facts, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error = "cannot open " + path, false;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return error = path + " is not an ELF file", false;
    // Both targets are little-endian; the fields are read in host order.
    if (bytes[EI_DATA] != ELFDATA2LSB) return error = path + " is not little-endian", false;
    facts.elf_class = bytes[EI_CLASS];
    const FileView file(std::move(bytes));
    if (facts.elf_class == ELFCLASS32)
        return parse_elf<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Dyn, Elf32_Sym, Elf32_Verdef,
                         Elf32_Verdaux>(file, facts, error);
    if (facts.elf_class == ELFCLASS64)
        return parse_elf<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Dyn, Elf64_Sym, Elf64_Verdef,
                         Elf64_Verdaux>(file, facts, error);
    return error = path + ": unknown ELF class", false;
}

// What the file offers to other objects: defined global or weak symbols that
// the loader can bind to, without the marker symbols of version nodes.
std::map<std::string, DynamicSymbol> exported_symbols(const ElfFacts& facts) {
    std::map<std::string, DynamicSymbol> exported;
    for (const DynamicSymbol& symbol : facts.symbols) {
        if (symbol.name.empty() || symbol.section == SHN_UNDEF) continue;
        if (symbol.binding != STB_GLOBAL && symbol.binding != STB_WEAK &&
            symbol.binding != STB_GNU_UNIQUE)
            continue;
        if (symbol.visibility == STV_HIDDEN || symbol.visibility == STV_INTERNAL) continue;
        if (symbol.section == SHN_ABS && facts.version_names.count(symbol.name)) continue;
        exported.emplace(symbol.name, symbol);
    }
    return exported;
}

// The global names of a version script: `[NODE] { global: a; b; local: *; };`.
// Entries before any `global:`/`local:` label are global too.
bool read_version_script(const std::string& path, std::set<std::string>& globals,
                         std::string& error) {
    std::ifstream in(path);
    if (!in) return error = "cannot open " + path, false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string clean;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 2;
        } else if (text[i] == '#' || text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') ++i;
        } else {
            const char c = text[i++];
            clean += (c == '{' || c == '}' || c == ';') ? std::string(" ") + c + " " : std::string(1, c);
        }
    }
    std::istringstream tokens(clean);
    std::string token;
    int depth = 0;
    bool in_local = false;
    while (tokens >> token) {
        if (token == "{") {
            if (++depth > 1) return error = path + ": nested blocks (extern) not supported", false;
            in_local = false;
        } else if (token == "}") {
            --depth;
        } else if (token == ";") {
        } else if (token == "global:") {
            in_local = false;
        } else if (token == "local:") {
            in_local = true;
        } else if (depth == 1 && !in_local) {
            globals.insert(token);
        }
    }
    return true;
}

class BuiltLibrary : public ::testing::TestWithParam<LibraryCase> {
protected:
    void SetUp() override {
        const LibraryCase& library = GetParam();
        if (!library.so_path) GTEST_SKIP() << "lib" << library.name << ".so is not built";
        std::string error;
        ASSERT_TRUE(read_elf(library.so_path, facts_, error)) << error;
    }
    ElfFacts facts_;
};

TEST_P(BuiltLibrary, IsASharedObjectForTheTarget) {
    EXPECT_EQ(facts_.file_type, ET_DYN);
    EXPECT_TRUE(facts_.has_dynamic);
#if defined(__arm__)
    EXPECT_EQ(facts_.elf_class, ELFCLASS32);
    EXPECT_EQ(facts_.machine, EM_ARM);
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
    const std::string expected = std::string("lib") + library.name + ".so." + VOX_SOVERSION;
    EXPECT_EQ(facts_.soname, expected);

    // The loader finds the library by its SONAME: the link beside the file
    // must name the same file.
    std::string path = library.so_path;
    const std::string link = path.substr(0, path.rfind('/') + 1) + expected;
    struct stat of_file {}, of_link {};
    ASSERT_EQ(stat(path.c_str(), &of_file), 0) << path;
    ASSERT_EQ(stat(link.c_str(), &of_link), 0) << "missing " << link;
    EXPECT_EQ(of_file.st_ino, of_link.st_ino) << link << " is another file";
}

TEST_P(BuiltLibrary, HasNoTextRelocationsAndNoExecutableStack) {
    EXPECT_FALSE(facts_.text_relocations) << "code not position-independent (TEXTREL)";
    EXPECT_TRUE(facts_.has_stack_header) << "no PT_GNU_STACK: loaders assume an executable stack";
    EXPECT_FALSE(facts_.executable_stack);
}

TEST_P(BuiltLibrary, ExportsExactlyItsInterface) {
    const LibraryCase& library = GetParam();
    const std::map<std::string, DynamicSymbol> exported = exported_symbols(facts_);

    std::set<std::string> expected_names, exported_names;
    for (const Export& e : library.exports) expected_names.insert(e.name);
    for (const auto& entry : exported) exported_names.insert(entry.first);
    std::vector<std::string> unexpected, missing;
    std::set_difference(exported_names.begin(), exported_names.end(), expected_names.begin(),
                        expected_names.end(), std::back_inserter(unexpected));
    std::set_difference(expected_names.begin(), expected_names.end(), exported_names.begin(),
                        exported_names.end(), std::back_inserter(missing));
    EXPECT_TRUE(unexpected.empty()) << "exported but not in the interface: "
                                    << ::testing::PrintToString(unexpected);
    EXPECT_TRUE(missing.empty()) << "not exported: " << ::testing::PrintToString(missing);

    for (const Export& e : library.exports) {
        const auto found = exported.find(e.name);
        if (found == exported.end()) continue;
        const DynamicSymbol& symbol = found->second;
        // Default visibility, also for data: a protected data symbol breaks
        // the copy relocation a non-PIE host makes for it.
        EXPECT_EQ(symbol.visibility, unsigned{STV_DEFAULT}) << e.name;
        EXPECT_EQ(symbol.binding, unsigned{STB_GLOBAL}) << e.name;
        if (e.kind == Kind::Function)
            EXPECT_EQ(symbol.type, unsigned{STT_FUNC}) << e.name << " is not a function";
        else
            EXPECT_EQ(symbol.type, unsigned{STT_OBJECT}) << e.name << " is not a data object";
    }
}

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
                             return std::string(info.param.name);
                         });

// The plug-ins are modules that hosts dlopen: no SONAME, and nothing exported
// but the format's entry points (the libraries they link stay their own).
#ifndef VOX_PLUGIN_LADSPA_SO
#define VOX_PLUGIN_LADSPA_SO nullptr
#define VOX_PLUGIN_LV2_VOICE_CHANGER_SO nullptr
#define VOX_PLUGIN_LV2_NOISE_SUPPRESSOR_SO nullptr
#define VOX_PLUGIN_LV2_ECHO_CANCELLER_SO nullptr
#define VOX_PLUGIN_GSTREAMER_SO nullptr
#define VOX_PLUGIN_LADSPA_MAP nullptr
#define VOX_PLUGIN_LV2_MAP nullptr
#define VOX_PLUGIN_GSTREAMER_MAP nullptr
#endif

const std::vector<LibraryCase>& plugin_cases() {
    static const std::vector<LibraryCase> cases = {
        {"ladspa", VOX_PLUGIN_LADSPA_SO, VOX_PLUGIN_LADSPA_MAP, {{"ladspa_descriptor", Kind::Function}}},
        {"lv2_voice_changer", VOX_PLUGIN_LV2_VOICE_CHANGER_SO, VOX_PLUGIN_LV2_MAP,
         {{"lv2_descriptor", Kind::Function}}},
        {"lv2_noise_suppressor", VOX_PLUGIN_LV2_NOISE_SUPPRESSOR_SO, VOX_PLUGIN_LV2_MAP,
         {{"lv2_descriptor", Kind::Function}}},
        {"lv2_echo_canceller", VOX_PLUGIN_LV2_ECHO_CANCELLER_SO, VOX_PLUGIN_LV2_MAP,
         {{"lv2_descriptor", Kind::Function}}},
        {"gstreamer", VOX_PLUGIN_GSTREAMER_SO, VOX_PLUGIN_GSTREAMER_MAP,
         {{"gst_plugin_voicekit_get_desc", Kind::Function}, {"gst_plugin_voicekit_register", Kind::Function}}},
    };
    return cases;
}

// Not built for want of their development files (VOX_BUILD_PLUGINS=AUTO):
// that is a missing package, not a choice.
class BuiltPlugin : public BuiltLibrary {
protected:
    void SetUp() override {
#ifdef VOX_PLUGINS_MISSING_PACKAGES
        if (!GetParam().so_path) {
            VOX_SKIP_FOR_MISSING_PACKAGE("the plug-ins are not built: missing " VOX_PLUGINS_MISSING_PACKAGES);
        }
#endif
        BuiltLibrary::SetUp();
    }
};

TEST_P(BuiltPlugin, IsAPositionIndependentModuleWithoutSoname) {
    EXPECT_EQ(facts_.file_type, ET_DYN);
    EXPECT_EQ(facts_.soname, "");
    EXPECT_FALSE(facts_.text_relocations) << "code not position-independent (TEXTREL)";
    EXPECT_TRUE(facts_.has_stack_header) << "no PT_GNU_STACK: loaders assume an executable stack";
    EXPECT_FALSE(facts_.executable_stack);
}

TEST_P(BuiltPlugin, ExportsExactlyItsEntryPoints) {
    const LibraryCase& plugin = GetParam();
    std::set<std::string> expected, exported, globals;
    for (const Export& e : plugin.exports) expected.insert(e.name);
    for (const auto& entry : exported_symbols(facts_)) {
        exported.insert(entry.first);
        EXPECT_EQ(entry.second.type, unsigned{STT_FUNC}) << entry.first;
    }
    EXPECT_EQ(exported, expected);
    std::string error;
    ASSERT_TRUE(read_version_script(plugin.map_path, globals, error)) << error;
    EXPECT_EQ(globals, expected) << plugin.map_path;
}

INSTANTIATE_TEST_SUITE_P(Plugins, BuiltPlugin, ::testing::ValuesIn(plugin_cases()),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
