#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pg/hosts.hpp"

using namespace tessaran::pg::detail;
using namespace std::chrono_literals;

namespace {

std::string show(const std::vector<HostEntry>& hosts) {
  std::string out;
  for (const auto& h : hosts) out += "[" + h.host + "|" + h.hostaddr + "|" + h.port + "]";
  return out;
}

// Where each host element leads, from the options as libpq merged them, with its defaults for
// empty elements.
TEST(PlanHosts, ListsAsLibpqReadsThem) {
  struct Case {
    const char* name;
    Options options;
    std::vector<HostEntry> hosts;
  };
  const std::vector<Case> cases = {
      {"an empty port element is 5432",
       {{"host", "127.0.0.1,127.0.0.1"}, {"port", ",6002"}},
       {{"127.0.0.1", "", "5432"}, {"127.0.0.1", "", "6002"}}},
      {"an empty host element is the default socket", {{"host", ",db.example"}},
       {{"/var/run/postgresql", "", "5432"}, {"db.example", "", "5432"}}},
      {"one port for every host", {{"host", "a,b"}, {"port", "7001"}}, {{"a", "", "7001"}, {"b", "", "7001"}}},
      {"nothing set is the default socket", {}, {{"/var/run/postgresql", "", "5432"}}},
      {"addresses with names, and one without",
       {{"host", "db,"}, {"hostaddr", "10.0.0.1,::1"}, {"port", "6000"}},
       {{"db", "10.0.0.1", "6000"}, {"", "::1", "6000"}}},
      {"a socket directory", {{"host", "/tmp"}, {"port", "6000"}}, {{"/tmp", "", "6000"}}},
      {"more ports than hosts", {{"host", "a,b"}, {"port", "1,2,3"}}, {}},
      {"host names that do not match the addresses", {{"host", "a,b"}, {"hostaddr", "10.0.0.1"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(plan_hosts(c.options).hosts), show(c.hosts)) << c.name;
}

TEST(PlanHosts, PassesAndTheBoundOfEachAttempt) {
  struct Case {
    Options options;
    std::vector<std::string> passes;
    std::chrono::steady_clock::duration bound;
  };
  const std::vector<Case> cases = {
      {{}, {"any"}, 10s},
      {{{"target_session_attrs", "prefer-standby"}}, {"standby", "any"}, 10s},
      {{{"target_session_attrs", "read-write"}}, {"read-write"}, 10s},
      {{{"connect_timeout", "3"}}, {"any"}, 3s},
      {{{"connect_timeout", "1"}}, {"any"}, 2s},
      {{{"connect_timeout", "0"}}, {"any"}, 0s},
      {{{"connect_timeout", "-4"}}, {"any"}, 0s},
      {{{"connect_timeout", " 4 "}}, {"any"}, 4s},
      {{{"connect_timeout", "4 "}}, {"any"}, 4s},
      {{{"connect_timeout", "soon"}}, {"any"}, 10s},
      {{{"connect_timeout", "99999999999"}}, {"any"}, 10s},
  };
  for (const auto& c : cases) {
    const auto plan = plan_hosts(c.options);
    EXPECT_EQ(plan.passes, c.passes);
    EXPECT_EQ(plan.bound, c.bound) << (c.options.count("connect_timeout") ? c.options.at("connect_timeout") : "");
  }
}

TEST(HostVerdicts, AFailedHostGoesLastForTenSecondsAndBackWhenItServes) {
  const auto t0 = std::chrono::steady_clock::now();
  HostVerdicts v(3);
  using Order = std::vector<std::size_t>;
  EXPECT_EQ(v.order(t0), (Order{0, 1, 2}));
  v.failed(0, t0);
  EXPECT_EQ(v.order(t0 + 9s), (Order{1, 2, 0}));
  v.failed(1, t0 + 1s);
  EXPECT_EQ(v.order(t0 + 9s), (Order{2, 0, 1})) << "failed hosts keep their own order";
  EXPECT_EQ(v.order(t0 + 10s), (Order{0, 2, 1})) << "the first host's verdict has run out";
  v.served(1);
  EXPECT_EQ(v.order(t0 + 2s), (Order{1, 2, 0}));
}

TEST(HostTexts, AnAddressResolvedHereIsNamedAsLibpqNamesIt) {
  EXPECT_EQ(with_address("connection to server at \"db.test\", port 5432 failed: timeout expired", "db.test", "::1"),
            "connection to server at \"db.test\" (::1), port 5432 failed: timeout expired");
  EXPECT_EQ(with_address("connection to server at \"127.0.0.1\", port 1 failed: x", "127.0.0.1", "127.0.0.1"),
            "connection to server at \"127.0.0.1\", port 1 failed: x");
  EXPECT_EQ(with_address("connection to server at \"::1\", port 5432 failed: FATAL:  no", "db.test", "::1"),
            "connection to server at \"db.test\" (::1), port 5432 failed: FATAL:  no");
  EXPECT_EQ(with_address("something else", "db.test", "::1"), "something else");
  std::string errors;
  add_error(errors, "first\n");
  add_error(errors, "second");
  add_error(errors, "first");
  EXPECT_EQ(errors, "first\nsecond");
  EXPECT_TRUE(is_socket("/tmp"));
  EXPECT_TRUE(is_socket("@abstract"));
  EXPECT_FALSE(is_socket("db.test"));
  const auto numeric = resolve("127.0.0.1");
  EXPECT_EQ(numeric.addresses, std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
