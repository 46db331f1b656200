// What the reader does to the stream it is given: how far it reads, that it
// releases the stream, and how files and pipes behave.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "profile_fixture.h"
#include "zelk/package/profile_report.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

using testing::Bytes;

// Differs from the sample report in its clock and tiles, so a test that reads the wrong one of two
// messages fails its comparison.
ProfileReport second_report() {
  ProfileReport report;
  report.clock_hz = 2;
  report.tiles.push_back(TileProfile{9, {}});
  return report;
}

TEST(StreamUse, ReadsExactlyOneMessageAndLeavesWhatFollowsUnread) {
  const Bytes first = testing::encode(testing::sample_report());
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"trailing garbage", testing::concat(first, Bytes(13, std::byte{0xEE}))},
      {"a second message", testing::concat(first, testing::encode(second_report()))},
      {"nothing after", first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is moved into read(), so the test keeps its own share of the log to look at
    // afterwards.
    auto log = std::make_shared<testing::StreamLog>();
    const auto report = ProfileReport::read(std::make_unique<testing::TrackingStream>(c.bytes, log));
    ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
    EXPECT_EQ(*report, testing::sample_report());
    // Bytes behind the message must not be fetched even into a buffer: the position would then lie
    // past first.size().
    EXPECT_EQ(log->position, first.size());
  }
}

TEST(StreamUse, ReleasesTheStreamOnEveryPath) {
  capnp::MallocMessageBuilder bad_kind;
  // Takes a valid profile and overwrites one step's kind with a raw 9, so the message stays well
  // formed down to that value. The sample needs a first tile with at least one sample for this.
  testing::write_profile(bad_kind, testing::sample_report())
      .getTiles()[0]
      .getSamples()[0]
      .getStep()
      .setKind(static_cast<profile_capnp::StepKind>(9));
  // The inputs fail at different stages of reading. In the pointer case the low bits are 1, which
  // marks a list where the root must be a struct; the version case passes 0 as the version to
  // encode.
  const std::vector<Bytes> inputs = {
      testing::encode(testing::sample_report()),     // success
      {},                                            // framing
      testing::framed_words({{1 | (7ull << 32)}}),   // pointer
      testing::encode(testing::sample_report(), 0),  // version
      testing::framed(bad_kind),                     // kind
  };
  for (const Bytes& bytes : inputs) {
    auto log = std::make_shared<testing::StreamLog>();
    const auto result = ProfileReport::read(std::make_unique<testing::TrackingStream>(bytes, log));
    // The result is still alive at this point, so a report or an error that held on to the stream
    // would fail here too.
    EXPECT_TRUE(log->destroyed) << (result ? std::string("success") : result.error().diagnostic());
  }
}

