// End-to-end tests of drone-video: the built program runs as a child of the
// test, the fake drone of tests/support runs in the test, and a fake player
// (fake_player.cpp) sits in the program's working directory as "mplayer".
//
// Two legs from this one source: the Linux build of the program, or
// (E2E_WINE_LEG) the Windows build under Wine. The Wine leg runs inside
// `scripts/in-netns --wine`, where the wineserver that holds the program's
// sockets lives in the same private network as the test.
//
// Other builds can be put to the same tests through the environment:
// DRONE_E2E_PROGRAM (Linux leg: the program), DRONE_E2E_WINDOWS_BUILD (Wine
// leg: a windows preset build tree), DRONE_E2E_WINE (the wine launcher).

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_leg.h"
#include "e2e/program_run.h"
#include "platform/udp.h"
#include "support/fake_drone.h"
#include "support/udp_socket_stats.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::FakeDrone;
using support::PacketKind;
using support::UdpPortBound;

const Bytes kConnectionRequest = {0x63, 0x6F, 0x6E, 0x6E, 0x5F, 0x72,
                                  0x65, 0x71, 0x3A, 0x96, 0x17};
const std::string kNotFound = "exec: \"mplayer\": executable file not found in %PATH%";
const std::string kWriteError = "write |1: ";

// --- the wire --------------------------------------------------------------

int Seq(const Bytes& packet) { return packet[7] | (packet[8] << 8); }

std::vector<FakeDrone::Datagram> OfKind(const std::vector<FakeDrone::Datagram>& all,
                                        PacketKind kind) {
  std::vector<FakeDrone::Datagram> out;
  for (const auto& d : all) {
    if (support::KindOf(d.bytes) == kind) out.push_back(d);
  }
  return out;
}

double MedianGapMs(const std::vector<FakeDrone::Datagram>& ds) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < ds.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::milli>(ds[i].at - ds[i - 1].at).count());
  }
  if (gaps.empty()) return 0;
  std::sort(gaps.begin(), gaps.end());
  return gaps[gaps.size() / 2];
}

// Each thread of a process: name, state, kernel wait channel, pending
// signals.
std::string ThreadStates(pid_t pid) {
  std::ostringstream s;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string comm = ReadFile(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::istringstream status(ReadFile(task.path() / "status"));
    std::string line, state, pending;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) state = line.substr(6);
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) pending += line + " ";
    }
    s << "  " << task.path().filename().string() << " " << comm << " " << state << " wchan="
      << ReadFile(task.path() / "wchan") << " " << pending << "\n";
  }
  return s.str();
}

// --- the robot's records ---------------------------------------------------

// The records 1-10 after their date-and-time prefix, for the device `name`.
std::vector<std::string> RecordTexts(const std::string& name) {
  return {"Initializing connections...",
          "Initializing devices...",
          "Initializing device " + name + " ...",
          "Robot drone initialized.",
          "Starting Robot drone ...",
          "Starting connections...",
          "Starting devices...",
          "Starting device " + name + "...",
          "Starting work...",
          "Stopping Robot drone ..."};
}

