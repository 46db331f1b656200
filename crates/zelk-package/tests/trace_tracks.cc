/*
 * Reads an exported trace back and checks that samples touch in time wherever their cycles do,
 * using the double arithmetic of a viewer. ExportedTrace writes a report and keeps the text and
 * the parsed JSON; its lookups return pointers into that JSON, so the object has to outlive them.
 * The track check groups complete events by thread id, gathers its counts, then goes through the
 * tracks until one fails.
 */
#include "trace_tracks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

namespace zelk_package::testing {
namespace {

using zelk_testing::Json;

// A sample of a track the way a viewer sees it.
struct ViewedSample {
  double start = 0;
  double end = 0;
  // The raw counter values from the args, which decide whether two samples ought to touch; the
  // times above show whether they do.
  std::uint64_t start_cycle = 0;
  std::uint64_t end_cycle = 0;
};

double as_double(const Json& number) { return std::strtod(number.text.c_str(), nullptr); }

// Failures of one track, reported once each; false when the track broke.
bool expect_track_meets_exactly(const std::string& tid, const std::vector<ViewedSample>& samples,
                                std::size_t& back_to_back) {
  // Needs at least one sample. The caller creates a track only when it adds a sample to it, so
  // this holds.
  const double origin = samples.front().start;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const ViewedSample& previous = samples[i - 1];
    const ViewedSample& next = samples[i];
    const auto where = [&] { return "track " + tid + " sample " + std::to_string(i); };
    if (previous.start > next.start || previous.end > next.start) {
      ADD_FAILURE() << where() << ": starts at " << next.start << " after a sample from " << previous.start << " to "
                    << previous.end;
      return false;
    }
    // Samples with a gap between their cycles only have to stay in order without overlap; exact
    // equality is asked where the cycles meet.
    if (previous.end_cycle != next.start_cycle) continue;
    ++back_to_back;
    // The second comparison repeats the first with times taken relative to the track's first
    // sample, because subtracting an origin can round differently.
    if (previous.end != next.start ||
        (previous.start - origin) + (previous.end - previous.start) != next.start - origin) {
      ADD_FAILURE() << where() << ": back to back, but the previous sample ends at " << previous.end
                    << " and this one starts at " << next.start;
      return false;
    }
  }
  return true;
}

}  // namespace

ExportedTrace::ExportedTrace(const ProfileReport& report, const TraceOptions& options) {
  std::ostringstream out;
  stats = write_trace(report, out, options);
  text = out.str();
  try {
    // A parse error becomes a test failure instead of leaving the constructor, so the text is
    // printed with it.
    json = zelk_testing::parse_json(text);
  } catch (const std::runtime_error& error) {
    ADD_FAILURE() << "not valid JSON: " << error.what() << "\n" << text;
  }
}

std::vector<const Json*> ExportedTrace::events(std::string_view phase) const {
  std::vector<const Json*> found;
  if (const Json* list = json.find("traceEvents")) {
    for (const Json& event : list->items) {
      if (event.at("ph").text == phase) found.push_back(&event);
    }
  }
  return found;
}

std::vector<const Json*> ExportedTrace::metadata(std::string_view name) const {
  std::vector<const Json*> found;
  for (const Json* event : events("M")) {
    if (event->at("name").text == name) found.push_back(event);
  }
  return found;
}

const Json& ExportedTrace::only_sample_event() const {
  const auto found = events("X");
  // There is no event to return a reference to, so this throws, which GoogleTest reports as a
  // failure.
  if (found.size() != 1) throw std::runtime_error("expected one complete event, got " + std::to_string(found.size()));
  return *found[0];
}

BoundaryCounts expect_tracks_meet_exactly(const ExportedTrace& trace) {
  std::map<std::string, std::vector<ViewedSample>> tracks;
  for (const Json* event : trace.events("X")) {
    const Json& args = event->at("args");
    const double start = as_double(event->at("ts"));
    tracks[event->at("tid").text].push_back(ViewedSample{start, start + as_double(event->at("dur")),
                                                         std::stoull(args.at("start_cycle").text),
                                                         std::stoull(args.at("end_cycle").text)});
  }
  BoundaryCounts counts{.tracks = tracks.size(),
                        .back_to_back = 0,
                        .earliest_start = std::numeric_limits<double>::infinity(),
                        .shortest_sample = std::numeric_limits<double>::infinity()};
  for (const auto& [tid, samples] : tracks) {
    for (const ViewedSample& sample : samples) {
      counts.earliest_start = std::min(counts.earliest_start, sample.start);
      // Samples of zero length are left out, or one of them would make the shortest length 0.
      if (sample.end > sample.start)
        counts.shortest_sample = std::min(counts.shortest_sample, sample.end - sample.start);
    }
  }
  for (const auto& [tid, samples] : tracks) {
    // After a broken track the back-to-back count covers only the boundaries reached so far.
    if (!expect_track_meets_exactly(tid, samples, counts.back_to_back)) break;
  }
  return counts;
}

}  // namespace zelk_package::testing
