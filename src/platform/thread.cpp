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

std::mutex refusalMutex;
std::function<bool(std::string_view)> refusal;  // guarded by refusalMutex

bool refused(std::string_view role) {
  std::function<bool(std::string_view)> refuse;
  {
    std::lock_guard lock(refusalMutex);
    refuse = refusal;
  }
  return refuse && refuse(role);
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

void SetThreadStartRefusal(std::function<bool(std::string_view role)> refuse) {
  std::lock_guard lock(refusalMutex);
  refusal = std::move(refuse);
}

}  // namespace platform