// A line "YYYY/MM/DD HH:MM:SS text": the text, or nullopt for a line without
// a well-formed prefix.
std::optional<std::string> AfterPrefix(const std::string& line) {
  static const std::regex prefix(
      R"(^(\d{4})/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, prefix)) return std::nullopt;
  return m[5].str();
}

// The device name in record 3, "" if there is none.
std::string DeviceName(const std::vector<std::string>& lines) {
  static const std::regex record3(R"(^Initializing device (Drone-[0-9A-F]+) \.\.\.$)");
  for (const auto& l : lines) {
    auto text = AfterPrefix(l);
    std::smatch m;
    if (text && std::regex_match(*text, m, record3)) return m[1].str();
  }
  return "";
}

// Checks that lines[at...] hold records first..last (1-based) in order.
void ExpectRecords(const std::vector<std::string>& lines, std::size_t at, int first,
                   int last, const std::string& name) {
  auto texts = RecordTexts(name);
  for (int r = first; r <= last; ++r, ++at) {
    ASSERT_LT(at, lines.size()) << "record " << r << " is missing";
    auto text = AfterPrefix(lines[at]);
    ASSERT_TRUE(text.has_value()) << "record " << r << " lacks the date-and-time prefix: \""
                                  << lines[at] << "\"";
    EXPECT_EQ(*text, texts[static_cast<std::size_t>(r - 1)]) << "record " << r;
  }
}

// --- the fixture -----------------------------------------------------------

class DroneVideo : public ProgramTest {
 protected:
  DroneVideo() : ProgramTest("drone-e2e") {}

  std::string PlayerInput() const { return ReadFile(work_ / "player-stdin.bin"); }

  void InterruptAndExpectCleanExit() {
    run_->Interrupt();
    auto st = run_->WaitExit(kBound);
    if (!st) {
      // For the failure message: where the threads stand, whether the stop
      // had begun, and whether a second interrupt, which ends the program
      // at once, was heard.
      std::string where = ThreadStates(run_->Pid());
      bool stopping = run_->Err().WaitForPrefix("", 10, 0ms);
      run_->Interrupt();
      auto second = run_->WaitExit(10s);
      FAIL() << "the program did not end within " << kBound.count() << " s of SIGINT; record 10 "
             << (stopping ? "had come" : "had not come") << "; a second SIGINT "
             << (second ? "ended it with " + second->Describe() : "did not end it either")
             << "\nthreads at the first timeout:\n" << where;
    }
    EXPECT_TRUE(st->exited && st->code == 0) << st->Describe();
    EXPECT_TRUE(run_->WaitOutputEnd());
    auto err = run_->Err().Lines();
    auto name = DeviceName(err);
    ASSERT_NE(name, "") << "no record 3 with a device name Drone-<hex>";
    EXPECT_EQ(err.size(), 10u) << "standard error holds records 1-10 and nothing else";
    ExpectRecords(err, 0, 1, 10, name);
  }

  // Sends one video datagram from the drone and waits until the player's
  // input has grown to `size`.
  void SendVideoAndWait(const Bytes& datagram, std::uintmax_t size) {
    ASSERT_FALSE(drone_->SendVideo(datagram));
    ASSERT_TRUE(WaitUntil([&] { return PlayerInputSize() >= size; }, kBound))
        << "the player's input stayed at " << PlayerInputSize() << " bytes, expected " << size;
  }

  // Until the first video datagram reaches the player: the video socket
  // opens about when "Connected" shows, and a datagram sent before it is
  // lost. Returns the probe's payload; the
  // player's input then begins with one or more copies of it.
  std::string ProbeVideoPath() {
    EXPECT_TRUE(WaitUntil([] { return UdpPortBound(6038); }, kBound))
        << "nothing listens on the video port 6038";
    const std::string payload = "probe: the video path is open\n";
    Bytes probe(2 + payload.size(), 0xAB);
    std::copy(payload.begin(), payload.end(), probe.begin() + 2);
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      EXPECT_FALSE(drone_->SendVideo(probe));
      if (WaitUntil([&] { return PlayerInputSize() > 0; }, 2s)) return payload;
    }
    ADD_FAILURE() << "no video datagram reached the player";
    return payload;
  }
};

