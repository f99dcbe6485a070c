// The driver under faults: a stop while every loop is stuck, floods of
// garbage and oversized datagrams, senders that pretend to be the drone, and
// answers that keep coming.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/drone_fixture.h"
#include "support/isolation.h"
#include "support/recorder.h"

#ifdef __linux__
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#endif

namespace {

using namespace std::chrono_literals;
using drone::DriverTestAccess;
using support::Bytes;
using support::PacketKind;

// A subscriber that takes every event off the driver's bus at once and keeps
// it, so that the bus never waits on the test.
class Drain {
 public:
  explicit Drain(std::shared_ptr<drone::Driver> d)
      : driver_(std::move(d)), queue_(driver_->Subscribe()), thread_([this] { run(); }) {}
  ~Drain() {
    driver_->Unsubscribe(queue_);
    thread_.join();
  }

  std::vector<robot::EventPtr> Events() const { return events_.Snapshot(); }
  std::vector<robot::EventPtr> Named(const std::string& name) const {
    std::vector<robot::EventPtr> out;
    for (auto& e : Events()) {
      if (e->name == name) out.push_back(e);
    }
    return out;
  }
  bool WaitFor(const std::function<bool(const std::vector<robot::EventPtr>&)>& done,
               std::chrono::milliseconds bound = 10s) const {
    return events_.WaitFor(done, bound);
  }
  bool WaitForCount(const std::string& name, std::size_t n,
                    std::chrono::milliseconds bound = 10s) const {
    return WaitFor(
        [&](const auto& all) {
          return static_cast<std::size_t>(std::count_if(
                     all.begin(), all.end(), [&](const auto& e) { return e->name == name; })) >= n;
        },
        bound);
  }
  // Everything published before this call has come out once it returns true.
  bool Flush(std::chrono::milliseconds bound = 10s) {
    const int id = ++markers_;
    driver_->Publish("test-marker", id);
    return WaitFor(
        [&](const auto& all) {
          return std::any_of(all.begin(), all.end(), [&](const auto& e) {
            return e->name == "test-marker" && std::any_cast<int>(e->data) == id;
          });
        },
        bound);
  }

 private:
  void run() {
    while (auto e = queue_->Pop()) {
      events_.Update([&](std::vector<robot::EventPtr>& all) { all.push_back(*e); });
    }
  }

  std::shared_ptr<drone::Driver> driver_;
  std::shared_ptr<robot::SubscriberQueue> queue_;
  support::Recorder<std::vector<robot::EventPtr>> events_;
  int markers_ = 0;
  std::thread thread_;
};

Bytes viewBytes(const robot::EventPtr& e) {
  auto v = std::any_cast<robot::ByteView>(e->data);
  return Bytes(v.data, v.data + v.size);
}

// The video socket opens on the response loop's thread right after the
// answer's date-and-time packet; nothing announces it.
bool waitForVideoSocket(drone::Driver& d, std::chrono::milliseconds bound = 10s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!DriverTestAccess::videoConn(d)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

#ifdef __linux__
std::size_t linesWithPrefix(const support::CaptureConsole& console, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : console.OutLines()) n += l.rfind(prefix, 0) == 0;
  return n;
}

// The ids of this process's threads that carry `name`. Threads of drivers
// that earlier tests in the same process made are still there.
std::set<std::string> threadsNamed(const std::string& name) {
  std::set<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) out.insert(task.path().filename());
  }
  return out;
}

