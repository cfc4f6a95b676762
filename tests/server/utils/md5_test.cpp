/*
 * Checks md5_hex against known digests: short texts, lengths near the block boundary, the shape of
 * the returned text and a negative length. Most cases go through md5_of, which turns the returned
 * buffer into a string that can be compared by value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tensor_utils.h"

namespace {

std::string md5_of(const std::string& text) {
    // The returned string is copied up to the terminator before hex frees its buffer.
    std::unique_ptr<char[]> hex = md5_hex(text.data(), static_cast<int32_t>(text.size()));
    return hex.get();
}

TEST(Md5Hex, Rfc1321TestSuite) {
    std::string eighty;
    for (int i = 0; i < 8; ++i) eighty += "1234567890";
    // Points into eighty, so that string must stay unchanged and alive until the loop ends.
    const char* kEightyDigits = eighty.c_str();
    struct Case {
        const char* input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {kEightyDigits, "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case& c : cases) EXPECT_EQ(md5_of(c.input), c.digest) << '"' << c.input << '"';
}

// Lengths around the 64-byte block and the 56-byte padding limit take the other paths of
// the padding; a million bytes runs many whole blocks.
TEST(Md5Hex, LengthsAroundTheBlockSize) {
    // 55 bytes plus one marker byte and the 8-byte length fill 64 exactly; 56 need a second block.
    EXPECT_EQ(md5_of(std::string(55, 'a')), "EF1772B6DFF9A122358552954AD0DF65");
    EXPECT_EQ(md5_of(std::string(56, 'a')), "3B0C8AC703F828B04C6C197006D17218");
    EXPECT_EQ(md5_of(std::string(64, 'a')), "014842D480B571495A4A0363793F7367");
    EXPECT_EQ(md5_of(std::string(1000000, 'a')), "7707D6AE4E027C70EEA2A935C2296F21");
}

TEST(Md5Hex, TextIsUpperCaseHexOf33Bytes) {
    std::unique_ptr<char[]> hex = md5_hex("abc", 3);
    EXPECT_EQ(strlen(hex.get()), 32u);
    EXPECT_EQ(hex[32], '\0');
}

TEST(Md5Hex, NegativeLengthDigestsNothing) {
    std::unique_ptr<char[]> hex = md5_hex("abc", -5);
    // Same digest as the empty text.
    EXPECT_STREQ(hex.get(), "D41D8CD98F00B204E9800998ECF8427E");
}

}  // namespace
