/*
 * Checks how quote_host turns arbitrary bytes into text that is fit to show on a terminal. Control
 * bytes, C1 characters and bytes that form no valid UTF-8 come out as a backslash and three octal
 * digits; other text passes unchanged. A table fixes exact results, and a sweep over byte pairs
 * then checks rules that must hold for whatever comes out.
 */
#include "quote.h"

#include <gtest/gtest.h>

#include <string>

// Each kind of byte a host name can hold, and what a message shows of it.
TEST(QuoteHost, EscapesWhatCouldDriveATerminalAndNothingElse) {
    struct {
        const char *name;
        // Some literals are split because a hex escape takes in every hex digit that follows:
        // unsplit, the 3 and 1 of "31m" would join \x9b.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ASCII is unchanged", "disk-1.img", "disk-1.img"},
        {"spaces, quotes and a backslash stay", "a b'\"\\c", "a b'\"\\c"},
        {"empty", "", ""},
        {"ESC ] title sequence", "x\033]0;PWNED\007", "x\\033]0;PWNED\\007"},
        {"clipboard sequence", "\033]52;c;aGVsbG8=\007", "\\033]52;c;aGVsbG8=\\007"},
        {"alternate screen", "\033[?1049h", "\\033[?1049h"},
        {"a line feed cannot forge a line", "a\nError: forged", "a\\012Error: forged"},
        {"carriage return and tab", "a\rb\tc", "a\\015b\\011c"},
        {"the first and last C0 bytes", std::string("\001\037", 2), "\\001\\037"},
        {"DEL", "a\177b", "a\\177b"},
        {"a lone 8-bit CSI", "a\x9b" "31m", "a\\233" "31m"},
        {"every lone byte 80h-9Fh", "\x80\x8f\x90\x9f", "\\200\\217\\220\\237"},
        {"C1 CSI in UTF-8 (U+009B)", "a\xc2\x9b" "2J", "a\\302\\233" "2J"},
        {"first and last C1 in UTF-8", "\xc2\x80\xc2\x9f", "\\302\\200\\302\\237"},
        {"U+00A0 and Latin letters are text", "caf\xc3\xa9\xc2\xa0", "caf\xc3\xa9\xc2\xa0"},
        {"three- and four-byte characters stay, 80h-9Fh inside them too",
         "\xe2\x82\xac \xe2\x80\x9c \xe6\x97\xa5 \xf0\x9f\x98\x80",
         "\xe2\x82\xac \xe2\x80\x9c \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"Latin-1 byte alone", "caf\xe9", "caf\\351"},
        {"overlong NUL", "\xc0\x80", "\\300\\200"},
        {"overlong ESC", "\xc1\x9b", "\\301\\233"},
        {"overlong three-byte", "\xe0\x80\x9b", "\\340\\200\\233"},
        {"a surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
        {"F5h-FFh never lead", "\xf5\xff", "\\365\\377"},
        {"a cut sequence keeps what follows", "\xe2\x82" "ab", "\\342\\202" "ab"},
        {"a cut sequence before ESC", "\xe2\033x", "\\342\\033x"},
        {"cut at the end", "z\xf0\x9f\x98", "z\\360\\237\\230"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quote_host(c.in), c.out);
        // The pointer form ends at the first NUL, so both calls can agree only while no row
        // contains one.
        EXPECT_EQ(quote_host(c.in.c_str()), c.out);
    }
}

TEST(QuoteHost, NulInAStringAndNullPointer) {
    // The explicit length keeps the NUL and the b; without it the string would be just "a".
    EXPECT_EQ(quote_host(std::string("a\0b", 3)), "a\\000b");
    EXPECT_EQ(quote_host((const char *)nullptr), "");
}

// Every one of the 256 bytes, alone and after a lead byte: what comes out
// holds no control byte, no C1 character and nothing but valid UTF-8.
TEST(QuoteHost, NoByteEverGetsThroughRaw) {
    for (int lead = 0; lead < 256; lead++) {
        for (int next = 0; next < 256; next++) {
            // The x can continue no sequence, so only one- and two-byte characters can be complete
            // here: E2h 82h x must come out escaped.
            std::string in = {(char)lead, (char)next, 'x'};
            // Lead 0 is given up to test each byte alone.
            if (lead == 0) {
                in = std::string(1, (char)next);
            }
            std::string out = quote_host(in);
            for (size_t k = 0; k < out.size(); k++) {
                // Plain char may be signed, and 9Bh would then be negative and count as below 20h.
                unsigned char b = (unsigned char)out[k];
                ASSERT_FALSE(b < 0x20 || b == 0x7F) << lead << " " << next;
                // U+0080 to U+009F are C2h 80h to C2h 9Fh in UTF-8, while C2h A0h is already text.
                ASSERT_FALSE(b == 0xC2 && k + 1 < out.size() && (unsigned char)out[k + 1] < 0xA0)
                    << lead << " " << next;
                if (b >= 0x80 && b < 0xC0) {
                    // A continuation byte only after a lead byte it belongs to.
                    ASSERT_GT(k, 0u);
                    ASSERT_GE((unsigned char)out[k - 1], 0x80) << lead << " " << next;
                }
            }
        }
    }
}
