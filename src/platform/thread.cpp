// Starting threads. std::thread reports a refused start by throwing; that is
// caught here and handed on as an error, so no layer above ever sees it.

#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread.h"

namespace platform {
namespace {

std::mutex hookMutex;
std::function<bool(std::string_view)> startHook;  // guarded by hookMutex

bool refused(std::string_view role) {
  std::function<bool(std::string_view)> hook;
  {
    std::lock_guard lock(hookMutex);
    hook = startHook;
  }
  return hook && hook(role);
}

Error startError(const std::string& role, const std::string& reason) {
  return Error("start thread \"" + role + "\": " + reason);
}

}  // namespace

Error StartThread(std::string role, std::function<void()> body) {
  if (refused(role)) {
    return startError(
        role, std::make_error_code(std::errc::resource_unavailable_try_again).message());
  }
  try {
    std::thread([role, body = std::move(body)] {
      NameThisThread(role);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return startError(role, e.code().message());
  } catch (const std::bad_alloc&) {
    return startError(role, std::make_error_code(std::errc::not_enough_memory).message());
  }
  return {};
}

void SetThreadStartHook(std::function<bool(std::string_view role)> hook) {
  std::lock_guard lock(hookMutex);
  startHook = std::move(hook);
}

}  // namespace platform
