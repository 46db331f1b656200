// The exchange library's error type.
//
// Errors are values: operations return std::expected<T, ExchangeError> and
// never end the process. The variants keep a fixed order (their tag values
// 0 to 6), and `diagnostic()` renders the variant's name with its payload in
// parentheses, e.g. "Tile(1472)", "DuplicateTile", "Schedule(\"a \\\"b\\\"\")".
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace zelk_exchange {

// A value that one of a variant's alternatives can be made from.
template <typename T, typename Variant>
concept ConstructibleInto = std::is_constructible_v<Variant, T>;

class ExchangeError {
 public:
  struct Tile {
    std::uint16_t tile;
  };
  struct DuplicateTile {};
  struct Count {
    std::uint32_t count;
  };
  struct ReceiverSet {};
  struct Schedule {
    std::string text;
  };
  struct Address {
    std::uint32_t address;
  };
  struct HostPacket {};

  // Alternative index == the variant's tag value.
  using Variant = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;

  // Implicit from any variant, so `return std::unexpected(ExchangeError::Tile{n})` reads naturally.
  template <ConstructibleInto<Variant> Alternative>
  ExchangeError(Alternative alternative) : variant_(std::move(alternative)) {}  // NOLINT

  const Variant& variant() const { return variant_; }
  std::size_t tag() const { return variant_.index(); }

  // "Tile(1472)", "DuplicateTile", "Count(3)", "Schedule(\"...\")", "Address(4096)", ...
  std::string diagnostic() const;

  friend bool operator==(const ExchangeError& a, const ExchangeError& b) { return a.diagnostic() == b.diagnostic(); }

 private:
  Variant variant_;
};

}  // namespace zelk_exchange
