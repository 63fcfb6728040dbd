// The one escaping of text from outside before it goes into a message: what
// a terminal would act on comes out as \xHH, every other character as it is,
// and escaping twice changes nothing (hosts escape what the engine has
// escaped already).
#include <gtest/gtest.h>

#include <string>

#include "printable_text.h"

namespace {

TEST(PrintableText, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string text, printable;
    };
    const Case cases[] = {
        {"plain", "ns_full.vxm: checksum mismatch", "ns_full.vxm: checksum mismatch"},
        {"terminal title and clear", "x\x1b]0;t\x07\x1b[2J", "x\\x1b]0;t\\x07\\x1b[2J"},
        {"line breaks and tab", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"other scripts", "mod\xc3\xa8le \xe6\xa8\xa1\xe5\x9e\x8b \xf0\x9f\x8e\xa4",
         "mod\xc3\xa8le \xe6\xa8\xa1\xe5\x9e\x8b \xf0\x9f\x8e\xa4"},
        {"C1 control CSI in UTF-8",
         "a\xc2\x9b"
         "2J",
         "a\\xc2\\x9b"
         "2J"},
        {"raw C1 and stray bytes", "\x9b\xff\xc3", "\\x9b\\xff\\xc3"},
        {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
        {"backslashes stay", "C:\\models", "C:\\models"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vox::printable_text(c.text), c.printable) << c.name;
        EXPECT_EQ(vox::printable_text(c.printable), c.printable) << c.name << ", escaped twice";
    }
}

}  // namespace
