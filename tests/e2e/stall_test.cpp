// End-to-end test of a player that stops reading without exiting: the
// program's relay has no queue of its own beyond the event bus, so the stall
// has to spread back into the video socket, where the kernel drops what does
// not fit, while the program itself prints nothing, holds its memory and
// keeps its link alive. Once the player reads again, what it gets is every
// payload the program took in, whole, once and in order.
//
// Same two legs as e2e_test.cpp (the Linux build, or the Windows build under
// Wine inside `scripts/in-netns --wine`), and the same environment overrides
// for the program under test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_leg.h"
#include "e2e/program_run.h"
#include "support/fake_drone.h"
#include "support/udp_socket_stats.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::PacketKind;
using support::SocketStats;
using support::UdpPortBound;
using support::UdpSocketStats;

// Every payload has the same size, so the player's input cuts into payloads
// at fixed offsets and a torn or spliced one cannot hide.
constexpr std::size_t kPayload = 1000;
// The player stops in the middle of a payload: its own reads cut the stream
// anywhere, and the rest of that payload must follow after the resume.
constexpr std::size_t kStallAt = 30 * kPayload + kPayload / 2;
constexpr std::size_t kStalledPush = 5000;
constexpr long kRssGrowthLimitKb = 3 * 1024;

long VmRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// --- the tagged payloads ---------------------------------------------------

constexpr std::uint32_t kMagic = 0x51455356;  // "VSEQ"
constexpr std::uint32_t kTrailerKey = 0xA5C35A3Cu;

void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Magic, sequence number, a body that depends on both the number and the
// offset, and the number once more, disguised: a payload cut short, glued to
// a piece of another, or shifted in the stream fails the comparison.
Bytes Payload(std::uint32_t seq) {
  Bytes p(kPayload);
  PutU32(p.data(), kMagic);
  PutU32(p.data() + 4, seq);
  for (std::size_t i = 8; i < kPayload - 4; ++i) {
    p[i] = static_cast<std::uint8_t>(seq * 131u + i * 7u + (seq >> 8));
  }
  PutU32(p.data() + kPayload - 4, seq ^ kTrailerKey);
  return p;
}

Bytes Datagram(std::uint32_t seq) {
  Bytes p = Payload(seq);
  // The two leading bytes, which the program must not pass on.
  Bytes d = {0xEE, static_cast<std::uint8_t>(seq)};
  d.insert(d.end(), p.begin(), p.end());
  return d;
}

// The player's input as the sequence numbers of whole payloads; on a payload
// that is not one of ours, whole, at its place, `bad` tells where.
std::vector<std::uint32_t> SequenceOf(const std::string& stream, std::string* bad) {
  std::vector<std::uint32_t> seqs;
  if (stream.size() % kPayload != 0) {
    *bad = "the input holds " + std::to_string(stream.size()) +
           " bytes, not a whole number of payloads";
  }
  for (std::size_t at = 0; at + kPayload <= stream.size(); at += kPayload) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data() + at);
    std::uint32_t seq = GetU32(p + 4);
    Bytes want = Payload(seq);
    if (GetU32(p) != kMagic || !std::equal(want.begin(), want.end(), p)) {
      if (bad->empty()) {
        *bad = "the payload at byte " + std::to_string(at) + " (payload " +
               std::to_string(at / kPayload) + ") is torn or not one that was sent";
      }
      break;
    }
    seqs.push_back(seq);
  }
  return seqs;
}

// --- the fixture -----------------------------------------------------------

class StalledPlayer : public ProgramTest {
 protected:
  StalledPlayer() : ProgramTest("drone-stall") {}

  // A player that never saw its resume would wait for it for ever.
  void ReleasePlayer() override {
    if (!work_.empty()) std::ofstream(work_ / "resume") << "";
  }

  void StartProgramWithStallingPlayer() {
    InstallFakePlayer();
    StartProgram({"FAKE_PLAYER_STALL_AFTER=" + std::to_string(kStallAt)});
  }

  void Send(std::uint32_t seq) { ASSERT_FALSE(drone_->SendVideo(Datagram(seq))); }

  bool PlayerStalled() const { return fs::exists(work_ / "player-stalled.txt"); }
  SocketStats Video() const { return UdpSocketStats(6038).value_or(SocketStats{}); }

  void ExpectOnlyConnectedLines(const char* when) const {
    for (const auto& line : run_->Out().Lines()) {
      EXPECT_EQ(line, "Connected") << "standard output " << when;
    }
  }
};

