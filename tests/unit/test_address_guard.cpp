#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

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
  };
  for (const auto& c : cases) {
    const auto address = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(http::client::is_restricted_address(address), c.restricted) << c.address;
    EXPECT_EQ(http::client::is_public_endpoint({address, 443}), !c.restricted) << c.address;
  }
}
