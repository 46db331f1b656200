#include "zelk/package/trace_export.h"

#include <cstdint>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelk_package {
namespace {

// A strict JSON reader (RFC 8259), so that the test needs no outside tool:
// it rejects raw control characters in strings, invalid UTF-8, bad escapes,
// bad numbers and trailing bytes, which is what a trace viewer would choke on.
struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a string's decoded value, or a number as written
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // The first member named `key`, or nullptr.
  const Json* find(std::string_view key) const {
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
  // Members are looked up with at() in the checks; a missing one throws, which
  // GoogleTest reports as a failure naming the key.
  const Json& at(std::string_view key) const {
    if (const Json* value = find(key)) return *value;
    throw std::runtime_error("no member \"" + std::string(key) + "\"");
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view input) : input_(input) {}

  // The document, or the reason and byte offset of the first fault.
  std::pair<Json, std::string> document() {
    try {
      Json value = parse_value(0);
      skip_space();
      if (at_ != input_.size()) fail("bytes after the document");
      return {std::move(value), ""};
    } catch (const std::runtime_error& error) {
      return {Json{}, error.what()};
    }
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error(why + " at byte " + std::to_string(at_));
  }
  char peek() const { return at_ < input_.size() ? input_[at_] : '\0'; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++at_;
  }
  void skip_space() {
    while (at_ < input_.size() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  Json parse_value(int depth) {
    if (depth > 64) fail("nesting too deep");
    skip_space();
    Json value;
    const char c = peek();
    if (c == '{') {
      value.type = Json::Type::Object;
      ++at_;
      skip_space();
      if (peek() == '}') {
        ++at_;
        return value;
      }
      while (true) {
        skip_space();
        std::string name = parse_string();
        skip_space();
        expect(':');
        value.members.emplace_back(std::move(name), parse_value(depth + 1));
        skip_space();
        if (peek() == '}') break;
        expect(',');
      }
      ++at_;
    } else if (c == '[') {
      value.type = Json::Type::Array;
      ++at_;
      skip_space();
      if (peek() == ']') {
        ++at_;
        return value;
      }
      while (true) {
        value.items.push_back(parse_value(depth + 1));
        skip_space();
        if (peek() == ']') break;
        expect(',');
      }
      ++at_;
    } else if (c == '"') {
      value.type = Json::Type::String;
      value.text = parse_string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      value.type = Json::Type::Number;
      value.text = parse_number();
    } else {
      for (const auto& [word, type, flag] : {std::tuple{"true", Json::Type::Bool, true},
                                            std::tuple{"false", Json::Type::Bool, false},
                                            std::tuple{"null", Json::Type::Null, false}}) {
        if (input_.substr(at_).starts_with(word)) {
          at_ += std::string_view(word).size();
          value.type = type;
          value.boolean = flag;
          return value;
        }
      }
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

  static void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      out += static_cast<char>(0xC0 | (code_point >> 6));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      out += static_cast<char>(0xE0 | (code_point >> 12));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code_point >> 18));
      out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }

  std::uint32_t parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = peek();
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) fail("bad \\u escape");
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++at_;
    }
    return value;
  }

  // Decodes one UTF-8 sequence, rejecting overlong forms, surrogates and values above U+10FFFF.
  void copy_utf8(std::string& out) {
    const auto lead = static_cast<unsigned char>(peek());
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4) fail("invalid UTF-8 lead byte");
    std::uint32_t code_point = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
      if (at_ + i >= input_.size()) fail("truncated UTF-8");
      const auto next = static_cast<unsigned char>(input_[at_ + i]);
      if ((next & 0xC0) != 0x80) fail("invalid UTF-8 continuation");
      code_point = (code_point << 6) | (next & 0x3F);
    }
    const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < minimum[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      fail("ill-formed UTF-8");
    }
    out.append(input_.substr(at_, static_cast<std::size_t>(length)));
    at_ += static_cast<std::size_t>(length);
  }

  std::string parse_string() {
    expect('"');
    std::string out;
    while (true) {
      if (at_ >= input_.size()) fail("unterminated string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') break;
      if (c < 0x20) fail("raw control character in a string");
      if (c >= 0x80) {
        copy_utf8(out);
        continue;
      }
      ++at_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      const char escape = peek();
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
          std::uint32_t code_point = parse_hex4();
          if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            expect('\\');
            expect('u');
            const std::uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate");
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
          } else if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
            fail("unpaired surrogate");
          }
          append_utf8(out, code_point);
          break;
        }
        default:
          fail("bad escape");
      }
    }
    ++at_;
    return out;
  }

  std::string_view input_;
  std::size_t at_ = 0;
};

