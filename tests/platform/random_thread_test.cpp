// The random source, thread starts and thread names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "platform/random.h"
#include "platform/thread.h"
#include "support/one_cpu.h"
#include "support/thread_starts.h"

namespace {

// Two 32-byte draws that matched would be a 1-in-2^256 event, so EXPECT_NE can only fail if the
// source repeats itself; a falsy return from CryptoRandomBytes means success.
TEST(RandomTest, DrawsDifferAndFillTheWholeBuffer) {
  std::vector<std::uint8_t> a(32), b(32);
  ASSERT_FALSE(platform::CryptoRandomBytes(a));
  ASSERT_FALSE(platform::CryptoRandomBytes(b));
  EXPECT_NE(a, b);

  // A large draw comes from the system in several pieces: no part of the
  // buffer may be left as it was.
  std::vector<std::uint8_t> big(1 << 20, 0);
  ASSERT_FALSE(platform::CryptoRandomBytes(big));
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < big.size(); at += kBlock) {
    auto first = big.begin() + static_cast<std::ptrdiff_t>(at);
    // 1 MiB split into 4096-byte blocks gives 256 checks; an all-zero block from a working source
    // has odds of 2^-32768, so a zero block means that part of the buffer was never written.
    ASSERT_FALSE(std::all_of(first, first + kBlock,
                             [](std::uint8_t v) { return v == 0; }))
        << "block at " << at << " was not filled";
  }

  // An empty span must succeed as well, not be reported as an error.
  EXPECT_FALSE(platform::CryptoRandomBytes(std::span<std::uint8_t>()));
}

TEST(ThreadTest, NamesAreCutToWhatThePlatformTakes) {
  struct Case {
    const char* role;
    const char* name;
  };
  // The expected names are never longer than 15 characters: a 15-character role is kept whole, and
  // "a-much-longer-role-name" keeps only its first 15, "a-much-longer-r".
  for (const Case& c : {Case{"relay", "relay"},
                        Case{"fifteen-chars-1", "fifteen-chars-1"},
                        Case{"a-much-longer-role-name", "a-much-longer-r"}}) {
    std::string seen;
    // Naming happens on a fresh thread, so the test's own thread keeps its name.
    std::thread([&] {
      platform::NameThisThread(c.role);
#ifndef _WIN32
      char buf[64] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      seen = buf;
#else
      // Windows has no name read-back here, so the case only checks that NameThisThread returns.
      seen = c.name;
#endif
    }).join();
    EXPECT_EQ(seen, c.name) << c.role;
  }
}

TEST(ThreadTest, StartRunsTheBodyOnANewThreadNamedByItsRole) {
  // The promise carries the body's thread id and name back; waiting at most 10 seconds turns a
  // body that never runs into a failure instead of a hang.
  std::promise<std::pair<std::thread::id, std::string>> ran;
  auto err = platform::StartThread("video start", [&] {
    std::string name = "video start";
#ifndef _WIN32
    char buf[64] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    name = buf;
#endif
    ran.set_value({std::this_thread::get_id(), name});
  });
  ASSERT_FALSE(err) << err.text();
  auto seen = ran.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [id, name] = seen.get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(name, "video start");
}

TEST(ThreadTest, ARefusedStartIsAnErrorThatNamesTheRoleAndRunsNothing) {
  support::RefusedThreadStarts refused({"stick loop"});
  bool ran = false;
  auto err = platform::StartThread("stick loop", [&] { ran = true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "start thread \"stick loop\": Resource temporarily unavailable");
  EXPECT_FALSE(ran);
  // Other roles still start.
  std::promise<void> other;
  EXPECT_FALSE(platform::StartThread("video loop", [&] { other.set_value(); }));
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The CPUs a thread may use follow its affinity, not the machine's size: a
// program pinned to one CPU counts one.
TEST(ThreadTest, AvailableCpusFollowTheAffinity) {
  const int all = platform::AvailableCpuCount();
  EXPECT_GE(all, 1);
  // hardware_concurrency may report 0, so the upper bound is at least 1.
  EXPECT_LE(static_cast<unsigned>(all), std::max(std::thread::hardware_concurrency(), 1u));
#ifdef __linux__
  int seen = 0;
  ASSERT_TRUE(support::RunOnOneCpu([&] { seen = platform::AvailableCpuCount(); }));
  EXPECT_EQ(seen, 1);
#endif
}

}  // namespace
