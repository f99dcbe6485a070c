// UDP sockets on loopback inside the private network namespace, where the
// drone's address 192.168.10.1 is local.

#include <gtest/gtest.h>

#include <future>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "platform_test_util.h"
#include "support/isolation.h"
#include "support/udp_socket_stats.h"

#ifdef __linux__
#include <fstream>
#endif

namespace {

using platform::UdpAddr;
using platform::UdpSocket;
using platformtest::Await;
using platformtest::Bytes;
using platformtest::StartCall;
using platformtest::Text;
using platformtest::WithinPatience;
using SocketPtr = std::shared_ptr<UdpSocket>;

constexpr std::uint32_t kDroneIp = 0xC0A80A01;  // 192.168.10.1
constexpr std::uint32_t kLoopbackIp = 0x7F000001;
constexpr const char* kClosed = "use of closed network connection";

UdpAddr Addr(std::uint32_t ip, std::uint16_t port) {
  UdpAddr addr;
  addr.ip = ip;
  addr.port = port;
  return addr;
}

struct Received {
  std::string data;
  UdpAddr from;
  platform::Error err;
};

Received ReadNow(const SocketPtr& sock, std::size_t size) {
  std::vector<std::uint8_t> buf(size);
  auto r = sock->Read(buf);
  return Received{Text(buf, r.size), r.from, r.err};
}

// One Read on a thread of its own; nullopt if it has not returned within
// the patience bound.
std::optional<Received> ReadOne(const SocketPtr& sock, std::size_t size = 2048) {
  return WithinPatience([sock, size] { return ReadNow(sock, size); });
}

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_ISOLATED_NETWORK(); }

  static SocketPtr ListenOn(std::uint32_t ip, std::uint16_t port = 0) {
    auto sock = UdpSocket::Listen(Addr(ip, port));
    EXPECT_FALSE(sock.err) << sock.err.text();
    return sock.value;
  }
  static SocketPtr DialTo(const UdpAddr& peer) {
    auto sock = UdpSocket::Dial(Addr(0, 0), peer);
    EXPECT_FALSE(sock.err) << sock.err.text();
    return sock.value;
  }
  // Where a peer reaches a socket bound to every local address: at the
  // drone's address, not at 127.0.0.1, since under Wine a datagram sent to
  // 127.0.0.1 shows 127.0.0.1 as its source whatever the sender is bound
  // to, and a dialed socket would rightly drop it.
  static UdpAddr Reach(const SocketPtr& sock) {
    return Addr(kDroneIp, sock->LocalAddr().port);
  }
};

TEST_F(UdpTest, CloseWakesABlockedReadAndEveryLaterCallFails) {
  SocketPtr peer = ListenOn(kDroneIp);
  ASSERT_TRUE(peer);
  SocketPtr sock = DialTo(peer->LocalAddr());
  ASSERT_TRUE(sock);

  // The reader takes one datagram first, so that by the Close it is past
  // its start-up and, as a rule, blocked in its second Read.
  auto firstRead = std::make_shared<std::promise<void>>();
  auto firstDone = firstRead->get_future();
  auto second = StartCall([sock, firstRead] {
    auto first = ReadNow(sock, 64);
    firstRead->set_value();
    if (first.err) return "first read failed: " + first.err.text();
    auto r = ReadNow(sock, 64);
    return r.err ? r.err.text() : "read \"" + r.data + "\" without error";
  });
  ASSERT_FALSE(peer->WriteTo(Bytes("wake up"), Reach(sock)));
  ASSERT_EQ(firstDone.wait_for(platformtest::kPatience),
            std::future_status::ready);

  ASSERT_FALSE(sock->Close());
  // The reader has left and the port is free as soon as Close returns, so
  // the next start of the link can bind it again.
  auto again = UdpSocket::Listen(Addr(0, sock->LocalAddr().port));
  EXPECT_FALSE(again.err) << again.err.text();
  auto woken = Await(second);
  ASSERT_TRUE(woken) << "Close did not wake the blocked Read";

  const std::string local = sock->LocalAddr().String();
  const std::string readErr = "read udp " + local + ": " + kClosed;
  EXPECT_EQ(*woken, readErr);
  EXPECT_EQ(ReadNow(sock, 64).err.text(), readErr);
  EXPECT_EQ(sock->Write(Bytes("x")).text(),
            "write udp " + local + "->" + peer->LocalAddr().String() + ": " +
                kClosed);
  EXPECT_EQ(sock->WriteTo(Bytes("x"), Addr(kLoopbackIp, 9)).text(),
            "write udp " + local + "->127.0.0.1:9: " + kClosed);
  EXPECT_TRUE(sock->Close()) << "a second Close should fail";
}

