// UDP sockets on Winsock.
//
// A blocked read must end the moment another thread closes the socket, yet
// the SOCKET may not be released while any thread still uses it: a released
// handle value can be handed out again at once, and a late operation would
// then act on an unrelated handle. So every read is an overlapped receive,
// waited on together with the socket's close event; Close only sets that
// event, the reader cancels its own receive and waits for it to finish, and
// whoever is last out (Close, or the last operation in flight) releases the
// SOCKET.
//
// Sockets are never connect()ed: a connected UDP socket reports ICMP
// unreachable notices as receive errors, and under Wine one such notice
// stalls every later receive on it. A dialed socket keeps its peer, sends
// with sendto and drops what comes from anyone else.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/internal/in_flight.h"
#include "platform/internal/sys_resolve.h"
#include "platform/internal/udp_text.h"
#include "platform/udp.h"
#include "platform/win32/text_win32.h"

namespace platform {
namespace {

using win32::Utf8ToWide;

// Windows' own texts for the Winsock codes that Wine's message table lacks
// (FormatMessage finds nothing for them there).
const char* WinsockText(DWORD code) {
  switch (code) {
    case WSAEWOULDBLOCK:
      return "A non-blocking socket operation could not be completed immediately";
    case WSAENOTSOCK:
      return "An operation was attempted on something that is not a socket";
    case WSAEDESTADDRREQ:
      return "A required address was omitted from an operation on a socket";
    case WSAEMSGSIZE:
      return "A message sent on a datagram socket was larger than the internal message buffer "
             "or some other network limit, or the buffer used to receive a datagram into was "
             "smaller than the datagram itself";
    case WSAEAFNOSUPPORT:
      return "An address incompatible with the requested protocol was used";
    case WSAEADDRINUSE:
      return "Only one usage of each socket address (protocol/network address/port) is "
             "normally permitted";
    case WSAEADDRNOTAVAIL:
      return "The requested address is not valid in its context";
    case WSAENETDOWN:
      return "A socket operation encountered a dead network";
    case WSAENETUNREACH:
      return "A socket operation was attempted to an unreachable network";
    case WSAENETRESET:
      return "The connection has been broken due to keep-alive activity detecting a failure "
             "while the operation was in progress";
    case WSAENOBUFS:
      return "An operation on a socket could not be performed because the system lacked "
             "sufficient buffer space or because a queue was full";
    case WSAESHUTDOWN:
      return "A request to send or receive data was disallowed because the socket had already "
             "been shut down in that direction with a previous shutdown call";
    case WSAEHOSTUNREACH:
      return "A socket operation was attempted to an unreachable host";
    case WSASYSNOTREADY:
      return "WSAStartup cannot function at this time because the underlying system it uses "
             "to provide network services is currently unavailable";
    case WSANOTINITIALISED:
      return "Either the application has not called WSAStartup, or WSAStartup failed";
    case WSATYPE_NOT_FOUND:
      return "The specified class was not found";
    default:
      return nullptr;
  }
}

// The system's text for a Win32 or Winsock error code, with Windows' own
// words where Wine has none.
std::string SystemMessage(DWORD code) { return win32::SystemMessage(code, WinsockText); }

// Winsock is started once for the life of the process and never cleaned up:
// threads that are never joined may still hold sockets while it ends.
int StartWinsock() {
  static std::once_flag once;
  static int startError = 0;
  std::call_once(once, [] {
    WSADATA data;
    startError = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return startError;
}

sockaddr_in ToSockaddr(const UdpAddr& addr) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr.ip);
  sa.sin_port = htons(addr.port);
  return sa;
}

UdpAddr FromSockaddr(const sockaddr_in& sa) {
  UdpAddr addr;
  addr.ip = ntohl(sa.sin_addr.s_addr);
  addr.port = ntohs(sa.sin_port);
  addr.hostText = addr.IpText();
  return addr;
}

// ICMP notices about earlier datagrams. Sockets here are never connected
// and real Windows is told not to report them, but Wine may; they say
// nothing about the operation at hand.
bool IsNetworkNotice(int code) {
  return code == WSAECONNRESET || code == WSAECONNREFUSED || code == WSAENETRESET ||
         code == WSAEHOSTUNREACH || code == WSAENETUNREACH;
}

SOCKET NewUdpSocket() {
  // Overlapped, so that a read can be cancelled; not inheritable, so that
  // the player never holds our ports after we end.
  return WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

struct UdpSocket::Impl {
  SOCKET sock = INVALID_SOCKET;
  HANDLE closeEvent = nullptr;  // manual reset; set once, by Close
  bool dialed = false;
  UdpAddr local;  // as bound (getsockname)
  UdpAddr peer;   // dialed sockets only

  InFlight ops;
  std::mutex mu;                    // guards spareEvents
  std::vector<HANDLE> spareEvents;  // one per concurrent read, reused

  ~Impl() {
    // The owner is gone, so nothing is in flight.
    if (sock != INVALID_SOCKET) closesocket(sock);
    for (HANDLE event : spareEvents) CloseHandle(event);
    if (closeEvent != nullptr) CloseHandle(closeEvent);
  }

  void Release() {
    closesocket(sock);
    sock = INVALID_SOCKET;
  }
  bool Enter() { return ops.Enter(); }
  // Reports whether Close ran meanwhile.
  bool Leave() {
    return ops.Leave([this] { Release(); });
  }
  bool IsClosed() const { return ops.IsClosed(); }

  HANDLE TakeEvent() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!spareEvents.empty()) {
        HANDLE event = spareEvents.back();
        spareEvents.pop_back();
        return event;
      }
    }
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  void GiveBack(HANDLE event) {
    std::lock_guard<std::mutex> lock(mu);
    spareEvents.push_back(event);
  }

