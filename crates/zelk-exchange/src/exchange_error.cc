/*
 * Turns an exchange error into the short text used in diagnostics. std::visit hands the stored
 * alternative to the matching Renderer overload, which prints the alternative's name and, where it
 * carries a value, that value in parentheses.
 */
#include "zelk/exchange/exchange_error.h"

#include <fmt/format.h>

#include "zelk/text/quoted.h"

namespace zelk_exchange {
namespace {

struct Renderer {
  std::string operator()(const ExchangeError::Tile& e) const { return fmt::format("Tile({})", e.tile); }
  std::string operator()(const ExchangeError::DuplicateTile&) const { return "DuplicateTile"; }
  std::string operator()(const ExchangeError::Count& e) const { return fmt::format("Count({})", e.count); }
  std::string operator()(const ExchangeError::ReceiverSet&) const { return "ReceiverSet"; }
  std::string operator()(const ExchangeError::Schedule& e) const {
    // Quoting escapes quotes, backslashes and control characters, so free text cannot blur where
    // the diagnostic ends.
    return "Schedule(" + zelk_text::quoted(e.text) + ")";
  }
  std::string operator()(const ExchangeError::Address& e) const { return fmt::format("Address({})", e.address); }
  std::string operator()(const ExchangeError::HostPacket&) const { return "HostPacket"; }
};

}  // namespace

std::string ExchangeError::diagnostic() const { return std::visit(Renderer{}, variant_); }

}  // namespace zelk_exchange