TEST_F(UdpTest, RefusedDatagramsNeverFailALaterReadOrWrite) {
  // A port where nothing listens: take one and let it go again.
  SocketPtr probe = ListenOn(kDroneIp);
  ASSERT_TRUE(probe);
  const UdpAddr absent = probe->LocalAddr();
  ASSERT_FALSE(probe->Close());
  probe.reset();

  SocketPtr sock = DialTo(absent);
  ASSERT_TRUE(sock);
  // A Read waits throughout: the port-unreachable notices must not end it.
  auto pending = StartCall([sock] { return ReadNow(sock, 64); });
  for (int i = 0; i < 5; ++i) {
    auto err = sock->Write(Bytes("anyone there?"));
    EXPECT_FALSE(err) << "write " << i << ": " << err.text();
  }

  // The peer comes up on that port and answers.
  SocketPtr peer = ListenOn(kDroneIp, absent.port);
  ASSERT_TRUE(peer);
  ASSERT_FALSE(peer->WriteTo(Bytes("here"), Reach(sock)));
  auto got = Await(pending);
  ASSERT_TRUE(got) << "the waiting Read never returned";
  EXPECT_FALSE(got->err) << got->err.text();
  EXPECT_EQ(got->data, "here");

  auto err = sock->Write(Bytes("hello"));
  EXPECT_FALSE(err) << err.text();
  auto back = ReadOne(peer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "hello");
}

TEST_F(UdpTest, BindingAPortInUseFailsUntilItsHolderCloses) {
  SocketPtr holder = ListenOn(0);
  ASSERT_TRUE(holder);
  const std::uint16_t port = holder->LocalAddr().port;
  const UdpAddr local = Addr(0, port);
  const std::string portText = std::to_string(port);

  auto listened = UdpSocket::Listen(local);
  ASSERT_TRUE(listened.err);
  EXPECT_EQ(listened.err.text().rfind("listen udp :" + portText + ": bind: ", 0),
            0u)
      << listened.err.text();
  auto dialed = UdpSocket::Dial(local, Addr(kDroneIp, 8889));
  ASSERT_TRUE(dialed.err);
  EXPECT_EQ(dialed.err.text().rfind(
                "dial udp :" + portText + "->192.168.10.1:8889: bind: ", 0),
            0u)
      << dialed.err.text();
#ifndef _WIN32
  EXPECT_EQ(listened.err.text(),
            "listen udp :" + portText + ": bind: Address already in use");
#endif

  // Close gives the port back (the descriptor is released, not leaked).
  ASSERT_FALSE(holder->Close());
  auto again = UdpSocket::Listen(local);
  EXPECT_FALSE(again.err) << again.err.text();
}

TEST_F(UdpTest, ADialedSocketHearsOnlyItsPeer) {
  SocketPtr peer = ListenOn(kDroneIp);
  SocketPtr otherIp = ListenOn(kLoopbackIp);
  SocketPtr otherPort = ListenOn(kDroneIp);  // the peer's address, not its port
  ASSERT_TRUE(peer && otherIp && otherPort);
  SocketPtr sock = DialTo(peer->LocalAddr());
  ASSERT_TRUE(sock);

  ASSERT_FALSE(otherIp->WriteTo(Bytes("stranger 1"), Reach(sock)));
  ASSERT_FALSE(otherPort->WriteTo(Bytes("stranger 2"), Reach(sock)));
  ASSERT_FALSE(peer->WriteTo(Bytes("peer"), Reach(sock)));
  auto got = ReadOne(sock);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->err) << got->err.text();
  EXPECT_EQ(got->data, "peer");
  EXPECT_EQ(got->from.ip, kDroneIp);
  EXPECT_EQ(got->from.port, peer->LocalAddr().port);

  // A listening socket hears every sender.
  ASSERT_FALSE(sock->Write(Bytes("ping")));
  ASSERT_FALSE(otherIp->WriteTo(Bytes("other"), peer->LocalAddr()));
  auto ping = ReadOne(peer);
  auto other = ReadOne(peer);
  ASSERT_TRUE(ping && other);
  EXPECT_EQ(ping->data, "ping");
  EXPECT_EQ(ping->from.port, sock->LocalAddr().port);
  EXPECT_EQ(other->data, "other");
  EXPECT_EQ(other->from.ip, kLoopbackIp);
}

