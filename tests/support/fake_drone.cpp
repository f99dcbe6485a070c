/*
 * Runs a fake drone. It binds the command port, and one thread reads every datagram that arrives
 * there, answers connection requests if an answer is set, and stores each datagram in a Recorder
 * that the tests read from and wait on. The constructor must succeed before Send can reach the
 * program. The destructor closes the socket, which ends the reading loop.
 */
#include "support/fake_drone.h"

#include <array>
#include <map>
#include <mutex>

namespace support {

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

FakeDrone::FakeDrone(std::uint16_t programPort) {
  auto local = platform::ResolveUdpAddr("192.168.10.1:8889");
  auto program = platform::ResolveUdpAddr("192.168.10.1:" + std::to_string(programPort));
  // If the constructor fails here, command_ stays null and no thread starts, so Send returns the
  // stored error.
  if (local.err || program.err) {
    startErr_ = local.err ? local.err : program.err;
    return;
  }
  program_ = program.value;
  auto sock = platform::UdpSocket::Listen(local.value);
  if (sock.err) {
    startErr_ = sock.err;
    return;
  }
  command_ = sock.value;
  receiver_ = std::thread([this] { receive(); });
}

FakeDrone::~FakeDrone() {
  // Closing comes first because it makes the blocked Read fail, the loop then returns, and only
  // after that can join finish.
  if (command_) (void)command_->Close();
  if (receiver_.joinable()) receiver_.join();
}

void FakeDrone::receive() {
  for (;;) {
    std::array<std::uint8_t, 4096> buf{};
    auto r = command_->Read(buf);
    if (r.err) return;  // closed
    Datagram d{Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size)),
               r.from, std::chrono::steady_clock::now()};
    Bytes answer;
    // The answer is copied out under the lock, so the network write does not hold it.
    if (KindOf(d.bytes) == PacketKind::ConnectionRequest) {
      answer = record_.Read([](const Record& rec) { return rec.answer; });
    }
    // The answer goes out before anything else is done with the request.
    if (!answer.empty() && !command_->WriteTo(answer, program_)) {
      // The time is stored only when WriteTo reported no error. Because it is stored before the
      // request is recorded, a test that sees the request arrive can already read the answer time.
      record_.Update([](Record& rec) { rec.answeredAt = std::chrono::steady_clock::now(); });
    }
    record_.Update([&](Record& rec) { rec.received.push_back(std::move(d)); });
  }
}

void FakeDrone::AnswerRequestsAtOnce(Bytes answer) {
  record_.Update([&](Record& rec) { rec.answer = std::move(answer); });
}

std::chrono::steady_clock::time_point FakeDrone::AnsweredAt() const {
  return record_.Read([](const Record& rec) { return rec.answeredAt; });
}

std::vector<FakeDrone::Datagram> FakeDrone::Received() const {
  return record_.Read([](const Record& rec) { return rec.received; });
}

std::vector<FakeDrone::Datagram> FakeDrone::OfKind(PacketKind kind) const {
  std::vector<Datagram> out;
  // Filters a copy taken under the lock, so datagrams that arrive later do not change the result.
  for (auto& d : Received()) {
    if (KindOf(d.bytes) == kind) out.push_back(d);
  }
  return out;
}

std::size_t FakeDrone::Count(PacketKind kind) const { return OfKind(kind).size(); }

bool FakeDrone::WaitFor(const std::function<bool(const std::vector<Datagram>&)>& done,
                        std::chrono::milliseconds bound) const {
  return record_.WaitFor([&](const Record& rec) { return done(rec.received); }, bound);
}

bool FakeDrone::WaitForCount(PacketKind kind, std::size_t n,
                             std::chrono::milliseconds bound) const {
  return WaitFor(
      [&](const std::vector<Datagram>& all) {
        std::size_t count = 0;
        // A bool adds 0 or 1. The count is worked out again on every change until it reaches n or
        // the time bound runs out.
        for (auto& d : all) count += KindOf(d.bytes) == kind;
        return count >= n;
      },
      bound);
}

platform::Error FakeDrone::Send(std::span<const std::uint8_t> bytes) {
  if (!command_) return startErr_;
  return command_->WriteTo(bytes, program_);
}

platform::Error FakeDrone::SendVideo(std::span<const std::uint8_t> bytes,
                                     const std::string& fromIp) {
  // One sender socket per source address, kept for the fake's life so the
  // source port stays the same from one datagram to the next.
  static std::mutex sendersMutex;
  // The map is never freed, so each sender stays for the whole process. Binding to port 0 lets the
  // system choose the source port once.
  static auto* senders = new std::map<std::string, std::shared_ptr<platform::UdpSocket>>();
  std::shared_ptr<platform::UdpSocket> sender;
  {
    std::lock_guard lock(sendersMutex);
    auto& slot = (*senders)[fromIp];
    if (!slot) {
      auto local = platform::ResolveUdpAddr(fromIp + ":0");
      if (local.err) return local.err;
      auto sock = platform::UdpSocket::Listen(local.value);
      if (sock.err) return sock.err;
      slot = sock.value;
    }
    sender = slot;
  }
  // The datagram goes to port 6038 on the same address it is sent from.
  auto to = platform::ResolveUdpAddr(fromIp + ":6038");
  if (to.err) return to.err;
  return sender->WriteTo(bytes, to.value);
}

}  // namespace support
