// The console's lines. They are caught by pointing the process's standard
// output and error at a file for the test's span, which takes POSIX calls.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform_test_util.h"

namespace {

// Sends descriptors 1 and 2 to one file while it lives.
class CapturedStdio {
 public:
  explicit CapturedStdio(const std::filesystem::path& file) : file_(file) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStdio() { Restore(); }

  // Everything written meanwhile; the streams are back afterwards.
  std::string Finish() {
    Restore();
    return platformtest::ReadFile(file_);
  }

 private:
  void Restore() {
    if (savedOut_ < 0) return;
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

  std::filesystem::path file_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

class ConsoleTest : public ::testing::Test {
 protected:
  platformtest::TempDir dir_;
  CapturedStdio captured_{dir_.path() / "console.txt"};
};

TEST_F(ConsoleTest, BothStreamsKeepTheOrderOfWriting) {
  platform::Console& console = platform::SystemConsole();
  console.Out("first");
  console.Err("an error\nof two lines");
  console.Out("");
  console.Err("last");
  EXPECT_EQ(captured_.Finish(), "first\nan error\nof two lines\n\nlast\n");
}

TEST_F(ConsoleTest, LinesOfManyThreadsNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string padding(100, '=');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      platform::Console& console = platform::SystemConsole();
      for (int n = 0; n < kLines; ++n) {
        std::string line = std::to_string(t) + " " + std::to_string(n) + " " + padding;
        if (n % 2 == 0) {
          console.Out(line);
        } else {
          console.Err(line);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string all = captured_.Finish();

  // Every line whole, and each thread's lines in its own order.
  std::vector<int> next(kThreads, 0);
  std::istringstream in(all);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int t = -1;
    int n = -1;
    std::string rest;
    fields >> t >> n >> rest;
    ASSERT_TRUE(t >= 0 && t < kThreads && rest == padding && fields.eof())
        << "mixed line: " << line;
    ASSERT_EQ(n, next[static_cast<std::size_t>(t)]) << line;
    ++next[static_cast<std::size_t>(t)];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
#endif  // _WIN32
