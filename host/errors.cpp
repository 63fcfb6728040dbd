#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vox_host {
namespace {

// The length of the UTF-8 sequence at `s` (of `left` bytes) and its code
// point, or 0 when it is not one (bad lead or continuation byte, overlong,
// a surrogate, beyond U+10FFFF).
size_t utf8_sequence(const unsigned char* s, size_t left, unsigned* code_point) {
    const unsigned lead = s[0];
    size_t length;
    unsigned value, minimum;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        value = value << 6 | (s[i] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code_point = value;
    return length;
}

bool is_control(unsigned code_point) { return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F); }

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        unsigned code_point = 0;
        const size_t length = utf8_sequence(bytes + i, text.size() - i, &code_point);
        if (length == 0 || is_control(code_point)) {
            // Each byte of a control character or of what is not UTF-8.
            const size_t escaped = length == 0 ? 1 : length;
            for (size_t k = 0; k < escaped; ++k) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", bytes[i + k]);
                out += hex;
            }
            i += escaped;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string errno_text(int error) {
    switch (error) {
        case ENOSPC: return "no space left on the device";
        case EDQUOT: return "the disk quota is used up";
        case EROFS: return "the file system is read-only";
        case EFBIG: return "the file is larger than the file system or its limit allows";
        default: return std::strerror(error);
    }
}

}  // namespace vox_host
