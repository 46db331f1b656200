// A profile file that a view maps instead of copying: it reads as the copy
// reads, leaves the file's offset where reading would, and a file cut,
// rewritten or grown while it is decoded is refused as changed, never a bus
// error. Bus errors that are not the reader's go where they went before.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

// True while the process maps `path`.
bool maps(const std::filesystem::path& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.ends_with(" " + path.string())) return true;
  }
  return false;
}

// What a view makes of the file: its calls or its error, as one text.
std::string decoded(const std::expected<void, PackageError>& outcome, const RecordingSink& sink) {
  if (!outcome) return outcome.error().diagnostic();
  std::string calls;
  for (const std::string& call : sink.calls) calls += call + "; ";
  return calls;
}

TEST(MappedProfile, ReadsAsACopyReadsAndLeavesTheOffsetWhereReadingWould) {
  const Bytes message = testing::encode(testing::sample_report());
  const Bytes second = testing::encode(ProfileReport{2, {TileProfile{9, {}}}});
  struct Case {
    std::string name;
    Bytes file;
    off_t start;  // where the stream stands when it is handed over
    bool mapped;  // whether the message is mapped rather than copied
  };
  const std::vector<Case> cases = {
      {"a message alone", message, 0, true},
      {"a message and trailing bytes", testing::concat(message, Bytes(13, std::byte{0xEE})), 0, true},
      {"the second of two messages", testing::concat(second, message), static_cast<off_t>(second.size()), true},
      {"a message cut inside its segments", Bytes(message.begin(), message.end() - 16), 0, false},
      {"a message at an offset that is no whole word", testing::concat(Bytes(4), message), 4, false},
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
    EXPECT_EQ(maps(path), c.mapped);

    // The copy: the same bytes, read by the report from a file at the same offset.
    const int copy_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::lseek(copy_fd, c.start, SEEK_SET), c.start);
    const int copy_observer = ::fcntl(copy_fd, F_DUPFD_CLOEXEC, 0);
    const auto copy = ProfileReport::read(std::make_unique<FileInputStream>(copy_fd));
    RecordingSink copied;
    if (copy) replay_report(*copy, copied);
    const std::string from_copy = copy ? decoded({}, copied) : copy.error().diagnostic();
    // A report keeps no schema version.
    std::string from_mapping = decoded(outcome, sink);
    if (outcome) from_mapping.replace(0, std::string("start v1").size(), "start v0");
    EXPECT_EQ(from_mapping, from_copy);
    EXPECT_EQ(::lseek(observer, 0, SEEK_CUR), ::lseek(copy_observer, 0, SEEK_CUR));
    ::close(observer);
    ::close(copy_observer);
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

TEST(MappedProfile, AFileChangedWhileDecodedIsRefusedAsChangedNeverABusError) {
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
    ASSERT_TRUE(maps(path));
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

// Maps `path`, cuts it and reads past the cut: a bus error no reader expects.
void touch_a_cut_mapping(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void* mapping = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
  if (fd < 0 || mapping == MAP_FAILED || ::truncate(path.c_str(), 0) != 0) std::_Exit(3);
  static_cast<void>(*static_cast<volatile const char*>(mapping));
}

// A profile read through a mapping, so that the guard is in place; exits with
// 4 unless it reads, and with 5 unless a cut while decoding is refused.
void read_mapped(const std::filesystem::path& path, bool cut_while_decoding) {
  auto opened = open_profile_file(path);
  if (!opened) std::_Exit(4);
  const auto read = ProfileMessage::read(std::move(*opened));
  if (!read || !maps(path)) std::_Exit(4);
  ChangingSink sink([&] {
    if (cut_while_decoding && ::truncate(path.c_str(), 0) != 0) std::_Exit(5);
  });
  const auto outcome = read->decode_into(sink);
  if (cut_while_decoding ? outcome.has_value() || outcome.error().diagnostic() != CHANGED : !outcome.has_value()) {
    std::_Exit(5);
  }
}

extern "C" void exit_42(int) { std::_Exit(42); }
extern "C" void exit_43(int) { std::_Exit(43); }

void install(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

TEST(MappedProfile, BusErrorsThatAreNotTheReadersGoWhereTheyWentBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const zelk_testing::ScratchDirectory dir;
  const auto profile = dir.write("profile.capnp", testing::encode(report_of_many_pages()));
  const auto other = dir.write("other", Bytes(8192, std::byte{1}));
  // Without a handler of its own the process still dies of the bus error
  // (or, under a sanitizer, of the sanitizer's report of it).
  EXPECT_DEATH(
      {
        read_mapped(profile, false);
        touch_a_cut_mapping(other);
      },
      "");
  // A handler installed before the guard still gets what is not the reader's.
  EXPECT_EXIT(
      {
        install(exit_42);
        read_mapped(profile, false);
        touch_a_cut_mapping(other);
      },
      ::testing::ExitedWithCode(42), "");
  // One installed after it too, and the guard, installed again on top, still
  // answers the reader's own.
  EXPECT_EXIT(
      {
        read_mapped(profile, false);
        install(exit_43);
        dir.write("profile.capnp", testing::encode(report_of_many_pages()));
        read_mapped(profile, true);
        touch_a_cut_mapping(other);
      },
      ::testing::ExitedWithCode(43), "");
}

}  // namespace
}  // namespace zelk_package
