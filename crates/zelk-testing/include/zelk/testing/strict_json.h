// A strict JSON reader (RFC 8259) for tests of the project's JSON writers, so
// they need no outside tool. It rejects what a consumer would choke on: raw
// control characters in strings, invalid UTF-8, bad escapes and unpaired
// surrogates, bad numbers, and bytes after the value.
//
//   const Json event = parse_json(R"({"name":"a","time":1.500})");
//   event["name"].str();   // "a"
//   event["time"].text;    // "1.500", the number as written
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/text/utf8.h"

namespace zelk_testing {

// One node of the parsed tree, which owns its children by value. `type` says which of the other
// fields carries meaning; the rest keep their defaults.
struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a string's decoded value, or a number as written
  std::vector<Json> items;
  // A vector rather than a map, so that members keep their written order and a repeated name stays
  // visible to count() and keys().
  std::vector<std::pair<std::string, Json>> members;

  // The first member named `key`, or nullptr.
  const Json* find(std::string_view key) const {
    // The type is not checked: on anything the reader built other than an object, `members` is
    // empty and the answer is nullptr.
    for (const auto& [name, value] : members) {
      if (name == key) return &value;
    }
    return nullptr;
  }
  std::size_t count(std::string_view key) const {
    std::size_t n = 0;
    for (const auto& member : members) n += member.first == key ? 1 : 0;
    return n;
  }
  // A missing member or a value of another type throws, which GoogleTest
  // reports as a failure naming it.
  const Json& at(std::string_view key) const {
    // The reference points into this node, so the tree must outlive it; keep the result of
    // parse_json in a variable before taking members from it.
    if (const Json* value = find(key)) return *value;
    throw std::runtime_error("no member \"" + std::string(key) + "\"");
  }
  const Json& operator[](std::string_view key) const { return at(key); }
  const std::string& str() const {
    expect_type(Type::String, "a string");
    return text;
  }
  double number() const {
    expect_type(Type::Number, "a number");
    // The conversion happens only here, so a number too large for a double, such as 1e999, parses
    // well and throws std::out_of_range when asked for.
    return std::stod(text);
  }
  std::vector<std::string> keys() const {
    expect_type(Type::Object, "an object");
    std::vector<std::string> names;
    for (const auto& member : members) names.push_back(member.first);
    return names;
  }

 private:
  void expect_type(Type wanted, const char* what) const {
    if (type != wanted) throw std::runtime_error(std::string("JSON value is not ") + what);
  }
};