// The link comes up as the drone expects, the relay asks for video, and
// Ctrl-C stops the robot.
TEST_F(DroneVideo, LinksUpAsksForVideoAndStopsOnInterrupt) {
  InstallFakePlayer();
  StartProgram();
  ASSERT_TRUE(drone_->WaitForCount(PacketKind::Stick, 10, kBound)) << "no stick packets came";
  ASSERT_TRUE(run_->Err().WaitForPrefix("", 9, kBound));

  {
    auto before = drone_->Received();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before[0].bytes, kConnectionRequest) << "the first datagram is the connection request";
    for (std::size_t i = 1; i < before.size(); ++i) {
      EXPECT_EQ(support::KindOf(before[i].bytes), PacketKind::Stick)
          << "datagram " << i << " before any answer";
    }
    // About every 20 ms: a generous band that tells a loop without its pause,
    // or with a wrong one, from the right one.
    double gap = MedianGapMs(OfKind(before, PacketKind::Stick));
    EXPECT_GT(gap, 8.0);
    EXPECT_LT(gap, 100.0);
    EXPECT_EQ(drone_->Count(PacketKind::ConnectionRequest), 1u);
  }
  auto err = run_->Err().Lines();
  auto name = DeviceName(err);
  ASSERT_NE(name, "") << "no record 3 with a device name Drone-<hex>\n" << run_->Err().Dump();
  ExpectRecords(err, 0, 1, 9, name);

  AnswerUntilConnected();
  // Every answer gets a date-and-time packet; every "Connected" an encoder-rate
  // packet and one more task that asks for the video every 100 ms. Wait for a
  // second or two of those requests, then for the counts to match.
  ASSERT_TRUE(drone_->WaitForCount(PacketKind::VideoStart, 25, kBound));
  std::size_t connected = run_->Out().Count("Connected");
  ASSERT_TRUE(drone_->WaitFor(
      [&](const std::vector<FakeDrone::Datagram>& all) {
        return OfKind(all, PacketKind::DateTime).size() >= static_cast<std::size_t>(answers_) &&
               OfKind(all, PacketKind::EncoderRate).size() >= connected;
      },
      kBound));
  WaitForMoreSticks(5);

  auto all = drone_->Received();
  auto dateTimes = OfKind(all, PacketKind::DateTime);
  auto rates = OfKind(all, PacketKind::EncoderRate);
  connected = run_->Out().Count("Connected");
  EXPECT_EQ(dateTimes.size(), static_cast<std::size_t>(answers_));
  EXPECT_EQ(rates.size(), connected);
  EXPECT_GE(connected, 1u);
  EXPECT_LE(connected, static_cast<std::size_t>(answers_));
  std::multiset<int> seqs;
  for (const auto& d : dateTimes) seqs.insert(Seq(d.bytes));
  for (const auto& d : rates) {
    seqs.insert(Seq(d.bytes));
    EXPECT_EQ(d.bytes[9], 4) << "the encoder rate is VideoBitRate3M";
  }
  std::multiset<int> want;
  for (int s = 1; s <= static_cast<int>(dateTimes.size() + rates.size()); ++s) want.insert(s);
  EXPECT_EQ(seqs, want) << "the date-and-time and encoder-rate packets take sequence numbers "
                           "1, 2, ... in some order";

  // Every datagram came from the command port; the answer changed nothing
  // about the sticks.
  for (const auto& d : all) {
    EXPECT_EQ(d.from.port, 8890) << "a datagram from port " << d.from.port;
    EXPECT_NE(support::KindOf(d.bytes), PacketKind::Other);
  }

  // About 10 video-start requests a second per "Connected": a wide band.
  auto starts = OfKind(all, PacketKind::VideoStart);
  ASSERT_GE(starts.size(), 25u);
  double seconds = std::chrono::duration<double>(starts.back().at - starts[1].at).count();
  double rate = static_cast<double>(starts.size() - 2) / seconds;
  EXPECT_GT(rate, 4.0 * static_cast<double>(connected)) << "video-start requests per second";
  EXPECT_LT(rate, 25.0 * static_cast<double>(connected)) << "video-start requests per second";
  // The handler asks for the video before it sets the rate.
  auto firstOf = [&](PacketKind kind) {
    return std::find_if(all.begin(), all.end(),
                        [&](const auto& d) { return support::KindOf(d.bytes) == kind; }) -
           all.begin();
  };
  EXPECT_LT(firstOf(PacketKind::VideoStart), firstOf(PacketKind::EncoderRate));

  for (const auto& line : run_->Out().Lines()) {
    EXPECT_EQ(line, "Connected") << "standard output before the interrupt";
  }
  InterruptAndExpectCleanExit();
}

