// Reading /proc, and telling a process that cannot be read from one that
// has ended.
#include "zelk/process/proc_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "zelk/testing/no_descriptors_left.h"

namespace zelk_process {
namespace {

TEST(ProcFiles, StatNamesAndChildrenOfThisProcess) {
  const auto self = read_process_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->process_group, ::getpgrp());
  EXPECT_NE(self->start_time, 0U);
  EXPECT_EQ(process_name(::getpid()), "zelk_process_te");  // cut to 15 bytes

  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto children = children_of_thread(::gettid());
  ASSERT_TRUE(children.has_value());
  EXPECT_NE(std::ranges::find(*children, child), children->end());
  EXPECT_TRUE(is_alive(child));
  ::kill(child, SIGKILL);
  siginfo_t ended{};
  ::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
  EXPECT_FALSE(is_alive(child)) << "a child that waits to be reaped has ended";
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(is_alive(child));
  EXPECT_EQ(read_process_stat(child), std::nullopt);
}

TEST(ProcFiles, WithoutDescriptorsNothingCanBeReadButALiveProcessStillReadsAsAlive) {
  const pid_t parent = ::getppid();
  // Each read once with descriptors to spare: it shows the reads work, and
  // under UBSan the first virtual call of a type checks its vtable through
  // a pipe, which a process without descriptors cannot open.
  ASSERT_TRUE(read_process_stat(parent).has_value());
  ASSERT_TRUE(children_of_thread(::gettid()).has_value());
  ASSERT_TRUE(live_members_of_group(::getpgrp()).has_value());
  const zelk_testing::NoDescriptorsLeft tight;
  EXPECT_EQ(read_process_stat(parent), std::nullopt);
  EXPECT_EQ(children_of_thread(::gettid()), std::nullopt);
  EXPECT_EQ(live_members_of_group(::getpgrp()), std::nullopt);
  EXPECT_TRUE(is_alive(parent)) << "liveness needs no /proc read";
}

}  // namespace
}  // namespace zelk_process
