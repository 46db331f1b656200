// The two byte-level loops that run over every text of a profile: UTF-8
// validation (the profile reader) and JSON string writing (the trace export),
// on a thousand texts of each shape:
//   0  ASCII operation names            "operation.exchange.send.17"
//   1  short texts with 2-, 3-, 4-byte characters
//   2  1.4 KiB of mixed Latin and CJK text
//   3  ASCII with quotes, tabs and line feeds (JSON only)
//
//   build/release/crates/zelk-text/zelk_text_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zelk/text/json_string.h"
#include "zelk/text/utf8.h"

namespace {

std::vector<std::string> texts(std::int64_t shape) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    switch (shape) {
      case 0: out.push_back(fmt::format("operation.exchange.send.{}", i)); break;
      case 1: out.push_back(fmt::format("tile {} caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 block", i)); break;
      case 2: {
        std::string text;
        for (int k = 0; k < 64; ++k) text += "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC ";
        out.push_back(std::move(text));
        break;
      }
      default: out.push_back(fmt::format("say \"hi\"\t{}\n", i)); break;
    }
  }
  return out;
}

std::int64_t total_bytes(const std::vector<std::string>& texts) {
  std::int64_t total = 0;
  for (const std::string& text : texts) total += static_cast<std::int64_t>(text.size());
  return total;
}

// As the profile reader does it: the ASCII check first, the decoder only when needed.
void BM_ValidateUtf8(benchmark::State& state) {
  const std::vector<std::string> in = texts(state.range(0));
  for (auto _ : state) {
    for (const std::string& text : in) {
      const bool valid = zelk_text::is_ascii(text) || !zelk_text::find_invalid_utf8(text).has_value();
      benchmark::DoNotOptimize(valid);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(in));
}

void BM_AppendJsonString(benchmark::State& state) {
  const std::vector<std::string> in = texts(state.range(0));
  fmt::memory_buffer out;
  for (auto _ : state) {
    out.clear();
    for (const std::string& text : in) zelk_text::append_json_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(in));
}

}  // namespace

BENCHMARK(BM_ValidateUtf8)->DenseRange(0, 2);
BENCHMARK(BM_AppendJsonString)->DenseRange(0, 3);

BENCHMARK_MAIN();