// The player gets "-fps 25 -" and exactly the video from the drone's address,
// each datagram less its two leading bytes, and nothing from a spoofed one.
TEST_F(DroneVideo, RelaysTheDronesVideoAndNothingElse) {
  InstallFakePlayer();
  StartProgram();
  AnswerUntilConnected();
  ASSERT_TRUE(WaitUntil([&] { return PlayerStarted(); }, kBound));
  EXPECT_EQ(ReadFile(work_ / "player-args.txt"), "-fps\n25\n-\n");
  EXPECT_EQ(ReadFile(work_ / "player-argv0.txt"), "mplayer\n")
      << "the player's command line begins with the bare name";

  std::string probe = ProbeVideoPath();
  ASSERT_FALSE(HasFailure());

  std::mt19937 random(20240501);
  auto randomBytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
  };
  // The edges first (no payload at all, one byte, the largest datagram the
  // program reads), then sizes at random.
  std::vector<std::size_t> sizes = {2, 3, 2048, 2, 2047, 1462, 4};
  std::uniform_int_distribution<std::size_t> anySize(2, 2048);
  while (sizes.size() < 300) sizes.push_back(anySize(random));

  std::string expected;
  std::uintmax_t base = probe.size();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes d = randomBytes(sizes[i]);
    expected.append(d.begin() + 2, d.end());
    ASSERT_FALSE(drone_->SendVideo(d));
    if (i % 5 == 2) {
      // The same kind of datagram from another local address: dropped.
      ASSERT_FALSE(drone_->SendVideo(randomBytes(anySize(random)), "127.0.0.1"));
    }
    // A modest pace: a batch, then wait for the player to have it all.
    if (i % 20 == 19) {
      ASSERT_TRUE(WaitUntil([&] { return PlayerInputSize() >= base + expected.size(); }, kBound))
          << "after " << i + 1 << " datagrams the player has " << PlayerInputSize()
          << " bytes, expected " << base + expected.size();
    }
  }
  // The last datagram comes from the drone, after every spoofed one: once it
  // is in, the spoofed ones have been read and passed over.
  Bytes last = randomBytes(100);
  expected.append(last.begin() + 2, last.end());
  SendVideoAndWait(last, base + expected.size());
  for (const auto& line : run_->Out().Lines()) {
    EXPECT_EQ(line, "Connected") << "standard output before the interrupt";
  }

  InterruptAndExpectCleanExit();
  // The program has ended, so the player has had the end of its input.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(work_ / "player-exit.txt"); }, kBound))
      << "the player did not get the end of its input";
  std::string got = PlayerInput();
  std::size_t probes = 0;
  while (got.compare(probes * probe.size(), probe.size(), probe) == 0) ++probes;
  EXPECT_GE(probes, 1u);
  got.erase(0, probes * probe.size());
  ASSERT_EQ(got.size(), expected.size()) << "bytes the player got after the probes";
  auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
  EXPECT_TRUE(diff.first == got.end())
      << "the player's input differs from the drone's video at byte "
      << (diff.first - got.begin());
}

// A player that goes away mid-stream: one write error per later datagram,
// and the link goes on.
TEST_F(DroneVideo, PlayerThatExitsMidStreamCostsOneErrorLinePerDatagram) {
  constexpr std::uintmax_t kLimit = 4096;
  InstallFakePlayer();
  StartProgram({"FAKE_PLAYER_EXIT_AFTER=" + std::to_string(kLimit)});
  AnswerUntilConnected();
  ASSERT_TRUE(WaitUntil([] { return UdpPortBound(6038); }, kBound));

  Bytes datagram(1002, 0x42);
  // Until the player has gone and a write to it fails. Datagrams that it
  // had not read when it ended are lost in the pipe, without an error.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (run_->Out().CountPrefix(kWriteError) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no write error came";
    auto before = PlayerInputSize();
    bool gone = fs::exists(work_ / "player-exit.txt");
    ASSERT_FALSE(drone_->SendVideo(datagram));
    if (gone) {
      run_->Out().WaitForPrefix(kWriteError, 1, 2s);
    } else {
      WaitUntil([&] { return PlayerInputSize() > before || fs::exists(work_ / "player-exit.txt"); },
                2s);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(work_ / "player-exit.txt"); }, kBound));
  EXPECT_EQ(ReadFile(work_ / "player-exit.txt"), "limit\n");
  EXPECT_EQ(PlayerInputSize(), kLimit);

  // Datagrams are handled in order, so each further one adds one line.
  std::size_t errors = run_->Out().CountPrefix(kWriteError);
  constexpr std::size_t kMore = 20;
  for (std::size_t i = 1; i <= kMore; ++i) {
    ASSERT_FALSE(drone_->SendVideo(datagram));
    ASSERT_TRUE(run_->Out().WaitForPrefix(kWriteError, errors + i, kBound))
        << "no write error for datagram " << i << " after the player ended";
  }
  // The link goes on: sticks keep coming, and no further error line shows.
  WaitForMoreSticks(10);
  EXPECT_EQ(run_->Out().CountPrefix(kWriteError), errors + kMore);
  for (const auto& line : run_->Out().Lines()) {
    EXPECT_TRUE(line == "Connected" || line.rfind(kWriteError, 0) == 0)
        << "unexpected line on standard output: \"" << line << "\"";
  }
  InterruptAndExpectCleanExit();
}

