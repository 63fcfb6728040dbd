// Lists the symbols a shared library file exports: the defined global and
// weak entries of its dynamic symbol table with default or protected
// visibility. Reads 32- and 64-bit little-endian ELF files, so the test works
// for the armhf build under qemu as well as natively.
#pragma once

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace vox_test {

namespace detail {

template <typename Ehdr, typename Shdr, typename Sym>
bool read_exports(const std::vector<char>& file, std::set<std::string>& names) {
    if (file.size() < sizeof(Ehdr)) return false;
    Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (header.e_shoff == 0 || header.e_shentsize != sizeof(Shdr)) return false;
    if (header.e_shoff + static_cast<size_t>(header.e_shnum) * sizeof(Shdr) > file.size()) return false;
    std::vector<Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Shdr));
    for (const Shdr& section : sections) {
        if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size()) continue;
        const Shdr& strings = sections[section.sh_link];
        if (section.sh_offset + section.sh_size > file.size() ||
            strings.sh_offset + strings.sh_size > file.size())
            return false;
        const size_t count = section.sh_size / sizeof(Sym);
        for (size_t i = 1; i < count; ++i) {
            Sym sym;
            std::memcpy(&sym, file.data() + section.sh_offset + i * sizeof(Sym), sizeof sym);
            const unsigned bind = sym.st_info >> 4;
            const unsigned visibility = sym.st_other & 3;
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            if (sym.st_name >= strings.sh_size) return false;
            names.insert(std::string(file.data() + strings.sh_offset + sym.st_name));
        }
        return true;
    }
    return false;
}

}  // namespace detail

// Exported symbol names, or an empty set when the file cannot be read.
inline std::set<std::string> exported_symbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return names;
    const bool ok = file[EI_CLASS] == ELFCLASS32
                        ? detail::read_exports<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file, names)
                        : detail::read_exports<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file, names);
    if (!ok) names.clear();
    return names;
}

}  // namespace vox_test
