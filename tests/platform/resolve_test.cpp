// ResolveUdpAddr and the text forms of UdpAddr.

#include <gtest/gtest.h>

#include <string>

#include "platform/udp.h"
#include "support/isolation.h"

namespace {

// Each case holds one input and either the address it should give or the error it should raise.
struct ResolveCase {
  const char* input;
  std::uint32_t ip;
  std::uint16_t port;
  const char* string;  // UdpAddr::String(), or the error's text
  // Selects which half of the case the test checks; when set, ip and port are ignored.
  bool fails;
};

ResolveCase Ok(const char* input, std::uint32_t ip, std::uint16_t port,
               const char* string) {
  return {input, ip, port, string, false};
}
ResolveCase Fails(const char* input, const char* text) {
  // Ip and port are zeroed because a failing case never reads them.
  return {input, 0, 0, text, true};
}

// Lets gtest show a case as its quoted input instead of raw struct bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << '"' << c.input << '"';
}

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, GivesTheAddressOrTheError) {
  const ResolveCase& c = GetParam();
  auto r = platform::ResolveUdpAddr(c.input);
  if (c.fails) {
    // On an unexpected success, the failure message shows what the input resolved to.
    ASSERT_TRUE(r.err) << "resolved to " << r.value.String();
    EXPECT_EQ(r.err.text(), c.string);
    return;
  }
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.ip, c.ip);
  EXPECT_EQ(r.value.port, c.port);
  EXPECT_EQ(r.value.String(), c.string);
}

// An empty host means every address (ip 0) and prints with no host, an empty port means 0, and
// "domain" is looked up as a service (53). Octets with a leading zero, fewer than four parts, or
// values above 255 are all refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, ResolveTest,
    ::testing::Values(
        Ok(":8890", 0, 8890, ":8890"), Ok(":6038", 0, 6038, ":6038"),
        Ok("192.168.10.1:8889", 0xC0A80A01, 8889, "192.168.10.1:8889"),
        // Given as numbers, every-address still shows them.
        Ok("0.0.0.0:80", 0, 80, "0.0.0.0:80"),
        Ok("255.255.255.255:65535", 0xFFFFFFFF, 65535,
           "255.255.255.255:65535"),
        Ok("127.0.0.1:", 0x7F000001, 0, "127.0.0.1:0"),
        Ok(":0", 0, 0, ":0"), Ok(":domain", 0, 53, ":53"),
        Fails("8890", "resolve udp \"8890\": missing port in address"),
        Fails("", "resolve udp \"\": missing port in address"),
        Fails(":65536", "resolve udp \":65536\": invalid port"),
        Fails(":99999999999", "resolve udp \":99999999999\": invalid port"),
        Fails(":-1", "resolve udp \":-1\": invalid port"),
        Fails(":88x", "resolve udp \":88x\": invalid port"),
        Fails(":nosuchservice", "resolve udp \":nosuchservice\": unknown port"),
        Fails("a:b:8889", "resolve udp \"a:b:8889\": too many colons in address"),
        Fails("192.168.010.1:8889",
              "resolve udp \"192.168.010.1:8889\": invalid IP address"),
        Fails("192.168.10:8889",
              "resolve udp \"192.168.10:8889\": invalid IP address"),
        Fails("192.168.10.256:8889",
              "resolve udp \"192.168.10.256:8889\": invalid IP address")));

// Names go to the system's resolver, which may ask a name server: only
// inside the private network.
TEST(ResolveNameTest, LooksNamesUp) {
  REQUIRE_ISOLATED_NETWORK();
  auto local = platform::ResolveUdpAddr("localhost:8889");
  ASSERT_FALSE(local.err) << local.err.text();
  EXPECT_EQ(local.value.ip, 0x7F000001u);
  EXPECT_EQ(local.value.port, 8889);
  // hostText keeps the name as it was given, while ip holds the looked-up address.
  EXPECT_EQ(local.value.hostText, "localhost");

  auto unknown = platform::ResolveUdpAddr("nosuchhost.invalid:8889");
  ASSERT_TRUE(unknown.err);
  // rfind at position 0 checks only the prefix, because the rest of the message comes from the
  // system resolver.
  EXPECT_EQ(unknown.err.text().rfind("lookup nosuchhost.invalid: ", 0), 0u)
      << unknown.err.text();
}

}  // namespace
