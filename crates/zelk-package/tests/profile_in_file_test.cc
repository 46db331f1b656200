// A view's profile left in its file and read as it is decoded: it reads as a
// profile read into memory reads, leaves the file's offset where reading
// would, and a file cut, rewritten or grown while it is decoded is refused as
// changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "profile_fixture.h"
#include "zelk/package/profile_message.h"
#include "zelk/package/profile_report.h"
#include "zelk/package/profile_sink.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

using testing::Bytes;
using testing::RecordingSink;

constexpr const char* CHANGED =
    "Io(the file changed while it was read (its size, modification time or status change time differ))";

// Many pages of samples, so that a file cut behind the first page still has
// samples to decode on the pages it lost.
ProfileReport report_of_many_pages() {
  ProfileReport report;
  report.clock_hz = 1'330'000'000;
  for (std::uint32_t tile = 0; tile < 8; ++tile) {
    TileProfile& made = report.tiles.emplace_back();
    made.physical_tile = tile;
    for (std::uint32_t n = 0; n < 200; ++n) {
      made.samples.push_back(CycleSample{
          ProfileStep{n, n, n, "exchange.send", ProfileStepKind::Exchange, "exchange_f32_kernel", {{"block", "0,0"}}},
          100 * n, 100 * n + 60});
    }
  }
  return report;
}

// How many descriptors of the process name `path`.
int open_count(const std::filesystem::path& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

// What a view makes of the file: its calls or its error, as one text.
std::string decoded(const std::expected<void, PackageError>& outcome, const RecordingSink& sink) {
  if (!outcome) return outcome.error().diagnostic();
  std::string calls;
  for (const std::string& call : sink.calls) calls += call + "; ";
  return calls;
}

TEST(ProfileInFile, ReadsAsInMemoryAndLeavesTheOffsetWhereReadingWould) {
  const Bytes message = testing::encode(testing::sample_report());
  const Bytes second = testing::encode(ProfileReport{2, {TileProfile{9, {}}}});
  struct Case {
    std::string name;
    Bytes file;
    off_t start;   // where the stream stands when it is handed over
    bool in_file;  // whether the message is left in the file rather than read
  };
  const std::vector<Case> cases = {
      {"a message alone", message, 0, true},
      {"a message and trailing bytes", testing::concat(message, Bytes(13, std::byte{0xEE})), 0, true},
      {"the second of two messages", testing::concat(second, message), static_cast<off_t>(second.size()), true},
      {"a message cut inside its segments", Bytes(message.begin(), message.end() - 16), 0, false},
      {"a message at an offset that is no whole word", testing::concat(Bytes(4), message), 4, true},
      {"a message of an empty segment", testing::framed_words({{}}), 0, false},
  };
  const zelk_testing::ScratchDirectory dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("profile.capnp", c.file);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, c.start, SEEK_SET), c.start);
    const int observer = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    auto message_read = ProfileMessage::read(std::make_unique<FileInputStream>(fd));
    RecordingSink sink;
    const auto outcome = message_read ? message_read->decode_into(sink)
                                      : std::expected<void, PackageError>(std::unexpected(message_read.error()));
    EXPECT_EQ(open_count(path), c.in_file ? 2 : 1) << "the observer, and the stream while the message keeps it";

    // The same bytes, read into memory by the report from a file at the same offset.
    const int memory_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::lseek(memory_fd, c.start, SEEK_SET), c.start);
    const int memory_observer = ::fcntl(memory_fd, F_DUPFD_CLOEXEC, 0);
    const auto in_memory = ProfileReport::read(std::make_unique<FileInputStream>(memory_fd));
    RecordingSink replayed;
    if (in_memory) replay_report(*in_memory, replayed);
    const std::string from_memory = in_memory ? decoded({}, replayed) : in_memory.error().diagnostic();
    // A report keeps no schema version.
    std::string from_file = decoded(outcome, sink);
    if (outcome) from_file.replace(0, std::string("start v1").size(), "start v0");
    EXPECT_EQ(from_file, from_memory);
    EXPECT_EQ(::lseek(observer, 0, SEEK_CUR), ::lseek(memory_observer, 0, SEEK_CUR));
    ::close(observer);
    ::close(memory_observer);
  }
}

// Changes the file on the sink's first sample, while the rest is decoded.
class ChangingSink final : public ProfileSink {
 public:
  explicit ChangingSink(std::function<void()> change) : change_(std::move(change)) {}
  void sample(const SampleView&) override {
    if (change_) std::exchange(change_, nullptr)();
  }

 private:
  std::function<void()> change_;
};

TEST(ProfileInFile, AFileChangedWhileDecodedIsRefusedAsChanged) {
  const Bytes message = testing::encode(report_of_many_pages());
  ASSERT_GT(message.size(), 8 * 4096u);
  using Change = std::function<void(const std::filesystem::path&)>;
  auto truncate_to = [](off_t size) -> Change {
    return [size](const std::filesystem::path& path) { ASSERT_EQ(::truncate(path.c_str(), size), 0); };
  };
  const std::vector<std::pair<std::string, Change>> changes = {
      {"cut to nothing", truncate_to(0)},
      {"cut behind the first page", truncate_to(4096)},
      {"cut and written again",
       [&](const std::filesystem::path& path) {
         ASSERT_EQ(::truncate(path.c_str(), 0), 0);
         std::ofstream(path, std::ios::binary)
             .write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(message.size()));
       }},
      {"rewritten in place",
       [](const std::filesystem::path& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "z", 1, 5000), 1);
         ::close(fd);
       }},
      {"grown behind the message",
       [](const std::filesystem::path& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << std::string(24, 'x');
       }},
  };
  const zelk_testing::ScratchDirectory dir;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const auto path = dir.write("changing.capnp", message);
    // Times a second in the past: a change within the clock tick of the write
    // that made the file would otherwise leave its times as they were.
    const struct timespec past[2] = {{::time(nullptr) - 1, 0}, {::time(nullptr) - 1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    auto opened = open_profile_file(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
    const auto read = ProfileMessage::read(std::move(*opened));
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    ASSERT_EQ(open_count(path), 1) << "the message keeps its file to read it";
    ChangingSink sink([&] { change(path); });
    const auto outcome = read->decode_into(sink);
    ASSERT_FALSE(outcome.has_value()) << "decoded a file that changed while it was decoded";
    EXPECT_EQ(outcome.error().diagnostic(), CHANGED);
    // Decoded again, the message still holds a file that changed.
    RecordingSink again;
    const auto second = read->decode_into(again);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().diagnostic(), CHANGED);
  }
}

}  // namespace
}  // namespace zelk_package