  // One overlapped receive, waited on with the close event. Returns 0 or a
  // Winsock error code; on return the receive is over and no longer touches
  // the buffer or `from`.
  int ReceiveOnce(HANDLE event, std::span<std::uint8_t> buf, sockaddr_in& from, DWORD& got) {
    WSABUF wsaBuf;
    wsaBuf.len = buf.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(buf.size());
    wsaBuf.buf = reinterpret_cast<char*>(buf.data());
    std::memset(&from, 0, sizeof from);
    INT fromLen = sizeof from;
    DWORD flags = 0;
    got = 0;
    WSAOVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ResetEvent(event);
    ov.hEvent = event;

    int code = 0;
    if (WSARecvFrom(sock, &wsaBuf, 1, &got, &flags, reinterpret_cast<sockaddr*>(&from),
                    &fromLen, &ov, nullptr) == SOCKET_ERROR) {
      code = WSAGetLastError();
    }
    if (code != 0 && code != WSA_IO_PENDING) return code;
    if (code == WSA_IO_PENDING) {
      HANDLE waitOn[2] = {event, closeEvent};
      DWORD woken = WaitForMultipleObjects(2, waitOn, FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0) CancelIoEx(reinterpret_cast<HANDLE>(sock), &ov);
    }
    // Completed, failed or cancelled: the receive is over only once its
    // result is in.
    DWORD outFlags = 0;
    if (!WSAGetOverlappedResult(sock, &ov, &got, TRUE, &outFlags)) return WSAGetLastError();
    return 0;
  }

