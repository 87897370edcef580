#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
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

// Each pass's target_session_attrs and each attempt's bound, or libpq's words for a value it
// cannot parse (its blocking connect reads connect_timeout as an int, white space around it allowed).
TEST(PlanHosts, PassesAndTheBoundOfEachAttempt) {
  struct Case {
    Options options;
    std::vector<std::string> passes;
    std::chrono::steady_clock::duration bound;
    std::string error;
  };
  const auto bad_timeout = [](const char* value) {
    return std::string("invalid integer value \"") + value + "\" for connection option \"connect_timeout\"";
  };
  const std::vector<Case> cases = {
      {{}, {"any"}, 10s, ""},
      {{{"target_session_attrs", "prefer-standby"}}, {"standby", "any"}, 10s, ""},
      {{{"target_session_attrs", "read-write"}}, {"read-write"}, 10s, ""},
      {{{"target_session_attrs", "standby"}}, {"standby"}, 10s, ""},
      {{{"target_session_attrs", "primary"}}, {"primary"}, 10s, ""},
      {{{"target_session_attrs", "read-only"}}, {"read-only"}, 10s, ""},
      {{{"target_session_attrs", "writable"}}, {}, 0s, "invalid target_session_attrs value: \"writable\""},
      {{{"target_session_attrs", ""}}, {}, 0s, "invalid target_session_attrs value: \"\""},
      {{{"target_session_attrs", "bogus"}, {"connect_timeout", "abc"}},
       {},
       0s,
       "invalid target_session_attrs value: \"bogus\""},
      {{{"connect_timeout", "3"}}, {"any"}, 3s, ""},
      {{{"connect_timeout", "1"}}, {"any"}, 2s, ""},
      {{{"connect_timeout", "0"}}, {"any"}, 0s, ""},
      {{{"connect_timeout", "-4"}}, {"any"}, 0s, ""},
      {{{"connect_timeout", " 4 "}}, {"any"}, 4s, ""},
      {{{"connect_timeout", "4\t\n"}}, {"any"}, 4s, ""},
      {{{"connect_timeout", "+5"}}, {"any"}, 5s, ""},
      {{{"connect_timeout", "2147483647"}}, {"any"}, 2147483647s, ""},
      {{{"connect_timeout", "-2147483648"}}, {"any"}, 0s, ""},
      {{{"connect_timeout", "abc"}}, {"any"}, 0s, bad_timeout("abc")},
      {{{"connect_timeout", "3abc"}}, {"any"}, 0s, bad_timeout("3abc")},
      {{{"connect_timeout", "2.5"}}, {"any"}, 0s, bad_timeout("2.5")},
      {{{"connect_timeout", "99999999999"}}, {"any"}, 0s, bad_timeout("99999999999")},
      {{{"connect_timeout", "2147483648"}}, {"any"}, 0s, bad_timeout("2147483648")},
      {{{"connect_timeout", "-2147483649"}}, {"any"}, 0s, bad_timeout("-2147483649")},
      {{{"connect_timeout", ""}}, {"any"}, 0s, bad_timeout("")},
      {{{"connect_timeout", "4 4"}}, {"any"}, 0s, bad_timeout("4 4")},
  };
  for (const auto& c : cases) {
    const auto plan = plan_hosts(c.options);
    const std::string what = c.options.count("connect_timeout") ? c.options.at("connect_timeout") : "";
    EXPECT_EQ(plan.error, c.error) << what;
    if (!c.error.empty()) continue;
    EXPECT_EQ(plan.passes, c.passes) << what;
    EXPECT_EQ(plan.bound, c.bound) << what;
  }
}

TEST(HostVerdicts, AFailedHostGoesLastForTenSecondsAndBackWhenItServes) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<HostEntry> hosts = {{"a", "", "1"}, {"b", "", "1"}, {"c", "", "1"}};
  HostVerdicts v;
  using Order = std::vector<std::size_t>;
  EXPECT_EQ(v.take_turn(hosts, t0).order, (Order{0, 1, 2}));
  v.failed(hosts[0], t0);
  EXPECT_EQ(v.take_turn(hosts, t0 + 9s).order, (Order{1, 2, 0}));
  v.failed(hosts[1], t0 + 1s);
  EXPECT_EQ(v.take_turn(hosts, t0 + 9s).order, (Order{2, 0, 1})) << "failed hosts keep their own order";
  v.served(hosts[1]);
  EXPECT_EQ(v.take_turn(hosts, t0 + 2s).order, (Order{1, 2, 0}));
  // Verdicts follow the host, not its place: a service file may list the hosts anew.
  EXPECT_EQ(v.take_turn({hosts[2], hosts[0], hosts[1]}, t0 + 2s).order, (Order{0, 2, 1}));
}

