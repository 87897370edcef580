/*
 * Table-driven checks of the outbound HTTP client's guards: which IP addresses count as
 * restricted, how a no-proxy list matches a host by name, address or CIDR prefix, which proxy a
 * URL's scheme selects, and how proxy settings are read from environment variables. Each row
 * carries its input and the expected answer. Every expectation streams that input, so a failure
 * names the row that broke.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <map>
#include <optional>
#include <string>

#include "http/client.hpp"

using namespace tessaran;

TEST(RestrictedAddress, InternalRangesInEveryForm) {
  struct Case {
    const char* address;
    bool restricted;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.169.254", true},
      {"100.63.255.255", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"223.255.255.255", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"ff02::1", true},
      {"2001:4860:4860::8888", false},
      {"2606:4700::1111", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::192.168.0.1", true},
      {"::8.8.8.8", false},
      // Benchmarking, protocol assignments and documentation.
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.17.255.255", false},
      {"198.20.0.0", false},
      {"192.0.0.8", true},
      {"192.0.1.1", false},
      {"192.0.2.1", true},
      {"198.51.100.7", true},
      {"198.51.101.0", false},
      {"203.0.113.9", true},
      {"203.0.114.0", false},
      {"fec0::1", true},
      {"feff::1", true},
      {"100::1", true},
      {"100::ffff:ffff:ffff:ffff", true},
      {"100:0:0:1::1", true},
      {"100:0:0:1:ffff:ffff:ffff:ffff", true},
      {"100:0:0:2::", false},
      {"2001:db8::1", true},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      // IPv6 protocol assignments refused whole, Teredo (here for a client at 127.0.0.1) and
      // benchmarking among them; the newer documentation range; segment routing identifiers.
      {"2001::1", true},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},
      {"2001:2::1", true},
      {"2001:1ff:ffff:ffff::1", true},
      {"2001:200::1", false},
      {"2000:ffff::1", false},
      {"3fff::1", true},
      {"3fff:fff:ffff::1", true},
      {"3fff:1000::1", false},
      {"3ffe:ffff::1", false},
      {"5f00::1", true},
      {"5f00:ffff:ffff::1", true},
      {"5eff:ffff::1", false},
      {"5f01::1", false},
      // Forms that carry an IPv4 address are judged by it: NAT64, 6to4, IPv4-translated.
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::c000:201", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::808:808", true},
      {"64:ff9b:1:ffff:ffff::1", true},
      {"64:ff9b:2::808:808", false},
      {"2002:a9fe:a9fe::1", true},
      {"2002:7f00:1::", true},
      {"2002:c0a8:101:5::1", true},
      {"2002:c612:1::1", true},
      {"2002::1", true},
      {"2002:808:808::1", false},
      {"2003::1", false},
      {"::ffff:0:a9fe:a9fe", true},
      {"::ffff:0:127.0.0.1", true},
      {"::ffff:0:808:808", false},
      {"::ffff:198.18.0.1", true},
  };
  // make_address throws on text it cannot parse, so every row must be a valid literal.
  // is_public_endpoint is expected to be the exact negation of is_restricted_address; the port is
  // fixed at 443 because only the address is under test.
  for (const auto& c : cases) {
    const auto address = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(http::client::is_restricted_address(address), c.restricted) << c.address;
    EXPECT_EQ(http::client::is_public_endpoint({address, 443}), !c.restricted) << c.address;
  }
}

TEST(NoProxy, NamesAndAddresses) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  } cases[] = {
      {"", "idp.example", false},
      {"*", "idp.example", true},
      {"*", "[::1]", true},
      {"idp.example", "idp.example", true},
      {"idp.example", "IDP.Example.", true},
      {"idp.example", "login.idp.example", true},
      {".idp.example", "login.idp.example", true},
      {".idp.example", "idp.example", true},
      {"idp.example.", "idp.example", true},
      {"example", "idp.example", true},
      {"idp.example", "evilidp.example", false},
      {"login.idp.example", "idp.example", false},
      {"a.example, b.example", "b.example", true},
      {"a.example\tb.example", "b.example", true},
      {",, ,b.example,", "b.example", true},
      {"a.example,*.b.example", "b.example", false},
      {"idp.example", "", false},
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.50", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"0.0.0.0/0", "93.184.216.34", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/", "10.0.0.0", false},
      {"10.0.0.0/8x", "10.0.0.1", false},
      {"10.0.0.0/8", "10.example", false},
      {"10", "10.0.0.1", false},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"0:0::1", "[::1]", true},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"10.0.0.5", "[::ffff:10.0.0.5]", false},
  };
  // The list is quoted in the failure message, so leading, trailing and empty separators in it
  // stay visible.
  for (const auto& c : cases) {
    EXPECT_EQ(http::client::no_proxy_matches(c.list, c.host), c.direct) << '"' << c.list << "\" " << c.host;
  }
}

// "each" sets all three scheme proxies, "all_only" only the catch-all, "https_only" only the HTTPS
// one, and the default Proxies none. A URL without a scheme is treated as http, and the scheme is
// matched regardless of case. An unknown scheme, a URL with no host, or an empty string gets no
// proxy. When a scheme's own proxy is unset the catch-all is used; with neither, as for http under
// https_only, the request goes direct. Hosts matching the no-proxy list also go direct.
TEST(Proxies, ChosenByTheUrlsSchemeUnlessNoProxySendsItDirect) {
  using P = std::optional<std::string>;
  const http::client::Proxies each{"http://hp:3128", "http://sp:3128", "socks5h://ap:1080", "direct.example,10.0.0.0/8",
                                   {}};
  const http::client::Proxies all_only{std::nullopt, std::nullopt, "http://ap:3128", "", {}};
  const http::client::Proxies https_only{std::nullopt, "http://sp:3128", std::nullopt, "", {}};
  struct Case {
    const http::client::Proxies& proxies;
    const char* url;
    P proxy;
  } cases[] = {
      {each, "http://idp.example/x", "http://hp:3128"},
      {each, "https://idp.example/x", "http://sp:3128"},
      {each, "HTTPS://idp.example/", "http://sp:3128"},
      {each, "idp.example/x", "http://hp:3128"},
      {each, "https://[::1]:8443/", "http://sp:3128"},
      {each, "https://direct.example/", std::nullopt},
      {each, "https://login.direct.example/", std::nullopt},
      {each, "https://10.1.2.3/", std::nullopt},
      {each, "https://11.1.2.3/", "http://sp:3128"},
      {each, "ftp://idp.example/", std::nullopt},
      {each, "http://", std::nullopt},
      {each, "", std::nullopt},
      {all_only, "http://idp.example/", "http://ap:3128"},
      {all_only, "https://idp.example/", "http://ap:3128"},
      {https_only, "http://idp.example/", std::nullopt},
      {https_only, "https://idp.example/", "http://sp:3128"},
      {http::client::Proxies{}, "https://idp.example/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.proxies.for_url(c.url), c.proxy) << c.url;
}

// For https, all and no_proxy, the lower-case name wins over the upper-case one. An empty
// lower-case value counts as unset, so the upper-case one is used instead. Upper-case HTTP_PROXY
// is ignored, leaving only http_proxy for plain HTTP.
TEST(Proxies, ReadFromTheEnvironmentAsLibcurlReadsThem) {
  using Env = std::map<std::string, std::string>;
  using P = std::optional<std::string>;
  struct Case {
    Env env;
    P http, https, all;
    std::string no_proxy;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, std::nullopt, ""},
      {{{"HTTP_PROXY", "http://x"}}, std::nullopt, std::nullopt, std::nullopt, ""},
      {{{"http_proxy", "http://h"}}, "http://h", std::nullopt, std::nullopt, ""},
      {{{"HTTPS_PROXY", "http://S"}}, std::nullopt, "http://S", std::nullopt, ""},
      {{{"https_proxy", "http://s"}, {"HTTPS_PROXY", "http://S"}}, std::nullopt, "http://s", std::nullopt, ""},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://S"}}, std::nullopt, "http://S", std::nullopt, ""},
      {{{"ALL_PROXY", "http://A"}}, std::nullopt, std::nullopt, "http://A", ""},
      {{{"all_proxy", "http://a"}, {"ALL_PROXY", "http://A"}}, std::nullopt, std::nullopt, "http://a", ""},
      {{{"NO_PROXY", "N"}}, std::nullopt, std::nullopt, std::nullopt, "N"},
      {{{"no_proxy", "n"}, {"NO_PROXY", "N"}}, std::nullopt, std::nullopt, std::nullopt, "n"},
  };
  for (const auto& c : cases) {
    // from_env takes a lookup function instead of the real environment, so each case sees only its
    // own map. The lambda returns nullptr for an absent name, as getenv does, and otherwise a
    // pointer into the map's string, which lives as long as the case.
    const auto proxies = http::client::Proxies::from_env([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    // Rows are told apart in failure output by the alphabetically first variable name in their
    // map; the empty case gets an empty trace.
    SCOPED_TRACE(c.env.empty() ? "" : c.env.begin()->first);
    EXPECT_EQ(proxies.http, c.http);
    EXPECT_EQ(proxies.https, c.https);
    EXPECT_EQ(proxies.all, c.all);
    EXPECT_EQ(proxies.no_proxy, c.no_proxy);
  }
}