  Error SendTo(std::span<const std::uint8_t> data, const UdpAddr& to) {
    std::string addrs = udptext::Pair(local, to);
    if (!Enter()) return udptext::Make("write", addrs, udptext::kClosed);
    int code = 0;
    if (data.size() > INT_MAX) {
      code = WSAEMSGSIZE;
    } else {
      sockaddr_in sa = ToSockaddr(to);
      // A notice left over from an earlier datagram may fail one send; try
      // once more. A second failure (no route to `to`, say) is this send's.
      for (int attempt = 0; attempt < 2; ++attempt) {
        code = 0;
        int sent = sendto(sock, reinterpret_cast<const char*>(data.data()),
                          static_cast<int>(data.size()), 0,
                          reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (sent != SOCKET_ERROR) break;
        code = WSAGetLastError();
        if (code != WSAECONNRESET && code != WSAECONNREFUSED && code != WSAENETRESET) break;
      }
    }
    bool closedMeanwhile = Leave();
    if (code == 0) return Error();
    if (closedMeanwhile) return udptext::Make("write", addrs, udptext::kClosed);
    return udptext::Make("write", addrs, SystemMessage(static_cast<DWORD>(code)));
  }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() = default;

namespace {

// The Winsock code a connect() to `remote` would give (0 when there is a
// route). connect() on a UDP socket sends nothing; it only picks a route. A
// probe socket of its own does it, so the dialed socket is never connected
// (see the top of this file).
int RouteError(const UdpAddr& remote) {
  if (int code = StartWinsock(); code != 0) return code;
  SOCKET probe = NewUdpSocket();
  if (probe == INVALID_SOCKET) return WSAGetLastError();
  sockaddr_in sa = ToSockaddr(remote);
  int code = connect(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0
                 ? 0
                 : WSAGetLastError();
  closesocket(probe);
  return code;
}

// Creates, configures and binds a socket; `op` and `addrs` name it in errors.
Result<std::unique_ptr<UdpSocket::Impl>> OpenBound(const UdpAddr& local, std::string_view op,
                                                   const std::string& addrs) {
  Result<std::unique_ptr<UdpSocket::Impl>> out;
  auto fail = [&](const char* step, int code) {
    out.err = udptext::Make(op, addrs, std::string(step) + ": " +
                                           SystemMessage(static_cast<DWORD>(code)));
    return std::move(out);
  };
  if (int code = StartWinsock(); code != 0) return fail("WSAStartup", code);

  auto impl = std::make_unique<UdpSocket::Impl>();
  impl->closeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->closeEvent == nullptr) return fail("CreateEvent", static_cast<int>(GetLastError()));
  impl->sock = NewUdpSocket();
  if (impl->sock == INVALID_SOCKET) return fail("socket", WSAGetLastError());

  // Real Windows reports an ICMP port unreachable for an earlier sendto as
  // WSAECONNRESET on the next receive, even on an unconnected socket; turn
  // that off. (Wine accepts the request and ignores it; reads skip such
  // codes as well.)
  BOOL off = FALSE;
  DWORD returned = 0;
  WSAIoctl(impl->sock, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr,
           nullptr);

  // No SO_REUSEADDR: a port in use fails to bind. SO_EXCLUSIVEADDRUSE on
  // top, because without it another program on this machine could bind the
  // same port with SO_REUSEADDR and take the drone's datagrams.
  BOOL exclusive = TRUE;
  if (setsockopt(impl->sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == SOCKET_ERROR) {
    return fail("setsockopt", WSAGetLastError());
  }
  sockaddr_in sa = ToSockaddr(local);
  if (bind(impl->sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == SOCKET_ERROR) {
    return fail("bind", WSAGetLastError());
  }
  sockaddr_in bound;
  std::memset(&bound, 0, sizeof bound);
  int boundLen = sizeof bound;
  if (getsockname(impl->sock, reinterpret_cast<sockaddr*>(&bound), &boundLen) == SOCKET_ERROR) {
    return fail("getsockname", WSAGetLastError());
  }
  impl->local = FromSockaddr(bound);
  out.value = std::move(impl);
  return out;
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::Dial(const UdpAddr& local, const UdpAddr& remote) {
  Result<std::shared_ptr<UdpSocket>> out;
  auto opened = OpenBound(local, "dial", udptext::Pair(local, remote));
  if (opened.err) {
    out.err = opened.err;
    return out;
  }
  // A peer that no route leads to fails the dial, as a connect would,
  // instead of every later write.
  if (int code = RouteError(remote); code != 0) {
    out.err = udptext::Make("dial", udptext::Pair(local, remote),
                            "connect: " + SystemMessage(static_cast<DWORD>(code)));
    return out;
  }
  opened.value->dialed = true;
  opened.value->peer = remote;
  out.value = std::shared_ptr<UdpSocket>(new UdpSocket(std::move(opened.value)));
  return out;
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(const UdpAddr& local) {
  Result<std::shared_ptr<UdpSocket>> out;
  auto opened = OpenBound(local, "listen", local.String());
  if (opened.err) {
    out.err = opened.err;
    return out;
  }
  out.value = std::shared_ptr<UdpSocket>(new UdpSocket(std::move(opened.value)));
  return out;
}

UdpSocket::ReadResult UdpSocket::Read(std::span<std::uint8_t> buf) {
  Impl& s = *impl_;
  ReadResult out;
  std::string addrs = s.local.String();
  if (!s.Enter()) {
    out.err = udptext::Make("read", addrs, udptext::kClosed);
    return out;
  }
  int code = 0;
  HANDLE event = s.TakeEvent();
  if (event == nullptr) code = static_cast<int>(GetLastError());
  while (event != nullptr && !s.IsClosed()) {
    sockaddr_in from;
    DWORD got = 0;
    code = s.ReceiveOnce(event, buf, from, got);
    if (code == WSAEMSGSIZE) {
      // Longer than the buffer: the buffer holds its start, the rest is lost.
      got = static_cast<DWORD>(buf.size());
      code = 0;
    }
    if (IsNetworkNotice(code)) continue;
    if (code != 0) break;
    if (from.sin_family != AF_INET) continue;
    UdpAddr sender = FromSockaddr(from);
    if (s.dialed && (sender.ip != s.peer.ip || sender.port != s.peer.port)) {
      continue;  // a dialed socket hears only its peer
    }
    out.size = got;
    out.from = std::move(sender);
    break;
  }
  if (event != nullptr) s.GiveBack(event);
  bool closedMeanwhile = s.Leave();
  if (closedMeanwhile) {
    // Whatever the receive got once Close had run is not handed out.
    out.size = 0;
    out.from = UdpAddr();
    out.err = udptext::Make("read", addrs, udptext::kClosed);
  } else if (code != 0) {
    out.err = udptext::Make("read", addrs, SystemMessage(static_cast<DWORD>(code)));
  }
  return out;
}

Error UdpSocket::Write(std::span<const std::uint8_t> data) {
  if (writeHook_) writeHook_(data);
  if (!impl_->dialed) return udptext::Make("write", impl_->local.String(), udptext::kNoPeer);
  return impl_->SendTo(data, impl_->peer);
}

Error UdpSocket::WriteTo(std::span<const std::uint8_t> data, const UdpAddr& to) {
  return impl_->SendTo(data, to);
}

Error UdpSocket::Close() {
  Impl& s = *impl_;
  // Wakes every blocked read; each cancels its own receive. The SOCKET goes
  // now only if nothing uses it, else with the last operation out.
  bool first = s.ops.Close([&s] { SetEvent(s.closeEvent); }, [&s] { s.Release(); });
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
  int code = 0;
  const char* step = "setsockopt";
  int want = bytes > 0x7fffffff ? 0x7fffffff : static_cast<int>(bytes);
  int got = 0;
  int len = sizeof got;
  if (setsockopt(s.sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&want),
                 sizeof want) == SOCKET_ERROR) {
    code = WSAGetLastError();
  } else if (getsockopt(s.sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&got), &len) ==
             SOCKET_ERROR) {
    code = WSAGetLastError();
    step = "getsockopt";
  }
  if (s.Leave()) {
    out.err = udptext::Make("set", addrs, udptext::kClosed);
  } else if (code != 0) {
    out.err = udptext::Make("set", addrs,
                            std::string(step) + ": " + SystemMessage(static_cast<DWORD>(code)));
  } else {
    out.value = static_cast<std::size_t>(got);
  }
  return out;
}

UdpAddr UdpSocket::LocalAddr() const { return impl_->local; }

bool HasRouteTo(const UdpAddr& addr) { return RouteError(addr) == 0; }

namespace sys {
namespace {

// The one GetAddrInfoW call of both lookups: a host name, or (with no host)
// a service name for the local side. The value is the first IPv4 answer,
// empty when there is none.
Result<std::optional<sockaddr_in>> LookupUdp(const std::string* host,
                                             const std::string* service) {
  Result<std::optional<sockaddr_in>> out;
  if (int code = StartWinsock(); code != 0) {
    out.err = Error(SystemMessage(static_cast<DWORD>(code)));
    return out;
  }
  ADDRINFOW hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = host == nullptr ? AI_PASSIVE : 0;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  const std::wstring wideHost = host != nullptr ? Utf8ToWide(*host) : std::wstring();
  const std::wstring wideService = service != nullptr ? Utf8ToWide(*service) : std::wstring();
  ADDRINFOW* list = nullptr;
  int code = GetAddrInfoW(host != nullptr ? wideHost.c_str() : nullptr,
                          service != nullptr ? wideService.c_str() : nullptr, &hints, &list);
  if (code != 0) {
    out.err = Error(SystemMessage(static_cast<DWORD>(code)));
    return out;
  }
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      out.value = sa;
      break;
    }
  }
  FreeAddrInfoW(list);
  return out;
}

}  // namespace

Result<std::uint32_t> LookupIPv4(const std::string& name) {
  auto found = LookupUdp(&name, nullptr);
  if (found.err) return {0, found.err};
  if (!found.value) return {0, Error("no IPv4 address")};
  return {ntohl(found.value->sin_addr.s_addr), Error()};
}

Result<std::uint16_t> LookupUdpService(const std::string& service) {
  auto found = LookupUdp(nullptr, &service);
  if (found.err) return {0, found.err};
  return {found.value ? ntohs(found.value->sin_port) : std::uint16_t{0}, Error()};
}

}  // namespace sys
}  // namespace platform