// No "mplayer" in the working directory or on the search path: the
// not-found text once, and the link runs on without asking for video.
TEST_F(DroneVideo, WithoutAPlayerTheLinkRunsButNoVideoIsAskedFor) {
  StartProgram();
  ASSERT_TRUE(run_->Out().WaitForLine(kNotFound, kBound)) << run_->Out().Dump();
  ASSERT_TRUE(run_->Err().WaitForPrefix("", 9, kBound));

  // The work function has given up by now (it printed the text). Two answers, each proved handled by its date-and-time packet; then a
  // while (measured in stick packets) for anything that would follow.
  for (std::size_t answer = 1; answer <= 2; ++answer) {
    ASSERT_FALSE(drone_->Send("conn_ack:"));
    ASSERT_TRUE(drone_->WaitForCount(PacketKind::DateTime, answer, kBound))
        << "answer " << answer << " was not handled";
  }
  WaitForMoreSticks(25);

  EXPECT_EQ(drone_->Count(PacketKind::VideoStart), 0u);
  EXPECT_EQ(drone_->Count(PacketKind::EncoderRate), 0u);
  auto out = run_->Out().Lines();
  EXPECT_EQ(out, std::vector<std::string>{kNotFound}) << "standard output before the interrupt";
  EXPECT_FALSE(PlayerStarted());
  InterruptAndExpectCleanExit();
}

// The link cannot start: records 1-8, the error alone on standard output,
// the error list, and exit status 1 without any interrupt; no player, and
// nothing sent. Causes: the local port 8890 is taken (run once with the
// streams apart, which stream holds what, and once into one pipe, their
// order), or no route leads to the drone (the program in a network of its
// own that has none; on the Linux leg here, and for Wine in
// wine_no_route_test.sh, since under Wine the sockets are the wineserver's).
enum class StartCause { PortTaken, NoRoute };
struct StartFailure {
  StartCause cause;
  bool combined;
  const char* name;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class StartFails : public DroneVideo, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFails, EndsAtOnceWithTheErrorListAndStatus1) {
  const StartFailure c = GetParam();
  std::shared_ptr<platform::UdpSocket> holder;
  std::vector<std::string> launcher;
  if (c.cause == StartCause::PortTaken) {
    auto local = platform::ResolveUdpAddr(":8890");
    ASSERT_FALSE(local.err);
    auto held = platform::UdpSocket::Listen(local.value);
    ASSERT_FALSE(held.err) << held.err.text();
    holder = held.value;
  } else {
    if (kWine) {
      GTEST_SKIP() << "the wineserver's sockets live in the test's network; "
                      "wine_no_route_test.sh runs this case under a wineserver of its own";
    }
    launcher = {"/usr/bin/unshare", "--net", "--"};
  }

  InstallFakePlayer();
  StartProgram({}, c.combined, "", launcher);
  auto st = run_->WaitExit(kBound);
  ASSERT_TRUE(st.has_value()) << "the program did not end by itself";
  EXPECT_TRUE(st->exited && st->code == 1) << st->Describe();
  EXPECT_TRUE(run_->WaitOutputEnd());

  std::vector<std::string> err;
  std::string error;
  if (c.combined) {
    auto lines = run_->Combined().Lines();
    ASSERT_EQ(lines.size(), 12u) << run_->Combined().Dump();
    error = lines[8];
    lines.erase(lines.begin() + 8);
    err = lines;
  } else {
    auto out = run_->Out().Lines();
    ASSERT_EQ(out.size(), 1u) << "standard output holds the error alone\n" << run_->Out().Dump();
    error = out[0];
    err = run_->Err().Lines();
    ASSERT_EQ(err.size(), 11u) << run_->Err().Dump();
  }
  EXPECT_NE(error, "");
  EXPECT_EQ(AfterPrefix(error), std::nullopt) << "the error line is a plain line";
  const std::string expectedStart = c.cause == StartCause::PortTaken
                                        ? "dial udp :8890->192.168.10.1:8889: bind: "
                                        : "dial udp :8890->192.168.10.1:8889: connect: ";
  EXPECT_EQ(error.rfind(expectedStart, 0), 0u) << error;
  auto name = DeviceName(err);
  ASSERT_NE(name, "");
  ExpectRecords(err, 0, 1, 8, name);
  EXPECT_EQ(AfterPrefix(err[8]), std::optional<std::string>("1 error occurred:"));
  EXPECT_EQ(err[9], "");
  EXPECT_EQ(err[10], "* " + error);

  EXPECT_FALSE(PlayerStarted()) << "the player was started";
  EXPECT_FALSE(fs::exists(work_ / "player-stdin.bin"));
  EXPECT_TRUE(drone_->Received().empty()) << "the program sent something";
  if (holder) {
    EXPECT_FALSE(holder->Close());
  }
}