TEST_F(UdpTest, ReadBufferIsGrantedAsThePlatformAllows) {
  for (std::size_t asked : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{8} << 20}) {
    auto sock = ListenOn(kDroneIp);
    auto granted = sock->SetReadBuffer(asked);
    ASSERT_FALSE(granted.err) << granted.err.text();
#ifdef __linux__
    // Capped at rmem_max, then doubled for the kernel's bookkeeping.
    std::size_t cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    ASSERT_GT(cap, 0u);
    EXPECT_EQ(granted.value, 2 * std::min(asked, cap)) << asked;
#else
    EXPECT_GE(granted.value, asked);
#endif
    ASSERT_FALSE(sock->Close());
    auto late = sock->SetReadBuffer(asked);
    ASSERT_TRUE(late.err);
    EXPECT_NE(late.err.text().find(kClosed), std::string::npos) << late.err.text();
  }
}

#ifdef __linux__
TEST_F(UdpTest, ALargerReadBufferHoldsMoreUnreadDatagrams) {
  // The kernel hands a loopback datagram to the receiving socket, or drops
  // it, before sendto returns: once the sends are done, the queue is final.
  auto held = [&](bool enlarged) {
    auto sock = ListenOn(kDroneIp);
    if (enlarged) {
      EXPECT_FALSE(sock->SetReadBuffer(std::size_t{1} << 20).err);
    }
    auto sender = ListenOn(kDroneIp);
    const std::vector<std::uint8_t> datagram(1460, 0x5A);
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(sender->WriteTo(datagram, Reach(sock)));
    auto stats = support::UdpSocketStats(sock->LocalAddr().port);
    EXPECT_TRUE(stats.has_value());
    EXPECT_GT(stats ? stats->drops : 0u, 0u) << "the flood should overrun even the larger buffer";
    return stats ? stats->rxQueue : 0u;
  };
  const unsigned long byDefault = held(false), enlarged = held(true);
  EXPECT_GT(enlarged, byDefault + byDefault / 2) << byDefault << " bytes by default";
}
#endif

TEST_F(UdpTest, LocalAddrNamesTheBoundAddress) {
  struct Case {
    std::uint32_t ip;
    const char* text;
  };
  for (const Case& c : {Case{0, "0.0.0.0"}, Case{kDroneIp, "192.168.10.1"}}) {
    SCOPED_TRACE(c.text);
    SocketPtr sock = ListenOn(c.ip);
    ASSERT_TRUE(sock);
    UdpAddr local = sock->LocalAddr();
    EXPECT_NE(local.port, 0);
    EXPECT_EQ(local.ip, c.ip);
    EXPECT_EQ(local.String(), std::string(c.text) + ":" +
                                  std::to_string(local.port));
  }
}

TEST_F(UdpTest, WritesFromSeveralThreadsArriveAsWholeDatagrams) {
  SocketPtr peer = ListenOn(kDroneIp);
  ASSERT_TRUE(peer);
  SocketPtr sock = DialTo(peer->LocalAddr());
  ASSERT_TRUE(sock);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  const std::string padding(200, '.');

  auto collected = StartCall([peer] {
    std::set<std::string> seen;
    for (int i = 0; i < kThreads * kEach; ++i) seen.insert(ReadNow(peer, 2048).data);
    return seen;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        std::string text = std::to_string(t) + "/" + std::to_string(n) + padding;
        EXPECT_FALSE(sock->Write(Bytes(text)));
      }
    });
  }
  for (auto& w : writers) w.join();

  auto seen = Await(collected);
  ASSERT_TRUE(seen) << "not every datagram arrived";
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kEach; ++n) {
      expected.insert(std::to_string(t) + "/" + std::to_string(n) + padding);
    }
  }
  EXPECT_EQ(*seen, expected);
}