// Waits until the one thread named `name` that is not in `earlier` sits in
// the system call `nr`: a loop waiting in a read sits in recvfrom, one
// waiting for room on the bus in futex.
bool waitUntilBlockedIn(const std::string& name, const std::set<std::string>& earlier, long nr,
                        std::chrono::milliseconds bound = 10s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::vector<std::string> fresh;
    for (const auto& tid : threadsNamed(name)) {
      if (!earlier.count(tid)) fresh.push_back(tid);
    }
    if (fresh.size() == 1) {
      std::ifstream sys("/proc/self/task/" + fresh[0] + "/syscall");
      long current = -1;
      if (sys >> current && current == nr) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}
#endif

class Fault : public test::DroneFixture {
 protected:
  // Starts the driver against the fake drone and lets the drone answer once:
  // "connected", the first date-and-time packet and the video socket.
  void startAndConnect(const std::shared_ptr<drone::Driver>& d, const Drain& seen) {
    fake();
    ASSERT_FALSE(d->Start());
    ASSERT_TRUE(fake().WaitForCount(PacketKind::ConnectionRequest, 1));
    ASSERT_FALSE(fake().Send("conn_ack:"));
    ASSERT_TRUE(seen.WaitForCount("connected", 1));
    ASSERT_TRUE(fake().WaitForCount(PacketKind::DateTime, 1));
    ASSERT_TRUE(waitForVideoSocket(*d));
  }
};

TEST_F(Fault, HaltWhileEveryLoopIsBlocked) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = NewTestDriver();
  Drain seen(d);                // first in the table: gets each event before `stuck`
  auto stuck = d->Subscribe();  // never read: once full, the fan-out waits on it
#ifdef __linux__
  const auto earlierVideoLoops = threadsNamed("video loop");
  const auto earlierResponseLoops = threadsNamed("response loop");
#endif
  ASSERT_NO_FATAL_FAILURE(startAndConnect(d, seen));

  // `stuck` holds "connected"; nine fillers fill it and the tenth stays in
  // the fan-out's hands, which then wait for room for good.
  constexpr int kCapacity = static_cast<int>(robot::kBusQueueCapacity);
  for (int i = 1; i <= kCapacity; ++i) d->Publish("filler", i);
  ASSERT_TRUE(seen.WaitForCount("filler", robot::kBusQueueCapacity));
  EXPECT_EQ(stuck->Size(), robot::kBusQueueCapacity);
  // Ten more fill the bus queue; the video loop waits in the publish of the
  // next frame.
  for (int i = kCapacity + 1; i <= 2 * kCapacity; ++i) d->Publish("filler", i);
  const Bytes frame = {0x00, 0x00, 0xF1, 0xF2, 0xF3};
  ASSERT_FALSE(fake().SendVideo(frame));
#ifdef __linux__
  ASSERT_TRUE(waitUntilBlockedIn("video loop", earlierVideoLoops, SYS_futex));
  ASSERT_TRUE(waitUntilBlockedIn("response loop", earlierResponseLoops, SYS_recvfrom));
#endif
  const std::size_t sticks = fake().Count(PacketKind::Stick);
  ASSERT_TRUE(fake().WaitForCount(PacketKind::Stick, sticks + 2)) << "the stick loop runs";

  // On a thread of its own, so that a Halt that hangs fails the test rather
  // than stopping the run.
  auto done = std::make_shared<std::promise<platform::Error>>();
  auto halted = done->get_future();
  std::thread([d, done] { done->set_value(d->Halt()); }).detach();
  ASSERT_EQ(halted.wait_for(10s), std::future_status::ready) << "Halt does not return";
  EXPECT_FALSE(halted.get());

  ASSERT_TRUE(console.WaitForOutPrefix("response parse error: ", 1));
  ASSERT_TRUE(console.WaitForOutPrefix("stick command error: ", 1));
#ifdef __linux__
  // Still waiting in its publish, it has not read the closed socket yet.
  EXPECT_EQ(linesWithPrefix(console, "Error:  "), 0u);
#endif

  // Withdrawing the stuck queue frees the bus: the frame the video loop
  // held goes out, and its next read reports the closed socket.
  d->Unsubscribe(stuck);
  ASSERT_TRUE(console.WaitForOutPrefix("Error:  ", 1));
  ASSERT_TRUE(seen.WaitForCount("filler", 2 * robot::kBusQueueCapacity));
#ifdef __linux__
  ASSERT_TRUE(seen.WaitForCount("videoframe", 1));
  EXPECT_EQ(viewBytes(seen.Named("videoframe")[0]), test::Slice(frame, 2, frame.size()));
#endif
  auto fillers = seen.Named("filler");
  ASSERT_EQ(fillers.size(), 2 * robot::kBusQueueCapacity);
  for (std::size_t i = 0; i < fillers.size(); ++i) {
    EXPECT_EQ(std::any_cast<int>(fillers[i]->data), static_cast<int>(i) + 1) << "order kept";
  }
  for (const char* prefix : {"response parse error: ", "stick command error: ", "Error:  "}) {
    for (const auto& line : console.OutLines()) {
      if (line.rfind(prefix, 0) == 0) {
        EXPECT_NE(line.find("use of closed network connection"), std::string::npos) << line;
      }
    }
  }
  // The loops go on reporting, one line per failed pass, and nothing ends.
  EXPECT_TRUE(console.WaitForOutPrefix("response parse error: ", 50));
  EXPECT_TRUE(console.WaitForOutPrefix("stick command error: ", 3));
  EXPECT_TRUE(console.WaitForOutPrefix("Error:  ", 50));
}

