// Reads a built ELF file the way a loader and a linker see it: the header
// (class, type, machine, flags), the stack segment, the dynamic section
// (SONAME, text relocations), the dynamic symbol table and the version
// definitions. Handles 32- and 64-bit little-endian files, so a test checks
// the armhf build under qemu as well as the native one, with no binutils at
// test time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vox_test {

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

// Fills `facts` from the file at `path`; on failure says why in `error`. A
// damaged or truncated file is a failure, never a crash.
bool read_elf(const std::string& path, ElfFacts& facts, std::string& error);

// What the file offers to other objects: defined global, weak or unique
// symbols that the loader can bind to, without the marker symbols of version
// nodes.
std::map<std::string, DynamicSymbol> exported_symbols(const ElfFacts& facts);

// The names exported_symbols() gives for the file at `path`, or an empty set
// when the file cannot be read.
std::set<std::string> exported_symbol_names(const std::string& path);

}  // namespace vox_test