TEST_F(UdpTest, HasRouteToOnlyWhatIsLocalHere) {
  struct Case {
    UdpAddr addr;
    bool routed;
  };
  for (const Case& c : {Case{Addr(kLoopbackIp, 9), true},
                        Case{Addr(kDroneIp, 8889), true},
                        Case{Addr(0x01010101, 53), false},     // 1.1.1.1
                        Case{Addr(0xC0A80A02, 8889), false}}) {  // 192.168.10.2
    EXPECT_EQ(platform::HasRouteTo(c.addr), c.routed) << c.addr.String();
  }
}

// Dialing a peer that no route leads to fails as a connect would, and
// leaves the local port free; nothing is sent to find that out.
TEST_F(UdpTest, DialWithoutARouteFailsAsAConnectWould) {
  auto sock = UdpSocket::Dial(Addr(0, 0), Addr(0xC0A80A02, 8889));  // 192.168.10.2: no route here
  ASSERT_TRUE(sock.err) << "dialed a peer with no route to it";
  EXPECT_EQ(sock.value, nullptr);
  const std::string prefix = "dial udp :0->192.168.10.2:8889: connect: ";
  EXPECT_EQ(sock.err.text().rfind(prefix, 0), 0u) << sock.err.text();
  EXPECT_GT(sock.err.text().size(), prefix.size()) << "the reason is missing";


  // The port it bound is free again; and a port in use is reported first.
  SocketPtr probe = ListenOn(0);
  ASSERT_TRUE(probe);
  const std::uint16_t port = probe->LocalAddr().port;
  auto taken = UdpSocket::Dial(Addr(0, port), Addr(0xC0A80A02, 8889));
  ASSERT_TRUE(taken.err);
  EXPECT_NE(taken.err.text().find(": bind: "), std::string::npos) << taken.err.text();
  ASSERT_FALSE(probe->Close());
  auto failed = UdpSocket::Dial(Addr(0, port), Addr(0xC0A80A02, 8889));
  ASSERT_TRUE(failed.err);
  auto rebound = UdpSocket::Listen(Addr(0, port));
  EXPECT_FALSE(rebound.err) << "the failed dial kept the port: " << rebound.err.text();
}

// With no route to the peer a write fails at once, every time: a send that
// waited for the route to appear would stall its loop for good.
TEST_F(UdpTest, WriteWithoutARouteFailsAtOnce) {
  SocketPtr sock = ListenOn(0);
  const UdpAddr nowhere = Addr(0xC0A80A02, 8889);  // 192.168.10.2: no route here
  auto writes = std::async(std::launch::async, [&] {
    int failures = 0;
    for (int i = 0; i < 3; ++i) failures += sock->WriteTo(Bytes("stick"), nowhere) ? 1 : 0;
    return failures;
  });
  ASSERT_EQ(writes.wait_for(platformtest::kPatience), std::future_status::ready);
  EXPECT_EQ(writes.get(), 3);
}

// Datagrams of a given size read into a buffer of another size.
struct SizeCase {
  std::size_t sent;
  std::size_t buffer;
  std::size_t read;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.sent << " bytes into " << c.buffer;
}

class UdpDatagramSizeTest : public UdpTest,
                            public ::testing::WithParamInterface<SizeCase> {};

TEST_P(UdpDatagramSizeTest, ReadsTheFirstBufferfulAndLosesTheRest) {
  const SizeCase c = GetParam();
  SocketPtr sender = ListenOn(kDroneIp);
  SocketPtr receiver = ListenOn(kLoopbackIp);
  ASSERT_TRUE(sender && receiver);

  std::vector<std::uint8_t> data(c.sent);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  ASSERT_FALSE(sender->WriteTo(data, receiver->LocalAddr()));
  ASSERT_FALSE(sender->WriteTo(Bytes("next"), receiver->LocalAddr()));

  auto got = ReadOne(receiver, c.buffer);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->err) << got->err.text();
  EXPECT_EQ(got->data, Text(data, c.read));
  EXPECT_EQ(got->from.port, sender->LocalAddr().port);
  auto next = ReadOne(receiver, c.buffer);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data, std::string("next").substr(0, c.buffer));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UdpDatagramSizeTest,
    ::testing::Values(SizeCase{0, 64, 0},  // empty datagrams are data too
                      SizeCase{1, 64, 1}, SizeCase{64, 64, 64},
                      SizeCase{65, 64, 64}, SizeCase{3000, 2048, 2048}));

}  // namespace
