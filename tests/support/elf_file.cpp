/*
 * Gathers an ELF file's facts by parsing its bytes directly. read_elf loads the whole file, checks
 * the identification bytes and picks the 32- or 64-bit structures for parse_elf, which walks the
 * program headers and then the sections through a FileView. A failure returns false with a message
 * in `error`, and `facts` then keeps whatever was filled in before it. exported_symbols works on
 * the finished facts alone, since it needs both the symbols and the version names.
 */
#include "elf_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace vox_test {

namespace {

// Bounds-checked view of the file: a damaged or truncated file fails the test
// with a message instead of crashing it.
class FileView {
public:
    explicit FileView(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

    // Copies with memcpy because a file offset need not be aligned for T. The offset is compared
    // first, so the subtraction cannot wrap: in a 100-byte file, offset 90 leaves 10 bytes and a
    // 16-byte T is refused.
    template <typename T>
    bool read(uint64_t offset, T& out) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return false;
        std::memcpy(&out, bytes_.data() + offset, sizeof(T));
        return true;
    }

    // NUL-terminated string at `index` within the table [offset, offset + size).
    bool string_at(uint64_t offset, uint64_t size, uint64_t index, std::string& out) const {
        // Each test makes the next subtraction safe: offset within the file, then the table within
        // what remains, then the index within the table.
        if (offset > bytes_.size() || size > bytes_.size() - offset || index >= size) return false;
        const char* begin = reinterpret_cast<const char*>(bytes_.data() + offset + index);
        // The search stops at the table's end, not the file's: with size 10 and index 4 it looks
        // at 6 bytes, and a string without its NUL there is an error.
        const void* end = std::memchr(begin, '\0', size - index);
        if (!end) return false;
        out.assign(begin, static_cast<const char*>(end));
        return true;
    }

private:
    std::vector<unsigned char> bytes_;
};

// One body serves both classes, as the 32- and 64-bit structures share their field names and
// differ only in widths and layout.
template <typename Ehdr, typename Phdr, typename Shdr, typename Dyn, typename Sym, typename Verdef, typename Verdaux>
bool parse_elf(const FileView& file, ElfFacts& facts, std::string& error) {
    Ehdr header;
    if (!file.read(0, header)) return error = "truncated ELF header", false;
    facts.file_type = header.e_type;
    facts.machine = header.e_machine;
    facts.flags = header.e_flags;
    // The loops below step by sizeof(Phdr) and sizeof(Shdr), which is right only if the file's
    // entries have these sizes. The check applies even when a table has no entries.
    if (header.e_phentsize != sizeof(Phdr) || header.e_shentsize != sizeof(Shdr))
        return error = "unexpected program or section header size", false;

    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        if (!file.read(header.e_phoff + uint64_t{i} * sizeof(Phdr), segment))
            return error = "truncated program headers", false;
        if (segment.p_type == PT_GNU_STACK) {
            // Kept apart from the flag below, so that a file without the header can be told from
            // one that asks for a stack that is not executable.
            facts.has_stack_header = true;
            facts.executable_stack = (segment.p_flags & PF_X) != 0;
        }
    }

