#pragma once
// A fake drone on the private network's 192.168.10.1: it listens on the
// command port 8889, records every datagram it gets with the time it came,
// answers, sends messages, and sends video datagrams to port 6038 from its
// own address or from another one (a spoofed sender).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "support/packet_kind.h"
#include "support/recorder.h"

namespace support {

using Bytes = std::vector<std::uint8_t>;

Bytes BytesOf(std::string_view text);

class FakeDrone {
 public:
  struct Datagram {
    Bytes bytes;
    platform::UdpAddr from;
    std::chrono::steady_clock::time_point at;
  };

  // The program's command socket port that answers and messages go to.
  explicit FakeDrone(std::uint16_t programPort = 8890);
  ~FakeDrone();
  FakeDrone(const FakeDrone&) = delete;
  FakeDrone& operator=(const FakeDrone&) = delete;

  const platform::Error& StartError() const { return startErr_; }

  std::vector<Datagram> Received() const;
  std::size_t Count(PacketKind kind) const;
  std::vector<Datagram> OfKind(PacketKind kind) const;
  // Waits until `done` holds for what has arrived, or the bound passes.
  bool WaitFor(const std::function<bool(const std::vector<Datagram>&)>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool WaitForCount(PacketKind kind, std::size_t n,
                    std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // From now on the fake answers every connection request with `answer` the
  // moment it arrives, from its receiving thread, as a drone on the same
  // Wi-Fi does (within a millisecond).
  void AnswerRequestsAtOnce(Bytes answer);
  // When the last such answer went out; the epoch while none has.
  std::chrono::steady_clock::time_point AnsweredAt() const;

  // From the command port 8889 to the program's command port.
  platform::Error Send(std::span<const std::uint8_t> bytes);
  platform::Error Send(std::string_view text) { auto b = BytesOf(text); return Send(b); }
  // A video datagram to port 6038 from 192.168.10.1 (any port) or, when
  // `fromIp` is given, from that local address instead.
  platform::Error SendVideo(std::span<const std::uint8_t> bytes,
                            const std::string& fromIp = "192.168.10.1");

 private:
  void receive();

  platform::Error startErr_;
  std::shared_ptr<platform::UdpSocket> command_;
  platform::UdpAddr program_;
  std::thread receiver_;

  struct Record {
    std::vector<Datagram> received;
    Bytes answer;  // empty: no answer
    std::chrono::steady_clock::time_point answeredAt;
  };
  Recorder<Record> record_;
};

}  // namespace support