INSTANTIATE_TEST_SUITE_P(Causes, StartFails,
                         ::testing::Values(StartFailure{StartCause::PortTaken, false, "PortTakenApart"},
                                           StartFailure{StartCause::PortTaken, true, "PortTakenCombined"},
                                           StartFailure{StartCause::NoRoute, false, "NoRoute"}),
                         [](const ::testing::TestParamInfo<StartFailure>& p) { return p.param.name; });

// A drone on the same Wi-Fi answers within a millisecond, long before the
// program has started its player and registered its handlers: the link
// still comes up once, and the video that follows at once, some of it
// before the relay is ready, reaches the player whole and in order.
TEST_F(DroneVideo, DroneThatAnswersAtOnceGetsOneLinkUpAndEveryDatagramRelayed) {
  InstallFakePlayer();
  drone_->AnswerRequestsAtOnce(support::BytesOf("conn_ack:"));
  StartProgram();
  ASSERT_TRUE(WaitUntil([] { return UdpPortBound(6038); }, kBound))
      << "nothing listens on the video port 6038";

  // At once, without waiting for "Connected" or the player.
  std::mt19937 random(61);
  std::uniform_int_distribution<std::size_t> anySize(2, 1460);
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    Bytes d(anySize(random));
    for (auto& x : d) x = static_cast<std::uint8_t>(random());
    expected.append(d.begin() + 2, d.end());
    ASSERT_FALSE(drone_->SendVideo(d));
  }
  ASSERT_TRUE(run_->Out().WaitForLine("Connected", kBound)) << "the link never came up";
  ASSERT_TRUE(WaitUntil([&] { return PlayerInputSize() >= expected.size(); }, kBound))
      << "the player has " << PlayerInputSize() << " of " << expected.size() << " bytes";

  ASSERT_TRUE(drone_->WaitForCount(PacketKind::VideoStart, 1, kBound));
  const auto answeredAt = drone_->AnsweredAt();
  ASSERT_NE(answeredAt, std::chrono::steady_clock::time_point()) << "the fake never answered";
  const double firstStartMs = std::chrono::duration<double, std::milli>(
                                  drone_->OfKind(PacketKind::VideoStart).front().at - answeredAt)
                                  .count();
  // Under Wine starting the player alone takes about a second.
  EXPECT_LT(firstStartMs, kWine ? 5000.0 : 1000.0) << "from the answer to the first video-start";

  // About a second of sticks: one video-start task asks about 10 times in it
  // (two tasks would ask about 20 times).
  WaitForMoreSticks(5);
  const std::size_t startsBefore = drone_->Count(PacketKind::VideoStart);
  WaitForMoreSticks(50);
  const std::size_t starts = drone_->Count(PacketKind::VideoStart) - startsBefore;
  EXPECT_GE(starts, 5u) << "video-start requests in about a second";
  EXPECT_LE(starts, 15u) << "video-start requests in about a second";

  EXPECT_EQ(drone_->Count(PacketKind::ConnectionRequest), 1u);
  EXPECT_EQ(drone_->Count(PacketKind::DateTime), 1u);
  EXPECT_EQ(drone_->Count(PacketKind::EncoderRate), 1u);
  EXPECT_EQ(run_->Out().Lines(), std::vector<std::string>{"Connected"});

  InterruptAndExpectCleanExit();
  std::string got = PlayerInput();
  ASSERT_EQ(got.size(), expected.size());
  auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
  EXPECT_TRUE(diff.first == got.end())
      << "the player's input differs from the drone's video at byte " << (diff.first - got.begin());
}

