#pragma once
// UDP sockets.
//
// Guarantees, on every platform:
// - Close() may run while other threads read or write the socket: a blocked
//   Read returns at once with an error, every later Read or Write fails with
//   an error, and the OS handle stays valid (is not released, so its number
//   cannot be reused) until no operation on it is in flight. Close returns
//   once the woken operations have left and the handle, with its port, is
//   released.
// - No ICMP notice (port unreachable and the like) ever makes a Read or a
//   Write fail: the socket is never connect()ed at the OS level; a dialed
//   socket sends to its peer with sendto and drops datagrams from any other
//   sender.
// - Sockets are bound without any address-reuse option, so binding a port
//   that another socket holds fails.
// - No socket is inherited by a child process.
// - Write may be called from several threads at once; each call sends one
//   whole datagram.
// - A datagram longer than the read buffer yields its first buffer-size
//   bytes and no error (the rest of it is lost).
//
// Error texts read "<op> udp <addresses>: <reason>", for instance
// "listen udp :8890: bind: Address already in use" or
// "read udp 0.0.0.0:8890: use of closed network connection".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform {

// An IPv4 address and port. ip 0 stands for every local address.
struct UdpAddr {
  std::uint32_t ip = 0;  // host byte order: 192.168.10.1 is 0xC0A80A01
  std::uint16_t port = 0;
  std::string hostText;  // the host as it was given ("" for every address)

  std::string IpText() const;  // "192.168.10.1"
  std::string String() const;  // "192.168.10.1:8889", or ":8890" when ip is 0
                               // and no host was given
  bool SameIp(const UdpAddr& other) const { return ip == other.ip; }
};

// Resolves "host:port" or ":port". The port may be a number or a service
// name; the host an IPv4 literal or a name.
Result<UdpAddr> ResolveUdpAddr(std::string_view hostPort);

class UdpSocket {
 public:
  struct ReadResult {
    std::size_t size = 0;  // bytes placed in the buffer
    UdpAddr from;          // the sender
    Error err;
  };

  // A socket bound to `local` that sends to `remote` and hears only `remote`.
  // Fails as a connect would ("connect: ...") when no route leads to
  // `remote`; nothing is sent to find that out.
  static Result<std::shared_ptr<UdpSocket>> Dial(const UdpAddr& local,
                                                 const UdpAddr& remote);
  // A socket bound to `local` that hears every sender.
  static Result<std::shared_ptr<UdpSocket>> Listen(const UdpAddr& local);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Waits without a time limit for one datagram.
  ReadResult Read(std::span<std::uint8_t> buf);
  // Sends one datagram to the dialed peer.
  Error Write(std::span<const std::uint8_t> data);
  // Sends one datagram to `to` (any socket).
  Error WriteTo(std::span<const std::uint8_t> data, const UdpAddr& to);
  Error Close();

  // Asks the OS to keep up to `bytes` of datagrams that wait to be read, and
  // returns the size it grants. Linux caps the request at
  // net.core.rmem_max and reports twice the capped size (its own
  // bookkeeping counts against it); Windows grants the request.
  Result<std::size_t> SetReadBuffer(std::size_t bytes);

  UdpAddr LocalAddr() const;

  // For tests: runs on the writing thread with each datagram that Write is
  // about to send, so that a test can hold a writer inside its write. Set
  // before any other thread uses the socket.
  void SetWriteHook(std::function<void(std::span<const std::uint8_t>)> hook) {
    writeHook_ = std::move(hook);
  }

  struct Impl;  // per-platform state

 private:
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::function<void(std::span<const std::uint8_t>)> writeHook_;  // fixed while shared
};

// Whether this machine has a route to `ip` (a UDP connect() probe; nothing is
// sent). The test suite uses it to refuse to run outside a private network.
bool HasRouteTo(const UdpAddr& addr);

}  // namespace platform
