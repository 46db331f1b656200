/*
 * Pins the tag number and the exact diagnostic text of the error alternatives in one table.
 * Reordering the alternatives or rewording a diagnostic makes a row fail.
 */
#include "zelk/exchange/exchange_error.h"

#include <gtest/gtest.h>

namespace zelk_exchange {
namespace {

TEST(ExchangeError, VariantsKeepTheirTagOrderAndDiagnosticForm) {
  struct Case {
    ExchangeError error;
    std::size_t tag;
    std::string diagnostic;
  };
  // The values include the largest 32-bit count, and a Schedule text whose quotes, backslash,
  // newline, tab and control byte must come out escaped.
  const Case cases[] = {
      {ExchangeError::Tile{1472}, 0, "Tile(1472)"},
      {ExchangeError::DuplicateTile{}, 1, "DuplicateTile"},
      {ExchangeError::Count{4294967295U}, 2, "Count(4294967295)"},
      {ExchangeError::ReceiverSet{}, 3, "ReceiverSet"},
      {ExchangeError::Schedule{"phase 2"}, 4, "Schedule(\"phase 2\")"},
      {ExchangeError::Schedule{"say \"hi\" \\ now\n\t\x01"}, 4, "Schedule(\"say \\\"hi\\\" \\\\ now\\n\\t\\u{1}\")"},
      {ExchangeError::Address{393216}, 5, "Address(393216)"},
      {ExchangeError::HostPacket{}, 6, "HostPacket"},
  };
  for (const Case& c : cases) {
    // The expected text labels a tag mismatch with its row.
    EXPECT_EQ(c.error.tag(), c.tag) << c.diagnostic;
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

}  // namespace
}  // namespace zelk_exchange
