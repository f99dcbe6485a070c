// On Windows a WakeSignal is the plain counted form: the scheduler there
// places a woken thread by its own rules, whatever woke it.

#include "platform/internal/counted_wake.h"
#include "platform/wake_signal.h"

namespace platform {

struct WakeSignal::Impl {
  internal::CountedWake counted;
};

WakeSignal::WakeSignal() : impl_(std::make_unique<Impl>()) {}
WakeSignal::~WakeSignal() = default;

void WakeSignal::Wait() { impl_->counted.Wait(); }
void WakeSignal::Wake() { impl_->counted.Wake(); }

}  // namespace platform