namespace json_detail {

// A recursive descent parser over one cursor, `at_`. Each parse function starts at the first byte
// of its construct and leaves the cursor just past the last one; the first fault throws, so no
// caller handles a partial result.
class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) {}

  Json document() {
    Json value = parse_value(0);
    skip_space();
    if (at_ != input_.size()) fail("bytes after the document");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error(why + " at byte " + std::to_string(at_));
  }
  // The end of input reads as '\0', which lets callers compare without a bounds check. A real NUL
  // byte looks the same, so where the difference matters `at_` must be compared with the size.
  char peek() const { return at_ < input_.size() ? input_[at_] : '\0'; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++at_;
  }
  bool literal(std::string_view word) {
    // substr shortens the word at the end of input, so a cut-off "tru" just fails to match. The
    // cursor moves only on a full match, which lets parse_value try one word after another.
    if (input_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  void skip_space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
  }

  Json parse_value(int depth) {
    // Bounds the recursion, and so the stack, on hostile nesting. The outermost value has depth 0,
    // so 65 nested arrays pass and any value inside the innermost one fails.
    if (depth > 64) fail("nesting too deep");
    skip_space();
    Json value;
    const char c = peek();
    if (c == '{') {
      value.type = Json::Type::Object;
      ++at_;
      skip_space();
      // An empty object is settled before the loop, because after a comma the loop insists on
      // another member: {"a":1,} fails in parse_string at the brace.
      if (peek() != '}') {
        while (true) {
          skip_space();
          std::string name = parse_string();
          skip_space();
          expect(':');
          // std::move only casts here; the name is moved from inside emplace_back, after
          // parse_value has returned.
          value.members.emplace_back(std::move(name), parse_value(depth + 1));
          skip_space();
          if (peek() == '}') break;
          expect(',');
        }
      }
      // Both the empty case and the loop's break leave the cursor on the closing brace.
      ++at_;
    } else if (c == '[') {
      value.type = Json::Type::Array;
      ++at_;
      skip_space();
      if (peek() != ']') {
        while (true) {
          // As with objects, a trailing comma fails: in [1,] the next parse_value meets the
          // bracket and finds no value there.
          value.items.push_back(parse_value(depth + 1));
          skip_space();
          if (peek() == ']') break;
          expect(',');
        }
      }
      ++at_;
    } else if (c == '"') {
      value.type = Json::Type::String;
      value.text = parse_string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      value.type = Json::Type::Number;
      value.text = parse_number();
    } else if (literal("true")) {
      value.type = Json::Type::Bool;
      value.boolean = true;
    } else if (literal("false")) {
      // `boolean` starts out false, and a null below likewise needs nothing set, so only the type
      // changes here.
      value.type = Json::Type::Bool;
    } else if (!literal("null")) {
      fail("expected a value");
    }
    return value;
  }

  std::string parse_number() {
    const std::size_t start = at_;
    const auto digits = [&] {
      const std::size_t first = at_;
      while (peek() >= '0' && peek() <= '9') ++at_;
      if (at_ == first) fail("expected a digit");
    };
    if (peek() == '-') ++at_;
    // A leading zero ends the integer part. In 012 the number is just "0", and the caller then
    // fails on the 1, which is neither a separator nor the end.
    if (peek() == '0') {
      ++at_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++at_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      digits();
    }
    return std::string(input_.substr(start, at_ - start));
  }

  char32_t parse_hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = peek();
      // Takes either case of hex digit; the '\0' that peek gives at the end of input becomes -1
      // and fails too. For 00e9 the value runs 0, 0, 14, 14 * 16 + 9 = 233.
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) fail("bad \\u escape");
      value = value * 16 + static_cast<char32_t>(digit);
      ++at_;
    }
    return value;
  }

  std::string parse_string() {
    expect('"');
    std::string out;
    while (true) {
      // Without this check the end of input would be reported as a raw control character, since
      // peek gives '\0' there.
      if (at_ >= input_.size()) fail("unterminated string");
      // Where plain char is signed, bytes from 0x80 up would be negative and would be caught by
      // the control character test below.
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') break;
      if (c < 0x20) fail("raw control character in a string");
      if (c >= 0x80) {
        const zelk_text::DecodedCodePoint decoded = zelk_text::decode_utf8(input_.substr(at_));
        if (!decoded.valid) fail("invalid UTF-8 in a string");
        // A valid sequence is copied byte for byte, and the cursor skips all of it so that its
        // continuation bytes are not decoded on their own.
        out.append(input_.substr(at_, decoded.length));
        at_ += decoded.length;
        continue;
      }
      ++at_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      const char escape = peek();
      // When the input ends right after the backslash, `escape` is '\0' and this steps beyond the
      // end; the default case then throws before anything reads at the cursor.
      ++at_;
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t code_point = parse_hex4();
          if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            // A high surrogate counts only as the first half of a pair, so a second escape must
            // follow at once.
            if (!literal("\\u")) fail("unpaired surrogate");
            const char32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate");
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
          } else if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
            // A low surrogate is consumed by the branch above when it follows a high one, so one
            // met here stands alone.
            fail("unpaired surrogate");
          }
          zelk_text::append_utf8(out, code_point);
          break;
        }
        default: fail("bad escape");
      }
    }
    ++at_;
    return out;
  }

  // Only a view: the caller's text must live until document() returns. The Json it returns holds
  // copies and does not depend on it.
  std::string_view input_;
  std::size_t at_ = 0;
};

}  // namespace json_detail

// Exactly one JSON value, or std::runtime_error naming the first fault and its byte offset.
inline Json parse_json(std::string_view text) { return json_detail::Reader(text).document(); }

}  // namespace zelk_testing
