/*
 * Walks the text once from left to right, copying each accepted UTF-8 sequence whole. A rejected
 * byte is escaped alone and decoding restarts at the next one, so damage never swallows the good
 * characters after it.
 */
#include "printable_text.h"

#include <cstdint>
#include <cstdio>

namespace vox {
namespace {

void append_escaped(std::string& out, uint8_t byte) {
    char code[5];
    std::snprintf(code, sizeof code, "\\x%02x", byte);
    out += code;
}

// Length of the valid UTF-8 sequence at text[at] that encodes a printable
// character, or 0 when the byte there must be escaped.
size_t printable_sequence(const std::string& text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[at + k]); };
    const uint8_t lead = byte(0);
    if (lead >= 0x20 && lead < 0x7f) return 1;
    size_t length;
    uint32_t code;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;  // ASCII controls, DEL, continuation bytes, overlong or out-of-range leads
    }
    // Checked before the loop, which would otherwise read past the end when the text stops inside
    // a sequence.
    if (at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xc0u) != 0x80u) return 0;
        code = code << 6 | (byte(k) & 0x3fu);
    }
    // Indexed by length, to refuse overlong forms: e0 80 80 decodes to 0, below 0x800, so its lead
    // is escaped.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid = code >= smallest[length] && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
    // The bytes c2 9b decode to 0x9b, well-formed but a control; c2 is escaped here, then 9b as a
    // stray continuation byte.
    const bool c1_control = code >= 0x80 && code <= 0x9f;
    return valid && !c1_control ? length : 0;
}

}  // namespace

std::string printable_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = printable_sequence(text, at);
        if (length == 0) {
            append_escaped(out, static_cast<uint8_t>(text[at]));
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

}  // namespace vox
