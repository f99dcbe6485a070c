// UDP sockets on POSIX.
//
// Sockets are never connect()ed: a connected UDP socket reports an ICMP
// port-unreachable as ECONNREFUSED on its next send or receive, and a link
// whose peer is not up yet must not see its reads fail. A dialed socket
// therefore keeps the peer, sends with sendto and drops what other senders
// send.
//
// Closing: close() does not wake a thread blocked in recvfrom, shutdown()
// does (it returns ENOTCONN on an unbound peer but wakes the reader all the
// same, and every later recvfrom returns 0 at once). The descriptor itself
// is released only when no operation is in flight, so that its number cannot
// be handed to an unrelated open while a thread still uses it.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/internal/in_flight.h"
#include "platform/internal/sys_resolve.h"
#include "platform/internal/udp_text.h"
#include "platform/udp.h"

namespace platform {
namespace {

sockaddr_in ToSockaddr(const UdpAddr& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr.port);
  sa.sin_addr.s_addr = htonl(addr.ip);
  return sa;
}

UdpAddr FromSockaddr(const sockaddr_in& sa) {
  UdpAddr addr;
  addr.ip = ntohl(sa.sin_addr.s_addr);
  addr.port = ntohs(sa.sin_port);
  // A socket's own or a sender's address is always a concrete one: name it
  // by its numbers, so that String() shows "0.0.0.0:8890" and not ":8890".
  addr.hostText = addr.IpText();
  return addr;
}

std::string SysText(int err) { return std::strerror(err); }

// Notices that the network sends about earlier datagrams. An unconnected
// socket should never see them; should one turn up, it says nothing about
// the operation at hand.
bool IsNetworkNotice(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH ||
         err == EHOSTDOWN;
}

// Makes a bound socket; `what` names the operation in error texts
// ("listen udp :8890" ...).
Result<int> OpenBound(const UdpAddr& local, std::string_view op,
                      const std::string& addrs) {
  Result<int> out;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.err = udptext::Make(op, addrs, "socket: " + SysText(errno));
    return out;
  }
  sockaddr_in sa = ToSockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    out.err = udptext::Make(op, addrs, "bind: " + SysText(err));
    return out;
  }
  out.value = fd;
  return out;
}

// The error a connect() to `remote` would give (0 when there is a route).
// connect() on a UDP socket sends nothing; it only picks a route. A probe
// socket of its own does it, so the dialed socket itself is never connected
// and no ICMP notice can ever fail its reads.
int RouteError(const UdpAddr& remote) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in sa = ToSockaddr(remote);
  int err = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

Result<UdpAddr> BoundAddr(int fd) {
  Result<UdpAddr> out;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    out.err = Error("getsockname: " + SysText(errno));
    return out;
  }
  out.value = FromSockaddr(sa);
  return out;
}

}  // namespace

struct UdpSocket::Impl {
  int fd = -1;
  bool dialed = false;
  UdpAddr local;  // as bound (getsockname)
  UdpAddr peer;   // dialed sockets only

  InFlight ops;

  bool Enter() { return ops.Enter(); }
  // Reports whether Close ran meanwhile.
  bool Leave() {
    return ops.Leave([this] { ::close(fd); });
  }
  bool IsClosed() const { return ops.IsClosed(); }

  // A socket bound to `local`; with a `peer`, dialed to it. `op` and `addrs`
  // name the call in error texts.
  static Result<std::shared_ptr<UdpSocket>> Open(const UdpAddr& local,
                                                 const UdpAddr* peer,
                                                 std::string_view op,
                                                 const std::string& addrs);