ProfileStep step(std::string operation, ProfileStepKind kind) {
  ProfileStep s;
  s.operation = std::move(operation);
  s.kind = kind;
  return s;
}

CycleSample sample(ProfileStep s, std::uint32_t start, std::uint32_t end) {
  return CycleSample{std::move(s), start, end};
}

// Exports a report and reads the result back.
struct ExportedTrace {
  std::string text;
  TraceExportStats stats;
  Json json;

  explicit ExportedTrace(const ProfileReport& report) {
    std::ostringstream out;
    stats = write_chrome_trace(report, out);
    text = out.str();
    auto [document, error] = JsonReader(text).document();
    EXPECT_EQ(error, "") << "not valid JSON:\n" << text;
    json = std::move(document);
  }

  std::vector<const Json*> events(std::string_view phase) const {
    std::vector<const Json*> found;
    if (const Json* list = json.find("traceEvents")) {
      for (const Json& event : list->items) {
        if (event.at("ph").text == phase) found.push_back(&event);
      }
    }
    return found;
  }

  std::vector<const Json*> metadata(std::string_view name) const {
    std::vector<const Json*> found;
    for (const Json* event : events("M")) {
      if (event->at("name").text == name) found.push_back(event);
    }
    return found;
  }

  const Json& only_sample_event() const {
    const auto found = events("X");
    if (found.size() != 1) throw std::runtime_error("expected one complete event, got " + std::to_string(found.size()));
    return *found[0];
  }
};

ProfileReport one_sample_report(std::uint64_t clock_hz, CycleSample s) {
  ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.push_back(TileProfile{7, {std::move(s)}});
  return report;
}

TEST(TraceExport, WritesOneCompleteEventPerSampleOnItsTilesTrack) {
  ProfileReport report;
  report.clock_hz = 2'000'000'000;  // 2 cycles per nanosecond
  report.tiles.push_back(TileProfile{64,
                                     {sample(step("load", ProfileStepKind::Exchange), 1000, 3000),
                                      sample(step("gemm", ProfileStepKind::Compute), 3000, 9000)}});
  report.tiles.push_back(TileProfile{5, {sample(step("sync", ProfileStepKind::Synchronization), 0, 2)}});
  report.tiles.push_back(TileProfile{64, {sample(step("wait", ProfileStepKind::Idle), 9000, 9001)}});

  const ExportedTrace trace(report);
  EXPECT_EQ(trace.stats.events, 4u);
  EXPECT_EQ(trace.stats.anomalies, 0u);
  EXPECT_EQ(trace.json.at("displayTimeUnit").text, "ns");

  struct Expected {
    const char* name;
    const char* category;
    const char* tid;
    const char* ts;
    const char* dur;
  };
  const Expected expected[] = {
      {"load", "exchange", "65", "0.500", "1.000"},
      {"gemm", "compute", "65", "1.500", "3.000"},
      {"sync", "synchronization", "6", "0.000", "0.001"},
      {"wait", "idle", "65", "4.500", "0.001"},  // 0.5 ns rounds up
  };
  const auto events = trace.events("X");
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const Json& event = *events[i];
    EXPECT_EQ(event.at("name").text, expected[i].name);
    EXPECT_EQ(event.at("cat").text, expected[i].category);
    EXPECT_EQ(event.at("pid").text, "1");
    EXPECT_EQ(event.at("tid").text, expected[i].tid);
    EXPECT_EQ(event.at("ts").text, expected[i].ts);
    EXPECT_EQ(event.at("dur").text, expected[i].dur);
    EXPECT_EQ(event.at("args").find("anomaly"), nullptr);
  }
}

