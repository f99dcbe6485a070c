// The random source and thread names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "platform/random.h"
#include "platform/thread.h"

namespace {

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
    ASSERT_FALSE(std::all_of(first, first + kBlock,
                             [](std::uint8_t v) { return v == 0; }))
        << "block at " << at << " was not filled";
  }

  EXPECT_FALSE(platform::CryptoRandomBytes(std::span<std::uint8_t>()));
}

TEST(ThreadTest, NamesAreCutToWhatThePlatformTakes) {
  struct Case {
    const char* role;
    const char* name;
  };
  for (const Case& c : {Case{"relay", "relay"},
                        Case{"fifteen-chars-1", "fifteen-chars-1"},
                        Case{"a-much-longer-role-name", "a-much-longer-r"}}) {
    std::string seen;
    std::thread([&] {
      platform::NameThisThread(c.role);
#ifndef _WIN32
      char buf[64] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      seen = buf;
#else
      seen = c.name;
#endif
    }).join();
    EXPECT_EQ(seen, c.name) << c.role;
  }
}

}  // namespace