  Error SendTo(std::span<const std::uint8_t> data, const UdpAddr& to) {
    std::string addrs = udptext::Pair(local, to);
    if (!Enter()) return udptext::Make("write", addrs, udptext::kClosed);
    sockaddr_in sa = ToSockaddr(to);
    int err = 0;
    bool noticeSkipped = false;
    for (;;) {
      // MSG_NOSIGNAL: after a Close the socket is shut down for writing, and
      // a send on it would raise SIGPIPE.
      ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      // A pending notice about an earlier datagram is reported once; the
      // same code again is about this send (no route, say) and fails it,
      // rather than spinning here for as long as the route is missing.
      if (IsNetworkNotice(errno) && !noticeSkipped) {
        noticeSkipped = true;
        continue;
      }
      err = errno;
      break;
    }
    bool closedMeanwhile = Leave();
    if (err == 0) return Error();
    if (closedMeanwhile) return udptext::Make("write", addrs, udptext::kClosed);
    return udptext::Make("write", addrs, SysText(err));
  }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() {
  if (impl_ && !impl_->ops.Released()) ::close(impl_->fd);
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Impl::Open(
    const UdpAddr& local, const UdpAddr* peer, std::string_view op,
    const std::string& addrs) {
  Result<std::shared_ptr<UdpSocket>> out;
  auto fd = OpenBound(local, op, addrs);
  if (fd.err) {
    out.err = fd.err;
    return out;
  }
  auto bound = BoundAddr(fd.value);
  if (bound.err) {
    ::close(fd.value);
    out.err = udptext::Make(op, addrs, bound.err.text());
    return out;
  }
  // A peer that no route leads to fails the dial, as a connect would,
  // instead of every later write.
  if (peer != nullptr) {
    if (int err = RouteError(*peer); err != 0) {
      ::close(fd.value);
      out.err = udptext::Make(op, addrs, "connect: " + SysText(err));
      return out;
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd.value;
  impl->local = bound.value;
  if (peer != nullptr) {
    impl->dialed = true;
    impl->peer = *peer;
  }
  out.value = std::shared_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
  return out;
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Dial(const UdpAddr& local,
                                                   const UdpAddr& remote) {
  return Impl::Open(local, &remote, "dial", udptext::Pair(local, remote));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(const UdpAddr& local) {
  return Impl::Open(local, nullptr, "listen", local.String());
}

UdpSocket::ReadResult UdpSocket::Read(std::span<std::uint8_t> buf) {
  Impl& s = *impl_;
  ReadResult out;
  std::string addrs = s.local.String();
  if (!s.Enter()) {
    out.err = udptext::Make("read", addrs, udptext::kClosed);
    return out;
  }
  int err = 0;
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Without MSG_TRUNC a longer datagram yields its first buf.size() bytes
    // and the rest is dropped.
    ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      if (errno == EINTR || IsNetworkNotice(errno)) continue;
      err = errno;
      break;
    }
    // Both a 0-byte datagram and the wake-up of Close's shutdown read as 0;
    // only the closed flag tells them apart.
    if (s.IsClosed()) break;
    if (len < sizeof sa || sa.sin_family != AF_INET) continue;
    UdpAddr from = FromSockaddr(sa);
    if (s.dialed && (from.ip != s.peer.ip || from.port != s.peer.port)) {
      continue;
    }
    out.size = static_cast<std::size_t>(n);
    out.from = std::move(from);
    break;
  }
  bool closedMeanwhile = s.Leave();
  if (closedMeanwhile) {
    out.size = 0;
    out.from = UdpAddr();
    out.err = udptext::Make("read", addrs, udptext::kClosed);
  } else if (err != 0) {
    out.err = udptext::Make("read", addrs, SysText(err));
  }
  return out;
}

Error UdpSocket::Write(std::span<const std::uint8_t> data) {
  if (writeHook_) writeHook_(data);
  if (!impl_->dialed) {
    return udptext::Make("write", impl_->local.String(), udptext::kNoPeer);
  }
  return impl_->SendTo(data, impl_->peer);
}

Error UdpSocket::WriteTo(std::span<const std::uint8_t> data,
                         const UdpAddr& to) {
  return impl_->SendTo(data, to);
}

Error UdpSocket::Close() {
  Impl& s = *impl_;
  // shutdown wakes a reader blocked in recvfrom; its result (ENOTCONN on a
  // socket that was never connected) does not matter.
  bool first = s.ops.Close([&s] { ::shutdown(s.fd, SHUT_RDWR); },
                           [&s] { ::close(s.fd); });
  if (!first) return udptext::Make("close", s.local.String(), udptext::kClosed);
  return Error();
}

Result<std::size_t> UdpSocket::SetReadBuffer(std::size_t bytes) {
  Impl& s = *impl_;
  Result<std::size_t> out;
  const std::string addrs = s.local.String();
  if (!s.Enter()) {
    out.err = udptext::Make("set", addrs, udptext::kClosed);
    return out;
  }
  int err = 0;
  const char* step = "setsockopt";
  int want = bytes > 0x7fffffff ? 0x7fffffff : static_cast<int>(bytes);
  int got = 0;
  socklen_t len = sizeof got;
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0) {
    err = errno;
  } else if (::getsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) {
    err = errno;
    step = "getsockopt";
  }
  if (s.Leave()) {
    out.err = udptext::Make("set", addrs, udptext::kClosed);
  } else if (err != 0) {
    out.err = udptext::Make("set", addrs, std::string(step) + ": " + SysText(err));
  } else {
    out.value = static_cast<std::size_t>(got);
  }
  return out;
}

UdpAddr UdpSocket::LocalAddr() const { return impl_->local; }

bool HasRouteTo(const UdpAddr& addr) { return RouteError(addr) == 0; }

namespace sys {

Result<std::uint32_t> LookupIPv4(const std::string& name) {
  Result<std::uint32_t> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    out.err = Error(rc == EAI_SYSTEM ? SysText(errno) : ::gai_strerror(rc));
    return out;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa{};
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      out.value = ntohl(sa.sin_addr.s_addr);
      ::freeaddrinfo(list);
      return out;
    }
  }
  ::freeaddrinfo(list);
  out.err = Error("no IPv4 address");
  return out;
}

Result<std::uint16_t> LookupUdpService(const std::string& service) {
  Result<std::uint16_t> out;
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &list);
  if (rc != 0) {
    out.err = Error(rc == EAI_SYSTEM ? SysText(errno) : ::gai_strerror(rc));
    return out;
  }
  sockaddr_in sa{};
  if (list != nullptr && list->ai_addrlen >= sizeof sa) {
    std::memcpy(&sa, list->ai_addr, sizeof sa);
  }
  ::freeaddrinfo(list);
  out.value = ntohs(sa.sin_port);
  return out;
}

}  // namespace sys
}  // namespace platform