// The tests compare what the reader took from a descriptor with what is left for a second one.
// That second descriptor is the test's to close or pass on. One writer thread fits in the fixture
// at a time: it must be joined before another pipe_stream(), since assigning to a joinable
// std::thread ends the program.
class FileAndPipe : public ::testing::Test {
 protected:
  // A FileInputStream over `bytes` in a regular file, plus a second
  // descriptor sharing its offset, so the test can see how far it was read.
  std::pair<std::unique_ptr<InputStream>, int> file_stream(const Bytes& bytes) {
    const auto path = dir_.write("profile.capnp", bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // A duplicated descriptor shares the file offset with the original, whereas opening the path
    // again would start an offset of its own at 0.
    return {std::make_unique<FileInputStream>(fd), ::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
  }

  // A FileInputStream over the read end of a pipe that a thread fills with
  // `bytes` and then closes, plus a second read end.
  std::pair<std::unique_ptr<InputStream>, int> pipe_stream(Bytes bytes, std::chrono::milliseconds delay = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The thread owns its copy of the bytes and the write end, so it can outlive this call.
    // Closing that end is what lets the reader see the end of the input, and it is also what ends
    // read_rest().
    writer_ = std::thread([bytes = std::move(bytes), fd = fds[1], delay] {
      std::this_thread::sleep_for(delay);
      std::size_t written = 0;
      while (written < bytes.size()) {
        // A write to a pipe may take part of the data, or block while the pipe is full, so the
        // loop goes on from what was accepted.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    return {std::make_unique<FileInputStream>(fds[0]), ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0)};
  }

  // Blocks until the write end of a pipe is closed, then returns what nobody has read yet. An
  // error ends the loop as the end of input does.
  static Bytes read_rest(int fd) {
    Bytes out;
    std::byte buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  // Runs after a failed ASSERT as well, so a test that returns early does not destroy a joinable
  // thread, which would end the program.
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
  }

  zelk_testing::ScratchDirectory dir_;
  std::thread writer_;
};

TEST_F(FileAndPipe, TwoMessagesInAFileLeaveTheOffsetAtTheSecond) {
  const Bytes first = testing::encode(testing::sample_report());
  const Bytes second = testing::encode(second_report());
  auto [stream, observer] = file_stream(testing::concat(first, second));
  const auto report = ProfileReport::read(std::move(stream));
  ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
  EXPECT_EQ(*report, testing::sample_report());
  // Seeking by 0 from the current position reports the shared offset without moving it.
  EXPECT_EQ(::lseek(observer, 0, SEEK_CUR), static_cast<off_t>(first.size()));

  // The second stream starts at the shared offset, which is first.size(), and so finds the second
  // message's table at once.
  const auto next = ProfileReport::read(std::make_unique<FileInputStream>(observer));
  ASSERT_TRUE(next.has_value()) << next.error().diagnostic();
  EXPECT_EQ(*next, second_report());
}

TEST_F(FileAndPipe, TwoMessagesInAPipeLeaveTheSecondUnread) {
  const Bytes first = testing::encode(testing::sample_report());
  const Bytes second = testing::encode(second_report());
  auto [stream, observer] = pipe_stream(testing::concat(first, second));
  const auto report = ProfileReport::read(std::move(stream));
  ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
  EXPECT_EQ(*report, testing::sample_report());
  // Bytes taken from a pipe cannot be put back, so getting the whole second message here shows
  // that the reader asked for no more than the first.
  EXPECT_EQ(read_rest(observer), second);
  ::close(observer);
}

TEST_F(FileAndPipe, AFileOrPipeCutInsideASegmentIsACapnpErrorNotIo) {
  const Bytes whole = testing::encode(testing::sample_report());
  // Half the message has to be more than the 8-byte table for the cut to fall inside the segment.
  // A message of 200 bytes would be cut to 100: 192 declared, 92 following.
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  const std::string expected = "Capnp(\"the file ends inside the segments: the segment table declares " +
                               std::to_string(whole.size() - 8) + " bytes of them, " + std::to_string(cut.size() - 8) +
                               " follow it\")";

  auto [file, file_observer] = file_stream(cut);
  ::close(file_observer);
  const auto from_file = ProfileReport::read(std::move(file));
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().diagnostic(), expected);

  auto [pipe, observer] = pipe_stream(cut);
  ::close(observer);
  const auto from_pipe = ProfileReport::read(std::move(pipe));
  ASSERT_FALSE(from_pipe);
  EXPECT_EQ(from_pipe.error().diagnostic(), expected);
}

TEST_F(FileAndPipe, HugeDeclaredSegmentInAFileOrPipeFailsWithoutSettingItAside) {
  // The table overwrites the first 8 of 16384 zero bytes, leaving 16376. The declared size is
  // 4294967295 words of 8 bytes, 34359738360 in all.
  Bytes bytes(16 * 1024);
  const std::uint32_t table[2] = {0, 0xFFFFFFFF};
  std::memcpy(bytes.data(), table, sizeof table);
  const std::string expected =
      "failed to fill the whole buffer: the segment table declares 34359738360 bytes of segments, the input ended "
      "after 16376";
  for (int via_pipe = 0; via_pipe < 2; ++via_pipe) {
    SCOPED_TRACE(via_pipe ? "pipe" : "file");
    auto [stream, observer] = via_pipe ? pipe_stream(bytes) : file_stream(bytes);
    ::close(observer);
    const auto result = ProfileReport::read(std::move(stream));
    ASSERT_FALSE(result);
    const auto* capnp = result.error().get_if<PackageError::Capnp>();
    ASSERT_NE(capnp, nullptr) << result.error().diagnostic();
    EXPECT_EQ(capnp->error.extra, expected);
    // Frees writer_ for another pipe_stream(). In the file round no thread was started, hence the
    // joinable() check.
    if (writer_.joinable()) writer_.join();
  }
}

// A file stream whose file is changed by `change` right after the reader's
// first read (the segment table's first word), as another process might.
class ChangedAfterFirstRead final : public InputStream {
 public:
  ChangedAfterFirstRead(std::unique_ptr<InputStream> file, std::function<void()> change)
      : file_(std::move(file)), change_(std::move(change)) {}

  // The read comes first, so its bytes are from the old file and later reads meet the new one.
  // Exchanging change_ for nullptr before the call makes the change happen once.
  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override {
    auto got = file_->read_some(buffer);
    if (change_) {
      std::exchange(change_, nullptr)();
    }
    return got;
  }
  // This and the next method pass the real file's answers on. Without them the reader would get
  // the base class's answers, and the change made underneath would not be reported.
  std::optional<std::uint64_t> known_size_left() override { return file_->known_size_left(); }
  bool changed_since_opened() override { return file_->changed_since_opened(); }

 private:
  std::unique_ptr<InputStream> file_;
  std::function<void()> change_;
};

TEST_F(FileAndPipe, AFileChangedWhileItIsReadIsRefusedWhateverChanged) {
  const Bytes message = testing::encode(testing::sample_report());
  using Change = std::function<void(const std::filesystem::path&)>;
  auto truncate_to = [](std::size_t size) -> Change {
    return
        [size](const std::filesystem::path& path) { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0); };
  };
  // Overwrites one byte through a descriptor of its own. The size stays the same, so the file's
  // times are what gives this change away.
  auto write_at = [](std::size_t offset) -> Change {
    return [offset](const std::filesystem::path& path) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "z", 1, static_cast<off_t>(offset)), 1);
      ::close(fd);
    };
  };
  struct Case {
    std::string name;
    Bytes file;
    Change change;
  };
  // Changes behind the message are refused too, although its own bytes are intact: cutting message
  // + 100 bytes down to message + 10 still leaves it whole. Cutting to 40 leaves the table and 32
  // bytes of the segment.
  const std::vector<Case> cases = {
      {"cut inside the segments", message, truncate_to(40)},
      {"cut to nothing", message, truncate_to(0)},
      {"cut behind the message", testing::concat(message, Bytes(100)), truncate_to(message.size() + 10)},
      {"grown behind the message", message,
       [](const std::filesystem::path& path) {
         // The temporary stream is flushed and closed at the end of this statement, so the file
         // has grown before the reader's next read.
         std::ofstream(path, std::ios::binary | std::ios::app) << std::string(24, 'x');
       }},
      // The same size, old bytes before the change and new ones after it.
      {"rewritten in place inside the message", message, write_at(message.size() - 3)},
      {"rewritten in place behind the message", testing::concat(message, Bytes(100)), write_at(message.size() + 50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.write("changing.capnp", c.file);
    // Times a second in the past: a change within the clock tick of the write
    // that made the file would otherwise leave its times as they were.
    const struct timespec past[2] = {{::time(nullptr) - 1, 0}, {::time(nullptr) - 1, 0}};
    // This has to come before the file is opened: setting the times is itself a change to the
    // modification and status change times.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    auto opened = open_profile_file(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
    const auto result =
        ProfileReport::read(std::make_unique<ChangedAfterFirstRead>(std::move(*opened), [&] { c.change(path); }));
    ASSERT_FALSE(result.has_value()) << "read a file that changed while it was read";
    // A file cut during the read gives this Io error, while one that was already short when opened
    // gives the Capnp error about its segments.
    EXPECT_EQ(result.error().diagnostic(),
              "Io(the file changed while it was read (its size, modification time or status change time differ))");
    EXPECT_EQ(result.error().fault(), Fault::Profile);
  }
}

// Counterpart of the test above, through the same wrapper: bytes behind the message and a harmless
// callback are no reason to refuse the file.
TEST_F(FileAndPipe, AFileThatStaysTheSameReadsWithBytesAfterTheMessage) {
  const Bytes message = testing::encode(testing::sample_report());
  const auto path = dir_.write("steady.capnp", testing::concat(message, Bytes(100)));
  auto opened = open_profile_file(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
  // Reading the file (and so its access time) changes nothing that counts.
  const auto report = ProfileReport::read(std::make_unique<ChangedAfterFirstRead>(
      std::move(*opened), [&] { ASSERT_EQ(zelk_testing::read_file(path).size(), message.size() + 100); }));
  ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
  EXPECT_EQ(*report, testing::sample_report());
}

// Atomic because a signal handler updates it, possibly in the middle of other code on the same
// thread.
std::atomic<int> interruptions{0};
extern "C" void count_interruption(int) { interruptions.fetch_add(1); }

TEST_F(FileAndPipe, ReadsInterruptedBySignalsAreRetried) {
  struct sigaction action {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: read() returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const Bytes bytes = testing::encode(testing::sample_report());
  // The pipe stays empty for 300 ms while the signals go out at about 50, 100 and 150 ms, so they
  // should find the reader blocked in read().
  auto [stream, observer] = pipe_stream(bytes, std::chrono::milliseconds(300));
  ::close(observer);
  // Taken here, on the thread that will read; inside the lambda it would name the interrupter.
  // Aiming at one thread keeps the signal from landing on the pipe's writer.
  const pthread_t reader = ::pthread_self();
  std::thread interrupter([reader] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::pthread_kill(reader, SIGUSR1);
    }
  });
  const auto report = ProfileReport::read(std::move(stream));
  // Joining comes before the old action is restored: a late SIGUSR1 under the default action would
  // end the process.
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
  EXPECT_EQ(*report, testing::sample_report());
  // At least one, not three: pending signals of the same number merge, and the timing depends on
  // the scheduler. The check shows that the handler really ran.
  EXPECT_GE(interruptions.load(), 1);
}

}  // namespace
}  // namespace zelk_package
