// Windows-only checks of the platform layer: what a started child holds of
// ours, how its command line is quoted, how PATHEXT is read, several readers
// woken by one Close, a port that nobody can share, the timer tick, and an
// exit with threads still running.

#include <gtest/gtest.h>

#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <chrono>

#include "platform/clock.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/udp.h"
#include "platform_test_util.h"
#include "support/isolation.h"

namespace {

using platformtest::Bytes;
using platformtest::EventuallyTrue;
using platformtest::ReadFile;
using platformtest::TempDir;

// Under Wine the build hands over a Unix path (such as "/home/me/build/..."); made absolute
// while the current directory is still the build's, it names the same file
// through the drive that maps the Unix root.
const std::string& ChildHelper() {
  static const std::string path =
      std::filesystem::absolute(WIN32_CHILD_HELPER_PATH).make_preferred().string();
  return path;
}

std::string HandleArg(HANDLE handle) {
  return "h=" + std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

// Waits for the helper's report; "" if none came within the bound.
std::string AwaitReport(const std::filesystem::path& report) {
  if (!EventuallyTrue([&] { return std::filesystem::exists(report); })) return {};
  return ReadFile(report);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An inheritable event whose handle value lies far above what a freshly
// started process has open of its own, so that "open in the child" can only
// mean "inherited".
HANDLE HighInheritableEvent() {
  std::vector<HANDLE> filler;
  for (int i = 0; i < 400; ++i) filler.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE marker = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  for (HANDLE h : filler) CloseHandle(h);
  return marker;
}

// Starts the helper the plain way, inheriting every inheritable handle, with
// a pipe on its standard input that is closed at once: the control that
// shows the report can see an inherited handle at all.
bool StartInheritingEverything(const std::string& commandLine) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return false;
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = readEnd;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  std::string line = commandLine;
  BOOL started = CreateProcessA(ChildHelper().c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                nullptr, nullptr, &startup, &info);
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
  if (!started) return false;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

TEST(Win32ProcessTest, TheChildHoldsNoHandleOfOursButItsStandardOnes) {
  TempDir dir;
  HANDLE marker = HighInheritableEvent();
  ASSERT_NE(marker, nullptr);

  const auto controlReport = dir.path() / "control.txt";
  ASSERT_TRUE(StartInheritingEverything("helper \"" + controlReport.string() + "\" " +
                                        HandleArg(marker)));
  std::string control = AwaitReport(controlReport);
  ASSERT_FALSE(control.empty()) << "the control child wrote no report";
  ASSERT_TRUE(Contains(control, "handle " + HandleArg(marker).substr(2) + " open"))
      << "an inherited handle does not show in the report:\n" << control;

  const auto report = dir.path() / "child.txt";
  platform::Command cmd(ChildHelper(), {report.string(), HandleArg(marker)});
  auto pipe = cmd.StdinPipe();
  ASSERT_FALSE(pipe.err) << pipe.err.text();
  auto started = cmd.Start();
  ASSERT_FALSE(started) << started.text();
  ASSERT_FALSE(pipe.value->Write(Bytes("abc")));
  ASSERT_FALSE(pipe.value->Close());

  std::string got = AwaitReport(report);
  ASSERT_FALSE(got.empty()) << "the child wrote no report";
  EXPECT_TRUE(Contains(got, "handle " + HandleArg(marker).substr(2) + " absent")) << got;
  EXPECT_TRUE(Contains(got, "bytes 3\n")) << got;
  // The pipe, and the null device (a character device) for both outputs.
  EXPECT_TRUE(Contains(got, "stdin " + std::to_string(FILE_TYPE_PIPE) + "\n")) << got;
  EXPECT_TRUE(Contains(got, "stdout " + std::to_string(FILE_TYPE_CHAR) + "\n")) << got;
  EXPECT_TRUE(Contains(got, "stderr " + std::to_string(FILE_TYPE_CHAR) + "\n")) << got;
  CloseHandle(marker);
}

TEST(Win32ProcessTest, AClosedSocketsPortIsFreeWhileTheChildRuns) {
  REQUIRE_ISOLATED_NETWORK();
  platform::UdpAddr loopback;
  loopback.ip = 0x7F000001;
  auto sock = platform::UdpSocket::Listen(loopback);
  ASSERT_FALSE(sock.err) << sock.err.text();
  loopback.port = sock.value->LocalAddr().port;

  // The child lives until its input closes.
  TempDir dir;
  const auto report = dir.path() / "child.txt";
  platform::Command cmd(ChildHelper(), {report.string()});
  auto pipe = cmd.StdinPipe();
  ASSERT_FALSE(pipe.err) << pipe.err.text();
  auto started = cmd.Start();
  ASSERT_FALSE(started) << started.text();

  ASSERT_FALSE(sock.value->Close());
  sock.value.reset();
  // Had the child inherited the socket, it would still hold the port.
  auto again = platform::UdpSocket::Listen(loopback);
  EXPECT_FALSE(again.err) << again.err.text();
  if (!again.err) {
    EXPECT_FALSE(again.value->Close());
  }

  ASSERT_FALSE(pipe.value->Close());
  EXPECT_FALSE(AwaitReport(report).empty()) << "the child did not end";
}

struct QuotingCase {
  const char* name;
  std::string arg;
};

TEST(Win32ProcessTest, EveryArgumentReachesTheChildUnchanged) {
  const std::vector<QuotingCase> cases = {
      {"plain", "-fps"},
      {"a lone dash", "-"},
      {"empty", ""},
      {"blank inside", "two words"},
      {"tab inside", "tab\there"},
      {"quote inside", "say \"hi\""},
      {"quote alone", "\""},
      {"trailing backslash", "dir\\"},
      {"trailing backslash with blank", "C:\\Program Files\\"},
      {"backslashes before a quote", "a\\\\\"b"},
      {"backslashes not before a quote", "\\\\server\\share"},
      {"non-ASCII", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  TempDir dir;
  const auto report = dir.path() / "args.txt";
  std::vector<std::string> args = {report.string()};
  for (const auto& c : cases) args.push_back(c.arg);

  platform::Command cmd(ChildHelper(), args);
  auto pipe = cmd.StdinPipe();
  ASSERT_FALSE(pipe.err) << pipe.err.text();
  auto started = cmd.Start();
  ASSERT_FALSE(started) << started.text();
  ASSERT_FALSE(pipe.value->Close());

  std::string got = AwaitReport(report);
  ASSERT_FALSE(got.empty()) << "the child wrote no report";
  // The command line starts with the name as given.
  EXPECT_TRUE(Contains(got, "arg 0 " + std::to_string(ChildHelper().size()) + ":" +
                                ChildHelper() + "\n"))
      << got;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& arg = cases[i].arg;
    EXPECT_TRUE(Contains(got, "arg " + std::to_string(i + 2) + " " +
                                  std::to_string(arg.size()) + ":" + arg + "\n"))
        << got;
  }
  EXPECT_FALSE(Contains(got, "arg " + std::to_string(cases.size() + 2) + " ")) << got;
}

TEST(Win32UdpTest, OneCloseWakesEveryBlockedReader) {
  REQUIRE_ISOLATED_NETWORK();
  constexpr int kReaders = 4;
  platform::UdpAddr loopback;
  loopback.ip = 0x7F000001;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto opened = platform::UdpSocket::Listen(loopback);
    ASSERT_FALSE(opened.err) << opened.err.text();
    auto sock = opened.value;

    // Each reader says so just before its Read; by the Close they are, as a
    // rule, blocked in it (one that is not yet fails the same way).
    std::vector<std::future<void>> entered;
    std::vector<platformtest::Pending<std::string>> reads;
    for (int i = 0; i < kReaders; ++i) {
      auto entering = std::make_shared<std::promise<void>>();
      entered.push_back(entering->get_future());
      reads.push_back(platformtest::StartCall([sock, entering] {
        std::uint8_t buf[16];
        entering->set_value();
        auto r = sock->Read(buf);
        return r.err ? r.err.text() : std::string("a datagram came");
      }));
    }
    for (auto& e : entered) {
      ASSERT_EQ(e.wait_for(platformtest::kPatience), std::future_status::ready);
    }
    ASSERT_FALSE(sock->Close());
    const std::string closed =
        "read udp " + sock->LocalAddr().String() + ": use of closed network connection";
    for (auto& read : reads) {
      auto text = platformtest::Await(read);
      ASSERT_TRUE(text) << "a blocked Read was not woken by Close";
      EXPECT_EQ(*text, closed);
    }
  }
}

// The executable extensions: PATHEXT lower-cased, each with its point, in
// its order; the defaults (.com before .exe) when it lists none.
TEST(Win32ProcessTest, PathextDecidesTheExtensionsAndTheirOrder) {
  struct Case {
    const char* pathext;
    std::vector<std::string> files;
    const char* found;  // file name as found; "" for none
  };
  const Case cases[] = {
      {".EXE", {"tool.exe"}, "tool.exe"},
      {"EXE", {"tool.exe"}, "tool.exe"},
      {"", {"tool.cmd"}, "tool.cmd"},
      {";;", {"tool.bat"}, "tool.bat"},
      {"", {"tool.com", "tool.exe"}, "tool.com"},
      {".COM;.EXE", {"tool.exe", "tool.com"}, "tool.com"},
      {".EXE;.COM", {"tool.com", "tool.exe"}, "tool.exe"},
      {".BAT", {"tool.exe"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("PATHEXT=\"") + c.pathext + "\"");
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::create_directories(dir.path() / "cwd");
    for (const auto& f : c.files) platformtest::WriteFile(dir.path() / "bin" / f, "");
    platformtest::ScopedCwd cwd(dir.path() / "cwd");
    platformtest::ScopedEnv path("PATH", (dir.path() / "bin").string());
    platformtest::ScopedEnv pathext("PATHEXT", c.pathext);
    auto r = platform::LookPath("tool");
    if (*c.found == '\0') {
      EXPECT_TRUE(r.err) << "found " << r.value;
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(std::filesystem::path(r.value).filename().string(), c.found);
  }
}

// Another program cannot share a port of ours by asking for address reuse.
TEST(Win32UdpTest, APortOfOursCannotBeSharedThroughAddressReuse) {
  REQUIRE_ISOLATED_NETWORK();
  platform::UdpAddr loopback;
  loopback.ip = 0x7F000001;
  auto ours = platform::UdpSocket::Listen(loopback);
  ASSERT_FALSE(ours.err) << ours.err.text();
  const std::uint16_t port = ours.value->LocalAddr().port;

  SOCKET other = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(other, INVALID_SOCKET);
  BOOL reuse = TRUE;
  ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                       sizeof reuse),
            0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(0x7F000001);
  int bound = bind(other, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  int code = bound == 0 ? 0 : WSAGetLastError();
  closesocket(other);
  EXPECT_NE(bound, 0) << "a second socket took port " << port << " with SO_REUSEADDR";
  EXPECT_TRUE(code == WSAEADDRINUSE || code == WSAEACCES) << "error " << code;
  EXPECT_FALSE(ours.value->Close());
}

// A 20 ms pause lasts about 20 ms, not the 31 ms of the default 15.6 ms tick.
// Wine runs on the host's timers and passes either way; on Windows this
// shows whether the finer tick is in force.
TEST(Win32ClockTest, TimedWaitsKeepToTheMillisecond) {
  EXPECT_TRUE(platform::FineTimedWaits()) << "the 1 ms timer tick was refused";
  std::vector<double> pauses;
  for (int i = 0; i < 15; ++i) {
    auto before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pauses.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
            .count());
  }
  std::sort(pauses.begin(), pauses.end());
  EXPECT_LT(pauses[pauses.size() / 2], 26.0) << "median of fifteen 20 ms pauses, in ms";
}

void SayAtExit() { std::fputs("exit handlers ran", stderr); }

TEST(Win32InterruptDeathTest, ExitProcessNowEndsWithTheStatusWhileThreadsRun) {
  EXPECT_EXIT(
      {
        std::atexit(SayAtExit);
        // One thread busy, one blocked: neither may hold the exit up.
        static std::atomic<bool> stop{false};
        std::thread([] {
          while (!stop.load(std::memory_order_relaxed)) {
          }
        }).detach();
        std::thread([] {
          HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
          WaitForSingleObject(never, INFINITE);
        }).detach();
        platform::ExitProcessNow(5);
      },
      ::testing::ExitedWithCode(5), "^$");
}

}  // namespace

#endif  // _WIN32
