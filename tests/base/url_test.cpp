#include "base/url.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace kw;

namespace {

// "scheme host port authority target", with "ip" after an IP host, or the error.
std::string outcome(std::string_view text) {
  const auto url = parse_absolute_url(text);
  if (!url) return url.error();
  const auto& r = url->rest;
  return fmt::format("{} {} {} {} {}{}", url->scheme, r.host, r.port ? std::to_string(*r.port) : "-", r.authority,
                     r.target, r.host_is_ip ? " ip" : "");
}

}  // namespace

TEST(AbsoluteUrl, TheFormsARequestCanUse) {
  struct Case {
    std::string url, outcome;
  } cases[] = {
      {"http://h", "http h - h /"},
      {"HTTPS://Api.Example:8443/p?q=1#f", "https Api.Example 8443 Api.Example:8443 /p?q=1"},
      {"Ws://h?q", "ws h - h /?q"},
      {"http://h:/", "http h - h: /"},
      {"http://a-b.c_d~e!$&'()*+,;=%4a/", "http a-b.c_d~e!$&'()*+,;=%4a - a-b.c_d~e!$&'()*+,;=%4a /"},
      {"http://1.2.3.4:80/", "http 1.2.3.4 80 1.2.3.4:80 / ip"},
      {"http://1.2.3.256/", "http 1.2.3.256 - 1.2.3.256 /"},
      {"http://01.2.3.4/", "http 01.2.3.4 - 01.2.3.4 /"},
      {"http://h/caf\xC3\xA9", "http h - h /caf\xC3\xA9"},
      {"http://[::1]:9/p", "http ::1 9 [::1]:9 /p ip"},
      {"http://[::]/", "http :: - [::] / ip"},
      {"http://[1:2:3:4:5:6:7:8]/", "http 1:2:3:4:5:6:7:8 - [1:2:3:4:5:6:7:8] / ip"},
      {"http://[1:2:3:4:5:6:7::]/", "http 1:2:3:4:5:6:7:: - [1:2:3:4:5:6:7::] / ip"},
      {"http://[::2:3:4:5:6:7:8]/", "http ::2:3:4:5:6:7:8 - [::2:3:4:5:6:7:8] / ip"},
      {"http://[FE80::aB:1]/", "http FE80::aB:1 - [FE80::aB:1] / ip"},
      {"http://[::ffff:127.0.0.1]/", "http ::ffff:127.0.0.1 - [::ffff:127.0.0.1] / ip"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "http 1:2:3:4:5:6:1.2.3.4 - [1:2:3:4:5:6:1.2.3.4] / ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.url), c.outcome) << c.url;
}

// Each part holds only what its form allows: nothing else of a URL reaches a request.
TEST(AbsoluteUrl, AnythingElseIsRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://[::1\0\0\0p]/"s, "invalid IPv6 address"},
      {"ss://[::1\0{\"ty\xDA]:8"s, "invalid IPv6 address"},
      {"http://[::1\0\r\nX-Injected: yes\r\n]/"s, "invalid IPv6 address"},
      {"http://[fe80::1%eth0]/", "invalid IPv6 address"},
      {"http://[fe80::1%25eth0]/", "invalid IPv6 address"},
      {"http://[v1.future]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8::]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[:::]/", "invalid IPv6 address"},
      {"http://[:1::]/", "invalid IPv6 address"},
      {"http://[1::2:]/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "invalid IPv6 address"},
      {"http://[1.2.3.4::]/", "invalid IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid port number"},
      {"http://h\0x/"s, "invalid domain character"},
      {"http://h x/", "invalid domain character"},
      {"http://h\r\nX-Injected: yes/", "invalid domain character"},
      {"http://user@h/", "invalid domain character"},
      {"http://h:8:9/", "invalid domain character"},
      {"http://h%4/", "invalid domain character"},
      {"http://h%zz/", "invalid domain character"},
      {"http://h\\x/", "invalid domain character"},
      {"http://h\xC3\xA9/", "invalid domain character"},
      {"http://h/a b", "invalid URL character"},
      {"http://h/a\tb", "invalid URL character"},
      {"http://h/\x7f", "invalid URL character"},
      {"http://h/?q=\n", "invalid URL character"},
      {"http://h/#a b", "invalid URL character"},
      {"http://h/ ", "invalid URL character"},
      {" http://h/", "invalid URL scheme"},
      {"1http://h/", "invalid URL scheme"},
      {"ht\0tp://h/"s, "invalid URL scheme"},
      {"://h/", "invalid URL scheme"},
      {"http:/h", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://:80/", "empty host"},
      {"http:///p", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:+1/", "invalid port number"},
      {"http://h:x/", "invalid port number"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.url), c.error) << c.url;
}