TEST(TraceExport, NamesOneThreadPerTileSortedByPhysicalNumber) {
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  for (const std::uint32_t tile : {1471u, 64u, 1500u, 5u, 64u}) {
    report.tiles.push_back(TileProfile{tile, {sample(step("op", ProfileStepKind::Compute), 0, 1)}});
  }

  const ExportedTrace trace(report);
  const auto process = trace.metadata("process_name");
  ASSERT_EQ(process.size(), 1u);
  EXPECT_EQ(process[0]->at("args").at("name").text, "T880 card");
  EXPECT_EQ(process[0]->at("pid").text, "1");

  const std::vector<std::pair<std::string, std::string>> expected_threads = {
      {"6", "tile 5 (row 0, column 5)"},
      {"65", "tile 64 (row 1, column 0)"},
      {"1472", "tile 1471 (row 22, column 63)"},
      {"1501", "tile 1500 (not on the T880 card)"},
  };
  const auto names = trace.metadata("thread_name");
  const auto sort_indexes = trace.metadata("thread_sort_index");
  ASSERT_EQ(names.size(), expected_threads.size());
  ASSERT_EQ(sort_indexes.size(), expected_threads.size());
  for (std::size_t i = 0; i < expected_threads.size(); ++i) {
    SCOPED_TRACE(expected_threads[i].second);
    EXPECT_EQ(names[i]->at("tid").text, expected_threads[i].first);
    EXPECT_EQ(names[i]->at("args").at("name").text, expected_threads[i].second);
    EXPECT_EQ(sort_indexes[i]->at("tid").text, expected_threads[i].first);
    EXPECT_EQ(std::stoul(sort_indexes[i]->at("args").at("sort_index").text) + 1,
              std::stoul(expected_threads[i].first));
  }
  EXPECT_EQ(trace.stats.events, 5u);
}

TEST(TraceExport, ArgsCarryTheStepAndEveryMetadataEntry) {
  ProfileStep s = step("gemm", ProfileStepKind::Compute);
  s.local_index = 3;
  s.phase = 4;
  s.epoch = 5;
  s.kernel = "gemm_f16_64x64";
  s.metadata = {{"block", "0"}, {"dtype", "f16"}, {"block", "1"}, {"block", "2"}};
  const ExportedTrace trace(one_sample_report(1'000'000'000, sample(s, 10, 20)));

  const Json& args = trace.only_sample_event().at("args");
  EXPECT_EQ(args.at("local_index").text, "3");
  EXPECT_EQ(args.at("phase").text, "4");
  EXPECT_EQ(args.at("epoch").text, "5");
  EXPECT_EQ(args.at("kernel").text, "gemm_f16_64x64");
  EXPECT_EQ(args.at("start_cycle").text, "10");
  EXPECT_EQ(args.at("end_cycle").text, "20");
  const Json& metadata = args.at("metadata");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"block", "0"}, {"dtype", "f16"}, {"block #2", "1"}, {"block #3", "2"}};
  ASSERT_EQ(metadata.members.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(metadata.members[i].first, expected[i].first);
    EXPECT_EQ(metadata.members[i].second.text, expected[i].second);
  }
}