#if !E2E_WINE_LEG
// The real mplayer decodes the relayed stream: a small H.264 stream made by
// ffmpeg, cut into datagrams, ends up as PNG frames.
TEST_F(DroneVideo, RealPlayerDecodesTheRelayedStream) {
  const fs::path mplayer = "/usr/bin/mplayer";
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  if (!fs::exists(mplayer) || !fs::exists(ffmpeg)) {
    GTEST_SKIP() << "needs " << mplayer << " and " << ffmpeg << " (apt-get install mplayer ffmpeg)";
  }

  // 100 frames at 25 frames a second.
  {
    RunOptions o;
    o.argv = {ffmpeg.string(), "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
              "testsrc=size=320x240:rate=25", "-t", "4", "-c:v", "libx264",
              "-bsf:v", "h264_mp4toannexb", "-f", "h264", "stream.h264"};
    o.cwd = work_;
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + (work_ / "home").string()};
    std::string why;
    auto make = ProgramRun::Start(o, &why);
    ASSERT_TRUE(make) << why;
    auto st = make->WaitExit(60s);
    ASSERT_TRUE(st && st->exited && st->code == 0)
        << "ffmpeg failed\n" << make->Err().Dump();
  }
  std::string stream = ReadFile(work_ / "stream.h264");
  ASSERT_GT(stream.size(), 1000u);

  // Headless: the raw H.264 demuxer (mplayer does not detect it in a pipe),
  // frames as PNG files, no sound.
  fs::path frames = work_ / "frames";
  fs::create_directories(frames);
  fs::create_directories(work_ / "home/.mplayer");
  {
    std::ofstream config(work_ / "home/.mplayer/config");
    config << "demuxer=h264es\n"
           << "vo=png:outdir=" << frames.string() << "\n"
           << "ao=null\nnosound=yes\nnolirc=yes\nnojoystick=yes\nnoconsolecontrols=yes\n";
  }
  auto frameCount = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& f : fs::directory_iterator(frames, ec)) n += f.path().extension() == ".png";
    return n;
  };

  // mplayer is the program's child; when the program ends it becomes ours,
  // so that its end can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  StartProgram({}, false, "/usr/bin:/bin");
  ASSERT_TRUE(run_->Err().WaitForPrefix("", 9, kBound));
  pid_t player = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto kids = run_->Children();
        if (kids.empty()) return false;
        player = kids.front();
        return true;
      },
      kBound))
      << "the program started no player";
  auto exe = fs::path("/proc") / std::to_string(player) / "exe";
  ASSERT_TRUE(WaitUntil([&] { return ReadLink(exe) == mplayer.string(); }, kBound))
      << "the program's child runs " << ReadLink(exe) << ", not " << mplayer;
  AnswerUntilConnected(false);
  // Once "Connected" shows, both handlers are registered; the video socket
  // opens on the link's side at about the same time.
  ASSERT_TRUE(WaitUntil([] { return UdpPortBound(6038); }, kBound));

  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pieceSize(400, 1460);
  std::uint16_t number = 0;
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t n = std::min(pieceSize(random), stream.size() - at);
    Bytes d(2 + n);
    d[0] = static_cast<std::uint8_t>(number & 0xFF);
    d[1] = static_cast<std::uint8_t>(number >> 8);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, d.begin() + 2);
    ASSERT_FALSE(drone_->SendVideo(d));
    at += n;
    ++number;
    std::this_thread::sleep_for(2ms);  // a modest pace
  }
  ASSERT_TRUE(WaitUntil([&] { return frameCount() > 0; }, kBound)) << "mplayer wrote no frame";

  InterruptAndExpectCleanExit();
  // The end of the program is the end of mplayer's input: it finishes the
  // stream and ends.
  bool ended = WaitUntil(
      [&] {
        int st = 0;
        return ::waitpid(player, &st, WNOHANG) == player;
      },
      kBound);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << "mplayer (pid " << player << ") did not end after its input ended";
  EXPECT_GE(frameCount(), 80u) << "frames of the 100 in the stream that mplayer decoded";
}
#endif

}  // namespace
}  // namespace e2e
