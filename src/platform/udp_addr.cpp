// The OS-neutral half of the UDP addresses: text forms and the splitting of
// "host:port". Only the lookup of names is left to the platform side
// (internal/sys_resolve.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/internal/sys_resolve.h"
#include "platform/internal/udp_text.h"
#include "platform/udp.h"

namespace platform {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number no greater than `max`.
std::optional<std::uint32_t> ParseDecimal(std::string_view s,
                                          std::uint32_t max) {
  if (!AllDigits(s)) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// Strict dotted quad: four decimal parts 0-255, no leading zeros.
std::optional<std::uint32_t> ParseIPv4Literal(std::string_view s) {
  std::uint32_t ip = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = s.find('.');
    std::string_view field = s.substr(0, dot);
    if (part < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part == 3 && dot != std::string_view::npos) return std::nullopt;
    if (field.size() > 1 && field[0] == '0') return std::nullopt;
    auto value = ParseDecimal(field, 255);
    if (!value) return std::nullopt;
    ip = (ip << 8) | *value;
    if (dot != std::string_view::npos) s.remove_prefix(dot + 1);
  }
  return ip;
}

// Digits and dots only: a would-be literal. Handed to a resolver it could be
// read in one of the old short or octal forms ("10.1", "010.0.0.1"), so a
// malformed one is refused rather than looked up.
bool LooksNumeric(std::string_view s) {
  for (char c : s) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

Error ResolveError(std::string_view hostPort, std::string_view reason) {
  std::string quoted;
  quoted.append("\"").append(hostPort).append("\"");
  return udptext::Make("resolve", quoted, reason);
}

}  // namespace

std::string UdpAddr::IpText() const {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) text += '.';
    text += std::to_string((ip >> shift) & 0xFFu);
  }
  return text;
}

std::string UdpAddr::String() const {
  std::string text = (ip == 0 && hostText.empty()) ? std::string() : IpText();
  text += ':';
  text += std::to_string(port);
  return text;
}

Result<UdpAddr> ResolveUdpAddr(std::string_view hostPort) {
  Result<UdpAddr> out;
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    out.err = ResolveError(hostPort, "missing port in address");
    return out;
  }
  std::string_view host = hostPort.substr(0, colon);
  std::string_view portText = hostPort.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) {
    out.err = ResolveError(hostPort, "too many colons in address");
    return out;
  }

  // An empty port means "any port", as "host:" reads in most tools.
  std::uint16_t port = 0;
  if (!portText.empty()) {
    bool serviceName = (portText[0] >= 'a' && portText[0] <= 'z') ||
                       (portText[0] >= 'A' && portText[0] <= 'Z');
    if (!serviceName) {
      // Service names begin with a letter; anything else is a number or
      // garbage, and a resolver would read "-1" as a number all the same.
      auto value = ParseDecimal(portText, 65535);
      if (!value) {
        out.err = ResolveError(hostPort, "invalid port");
        return out;
      }
      port = static_cast<std::uint16_t>(*value);
    } else {
      auto service = sys::LookupUdpService(std::string(portText));
      if (service.err) {
        out.err = ResolveError(hostPort, "unknown port");
        return out;
      }
      port = service.value;
    }
  }

  std::uint32_t ip = 0;
  if (!host.empty()) {
    if (auto literal = ParseIPv4Literal(host)) {
      ip = *literal;
    } else if (LooksNumeric(host)) {
      out.err = ResolveError(hostPort, "invalid IP address");
      return out;
    } else {
      auto looked = sys::LookupIPv4(std::string(host));
      if (looked.err) {
        std::string text = "lookup ";
        text.append(host).append(": ").append(looked.err.text());
        out.err = Error(std::move(text));
        return out;
      }
      ip = looked.value;
    }
  }

  out.value.ip = ip;
  out.value.port = port;
  out.value.hostText = std::string(host);
  return out;
}

}  // namespace platform
