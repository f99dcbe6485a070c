#pragma once
// Small helpers of the platform tests: environment variables that are put
// back afterwards, a temporary directory, waiting for a result with a bound.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/random.h"

namespace platformtest {

// Bound on every wait for something that should happen at once.
inline constexpr std::chrono::seconds kPatience{10};

#ifdef _WIN32
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr const char* kExeSuffix = "";
#endif

inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");
#else
  unsetenv(name.c_str());
#endif
}

// Sets a variable for the scope and restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    SetEnv(name_, value);
  }
  ~ScopedEnv() {
    if (old_) {
      SetEnv(name_, *old_);
    } else {
      UnsetEnv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::uint8_t bytes[8];
    EXPECT_FALSE(platform::CryptoRandomBytes(bytes));
    std::string name = "drone-platform-test-";
    for (std::uint8_t b : bytes) {
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 15];
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the current directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

inline void WriteFile(const std::filesystem::path& path,
                      const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// A call running on a thread of its own, and its result to come.
//
// The thread is joined once the result is in (by Await, or at the latest
// when this goes away), so that no thread of a test is still on its way out
// when the test program exits: Wine's process exit can crash on a thread
// that is ending at that very moment. A thread whose call never returned is
// left running (the test has failed by then).
template <class R>
class Pending {
 public:
  Pending(std::future<R> result, std::thread thread)
      : result_(std::move(result)), thread_(std::move(thread)) {}
  Pending(Pending&&) = default;
  Pending& operator=(Pending&&) = delete;
  ~Pending() {
    if (!thread_.joinable()) return;
    if (Ready()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // The call's value, or nullopt if it has not come within `bound`.
  std::optional<R> Await(std::chrono::milliseconds bound) {
    if (!result_.valid() || result_.wait_for(bound) != std::future_status::ready) {
      return std::nullopt;
    }
    if (thread_.joinable()) thread_.join();
    return result_.get();
  }

 private:
  bool Ready() const {
    return result_.valid() && result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  std::future<R> result_;
  std::thread thread_;
};

// Runs `f` on a thread of its own, so that a call that never returns fails
// the test (see Await) instead of hanging it; `f` must therefore own (by
// value or shared_ptr) everything it touches.
template <class F>
auto StartCall(F f) -> Pending<decltype(f())> {
  using R = decltype(f());
  std::packaged_task<R()> task(std::move(f));
  std::future<R> result = task.get_future();
  return Pending<R>(std::move(result), std::thread(std::move(task)));
}

// The call's value, or nullopt if it has not come within kPatience.
template <class R>
std::optional<R> Await(Pending<R>& pending) {
  return pending.Await(kPatience);
}

template <class F>
auto WithinPatience(F f) -> std::optional<decltype(f())> {
  auto result = StartCall(std::move(f));
  return Await(result);
}

// Waits until `ready()` holds, looking again every few milliseconds, at
// most kPatience. For outcomes of other processes, which no in-process
// event announces.
template <class Pred>
bool EventuallyTrue(Pred ready) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::string Text(const std::vector<std::uint8_t>& bytes,
                        std::size_t size) {
  return std::string(bytes.begin(),
                     bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace platformtest
