// Keeps a mapped profile that is cut while mapped from ending the process.
//
// Linux takes the pages past a file's new end away from every mapping of it
// when the file is truncated; touching one then raises SIGBUS (BUS_ADRERR). A
// reader registers each mapping it decodes here. The guard's handler,
// installed once for the process, answers a bus error inside a registered
// range by mapping zero-filled pages over the rest of that range (from the
// faulting page on), records the hit and returns: the access is retried and
// reads zeros, the decode ends in whatever those zeros make of the message,
// and the reader, seeing the hit, refuses the message as a file that changed
// while it was read.
//
// Every other SIGBUS (another mapping, a misaligned access, a kill()) goes
// where it went before the guard: to the action that was installed then, or
// to the default, so that the process still ends with SIGBUS and its core.
// The previous action's own mask and flags are not replayed.
//
// A handler that someone installs after the guard replaces it; so the guard
// installs itself again, on top and passing on to that handler, before each
// range is registered and each decode of one (bus_error_guard_ready()). The
// handler calls only mmap, sigaction, raise and lock-free atomics.
#pragma once

#include <cstddef>
#include <optional>

namespace zelk_package {

class GuardedRange {
 public:
  // Registers [begin, begin + bytes), whole pages; nothing when no slot is
  // free (a fixed number of ranges at once), in which case the caller must
  // not rely on the guard.
  static std::optional<GuardedRange> guard(const void* begin, std::size_t bytes);

  GuardedRange(GuardedRange&& other) noexcept;
  GuardedRange& operator=(GuardedRange&& other) noexcept;
  GuardedRange(const GuardedRange&) = delete;
  GuardedRange& operator=(const GuardedRange&) = delete;
  // Unregisters: unmap the range only after this.
  ~GuardedRange();

  // True once a bus error inside the range was answered with zeros.
  bool hit() const;

 private:
  explicit GuardedRange(std::size_t slot) : slot_(slot) {}
  void release();

  std::size_t slot_;
};

// Installs the guard's handler unless it is the current one. False when it
// cannot be installed; then nothing may be mapped under its protection.
bool bus_error_guard_ready();

// While alive, SIGBUS is unblocked in the calling thread: a bus error that
// arrives blocked ends the process whatever the handler.
class BusErrorsDelivered {
 public:
  BusErrorsDelivered();
  ~BusErrorsDelivered();
  BusErrorsDelivered(const BusErrorsDelivered&) = delete;
  BusErrorsDelivered& operator=(const BusErrorsDelivered&) = delete;

 private:
  bool was_blocked_ = false;
};

}  // namespace zelk_package