TEST(TraceExport, ConvertsCyclesToMicrosecondsExactToTheNanosecond) {
  struct Case {
    const char* what;
    std::uint64_t clock_hz;
    std::uint32_t start;
    std::uint32_t end;
    const char* ts;
    const char* dur;
  };
  const Case cases[] = {
      {"one cycle per nanosecond", 1'000'000'000, 1500, 2500, "1.500", "1.000"},
      {"a non-integral period rounds to nearest", 3'000'000'000, 2, 4, "0.001", "0.000"},
      {"durations come from rounded ends, so samples abut", 3'000'000'000, 1, 2, "0.000", "0.001"},
      {"the largest cycle count at 1 Hz does not overflow", 1, 0, 4'294'967'295, "0.000",
       "4294967295000000.000"},
      {"the largest clock", UINT64_MAX, 4'294'967'295, 4'294'967'295, "0.000", "0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExportedTrace trace(
        one_sample_report(c.clock_hz, sample(step("op", ProfileStepKind::Compute), c.start, c.end)));
    EXPECT_EQ(trace.only_sample_event().at("ts").text, c.ts);
    EXPECT_EQ(trace.only_sample_event().at("dur").text, c.dur);
    EXPECT_EQ(trace.json.at("otherData").at("time_unit").text, "microseconds");
  }
}

TEST(TraceExport, FlagsAnomaliesAndStillExportsTheSample) {
  struct Case {
    const char* what;
    std::uint64_t clock_hz;
    std::uint32_t start;
    std::uint32_t end;
    const char* ts;
    const char* dur;
    const char* anomaly;  // nullptr: none
  };
  const Case cases[] = {
      {"end below start", 1'000'000'000, 5000, 4000, "5.000", "0.000", "end cycle below start cycle"},
      {"clock 0 counts in cycles", 0, 1000, 1250, "1000.000", "250.000", "clock_hz is 0"},
      {"both", 0, 7, 3, "7.000", "0.000", "clock_hz is 0; end cycle below start cycle"},
      {"end equal to start is no anomaly", 1'000'000'000, 9, 9, "0.009", "0.000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExportedTrace trace(
        one_sample_report(c.clock_hz, sample(step("op", ProfileStepKind::Compute), c.start, c.end)));
    const Json& event = trace.only_sample_event();
    EXPECT_EQ(event.at("ts").text, c.ts);
    EXPECT_EQ(event.at("dur").text, c.dur);
    EXPECT_EQ(event.at("args").at("start_cycle").text, std::to_string(c.start));
    EXPECT_EQ(event.at("args").at("end_cycle").text, std::to_string(c.end));
    EXPECT_EQ(trace.stats.events, 1u);
    if (c.anomaly == nullptr) {
      EXPECT_EQ(event.at("args").find("anomaly"), nullptr);
      EXPECT_EQ(trace.stats.anomalies, 0u);
    } else {
      EXPECT_EQ(event.at("args").at("anomaly").text, c.anomaly);
      EXPECT_EQ(trace.stats.anomalies, 1u);
    }
    EXPECT_EQ(trace.json.at("otherData").at("time_unit").text, c.clock_hz == 0 ? "cycles" : "microseconds");
  }
}

TEST(TraceExport, CountsEveryAnomalousEventOnce) {
  ProfileReport report;
  report.clock_hz = 0;
  report.tiles.push_back(TileProfile{1,
                                     {sample(step("a", ProfileStepKind::Compute), 0, 1),
                                      sample(step("b", ProfileStepKind::Compute), 5, 1)}});
  report.tiles.push_back(TileProfile{2, {sample(step("c", ProfileStepKind::Idle), 0, 1)}});
  const ExportedTrace trace(report);
  EXPECT_EQ(trace.stats.events, 3u);
  EXPECT_EQ(trace.stats.anomalies, 3u);
  EXPECT_EQ(trace.json.at("otherData").at("anomaly").text, "clock_hz is 0");
}

TEST(TraceExport, FlagsAStepKindOutsideTheEnumeration) {
  // Only a hand-built report can hold one; it is exported all the same.
  const ExportedTrace trace(
      one_sample_report(1'000'000'000, sample(step("", static_cast<ProfileStepKind>(9)), 0, 1)));
  const Json& event = trace.only_sample_event();
  EXPECT_EQ(event.at("name").text, "unknown");
  EXPECT_EQ(event.at("cat").text, "unknown");
  EXPECT_EQ(event.at("args").at("anomaly").text, "step kind 9 is outside the enumeration");
  EXPECT_EQ(trace.stats.anomalies, 1u);
}

TEST(TraceExport, EmptyOperationIsNamedAfterItsKind) {
  for (const auto& [kind, name] : {std::pair{ProfileStepKind::Exchange, "exchange"},
                                   std::pair{ProfileStepKind::Compute, "compute"},
                                   std::pair{ProfileStepKind::Synchronization, "synchronization"},
                                   std::pair{ProfileStepKind::Idle, "idle"}}) {
    SCOPED_TRACE(name);
    const ExportedTrace trace(one_sample_report(1'000'000'000, sample(step("", kind), 0, 1)));
    const Json& event = trace.only_sample_event();
    EXPECT_EQ(event.at("name").text, name);
    EXPECT_EQ(event.at("cat").text, name);
    EXPECT_EQ(event.at("args").at("kernel").text, "");
    EXPECT_TRUE(event.at("args").at("metadata").members.empty());
  }
}

TEST(TraceExport, EscapesEveryTextIntoValidJson) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string input;
    std::string decoded;
  };
  const Case cases[] = {
      {"quote and backslash", "say \"hi\" \\ bye", "say \"hi\" \\ bye"},
      {"control characters", "line\nbreak\ttab\x01\x1f\x7f", "line\nbreak\ttab\x01\x1f\x7f"},
      {"zero byte inside", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"non-ASCII passes through", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82",
       "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82"},
      {"invalid continuation", "\xC3\x28", replacement + "("},
      {"stray byte", "a\xFF" "b", "a" + replacement + "b"},
      {"truncated at the end", "x\xE6\x97", "x" + replacement},
      {"truncated four-byte form", "\xF0\x9F\x99!", replacement + "!"},
      {"overlong form", "\xC0\xAF", replacement + replacement},
      {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProfileStep s = step(c.input, ProfileStepKind::Compute);
    s.kernel = c.input;
    s.metadata = {{c.input, c.input}};
    const ExportedTrace trace(one_sample_report(1'000'000'000, sample(s, 0, 1)));
    const Json& event = trace.only_sample_event();
    EXPECT_EQ(event.at("name").text, c.decoded);
    EXPECT_EQ(event.at("args").at("kernel").text, c.decoded);
    const Json& metadata = event.at("args").at("metadata");
    ASSERT_EQ(metadata.members.size(), 1u);
    EXPECT_EQ(metadata.members[0].first, c.decoded);
    EXPECT_EQ(metadata.members[0].second.text, c.decoded);
  }
}

TEST(TraceExport, WritesControlCharactersAsUnicodeEscapes) {
  const ExportedTrace trace(
      one_sample_report(1'000'000'000, sample(step(std::string("\n\x1f\0", 3), ProfileStepKind::Compute), 0, 1)));
  EXPECT_NE(trace.text.find(R"("name":"\u000a\u001f\u0000")"), std::string::npos) << trace.text;
}

TEST(TraceExport, EmptyProfileGivesAValidTraceWithOnlyTheCard) {
  const ExportedTrace trace(ProfileReport{});
  EXPECT_EQ(trace.stats.events, 0u);
  EXPECT_EQ(trace.stats.anomalies, 0u);
  EXPECT_EQ(trace.events("X").size(), 0u);
  EXPECT_EQ(trace.metadata("process_name").size(), 1u);
  EXPECT_EQ(trace.metadata("thread_name").size(), 0u);
}

}  // namespace
}  // namespace zelk_package