TEST_F(StalledPlayer, StallReachesTheSocketAndTheStreamResumesWholeAndInOrder) {
  StartProgramWithStallingPlayer();
  AnswerUntilConnected();
  ASSERT_TRUE(WaitUntil([] { return UdpPortBound(6038); }, kBound))
      << "nothing listens on the video port 6038";

  std::uint32_t next = 0;
  // Until the first payload reaches the player: datagrams sent before the
  // video socket is bound are lost. One at a time, so that once one arrives
  // every earlier one is settled.
  {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no video reached the player";
      Send(next++);
      if (WaitUntil([&] { return PlayerInputSize() >= kPayload; }, 2s)) break;
    }
  }
  const std::uint32_t lastProbe = next - 1;
  const SocketStats atStart = Video();
  ASSERT_EQ(atStart.drops, 0u) << "the video socket dropped datagrams before any stall";

  // A modest pace until the player stops: a few datagrams, then until the
  // player holds them (or has stopped short of them).
  std::size_t relayed = 1;  // payloads known to be in the player's input
  while (!PlayerStalled()) {
    ASSERT_LT(relayed, 2 * kStallAt / kPayload) << "the player did not stall";
    for (int i = 0; i < 4; ++i) Send(next++);
    relayed += 4;
    // Once enough is sent to reach the stall, wait for the player to say it
    // has stalled: under Wine it says so well after its input is complete,
    // and sending on meanwhile would overrun the bound above.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return PlayerStalled() || (relayed * kPayload < kStallAt &&
                                     PlayerInputSize() >= relayed * kPayload);
        },
        kBound))
        << "the player's input stayed at " << PlayerInputSize() << " bytes";
  }
  const std::string prefix = ReadFile(work_ / "player-stdin.bin");
  ASSERT_EQ(prefix.size(), kStallAt) << "the player stalls after exactly this many bytes";

  // Keep sending, paced by the program's own stick packets, until the video
  // socket overflows: the pipe, the handler's queue and the bus's queue are
  // full by then, and the video loop waits in publishing.
  const long rssBeforeStall = VmRssKb(run_->Pid());
  while (Video().drops == atStart.drops) {
    ASSERT_LT(next - lastProbe, 20000u)
        << "the video socket never overflowed while the player stalled: the program goes on "
           "taking datagrams in, and holds or drops them itself (resident memory "
        << rssBeforeStall << " kB when the stall began, " << VmRssKb(run_->Pid()) << " kB now)";
    for (int i = 0; i < 20; ++i) Send(next++);
    WaitForMoreSticks(1);
  }
  // The stall may still be settling: until a whole batch is dropped, the
  // program has not yet stopped reading.
  {
    bool settled = false;
    for (int attempt = 0; attempt < 20 && !settled; ++attempt) {
      auto before = Video().drops;
      for (int i = 0; i < 20; ++i) Send(next++);
      settled = WaitUntil([&] { return Video().drops >= before + 20; }, 5s);
    }
    ASSERT_TRUE(settled) << "the program went on reading its video socket while the player stalled";
  }
  ExpectOnlyConnectedLines("while the player stalls");

  // Stalled: every further datagram is lost in the kernel, none is taken in
  // (and held) by the program.
  const long rssBefore = VmRssKb(run_->Pid());
  const SocketStats beforePush = Video();
  const std::uint32_t firstPushed = next;
  for (std::size_t sent = 0; sent < kStalledPush; sent += 50) {
    for (int i = 0; i < 50; ++i) Send(next++);
    ASSERT_TRUE(WaitUntil([&] { return Video().drops >= beforePush.drops + sent + 50; }, kBound))
        << "of " << sent + 50 << " datagrams sent while the player stalled, the program took in "
        << sent + 50 - (Video().drops - beforePush.drops);
  }
  const std::uint32_t lastPushed = next - 1;
  const long rssAfter = VmRssKb(run_->Pid());
  ASSERT_GT(rssBefore, 0);
  EXPECT_LT(rssAfter - rssBefore, kRssGrowthLimitKb)
      << "resident memory grew from " << rssBefore << " kB to " << rssAfter << " kB over "
      << kStalledPush << " datagrams while the player stalled (" << rssBeforeStall
      << " kB when the stall began)";
  EXPECT_EQ(Video().drops - beforePush.drops, kStalledPush);

  // The link lives on: sticks and the periodic video-start requests do not
  // go through the bus.
  {
    std::size_t starts = drone_->Count(PacketKind::VideoStart);
    WaitForMoreSticks(25);
    EXPECT_TRUE(drone_->WaitForCount(PacketKind::VideoStart, starts + 3, kBound))
        << "the video-start requests stopped while the player stalled";
  }
  // The response loop publishes into the same full bus: a further answer of
  // the drone is held there, its date-and-time packet with it.
  const std::size_t dateTimes = drone_->Count(PacketKind::DateTime);
  const std::size_t connectedLines = run_->Out().Count("Connected");
  ASSERT_FALSE(drone_->Send("conn_ack:"));
  WaitForMoreSticks(25);
  EXPECT_EQ(drone_->Count(PacketKind::DateTime), dateTimes)
      << "an answer was handled while the bus was full";
  EXPECT_EQ(run_->Out().Count("Connected"), connectedLines);
  ExpectOnlyConnectedLines("while the player stalls");
  EXPECT_EQ(PlayerInputSize(), kStallAt) << "the player read during its stall";

  // Resume. What the program took in and held (pipe, queues, the datagrams
  // in the socket) now drains, and the held answer comes through.
  std::ofstream(work_ / "resume") << "";
  ASSERT_TRUE(drone_->WaitForCount(PacketKind::DateTime, dateTimes + 1, kBound))
      << "the held answer was not handled after the resume";
  ASSERT_TRUE(run_->Out().WaitFor(
      [&](const std::vector<std::string>& lines) {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "Connected")) ==
               connectedLines + 1;
      },
      kBound));
  ASSERT_TRUE(WaitUntil([&] { return Video().rxQueue == 0; }, kBound))
      << "the program did not empty its video socket after the resume";
  const SocketStats afterDrain = Video();
  const std::size_t sentAfterProbe = next - 1 - lastProbe;
  const std::size_t takenIn = sentAfterProbe - (afterDrain.drops - atStart.drops);
  // The probes that reached the player stand at the head of its input.
  std::string bad;
  std::size_t probes = 0;
  for (auto s : SequenceOf(prefix.substr(0, prefix.size() / kPayload * kPayload), &bad)) {
    probes += s <= lastProbe;
  }
  ASSERT_EQ(bad, "");
  const std::uintmax_t drained = (probes + takenIn) * kPayload;
  ASSERT_TRUE(WaitUntil([&] { return PlayerInputSize() >= drained; }, kBound))
      << "after the resume the player holds " << PlayerInputSize() << " bytes; the program had "
      << "taken in " << takenIn << " payloads, which make " << drained;

  // New datagrams after the resume: every one arrives.
  const std::uint32_t firstAfter = next;
  for (int batch = 0; batch < 20; ++batch) {
    for (int i = 0; i < 10; ++i) Send(next++);
    std::uintmax_t want = drained + static_cast<std::uintmax_t>(next - firstAfter) * kPayload;
    ASSERT_TRUE(WaitUntil([&] { return PlayerInputSize() >= want; }, kBound))
        << "after the resume the player holds " << PlayerInputSize() << " bytes, expected " << want;
  }
  EXPECT_EQ(Video().drops, afterDrain.drops) << "datagrams were dropped after the resume";
  ExpectOnlyConnectedLines("after the resume");

  run_->Interrupt();
  auto st = run_->WaitExit(kBound);
  ASSERT_TRUE(st.has_value()) << "the program did not end within " << kBound.count()
                              << " s of SIGINT";
  EXPECT_TRUE(st->exited && st->code == 0) << st->Describe();
  EXPECT_TRUE(run_->WaitOutputEnd());
  auto err = run_->Err().Lines();
  ASSERT_EQ(err.size(), 10u) << "standard error holds records 1-10 and nothing else";
  EXPECT_NE(err.back().find("Stopping Robot drone ..."), std::string::npos) << err.back();

  // The program has ended, so the player has had the end of its input.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(work_ / "player-exit.txt"); }, kBound))
      << "the player did not get the end of its input";
  const std::string got = ReadFile(work_ / "player-stdin.bin");
  ASSERT_EQ(got.compare(0, prefix.size(), prefix), 0)
      << "the input the player had before its stall changed";
  auto seqs = SequenceOf(got, &bad);
  ASSERT_EQ(bad, "");
  ASSERT_EQ(got.size(), drained + (next - firstAfter) * kPayload);
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    ASSERT_LT(seqs[i - 1], seqs[i]) << "payload " << i << " is out of order or repeated";
  }
  std::size_t afterProbe = 0;
  for (auto s : seqs) {
    afterProbe += s > lastProbe;
    EXPECT_FALSE(s >= firstPushed && s <= lastPushed)
        << "payload " << s << ", sent while the program was stalled, reached the player";
  }
  // Each datagram sent after the first arrival either reached the player or
  // was dropped by the kernel: nothing was lost inside the program.
  EXPECT_EQ(afterProbe, takenIn + (next - firstAfter));
  std::vector<std::uint32_t> tail(seqs.end() - static_cast<std::ptrdiff_t>(next - firstAfter),
                                  seqs.end());
  std::vector<std::uint32_t> sentAfter;
  for (std::uint32_t s = firstAfter; s < next; ++s) sentAfter.push_back(s);
  EXPECT_EQ(tail, sentAfter) << "the datagrams sent after the resume, all of them, last";
  RecordProperty("payloads_relayed", static_cast<int>(seqs.size()));
  RecordProperty("dropped_by_kernel", static_cast<int>(afterDrain.drops - atStart.drops));
  RecordProperty("rss_growth_kb_while_stalled", static_cast<int>(rssAfter - rssBefore));
}

}  // namespace
}  // namespace e2e
