#include "bus_error_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

namespace zelk_package {
namespace {

// Ranges guarded at once: one per profile message alive in the process (diff
// holds one at a time, the suite one per scenario thread).
constexpr std::size_t SLOT_COUNT = 64;
constexpr std::size_t NO_SLOT = SLOT_COUNT;

// One registered range. Only the thread that took the slot writes it; the
// handler, on any thread, reads begin and end as a pair under `generation`
// (odd while they are being written), so that it never pairs the begin of one
// range with the end of another.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> hit{false};
};
std::array<Slot, SLOT_COUNT> slots;
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

void set_range(Slot& slot, std::uintptr_t begin, std::uintptr_t end) {
  slot.generation.fetch_add(1);
  slot.begin.store(begin);
  slot.end.store(end);
  slot.generation.fetch_add(1);
}

std::pair<std::uintptr_t, std::uintptr_t> range_of(const Slot& slot) {
  for (;;) {
    const std::uint64_t before = slot.generation.load();
    if (before % 2 != 0) continue;  // another thread is writing it; it does not wait on us
    const std::uintptr_t begin = slot.begin.load();
    const std::uintptr_t end = slot.end.load();
    if (slot.generation.load() == before) return {begin, end};
  }
}

std::atomic<std::uintptr_t> page_bytes{4096};

// The actions the guard took over, in order: kept in static storage because a
// handler on another thread may be reading the last one while the guard
// installs itself again. Past the last entry the guard gives up.
constexpr std::size_t MAX_INSTALLS = 16;
std::array<struct sigaction, MAX_INSTALLS> previous_actions{};
std::atomic<const struct sigaction*> previous_action{nullptr};
std::size_t installs = 0;  // under install_mutex
std::mutex install_mutex;

// Maps zeros over the rest of the registered range that holds `address`.
bool answer_with_zeros(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (Slot& slot : slots) {
    const auto [begin, end] = range_of(slot);
    if (at < begin || at >= end) continue;
    const std::uintptr_t page = at & ~(page_bytes.load() - 1);
    const int saved_errno = errno;
    void* zeros =
        ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved_errno;
    if (zeros == MAP_FAILED) return false;
    slot.hit.store(true);
    return true;
  }
  return false;
}

// Where the signal would have gone without the guard.
void pass_on(int signal, siginfo_t* info, void* context) {
  const struct sigaction* previous = previous_action.load();
  if (previous != nullptr && (previous->sa_flags & SA_SIGINFO) != 0 && previous->sa_sigaction != nullptr) {
    previous->sa_sigaction(signal, info, context);
    return;
  }
  const auto handler = previous != nullptr && (previous->sa_flags & SA_SIGINFO) == 0 ? previous->sa_handler : SIG_DFL;
  // Ignored before: a SIGBUS that someone sent stays ignored; a fault cannot
  // be ignored, the kernel ends the process.
  if (handler == SIG_IGN && info->si_code <= 0) return;
  if (handler != SIG_DFL && handler != SIG_IGN) {
    handler(signal);
    return;
  }
  // The default action, as if the guard had never been: the signal stays
  // blocked until this returns, then ends the process (with its core).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
  ::raise(SIGBUS);
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  if (info->si_code == BUS_ADRERR && answer_with_zeros(info->si_addr)) return;
  pass_on(signal, info, context);
}

bool is_guard(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_bus_error;
}

}  // namespace

bool bus_error_guard_ready() {
  std::lock_guard lock(install_mutex);
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if (is_guard(current)) return true;
  if (installs == MAX_INSTALLS) return false;
  page_bytes.store(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
  // Stored before the handler can run, and again below should another thread
  // have installed its own between the two calls.
  previous_actions[installs] = current;
  previous_action.store(&previous_actions[installs]);
  struct sigaction guard {};
  guard.sa_sigaction = on_bus_error;
  sigemptyset(&guard.sa_mask);
  guard.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  struct sigaction replaced {};
  if (::sigaction(SIGBUS, &guard, &replaced) != 0) return false;
  if (!is_guard(replaced)) previous_actions[installs] = replaced;
  ++installs;
  return true;
}

std::optional<GuardedRange> GuardedRange::guard(const void* begin, std::size_t bytes) {
  const std::uintptr_t page = page_bytes.load();
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
    bool expected = false;
    if (slots[i].taken.compare_exchange_strong(expected, true)) {
      slots[i].hit.store(false);
      set_range(slots[i], first, first + (bytes + page - 1) / page * page);
      return GuardedRange(i);
    }
  }
  return std::nullopt;
}

GuardedRange::GuardedRange(GuardedRange&& other) noexcept : slot_(std::exchange(other.slot_, NO_SLOT)) {}

GuardedRange& GuardedRange::operator=(GuardedRange&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, NO_SLOT);
  }
  return *this;
}

GuardedRange::~GuardedRange() { release(); }

void GuardedRange::release() {
  if (slot_ == NO_SLOT) return;
  set_range(slots[slot_], 0, 0);
  slots[slot_].taken.store(false);
  slot_ = NO_SLOT;
}

bool GuardedRange::hit() const { return slot_ != NO_SLOT && slots[slot_].hit.load(); }

BusErrorsDelivered::BusErrorsDelivered() {
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  sigset_t before;
  if (::pthread_sigmask(SIG_UNBLOCK, &bus, &before) == 0) was_blocked_ = sigismember(&before, SIGBUS) == 1;
}

BusErrorsDelivered::~BusErrorsDelivered() {
  if (!was_blocked_) return;
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  ::pthread_sigmask(SIG_BLOCK, &bus, nullptr);
}

}  // namespace zelk_package