// Bytes that tell their datagram apart when a flood loses some: from offset
// `at`, a 4-byte kind and a 4-byte index (when there is room for them); the
// other bytes are made from the kind and the index alone, so any prefix of
// the datagram can be made again from its tag.
Bytes tagged(const char (&kind)[5], std::uint32_t index, std::size_t size, std::size_t at = 0) {
  Bytes b(size);
  std::mt19937 bits(index * 2654435761u + static_cast<std::uint32_t>(kind[0]));
  for (auto& x : b) x = static_cast<std::uint8_t>(bits());
  if (size >= at + 8) {
    std::memcpy(b.data() + at, kind, 4);
    for (std::size_t i = 0; i < 4; ++i) b[at + 4 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  }
  return b;
}

// A log message (id 0x1050) whose payload starts with the tag.
Bytes taggedLog(const char (&kind)[5], std::uint32_t index, std::size_t size) {
  Bytes b = tagged(kind, index, size, 9);
  const Bytes head = {0xCC, 0, 0, 0, 0x50, 0x50, 0x10, 0, 0};
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

std::optional<std::uint32_t> tagOf(const Bytes& b, const char (&kind)[5]) {
  if (b.size() < 8 || std::memcmp(b.data(), kind, 4) != 0) return std::nullopt;
  std::uint32_t index = 0;
  for (std::size_t i = 0; i < 4; ++i) index |= static_cast<std::uint32_t>(b[4 + i]) << (8 * i);
  return index;
}

TEST_F(Fault, FloodsAndSpoofedSendersLeaveTheLinkWorking) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = NewTestDriver();
  Drain seen(d);
  ASSERT_NO_FATAL_FAILURE(startAndConnect(d, seen));

  // Senders that are not the drone's command port: another address with the
  // drone's port, and the drone's address with another port.
  auto commandPort = platform::ResolveUdpAddr("192.168.10.1:8890").value;
  auto otherAddress = platform::UdpSocket::Listen(platform::ResolveUdpAddr("127.0.0.1:8889").value);
#ifdef _WIN32
  // Wine refuses a bind of the drone's port on a second address; a port of
  // its own still leaves the sender's address wrong.
  if (otherAddress.err) {
    otherAddress = platform::UdpSocket::Listen(platform::ResolveUdpAddr("127.0.0.1:0").value);
  }
#endif
  auto otherPort = platform::UdpSocket::Listen(platform::ResolveUdpAddr("192.168.10.1:0").value);
  ASSERT_FALSE(otherAddress.err) << otherAddress.err.text();
  ASSERT_FALSE(otherPort.err) << otherPort.err.text();

  // Sizes from empty to well past the 2048-byte receive buffer.
  std::mt19937 bits(20240501);
  auto size = [&] { return static_cast<std::size_t>(bits() % 5000); };
  constexpr std::uint32_t kRounds = 400;
  for (std::uint32_t i = 0; i < kRounds; ++i) {
    // Garbage on the command port from the drone; it may start a message,
    // but never the drone's answer.
    Bytes junk(size());
    for (auto& x : junk) x = static_cast<std::uint8_t>(bits());
    if (!junk.empty()) junk[0] = (i % 2) ? 0xCC : static_cast<std::uint8_t>(junk[0] == 'c' ? 'C' : junk[0]);
    ASSERT_FALSE(fake().Send(junk));
    // An oversized log message: only its first 2048 bytes are read.
    if (i % 4 == 0) {
      ASSERT_FALSE(fake().Send(taggedLog("big!", i, 2049 + bits() % 4000)));
    }
    // Video from the drone, any size; frames carry the tag at offset 2.
    ASSERT_FALSE(fake().SendVideo(tagged("vid!", i, size(), 2)));
    if (i % 8 == 0) {
      for (auto* sock : {&otherAddress.value, &otherPort.value}) {
        ASSERT_FALSE((*sock)->WriteTo(support::BytesOf("conn_ack:"), commandPort));
        ASSERT_FALSE((*sock)->WriteTo(taggedLog("fake", i, 40), commandPort));
      }
      for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        ASSERT_FALSE(fake().SendVideo(tagged("fake", i, 100 + bits() % 3000, 2), from));
      }
    }
  }

  // Datagrams beyond what a socket's queue holds are lost; a sync message
  // that comes out shows that each loop has read everything sent before it.
  auto syncOn = [&](const char* event, auto send) {
    for (std::uint32_t attempt = 0; attempt < 40; ++attempt) {
      send(attempt);
      if (seen.WaitFor(
              [&](const auto& all) {
                return std::any_of(all.begin(), all.end(), [&](const auto& e) {
                  return e->name == event && tagOf(viewBytes(e), "sync");
                });
              },
              500ms)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(syncOn("log", [&](std::uint32_t n) { ASSERT_FALSE(fake().Send(taggedLog("sync", n, 30))); }));
  ASSERT_TRUE(syncOn("videoframe", [&](std::uint32_t n) { ASSERT_FALSE(fake().SendVideo(tagged("sync", n, 20, 2))); }));
  ASSERT_TRUE(seen.Flush());

  EXPECT_EQ(seen.Named("connected").size(), 1u) << "a spoofed answer was taken as the drone's";
  EXPECT_EQ(fake().Count(PacketKind::DateTime), 1u);
  for (const auto& e : seen.Named("log")) {
    Bytes payload = viewBytes(e);
    ASSERT_EQ(payload.size(), 2039u);
    EXPECT_FALSE(tagOf(payload, "fake")) << "a spoofed message was taken as the drone's";
    if (auto i = tagOf(payload, "big!")) {
      // Bytes 9-2047 of the datagram, whatever its length.
      Bytes sent = taggedLog("big!", *i, 2048);
      EXPECT_EQ(payload, test::Slice(sent, 9, 2048)) << "oversized log " << *i;
    }
  }
  std::size_t floodFrames = 0;
  for (const auto& e : seen.Named("videoframe")) {
    Bytes payload = viewBytes(e);
    ASSERT_LE(payload.size(), 2046u);
    EXPECT_FALSE(tagOf(payload, "fake")) << "a frame from a spoofed sender";
    if (auto i = tagOf(payload, "vid!")) {
      ++floodFrames;
      Bytes sent = tagged("vid!", *i, payload.size() + 2, 2);
      EXPECT_EQ(payload, test::Slice(sent, 2, sent.size())) << "frame " << *i;
    }
  }
  EXPECT_GT(floodFrames, 0u);

  // The link still works: a real answer connects, and video still flows.
  ASSERT_FALSE(fake().Send("conn_ack:"));
  ASSERT_TRUE(seen.WaitForCount("connected", 2));
  ASSERT_TRUE(fake().WaitForCount(PacketKind::DateTime, 2));
  const Bytes after = {0xAA, 0xBB, 'a', 'f', 't', 'e', 'r'};
  ASSERT_FALSE(fake().SendVideo(after));
  ASSERT_TRUE(seen.WaitFor([&](const auto& all) {
    return std::any_of(all.begin(), all.end(), [&](const auto& e) {
      return e->name == "videoframe" && viewBytes(e) == test::Slice(after, 2, after.size());
    });
  }));
  EXPECT_FALSE(d->Halt());
}

TEST_F(Fault, ManyAnswersInARow) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = NewTestDriver();
  Drain seen(d);
#ifdef __linux__
  const std::size_t earlierVideoLoops = threadsNamed("video loop").size();
#endif
  ASSERT_NO_FATAL_FAILURE(startAndConnect(d, seen));
  const auto video = DriverTestAccess::videoConn(*d);

  constexpr std::size_t kAnswers = 30;
  for (std::size_t i = 1; i < kAnswers; ++i) {
    ASSERT_FALSE(fake().Send(i % 2 ? "con" : "conn_ack:\x96\x17"));
  }
  ASSERT_TRUE(seen.WaitForCount("connected", kAnswers));
  ASSERT_TRUE(fake().WaitForCount(PacketKind::DateTime, kAnswers));
  // A message behind the answers shows that the response loop is done with
  // them; two stick packets behind their date-and-time packets on the same
  // socket show that those have all arrived.
  const Bytes takeoff = {0xCC, 0x58, 0x00, 0x7C, 0x50, 0x54, 0x00, 0x99, 0, 0, 0};
  ASSERT_FALSE(fake().Send(takeoff));
  ASSERT_TRUE(seen.WaitForCount("takeoff", 1));
  const std::size_t sticks = fake().Count(PacketKind::Stick);
  ASSERT_TRUE(fake().WaitForCount(PacketKind::Stick, sticks + 2));
  ASSERT_TRUE(seen.Flush());

  EXPECT_EQ(seen.Named("connected").size(), kAnswers);
  auto dateTimes = fake().OfKind(PacketKind::DateTime);
  ASSERT_EQ(dateTimes.size(), kAnswers);
  std::set<std::int16_t> numbers;
  for (const auto& dt : dateTimes) {
    numbers.insert(static_cast<std::int16_t>(dt.bytes[7] | dt.bytes[8] << 8));
  }
  EXPECT_EQ(numbers.size(), kAnswers) << "sequence numbers repeat";
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), static_cast<std::int16_t>(kAnswers));

  // One video socket and one loop, which hands on each frame once.
  EXPECT_EQ(DriverTestAccess::videoConn(*d), video);
#ifdef __linux__
  EXPECT_EQ(threadsNamed("video loop").size(), earlierVideoLoops + 1);
#endif
  const Bytes frames[] = {{0, 0, 1}, {0, 0, 2, 2}, {0, 0, 3, 3, 3}};
  for (const Bytes& f : frames) ASSERT_FALSE(fake().SendVideo(f));
  ASSERT_TRUE(seen.WaitForCount("videoframe", std::size(frames)));
  ASSERT_TRUE(seen.Flush());
  auto got = seen.Named("videoframe");
  ASSERT_EQ(got.size(), std::size(frames));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(viewBytes(got[i]), test::Slice(frames[i], 2, frames[i].size()));
  }
  EXPECT_TRUE(console.OutLines().empty()) << console.OutLines().front();
  EXPECT_FALSE(d->Halt());
}

}  // namespace
