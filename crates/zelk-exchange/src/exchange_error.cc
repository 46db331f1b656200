#include "zelk/exchange/exchange_error.h"

#include <fmt/format.h>

namespace zelk_exchange {
namespace {

// Double quotes, backslashes and control characters become backslash escapes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

struct Renderer {
  std::string operator()(const ExchangeError::Tile& e) const { return fmt::format("Tile({})", e.tile); }
  std::string operator()(const ExchangeError::DuplicateTile&) const { return "DuplicateTile"; }
  std::string operator()(const ExchangeError::Count& e) const { return fmt::format("Count({})", e.count); }
  std::string operator()(const ExchangeError::ReceiverSet&) const { return "ReceiverSet"; }
  std::string operator()(const ExchangeError::Schedule& e) const { return "Schedule(" + quoted(e.text) + ")"; }
  std::string operator()(const ExchangeError::Address& e) const { return fmt::format("Address({})", e.address); }
  std::string operator()(const ExchangeError::HostPacket&) const { return "HostPacket"; }
};

}  // namespace

std::string ExchangeError::diagnostic() const { return std::visit(Renderer{}, variant_); }

}  // namespace zelk_exchange
