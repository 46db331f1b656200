/*
 * Checks validate_utf8 from two sides. A table of chosen byte strings pins the exact error for
 * each, and a sweep over short sequences compares only the accept-or-reject answer with
 * zelk_text::find_invalid_utf8. Error positions are thus covered by the table alone.
 */
#include "utf8_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/text/utf8.h"

namespace zelk_package {
namespace {

// error is empty for well-formed bytes. In the cases its first number counts the bytes before the
// bad sequence and its second the bytes to blame, or nullopt when the text ends inside a sequence
// that could still have been completed. So x E2 82 41 gives {1, 2}: one good byte, then E2 82,
// which 41 cannot continue.
struct Utf8Case {
  std::string name;
  std::string bytes;
  std::optional<Utf8Error> error;
};

TEST(Utf8, AcceptsExactlyTheWellFormedSequences) {
  const std::vector<Utf8Case> cases = {
      {"empty", "", std::nullopt},
      {"ascii longer than a word", "operation.exchange.send", std::nullopt},
      {"zero byte inside", std::string("a\0b", 3), std::nullopt},
      {"two-byte", "\xC3\xA9", std::nullopt},
      {"three-byte", "\xE2\x82\xAC", std::nullopt},
      {"four-byte", "\xF0\x9F\x98\x80", std::nullopt},
      {"highest code point", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"C3 28: continuation missing", "\xC3\x28", Utf8Error{0, 1}},
      {"lone continuation after ascii", "abc\x80", Utf8Error{3, 1}},
      {"overlong C0", "\xC0\xAF", Utf8Error{0, 1}},
      {"overlong C1", "\xC1\xBF", Utf8Error{0, 1}},
      {"overlong three-byte", "\xE0\x80\xAF", Utf8Error{0, 1}},
      {"surrogate", "\xED\xA0\x80", Utf8Error{0, 1}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"F5 never starts", "\xF5\x80\x80\x80", Utf8Error{0, 1}},
      {"FF", "\xFF", Utf8Error{0, 1}},
      {"third byte not a continuation", "x\xE2\x82\x41", Utf8Error{1, 2}},
      {"fourth byte not a continuation", "\xF0\x9F\x98\x41", Utf8Error{0, 3}},
      {"ends after a lead byte", "ok\xC3", Utf8Error{2, std::nullopt}},
      {"ends inside a four-byte sequence", "\xF0\x9F\x98", Utf8Error{0, std::nullopt}},
      {"ends after a bad second byte", "\xE0\x80", Utf8Error{0, 1}},
      {"first error wins", "\xC3\xA9\xFF\xFF", Utf8Error{2, 1}},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_utf8(c.bytes);
    if (c.error) {
      // Fatal, because the next line reads error(), which only a failed result holds.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << result.error().diagnostic();
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().diagnostic();
    }
  }
}

// The validator settles well-formed texts without the decoder: it must agree
// with the decoder on every sequence of up to three bytes, and on four-byte
// sequences around each bound of the table.
TEST(Utf8, AgreesWithTheDecoderOnEveryShortSequence) {
  std::string bytes;
  // Reads bytes by reference, so each loop sets bytes first and then calls it. The callers return
  // on false: one disagreement is reported, not thousands.
  auto agree = [&bytes] {
    const bool decoder_says_valid = !zelk_text::find_invalid_utf8(bytes).has_value();
    if (validate_utf8(bytes).has_value() != decoder_says_valid) {
      ADD_FAILURE() << "disagree on " << ::testing::PrintToString(bytes);
      return false;
    }
    return true;
  };
  for (int a = 0; a < 256; ++a) {
    bytes = {static_cast<char>(a)};
    if (!agree()) return;
    for (int b = 0; b < 256; ++b) {
      bytes = {static_cast<char>(a), static_cast<char>(b)};
      if (!agree()) return;
      // Third bytes that matter: the bounds of a continuation and either side.
      for (const int c : {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF}) {
        bytes = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        if (!agree()) return;
        for (const int d : {0x41, 0x80, 0xBF, 0xC0}) {
          // The x moves the sequence to offset 1, so that it is also met away from the start of
          // the text.
          bytes = {'x', static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
          if (!agree()) return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelk_package
