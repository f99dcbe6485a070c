#pragma once
// A wait that other threads end: every Wake lets exactly one Wait through,
// the one under way or the next. It never fails; it takes no lock of its
// caller's, so a caller may Wake it after releasing its own.
//
// On Linux the wake travels as one byte through a pipe. The system takes a
// wake through a pipe as one whose waker is about to wait itself, and so
// brings the woken thread to the waker's CPU whenever that CPU has nothing
// else to run, instead of to an idle CPU it must first wake. On a machine
// whose CPUs share no cache that cross-CPU wake is the dearest step on the
// way of a video datagram. Where the pipe cannot be had (no descriptors
// left), and on Windows, it is a counter under a lock and a condition
// variable.

#include <memory>

namespace platform {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Returns once a Wake is there to take, and takes it.
  void Wait();
  // Lets one Wait through.
  void Wake();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