    std::vector<Shdr> sections(header.e_shnum);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        if (!file.read(header.e_shoff + uint64_t{i} * sizeof(Shdr), sections[i]))
            return error = "truncated section headers", false;
    }
    // Finds the string table that sh_link names for a section; false if the index is out of range
    // or the target is not a string table. The pointer goes into `sections`, which must not be
    // resized while it is in use.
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
                if (!file.read(section.sh_offset + at, entry)) return error = "truncated .dynamic", false;
                // DT_NULL ends the array, and the section may hold spare entries after it.
                if (entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_TEXTREL) facts.text_relocations = true;
                // Text relocations can be announced by an entry of their own or by a bit in
                // DT_FLAGS, so either one sets the fact.
                if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_TEXTREL)) facts.text_relocations = true;
                if (entry.d_tag == DT_SONAME &&
                    !file.string_at(strings->sh_offset, strings->sh_size, entry.d_un.d_val, facts.soname))
                    return error = "bad DT_SONAME string", false;
            }
        } else if (section.sh_type == SHT_DYNSYM) {
            if (!linked_strings(section, strings)) return error = "bad .dynsym string link", false;
            // A partial entry at the end is left out: with 24-byte symbols and a size of 60, the
            // entries at 0 and 24 are read and the loop stops at 48.
            for (uint64_t at = 0; at + sizeof(Sym) <= section.sh_size; at += sizeof(Sym)) {
                Sym raw;
                if (!file.read(section.sh_offset + at, raw)) return error = "truncated .dynsym", false;
                DynamicSymbol symbol;
                if (!file.string_at(strings->sh_offset, strings->sh_size, raw.st_name, symbol.name))
                    return error = "bad symbol name", false;
                // The ELF32 macros serve both classes, since st_info and st_other are encoded
                // alike in the two.
                symbol.type = ELF32_ST_TYPE(raw.st_info);
                symbol.binding = ELF32_ST_BIND(raw.st_info);
                symbol.visibility = ELF32_ST_VISIBILITY(raw.st_other);
                symbol.section = raw.st_shndx;
                facts.symbols.push_back(symbol);
            }
        } else if (section.sh_type == SHT_GNU_verdef) {
            if (!linked_strings(section, strings)) return error = "bad verdef string link", false;
            uint64_t at = section.sh_offset;
            // sh_info holds the number of definitions and bounds the walk, so a damaged chain of
            // vd_next offsets cannot keep it going beyond that count.
            for (uint64_t n = 0; n < section.sh_info; ++n) {
                Verdef definition;
                Verdaux aux;
                // vd_aux is relative to its definition, and the first auxiliary entry carries the
                // version's own name. Later ones name parent versions and are not read.
                if (!file.read(at, definition) || !file.read(at + definition.vd_aux, aux))
                    return error = "truncated version definitions", false;
                std::string name;
                if (!file.string_at(strings->sh_offset, strings->sh_size, aux.vda_name, name))
                    return error = "bad version name", false;
                // The base definition names the file itself, not a version node.
                if (!(definition.vd_flags & VER_FLG_BASE)) facts.version_names.insert(name);
                if (definition.vd_next == 0) break;
                at += definition.vd_next;
            }
        }
    }
    return true;
}

}  // namespace

bool read_elf(const std::string& path, ElfFacts& facts, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error = "cannot open " + path, false;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size test comes first, because the class and data bytes are indexed below without a
    // check of their own.
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return error = path + " is not an ELF file", false;
    // Both targets are little-endian; the fields are read in host order.
    if (bytes[EI_DATA] != ELFDATA2LSB) return error = path + " is not little-endian", false;
    // Taken before the move in the next statement, which leaves `bytes` without its contents.
    facts.elf_class = bytes[EI_CLASS];
    const FileView file(std::move(bytes));
    if (facts.elf_class == ELFCLASS32)
        return parse_elf<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Dyn, Elf32_Sym, Elf32_Verdef, Elf32_Verdaux>(
            file, facts, error);
    if (facts.elf_class == ELFCLASS64)
        return parse_elf<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Dyn, Elf64_Sym, Elf64_Verdef, Elf64_Verdaux>(
            file, facts, error);
    return error = path + ": unknown ELF class", false;
}

std::map<std::string, DynamicSymbol> exported_symbols(const ElfFacts& facts) {
    std::map<std::string, DynamicSymbol> exported;
    for (const DynamicSymbol& symbol : facts.symbols) {
        // The table's first entry is a null symbol with an empty name, and undefined ones are
        // imports.
        if (symbol.name.empty() || symbol.section == SHN_UNDEF) continue;
        if (symbol.binding != STB_GLOBAL && symbol.binding != STB_WEAK && symbol.binding != STB_GNU_UNIQUE) continue;
        if (symbol.visibility == STV_HIDDEN || symbol.visibility == STV_INTERNAL) continue;
        // Both conditions are needed: an absolute symbol that is not named after a version node
        // still counts as an export.
        if (symbol.section == SHN_ABS && facts.version_names.count(symbol.name)) continue;
        // emplace keeps the first entry when a name occurs again, as it may under several
        // versions.
        exported.emplace(symbol.name, symbol);
    }
    return exported;
}

// An empty result can mean an unreadable file or one without exports; the error text is dropped,
// so call read_elf where the difference matters.
std::set<std::string> exported_symbol_names(const std::string& path) {
    ElfFacts facts;
    std::string error;
    std::set<std::string> names;
    if (!read_elf(path, facts, error)) return names;
    for (const auto& entry : exported_symbols(facts)) names.insert(entry.first);
    return names;
}

}  // namespace vox_test
