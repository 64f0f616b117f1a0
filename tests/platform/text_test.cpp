/*
 * Checks the text helpers case by case. utf8_lossy swaps each ill-formed byte run for a
 * replacement sequence. trim and trim_space strip different sets of characters, and only at the
 * two ends. percent_encode escapes every byte outside the unreserved set unless the caller lists
 * it as kept, and percent_decode turns that back into all 256 byte values.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"

namespace text = zelvane::platform::text;

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // In the last case a four-byte sequence is cut after three bytes; those three bytes collapse
    // to one r, and decoding starts again at the next lead byte, so the complete three-byte
    // character after them comes through unchanged.
    const Case cases[] = {
        {"", ""},
        {"KILL\nx\n", "KILL\nx\n"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},                               // truncated at the end
        {"\xE2\x82" "A", r + "A"},                 // one replacement for the valid prefix
        {"\xC0\xAF", r + r},                       // overlong lead
        {"\xED\xA0\x80", r + r + r},               // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
        {"\xF0\x9F\x98" "\xE2\x82\xAC", r + "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Trim, BlanksOrAllSpaceAtTheEndsOnly) {
    struct Case {
        std::string in, trimmed, space_trimmed;
    };
    // Going by these cases, trim removes only spaces and tabs (so "\n\r \t" keeps "\n\r"), while
    // trim_space also removes CR and LF; neither changes anything between the first and last kept
    // characters.
    const Case cases[] = {
        {"", "", ""},
        {" \t a b \t", "a b", "a b"},
        {"\r\n key \r\n", "\r\n key \r\n", "key"},
        {"\tuntrusted comment: x\nRWQ\r\n", "untrusted comment: x\nRWQ\r\n", "untrusted comment: x\nRWQ"},
        {"\n\r \t", "\n\r", ""},
        {"a\vb", "a\vb", "a\vb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim(c.in), c.trimmed) << text::quote_debug(c.in);
        EXPECT_EQ(text::trim_space(c.in), c.space_trimmed) << text::quote_debug(c.in);
    }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytesAndRoundTripsThroughDecoding) {
    EXPECT_EQ(text::percent_encode("eng.traineddata"), "eng.traineddata");
    EXPECT_EQ(text::percent_encode("A-z_0~9"), "A-z_0~9");
    EXPECT_EQ(text::percent_encode("a b/c?d%e\xC3\xA9"), "a%20b%2Fc%3Fd%25e%C3%A9");
    // The second argument lists bytes to leave unescaped, so the slashes of a path stay literal
    // while the space is still encoded.
    EXPECT_EQ(text::percent_encode("/home/a b.mp4", "/"), "/home/a%20b.mp4");
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(text::percent_decode(text::percent_encode(all)), all);
}
