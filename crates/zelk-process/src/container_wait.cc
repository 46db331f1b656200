/*
 * Blocks until no given container is alive any more, the limit passes or an interrupt is noted;
 * only the first gives true. Each round asks the containers afresh, rebuilds the poll set from the
 * wake-ups of those not yet ended, and sleeps until one fires or a capped timeout runs out.
 */
#include <poll.h>

#include <algorithm>
#include <vector>

#include "zelk/process/container.h"
#include "zelk/process/interrupts.h"

namespace zelk_process {

bool wait_until_ended(std::span<Container* const> containers, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + limit;
  for (;;) {
    std::vector<pollfd> watched;
    bool polled_only = true;  // every live container wakes this wait itself
    bool all_ended = true;
    for (Container* container : containers) {
      if (container->liveness() == Liveness::Ended) continue;
      all_ended = false;
      if (const int fd = container->wake_fd(); fd >= 0) {
        watched.push_back({.fd = fd, .events = POLLPRI, .revents = 0});
      } else {
        polled_only = false;
      }
    }
    // Tested before the interrupt and the limit, so containers that have already ended give true
    // even with a limit of zero.
    if (all_ended) return true;
    if (interrupting_signal() != 0) return false;
    // Rounded up: with 0.4 ms left this polls for 1 ms, where truncating to 0 would give up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (const int interrupted = interrupted_fd(); interrupted >= 0) {
      watched.push_back({.fd = interrupted, .events = POLLIN, .revents = 0});
    }
    // A container without a wake-up is looked at again every 20 ms.
    const long long most = polled_only ? 1000 : 20;
    ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left.count(), most)));
  }
}

}  // namespace zelk_process
