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
      {"100:0:0:1::1", false},
      {"2001:db8::1", true},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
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
  for (const auto& c : cases) {
    const auto address = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(http::client::is_restricted_address(address), c.restricted) << c.address;
    EXPECT_EQ(http::client::is_public_endpoint({address, 443}), !c.restricted) << c.address;
  }
}
