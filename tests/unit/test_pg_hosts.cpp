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

// Where each host element leads, from the text, the service and the environment (or libpq's
// compiled-in defaults), in libpq's precedence and with its defaults for empty elements.
TEST(PlanHosts, ListsAndTheirSourcesAsLibpqReadsThem) {
  struct Case {
    const char* name;
    Options text, service, defaults;
    std::vector<HostEntry> hosts;
  };
  const std::vector<Case> cases = {
      {"an empty port element is 5432, not the environment's",
       {{"host", "127.0.0.1,127.0.0.1"}, {"port", ",6002"}},
       {},
       {{"port", "6001"}},
       {{"127.0.0.1", "", "5432"}, {"127.0.0.1", "", "6002"}}},
      {"an empty host element is the default socket, not the environment's",
       {{"host", ",db.example"}},
       {},
       {{"host", "env.example"}, {"port", "5432"}},
       {{"/var/run/postgresql", "", "5432"}, {"db.example", "", "5432"}}},
      {"the service file comes before the environment",
       {{"host", "a,b"}},
       {{"port", "7001"}},
       {{"port", "6001"}},
       {{"a", "", "7001"}, {"b", "", "7001"}}},
      {"the text comes before the service file",
       {{"host", "a,b"}, {"port", "1,2"}},
       {{"host", "c"}, {"port", "7001"}},
       {},
       {{"a", "", "1"}, {"b", "", "2"}}},
      {"hosts from the service file",
       {},
       {{"host", "a,b"}},
       {{"host", "env"}, {"port", "5432"}},
       {{"a", "", "5432"}, {"b", "", "5432"}}},
      {"an environment variable set empty is the default", {}, {}, {{"host", ""}, {"port", ""}}, {{"/var/run/postgresql", "", "5432"}}},
      {"addresses with names, and one without",
       {{"host", "db,"}, {"hostaddr", "10.0.0.1,::1"}, {"port", "6000"}},
       {},
       {},
       {{"db", "10.0.0.1", "6000"}, {"", "::1", "6000"}}},
      {"a socket directory", {{"host", "/tmp"}, {"port", "6000"}}, {}, {}, {{"/tmp", "", "6000"}}},
      {"more ports than hosts: libpq says why", {{"host", "a,b"}, {"port", "1,2,3"}}, {}, {}, {}},
      {"host names that do not match the addresses", {{"host", "a,b"}, {"hostaddr", "10.0.0.1"}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(plan_hosts(c.text, c.service, c.defaults).hosts), show(c.hosts)) << c.name;
  }
}

TEST(PlanHosts, PassesAndTheBoundOfEachAttempt) {
  struct Case {
    Options text, service, defaults;
    std::vector<std::string> passes;
    std::chrono::steady_clock::duration bound;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, {"any"}, 10s},
      {{{"target_session_attrs", "prefer-standby"}}, {}, {}, {"standby", "any"}, 10s},
      {{}, {{"target_session_attrs", "read-write"}}, {{"target_session_attrs", "any"}}, {"read-write"}, 10s},
      {{{"connect_timeout", "3"}}, {{"connect_timeout", "5"}}, {}, {"any"}, 3s},
      {{}, {{"connect_timeout", "5"}}, {{"connect_timeout", "7"}}, {"any"}, 5s},
      {{}, {}, {{"connect_timeout", "7"}}, {"any"}, 7s},
      {{{"connect_timeout", "1"}}, {}, {}, {"any"}, 2s},
      {{{"connect_timeout", "0"}}, {}, {}, {"any"}, 0s},
      {{{"connect_timeout", "-4"}}, {}, {}, {"any"}, 0s},
      {{{"connect_timeout", " 4 "}}, {}, {}, {"any"}, 4s},
      {{{"connect_timeout", "4 "}}, {}, {}, {"any"}, 4s},
      {{{"connect_timeout", "soon"}}, {}, {}, {"any"}, 10s},
      {{{"connect_timeout", "99999999999"}}, {}, {}, {"any"}, 10s},
  };
  for (const auto& c : cases) {
    const auto plan = plan_hosts(c.text, c.service, c.defaults);
    EXPECT_EQ(plan.passes, c.passes);
    EXPECT_EQ(plan.bound, c.bound) << (c.text.count("connect_timeout") ? c.text.at("connect_timeout") : "");
  }
}

TEST(ReadService, TheGroupsSettingsOrNoneWhereLibpqWouldRefuse) {
  struct Case {
    std::string file;
    std::optional<Options> settings;
  };
  const std::vector<Case> cases = {
      {"# a comment\n[other]\nhost=x\n\n  [tess]  \n host=a,b \nport=6000\n[later]\nport=1\n",
       Options{{"host", "a,b"}, {"port", "6000"}}},
      {"[tess]\nport=1\nport=2\n", Options{{"port", "1"}}},
      {"[tess]", Options{}},
      {"[tess]extra\nhost=a\r\n", Options{{"host", "a"}}},
      {"[tesser]\nhost=a\n", std::nullopt},
      {"[other]\nhost=a\n", std::nullopt},
      {"", std::nullopt},
      {"[tess]\nhost\n", std::nullopt},
      {"[tess]\nservice=other\n", std::nullopt},
      {"[other]\nno equals sign here\n[tess]\nhost=a\n", Options{{"host", "a"}}},
      {"[tess]\nhost=" + std::string(300, 'a') + "\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_service(c.file, "tess"), c.settings) << c.file;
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