// Once a failed host's time is over, the first open to look tries it in its place; the others keep
// trying it last until that open is done with it.
TEST(HostVerdicts, OneOpenAtATimeTriesAHostWhoseTimeIsOver) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<HostEntry> hosts = {{"a", "", "1"}, {"b", "", "1"}};
  using Order = std::vector<std::size_t>;
  using Probes = std::vector<std::size_t>;
  struct Case {
    const char* name;
    // What the probing open does with the host: 'f' failed, 's' served, 'r' released untried.
    char outcome;
    Order next_order;
    Probes next_probes;
  };
  const std::vector<Case> cases = {
      {"it failed again: last for ten more seconds", 'f', {1, 0}, {}},
      {"it served: back in its place for all", 's', {0, 1}, {}},
      {"it was not tried after all: the next open probes it", 'r', {0, 1}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostVerdicts v;
    v.failed(hosts[0], t0);
    const auto probing = v.take_turn(hosts, t0 + 10s);
    EXPECT_EQ(probing.order, (Order{0, 1}));
    EXPECT_EQ(probing.probes, (Probes{0}));
    for (int other = 0; other < 7; ++other) {
      const auto meanwhile = v.take_turn(hosts, t0 + 10s + std::chrono::milliseconds(other));
      EXPECT_EQ(meanwhile.order, (Order{1, 0}));
      EXPECT_TRUE(meanwhile.probes.empty());
    }
    const auto later = t0 + 12s;
    if (c.outcome == 'f') v.failed(hosts[0], later);
    if (c.outcome == 's') v.served(hosts[0]);
    if (c.outcome == 'r') v.release(hosts[0]);
    const auto next = v.take_turn(hosts, later);
    EXPECT_EQ(next.order, c.next_order);
    EXPECT_EQ(next.probes, c.next_probes);
  }
}

// load_balance_hosts as libpq 16 reads it; over many opens with random, every address of every host
// comes first now and then, each open tries each address of each host once, and every attempt's
// host list is its host and then the sentinel, which nothing shuffles.
TEST(LoadBalance, HostsAndTheirAddressesInARandomOrderTheSentinelNeverShuffled) {
  EXPECT_FALSE(plan_hosts({}).load_balance);
  EXPECT_FALSE(plan_hosts({{"load_balance_hosts", "disable"}}).load_balance);
  EXPECT_TRUE(plan_hosts({{"load_balance_hosts", "random"}}).load_balance);
  EXPECT_EQ(plan_hosts({{"load_balance_hosts", "sometimes"}}).error,
            "invalid load_balance_hosts value: \"sometimes\"");
  struct Case {
    const char* name;
    std::vector<HostEntry> hosts;
    std::vector<std::vector<std::string>> addresses;  // what each host's lookup gives
  };
  const std::vector<Case> cases = {
      {"one host, one address", {{"a", "", "1"}}, {{"10.0.0.1"}}},
      {"three names of two addresses each",
       {{"a", "", "1"}, {"b", "", "1"}, {"c", "", "2"}},
       {{"10.0.0.1", "::1"}, {"10.0.0.2", "::2"}, {"10.0.0.3", "::3"}}},
      {"numeric addresses, one with a name", {{"", "10.0.0.1", "1"}, {"db", "10.0.0.2", "1"}}, {{"10.0.0.1"}, {"10.0.0.2"}}},
  };
  constexpr int opens = 600;
  std::mt19937_64 random(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (const auto& a : c.addresses) total += a.size();
    std::map<std::string, int> first;
    for (int open = 0; open < opens; ++open) {
      std::vector<std::size_t> order(c.hosts.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      load_balance(order, random);
      std::set<std::pair<std::size_t, std::string>> tried;
      std::string first_address;
      for (const std::size_t i : order) {
        auto addresses = c.addresses[i];
        load_balance(addresses, random);
        for (const auto& address : addresses) {
          EXPECT_TRUE(tried.emplace(i, address).second) << address << " tried twice";
          const auto lists = attempt_hosts(c.hosts[i], address);
          EXPECT_EQ(lists.host, c.hosts[i].host + "," + sentinel_host);
          EXPECT_EQ(lists.hostaddr, address + ",");
          if (first_address.empty()) first_address = address;
        }
      }
      EXPECT_EQ(tried.size(), total);
      ++first[first_address];
    }
    EXPECT_EQ(first.size(), total) << "an address was never first";
    for (const auto& [address, count] : first) EXPECT_GT(count, opens / static_cast<int>(total) / 2) << address;
  }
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
