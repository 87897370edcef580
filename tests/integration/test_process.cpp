/*
 * Runs the server binary as a child process and checks it from outside. The checks cover keygen
 * output, startup errors, log order, draining on SIGINT against ending at once on SIGTERM,
 * descriptor exhaustion, oversized trailers, and two processes on one database. Most tests give a
 * Child the environment from server_env, often with a fresh TestDatabase and a free loopback port.
 * They wait for the "listening on" log line before sending anything and end by signalling and
 * checking the exit status. connect_ok and descriptors_of probe the running child without going
 * through HTTP: one by a bare TCP connect, the other through /proc.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/openssh.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/uuid.hpp"

using namespace tessaran;

namespace {

using test::Child;

// Returns true only when a loopback connect on the port succeeds, i.e. a listener is there. The
// socket is closed either way, so repeated probes hold no descriptors.
bool connect_ok(std::uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The child's open descriptors, and how many of them are an epoll descriptor (a reactor's).
struct Descriptors {
  // Counts every entry in the child's fd directory. It is of type rlim_t so it can be used
  // directly to build an RLIMIT_NOFILE limit.
  rlim_t open = 0;
  std::size_t reactors = 0;
};

// An epoll instance shows as a link to anon_inode:[eventpoll]. read_symlink is called with an
// error code, so a descriptor closed during the scan gives an empty path instead of throwing.
Descriptors descriptors_of(pid_t pid) {
  Descriptors out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++out.open;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[eventpoll]") ++out.reactors;
  }
  return out;
}

}  // namespace

// keygen runs with an empty environment and ignores extra arguments. It prints four lines in a
// fixed order, each a name followed by 64 lowercase hex characters (32 bytes). The ticket signing
// key is an Ed25519 seed whose public key is the broker trust key. Two runs differ, so the keys
// are fresh each time.
TEST(Process, KeygenPrintsFourKeysWithoutConfiguration) {
  Child first({"keygen"}, {});
  ASSERT_EQ(first.wait_exit(), 0);
  Child second({"keygen", "extra"}, {});
  ASSERT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(first.err(), "");
  std::istringstream lines(first.out());
  std::string line;
  std::vector<std::string> values;
  const char* names[] = {"TICKET_SIGNING_KEY=", "BROKER_TRUST_PUBKEY=", "CA_MASTER_KEY=", "MFA_MASTER_KEY="};
  while (std::getline(lines, line)) {
    // Checked before indexing names, so a fifth line fails the test instead of reading past the
    // array.
    ASSERT_LT(values.size(), 4u) << first.out();
    // rfind with position 0 equal to 0 is a starts-with test.
    ASSERT_EQ(line.rfind(names[values.size()], 0), 0u) << line;
    std::string hex = line.substr(std::strlen(names[values.size()]));
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    values.push_back(hex);
  }
  ASSERT_EQ(values.size(), 4u);
  util::Ed25519Seed seed;
  std::memcpy(seed.data(), util::from_hex(values[0])->data(), 32);
  EXPECT_EQ(util::to_hex(util::ed25519_public_from_seed(seed)), values[1]);
  EXPECT_NE(first.out(), second.out());
  EXPECT_EQ(first.out().back(), '\n');
}

// Each case exits with status 1 and exactly one "Error:" line on stderr. "KEYGEN" and "serve
// keygen" fall through to a normal start and fail on the missing DATABASE_URL. "abc" draws the hex
// message, while 62 valid hex characters (31 bytes) draw the length message. The pool size accepts
// 1 to 10000, so 0, 10001 and "x" are refused. The request body memory must lie between 4 and
// 65536.
TEST(Process, StartupReportsConfigurationErrors) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string report;
  };
  const std::string pool_size_report = "Error: DATABASE_MAX_CONNECTIONS must be a whole number from 1 to 10000\n";
  const Case cases[] = {
      {{}, {}, "Error: DATABASE_URL is not set — see .env.example\n"},
      // Only the exact first argument selects keygen.
      {{}, {"KEYGEN"}, "Error: DATABASE_URL is not set — see .env.example\n"},
      {{}, {"serve", "keygen"}, "Error: DATABASE_URL is not set — see .env.example\n"},
      {{{"DATABASE_URL", "postgres://x"}, {"CA_MASTER_KEY", "abc"}}, {}, "Error: CA_MASTER_KEY is not valid hex\n"},
      {{{"DATABASE_URL", "postgres://x"}, {"MFA_MASTER_KEY", std::string(62, 'a')}},
       {},
       "Error: MFA_MASTER_KEY must be 32 bytes (64 hex chars)\n"},
      {{{"DATABASE_URL", "postgres://x"}, {"DATABASE_MAX_CONNECTIONS", "0"}}, {}, pool_size_report},
      {{{"DATABASE_URL", "postgres://x"}, {"DATABASE_MAX_CONNECTIONS", "10001"}}, {}, pool_size_report},
      {{{"DATABASE_URL", "postgres://x"}, {"DATABASE_MAX_CONNECTIONS", "x"}}, {}, pool_size_report},
      {{{"DATABASE_URL", "postgres://x"}, {"REQUEST_BODY_MEMORY", "0"}},
       {},
       "Error: REQUEST_BODY_MEMORY must be a whole number from 4 to 65536\n"},
  };
  for (const auto& c : cases) {
    Child child(c.args, c.env);
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_EQ(child.err(), c.report);
    EXPECT_EQ(child.out(), "");  // no log line before the configuration is read
  }
}

// The URLs are empty, key-value form at a dead port, a non-Postgres scheme, and a Postgres URL at
// a dead port. Each ends startup before any migration line. The dead port comes from
// free_loopback_port, so nothing listens on it.
TEST(Process, DatabaseFailuresEndStartupWithStatusOne) {
  const std::uint16_t dead = test::free_loopback_port();
  const std::string urls[] = {"", "host=127.0.0.1 port=" + std::to_string(dead), "mysql://x",
                              "postgres://postgres@127.0.0.1:" + std::to_string(dead) + "/postgres"};
  for (const auto& url : urls) {
    Child child({}, test::server_env(url, test::free_loopback_port()));
    EXPECT_EQ(child.wait_exit(), 1) << url;
    EXPECT_EQ(child.err().rfind("Error: ", 0), 0u) << child.err();
    EXPECT_EQ(child.out().find("migrations applied"), std::string::npos);
  }
}

// The four startup lines must appear in order. The paying-account notice appears only because
// REQUIRE_PAYING_ACCOUNT is set.
TEST(Process, StartsLogsInOrderAndDrainsOnInterrupt) {
  test::TestDatabase db;
  const std::uint16_t port = test::free_loopback_port();
  auto env = test::server_env(db.url(), port);
  env["REQUIRE_PAYING_ACCOUNT"] = "1";
  Child child({}, env);
  ASSERT_TRUE(child.wait_for("listening on")) << child.out() << child.err();
  const std::string& out = child.out();
  const auto connecting = out.find(" INFO tessaran_cloud_server: connecting to database…\n");
  const auto applied = out.find(" INFO tessaran_cloud_server: migrations applied\n");
  const auto notice = out.find(
      " INFO tessaran_cloud_server: REQUIRE_PAYING_ACCOUNT is enabled — vault creation is gated on account.paying_tier\n");
  const auto listening =
      out.find(" INFO tessaran_cloud_server: tessaran-cloud-server listening on 127.0.0.1:" + std::to_string(port));
  ASSERT_NE(connecting, std::string::npos) << out;
  ASSERT_NE(applied, std::string::npos) << out;
  ASSERT_NE(notice, std::string::npos) << out;
  ASSERT_NE(listening, std::string::npos) << out;
  EXPECT_LT(connecting, applied);
  EXPECT_LT(applied, notice);
  EXPECT_LT(notice, listening);
  EXPECT_EQ(test::http_request(port, "GET", "/healthz").body, "ok");

  // A request still arriving when the signal comes is completed and answered.
  test::TestDevice device;
  // The signed request is built by hand so that it can be sent in two writes around the signal.
  const std::string body = R"({"label":"v","device_sealing_pubkey":"s","wrapped_key":{}})";
  auto headers = device.sign("POST", "/v1/vaults", body);
  std::string head = "POST /v1/vaults HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n";
  // The signature headers follow Content-Length, and a blank line ends the head.
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // An idle keep-alive connection, which the drain closes at once.
  int idle = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The head and the first 10 body bytes go out 300 ms before SIGINT, so the request is still
  // incomplete when the signal lands.
  const std::string first_half = head + body.substr(0, 10);
  ASSERT_EQ(write(s, first_half.data(), first_half.size()), static_cast<ssize_t>(first_half.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child.signal(SIGINT);
  ASSERT_TRUE(child.wait_for("shutdown signal received"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // By now the listener is closed, so new connections are refused while the open one is still
  // served.
  EXPECT_FALSE(connect_ok(port));
  const std::string rest = body.substr(10);
  ASSERT_EQ(write(s, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection after answering, or until a read error.
  for (;;) {
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;  // the gate is on and no account is linked
  EXPECT_NE(answer.find("sign in with a Tessaran account first"), std::string::npos);
  EXPECT_EQ(read(idle, buf, sizeof buf), 0);  // closed without an answer
  close(idle);
  // The child exits 0 once the in-flight request has been answered.
  EXPECT_EQ(child.wait_exit(), 0);
}

// The migration count is read before the start and must be unchanged after it, so this start
// applies nothing. A host name in BIND_ADDR is accepted and echoed in the log. SIGTERM kills the
// child by the signal itself: no exit status, no shutdown log line.
TEST(Process, SecondStartAppliesNothingAndTermEndsAtOnce) {
  test::TestDatabase db;
  const std::uint16_t port = test::free_loopback_port();
  auto env = test::server_env(db.url(), port);
  env["BIND_ADDR"] = "localhost:" + std::to_string(port);
  const auto before = db.scalar("SELECT count(*) FROM _tessaran_migrations");
  Child child({}, env);
  ASSERT_TRUE(child.wait_for("listening on localhost:" + std::to_string(port))) << child.out() << child.err();
  EXPECT_NE(child.out().find("migrations applied"), std::string::npos);
  EXPECT_EQ(child.out().find("REQUIRE_PAYING_ACCOUNT"), std::string::npos);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM _tessaran_migrations"), before);
  EXPECT_EQ(test::http_request(port, "GET", "/healthz").status, 200u);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), -1);
  EXPECT_EQ(child.term_signal(), SIGTERM);
  EXPECT_EQ(child.out().find("shutdown signal received"), std::string::npos);
}

// A recorded version the binary does not know, 99 here, stops startup with status 1. The version
// is named on stderr and the server never listens.
TEST(Process, UnknownRecordedMigrationStopsStartup) {
  test::TestDatabase db;
  db.sql("INSERT INTO _tessaran_migrations (version, description, success, checksum, execution_time) "
         "VALUES (99, 'future', true, '\\x00', -1)");
  const std::uint16_t port = test::free_loopback_port();
  Child child({}, test::server_env(db.url(), port));
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_NE(child.err().find("99"), std::string::npos) << child.err();
  EXPECT_EQ(child.out().find("listening"), std::string::npos);
}

// The .invalid domain is reserved and never resolves. The failure comes after migrations, as the
// stdout check shows.
TEST(Process, UnbindableAddressStopsStartup) {
  test::TestDatabase db;
  auto env = test::server_env(db.url(), 0);
  env["BIND_ADDR"] = "no-such-host.invalid:80";
  Child child({}, env);
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_EQ(child.err().rfind("Error: ", 0), 0u);
  EXPECT_NE(child.out().find("migrations applied"), std::string::npos);
}

TEST(Process, KeepsServingAfterRunningOutOfDescriptors) {
  test::TestDatabase db;
  const std::uint16_t port = test::free_loopback_port();
  Child child({}, test::server_env(db.url(), port));
  ASSERT_TRUE(child.wait_for("listening on")) << child.out() << child.err();
  // The pause lets startup settle so the descriptor count below is stable.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One I/O context per processor, and the two blocking pools, each with its reactor before the
  // server listens.
  const auto before = descriptors_of(child.pid());
  // hardware_concurrency may return 0, hence the floor of 1. With 8 processors, at least 10 epoll
  // descriptors are expected.
  EXPECT_GE(before.reactors, std::max(1u, std::thread::hardware_concurrency()) + 2) << before.open;
  // Fewer to spare than a context would need to make its reactor, on any number of processors.
  const rlimit limit{before.open + 3, before.open + 3};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<int> held;
  // Most of these 100 connects complete in the kernel's backlog even when the server cannot accept
  // them. All are closed later to free the server.
  for (int i = 0; i < 100; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) held.push_back(s);
    else close(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int s : held) close(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // If the listener is gone, the exit status and signal are gathered to explain why, and the test
  // stops.
  if (!connect_ok(port)) {
    ADD_FAILURE() << "exit " << child.wait_exit(2) << " signal " << child.term_signal() << child.out() << child.err();
    return;
  }
  EXPECT_EQ(test::http_request(port, "GET", "/healthz").body, "ok");
  child.signal(SIGINT);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

// Startup that cannot create its I/O services exits 1 with an error naming them, before any
// listening line.
TEST(Process, TooFewDescriptorsForItsServicesStopStartup) {
  test::TestDatabase db;
  const std::uint16_t port = test::free_loopback_port();
  // Below what one reactor per processor needs.
  Child child({}, test::server_env(db.url(), port), 10);
  EXPECT_EQ(child.wait_exit(), 1) << child.out();
  EXPECT_EQ(child.err().rfind("Error: could not make the I/O services", 0), 0u) << child.err();
  EXPECT_EQ(child.out().find("listening"), std::string::npos) << child.out();
}

// The trailer line is "X: " plus 65534 bytes, 65537 in all. It must draw a 400 answer, not a
// dropped connection.
TEST(Process, HugeTrailerOnAPublicRouteIsRefusedAndServingGoesOn) {
  test::TestDatabase db;
  const std::uint16_t port = test::free_loopback_port();
  Child child({}, test::server_env(db.url(), port));
  ASSERT_TRUE(child.wait_for("listening on")) << child.out() << child.err();
  const std::string head =
      "POST /v1/account/request-code HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string answer = test::raw_exchange(port, head + "0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 3000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
  // A trailer of ordinary size still reaches the body extraction.
  const std::string small = test::raw_exchange(port, head + "2\r\n{}\r\n0\r\nX: a\r\n\r\n", 1000);
  EXPECT_EQ(small.rfind("HTTP/1.1 422", 0), 0u) << small;
  EXPECT_EQ(test::http_request(port, "GET", "/healthz").body, "ok");
  child.signal(SIGINT);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

// 99999 and 65536 exceed the 16-bit port range. "http" is a service name, not a number, and "-80"
// is negative; each is refused before listening.
TEST(Process, ListeningPortOutOfRangeStopsStartup) {
  test::TestDatabase db;
  for (const char* address : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:http", "127.0.0.1:-80"}) {
    auto env = test::server_env(db.url(), 0);
    env["BIND_ADDR"] = address;
    Child child({}, env);
    EXPECT_EQ(child.wait_exit(), 1) << address;
    EXPECT_EQ(child.err().rfind("Error: ", 0), 0u) << child.err();
    EXPECT_EQ(child.out().find("listening"), std::string::npos) << child.out();
  }
}

// Two server processes share one database. Since they share no memory, the checks below can hold
// only if versions are allocated and rows locked through the database.
TEST(Process, TwoProcessesOnOneDatabaseShareItsLocks) {
  test::TestDatabase db;
  const std::uint16_t ports[] = {test::free_loopback_port(), test::free_loopback_port()};
  Child first({}, test::server_env(db.url(), ports[0]));
  ASSERT_TRUE(first.wait_for("listening on")) << first.out() << first.err();
  Child second({}, test::server_env(db.url(), ports[1]));
  ASSERT_TRUE(second.wait_for("listening on")) << second.out() << second.err();

  test::TestDevice admin, other_admin;
  const std::string vault = test::create_vault(ports[0], admin);
  ASSERT_FALSE(vault.empty());
  test::add_member(db, vault, other_admin.pubkey(), "admin");
  const std::string records = test::vault_path(vault) + "/records";

  // Pushes raced through both processes: every acknowledged change is stored with its version, and
  // the versions are unique and contiguous.
  constexpr int pushers = 8, pushes_each = 5, batch = 40;
  // The mutex guards the three shared collections. It is taken only after send returns, so
  // requests from different threads overlap.
  std::mutex mutex;
  std::map<std::string, std::int64_t> acknowledged;
  std::vector<std::int64_t> versions;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < pushers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < pushes_each; ++i) {
        boost::json::array changes;
        for (int c = 0; c < batch; ++c) {
          changes.push_back({{"id", util::to_string(util::random_uuid())}, {"record_type", "host"},
                             {"encrypted_blob_b64", "AAEC"}});
        }
        // Odd threads push as the second admin. (t + i) % 2 alternates the port, so each process
        // serves both admins.
        const auto r = (t % 2 ? other_admin : admin)
                           .send(ports[(t + i) % 2], "POST", records,
                                 boost::json::serialize(boost::json::object{{"changes", std::move(changes)}}));
        std::lock_guard lock(mutex);
        if (r.status != 200) {
          failures.push_back(std::to_string(r.status) + " " + r.body);
          // A failed push is recorded and its answer left unparsed. Any failure fails the test
          // after the join.
          continue;
        }
        const auto answer = boost::json::parse(r.body);
        for (const auto& p : answer.at("pushed").as_array()) {
          const std::int64_t v = p.at("version").as_int64();
          acknowledged[std::string(p.at("id").as_string())] = v;
          versions.push_back(v);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  // 8 pushers times 5 pushes times 40 changes is 1600 records. The sorted versions must be exactly
  // 1 to 1600, and next_version must then be 1601.
  constexpr int total = pushers * pushes_each * batch;
  std::sort(versions.begin(), versions.end());
  ASSERT_EQ(versions.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(versions[i], i + 1);
  std::map<std::string, std::int64_t> stored;
  for (const auto& row : db.sql("SELECT id::text, version FROM records WHERE vault_id = $1", {vault}))
    stored[*row[0]] = std::stoll(*row[1]);
  // Every acknowledged id is stored with exactly the version its answer gave.
  EXPECT_EQ(stored, acknowledged);
  EXPECT_EQ(db.scalar("SELECT next_version FROM vault_counters WHERE vault_id = $1", {vault}),
            std::to_string(total + 1));

  // The last two admins demote each other, one through each process, both held at the vault row
  // until they wait there together: one demotion stands, and the other caller, no admin by then, is
  // refused.
  test::SyncSession holder(db.url());
  holder.exec("BEGIN");
  // The holder's row lock makes both PATCH requests wait on the vault row.
  holder.exec("SELECT 1 FROM vaults WHERE vault_id = $1 FOR NO KEY UPDATE", {vault});
  const std::string demote = R"({"role":"viewer"})";
  auto one = std::async(std::launch::async, [&] {
    return admin.send(ports[0], "PATCH", test::vault_path(vault) + "/members/" + other_admin.pubkey(), demote);
  });
  auto two = std::async(std::launch::async, [&] {
    return other_admin.send(ports[1], "PATCH", test::vault_path(vault) + "/members/" + admin.pubkey(), demote);
  });
  bool both_wait = false;
  // Polls up to 3000 times 10 ms, about 30 s, until two backends are waiting on a lock. The holder
  // itself is not waiting.
  for (int i = 0; i < 3000 && !both_wait; ++i) {
    both_wait = db.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND wait_event_type = 'Lock'") == "2";
    if (!both_wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  holder.exec("COMMIT");
  EXPECT_TRUE(both_wait);
  std::multiset<std::string> answers;
  for (auto* f : {&one, &two}) {
    const auto r = f->get();
    answers.insert(std::to_string(r.status) + " " + r.body);
  }
  // A multiset is used because which process finishes first is not fixed. One gets 200 with an
  // empty body; the other, no longer an admin, gets 403.
  EXPECT_EQ(answers, (std::multiset<std::string>{"200 ", "403 admin access required"}));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM vault_members WHERE vault_id = $1 AND role = 'admin'", {vault}), "1");
}

// The pool's size at either end of its range serves.
TEST(Process, PoolSizeAtItsBoundsServes) {
  test::TestDatabase db;
  // Both bounds reuse the same database, each run on a fresh port. Creating a vault shows the pool
  // actually serves at that size.
  for (const char* size : {"1", "10000"}) {
    const std::uint16_t port = test::free_loopback_port();
    auto env = test::server_env(db.url(), port);
    env["DATABASE_MAX_CONNECTIONS"] = size;
    Child child({}, env);
    ASSERT_TRUE(child.wait_for("listening on")) << size << child.out() << child.err();
    test::TestDevice device;
    EXPECT_FALSE(test::create_vault(port, device).empty()) << size;
    child.signal(SIGINT);
    EXPECT_EQ(child.wait_exit(), 0) << size << child.err();
  }
}
