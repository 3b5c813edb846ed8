// The per-source CSV and JSON exports and the value tests that every view shares.
#include <gtest/gtest.h>

#include <string>

#include "export_data.hpp"

namespace qm {
namespace {

// Concatenates piece the given number of times; zero times gives an empty string. For example,
// repeated("QUFB\r\n", 64) gives 384 bytes, of which 256 are base64 characters and 128 are
// line-break bytes.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The cases pin the threshold at 256 base64 characters: 255 'A's stay text and 256 count as
// binary. White space, ASCII or Unicode, is skipped rather than counted, so 400 blanks alone are
// not binary. A single character outside the alphabet, such as '!', '-', a non-white non-ASCII
// character, an ill-formed byte or NUL, makes the whole value text however long it is.
TEST(LooksLikeBase64Test, CountsBase64CharactersPastWhiteSpace) {
    struct Case { const char* what; std::string value; bool binary; } cases[] = {
        {"empty", "", false},
        {"255 characters", std::string(255, 'A'), false},
        {"256 characters", std::string(256, 'A'), true},
        {"the whole alphabet", repeated("Az09+/=", 37), true},
        {"pad counts wherever it stands", std::string(256, '='), true},
        {"line breaks and blanks between groups", repeated("QUFB\r\n", 64), true},
        {"Unicode white space", repeated("QUFB\xC2\xA0\xE2\x80\xA8\xE3\x80\x80", 64), true},
        {"white space alone", std::string(400, ' '), false},
        {"one '!' among 300", std::string(150, 'A') + "!" + std::string(150, 'A'), false},
        {"one '-' among 300", std::string(150, 'A') + "-" + std::string(150, 'A'), false},
        {"non-white non-ASCII", std::string(300, 'A') + "\xC3\xA9", false},
        {"U+200B is not white space", std::string(300, 'A') + "\xE2\x80\x8B", false},
        {"ill-formed byte", std::string(300, 'A') + "\xFF", false},
        {"NUL", std::string(300, 'A') + std::string(1, '\0'), false},
    };
    for (const auto& c : cases) {
        // Names the case in any failure message, since all cases share one assertion.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(looks_like_base64(c.value), c.binary);
    }
}

}  // namespace
}  // namespace qm
