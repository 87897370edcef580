// A database that stops answering without closing (a stuck relay, a busy server): no request
// waits on it for ever, the server keeps serving, and the pool recovers once bytes flow again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg/pool.hpp"
#include "routes/records.hpp"
#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/relay.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// What a connection that went silent fails with (its bound follows).
constexpr std::string_view silent_text = "no answer from the database for ";

// One GET that must be answered within `bound`; status 0 when it was not.
test::HttpResponse get_within(std::uint16_t port, const std::string& target, const test::Headers& headers,
                              Clock::duration bound) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bool answered = false;
  socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code ec) {
    if (ec) return;
    bhttp::async_write(socket, req, [&](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      bhttp::async_read(socket, buffer, res, [&](boost::system::error_code ec, std::size_t) { answered = !ec; });
    });
  });
  io.run_for(bound);
  test::HttpResponse out;
  if (!answered) return out;
  out.status = res.result_int();
  out.body = res.body();
  return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ---- through the server ----

// The server's pool, with its defaults, reaches the database through a relay that goes silent while
// pulls run. Each pull answers 500 within 40 s (the bound is 30 s), health checks answer meanwhile,
// and once the relay forwards again a pull answers 200 within a few seconds.
TEST(DatabaseSilence, PullsFailInTimeWhileTheRelayIsSilentAndWorkOnceItForwards) {
  const auto cluster = test::url_address(test::test_database_url());
  test::Relay relay(cluster.host, cluster.port);
  test::TestServer server(
      [&](Config& c) { c.database_url = test::url_with_address(c.database_url, {"127.0.0.1", relay.port()}); });
  const auto port = server.port();
  const int connections = static_cast<int>(server.pool().options().max_connections);

  test::TestDevice admin;
  const std::string vault = test::create_vault(port, admin);
  ASSERT_FALSE(vault.empty());
  const std::string records = test::vault_path(vault) + "/records";
  const std::string record = util::to_string(util::random_uuid());
  ASSERT_EQ(admin.send(port, "POST", records,
                       R"({"changes":[{"id":")" + record + R"(","record_type":"host","encrypted_blob_b64":"AAEC"}]})")
                .status,
            200u);
  auto pull = [&](Clock::duration bound) { return get_within(port, records, admin.sign("GET", records, ""), bound); };
  ASSERT_EQ(pull(10s).status, 200u);

  // The pulls' statements are sent while the relay still forwards, and wait behind a lock; the
  // relay goes silent, and then their answers set off.
  test::SyncSession locker(server.db().url());
  locker.exec("BEGIN; LOCK TABLE records IN ACCESS EXCLUSIVE MODE");
  test::LogCapture log;
  const int pulls = connections + 2;  // two of them wait for a connection
  struct Outcome {
    test::HttpResponse answer;
    Clock::duration took{};
  };
  std::vector<Outcome> outcomes(pulls);
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < pulls; ++i) {
    clients.emplace_back([&, i] {
      const auto start = Clock::now();
      outcomes[i].answer = pull(40s);
      outcomes[i].took = Clock::now() - start;
      ++finished;
    });
  }
  test::SyncSession watcher(server.db().url());
  const auto lock_waits = [&] {
    return std::stoi(*watcher.exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                   "AND wait_event_type = 'Lock'")[0][0]);
  };
  for (const auto give_up = Clock::now() + 20s; lock_waits() < connections && Clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lock_waits(), connections);
  relay.pause();
  locker.exec("COMMIT");

  int health_checks = 0;
  while (finished < pulls) {
    const auto health = get_within(port, "/healthz", {}, 5s);
    EXPECT_EQ(health.status, 200u) << "health check " << health_checks;
    ++health_checks;
    std::this_thread::sleep_for(2s);
  }
  for (auto& t : clients) t.join();
  const std::string lines = log.stop();
  EXPECT_GE(health_checks, 5);
  for (int i = 0; i < pulls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].answer.status, 500u)
        << "after " << std::chrono::duration<double>(outcomes[i].took).count() << "s";
    EXPECT_EQ(outcomes[i].answer.body, "internal error");
  }
  const std::string db_error = "ERROR " + std::string(routes::records::target) + ": db error: ";
  // Those holding a connection fail on its silence, the others on the acquire time-out.
  EXPECT_EQ(count_of(lines, db_error), static_cast<std::size_t>(pulls)) << lines;
  EXPECT_EQ(count_of(lines, db_error + std::string(silent_text)), static_cast<std::size_t>(connections)) << lines;

  relay.resume();
  const auto after = pull(10s);
  EXPECT_EQ(after.status, 200u);
  EXPECT_NE(after.body.find(record), std::string::npos) << after.body;
}

// ---- the pool through a relay, with a short bound ----

// Short for the tests' sake, yet long beside the steps that must not trip it on a loaded machine.
constexpr std::chrono::milliseconds bound = 2s;

class SilenceTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    const auto cluster = test::url_address(database_url());
    relay.emplace(cluster.host, cluster.port);
  }
  std::string relayed_url(const std::string& options = "") const {
    const std::string url = test::url_with_address(database_url(), {"127.0.0.1", relay->port()});
    return options.empty() ? url : url + (url.find('?') == std::string::npos ? "?" : "&") + options;
  }
  std::shared_ptr<pg::Pool> relayed_pool(pg::PoolOptions options = {}) {
    return pg::Pool::create(io.get_executor(), relayed_url(), options);
  }
  std::shared_ptr<pg::Pool> direct_pool(pg::PoolOptions options = {}) {
    return pg::Pool::create(io.get_executor(), database_url(), options);
  }
  // The failure the task ends with ("" when it succeeds); a failure of the test when it takes longer than `patience`.
  static awaitable<std::string> outcome_within(Clock::duration patience, awaitable<void> task) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, patience);
    auto first = co_await (failure_of(std::move(task)) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      ADD_FAILURE() << "no outcome within " << std::chrono::duration<double>(patience).count() << "s";
      co_return "(none)";
    }
    co_return std::get<0>(first);
  }
  static awaitable<std::string> failure_of(awaitable<void> task) {
    try {
      co_await std::move(task);
    } catch (const pg::Error& e) {
      co_return e.what();
    }
    co_return "";
  }
  static int active_sessions(const std::string& query_prefix) {
    return std::stoi(*sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND state = 'active' AND starts_with(query, $1)",
                          {query_prefix})[0][0]);
  }

  std::optional<test::Relay> relay;
};

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Rows that the server sends one at a time, `pace` apart, each larger than its send buffer so that
// it leaves at once.
std::string paced_rows(int rows, double pace) {
  return "SELECT g, repeat('x', 20000) FROM generate_series(1, " + std::to_string(rows) + ") g, LATERAL pg_sleep(" +
         std::to_string(pace) + " * sign(g))";
}

TEST_F(SilenceTest, WorkThatGetsNoAnswerFailsWithinTheBoundAndTheNextRunsOnAFreshConnection) {
  struct Case {
    const char* name;
    // Pauses the relay at its moment and then waits on the silence.
    std::function<awaitable<void>(pg::Pool&, test::Relay&)> work;
  };
  const std::vector<Case> cases = {
      {"a statement whose answer never comes",
       [](pg::Pool& pool, test::Relay& relay) -> awaitable<void> {
         relay.pause();
         co_await pool.query("SELECT 1");
       }},
      {"a statement that cannot all be sent",
       [](pg::Pool& pool, test::Relay& relay) -> awaitable<void> {
         const Bytes big(std::size_t{48} << 20, std::uint8_t{7});
         relay.pause();
         co_await pool.query("SELECT length($1)", big);
       }},
      {"the rows of a pipeline that stop coming",
       [](pg::Pool& pool, test::Relay& relay) -> awaitable<void> {
         pg::Session db(pool);
         auto pipe = co_await db.pipeline();
         pipe.add("SELECT 1");
         const std::string rows_sql = paced_rows(100, 0.05);
         pipe.add(rows_sql);
         pipe.sync();
         co_await pipe.next();
         auto rows = co_await db.stream_next(pipe);
         EXPECT_TRUE((co_await rows.next()).has_value());
         relay.pause();
         while (co_await rows.next()) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No round trip before the connection is handed out: the silence to meet is the work's own.
    auto pool = relayed_pool({.max_connections = 1, .acquire_timeout = bound, .ping_before_acquire = false});
    run([&]() -> awaitable<void> {
      const int pid = (co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0);
      const auto start = Clock::now();
      const std::string error = co_await outcome_within(15s, c.work(*pool, *relay));
      EXPECT_TRUE(error.starts_with(silent_text)) << error;
      EXPECT_LT(Clock::now() - start, 10s);
      EXPECT_EQ(pool->status().open, 0u) << "the silent connection is closed";
      relay->resume();
      auto fresh = [&]() -> awaitable<void> {
        const int next = (co_await pool->query("SELECT pg_backend_pid()"))[0].get<std::int32_t>(0);
        EXPECT_NE(next, pid);
      };
      EXPECT_EQ(co_await outcome_within(10s, fresh()), "");
    });
  }
}

// A server that stays busy past the bound: the statement fails, and a cancel request stops it
// there rather than leaving it running for nobody.
TEST_F(SilenceTest, AStatementPastTheBoundFailsAndIsCancelled) {
  auto pool = direct_pool({.acquire_timeout = bound});
  run([&]() -> awaitable<void> {
    auto sleep = [&]() -> awaitable<void> { co_await pool->execute("SELECT pg_sleep(60)"); };
    const std::string error = co_await outcome_within(15s, sleep());
    EXPECT_TRUE(error.starts_with(silent_text)) << error;
    const auto give_up = Clock::now() + 20s;
    while (active_sessions("SELECT pg_sleep(60)") > 0 && Clock::now() < give_up) co_await sleep_for(50ms);
    EXPECT_EQ(active_sessions("SELECT pg_sleep(60)"), 0);
  });
}

// The bound is on silence, not on the length of the work: rows that keep coming, and a reader that
// takes its time between them, go on for more than twice the bound.
TEST_F(SilenceTest, RowsThatKeepComingOutlastTheBound) {
  auto pool = direct_pool({.max_connections = 1, .acquire_timeout = bound});
  run([&]() -> awaitable<void> {
    const auto start = Clock::now();
    int count = 0;
    const std::string sql = paced_rows(16, 0.25);
    auto read = [&]() -> awaitable<void> {
      auto rows = co_await pool->stream(sql);
      while (auto row = co_await rows.next()) {
        if (++count == 8) co_await sleep_for(bound + 1s);
      }
    };
    const std::string error = co_await outcome_within(30s, read());
    EXPECT_EQ(error, "");
    EXPECT_EQ(count, 16);
    EXPECT_GT(Clock::now() - start, 2 * bound);
  });
}

// Migrations may run, or wait for another process's, far longer than the bound; the connection
// that ran them is bounded again once it is back in the pool.
TEST_F(SilenceTest, MigrationsWaitPastTheBound) {
  test::TestDatabase db;
  test::SyncSession locker(db.url());
  locker.exec("BEGIN; LOCK TABLE _tessaran_migrations IN ACCESS EXCLUSIVE MODE");
  std::thread release([&] {
    std::this_thread::sleep_for(bound + 1500ms);
    locker.exec("COMMIT");
  });
  std::shared_ptr<pg::Pool> pool;
  std::string error;
  run([&]() -> awaitable<void> {
    auto connect = [&]() -> awaitable<void> {
      pool = co_await db::connect(db.url(), pg::PoolOptions{.max_connections = 1, .acquire_timeout = bound});
    };
    error = co_await outcome_within(30s, connect());
  });
  release.join();
  EXPECT_EQ(error, "");
  ASSERT_TRUE(pool);
  run([&]() -> awaitable<void> {
    auto sleep = [&]() -> awaitable<void> { co_await pool->execute("SELECT pg_sleep(8)"); };
    const std::string later = co_await outcome_within(15s, sleep());
    EXPECT_TRUE(later.starts_with(silent_text)) << later;
  });
}

// ---- keepalives ----

struct Keepalive {
  int on = 0, idle = 0, interval = 0, count = 0;
};

// The options of this process's socket connected from `local_port`.
std::optional<Keepalive> keepalive_of(std::uint16_t local_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != local_port)
      continue;
    Keepalive k;
    socklen_t size = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.on, &size);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &size);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &size);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, &size);
    return k;
  }
  return std::nullopt;
}

TEST_F(SilenceTest, DatabaseSocketsSendKeepalivesUnlessTheUrlSaysOtherwise) {
  struct Case {
    std::string options;
    bool on;
    int idle;  // 0: the server's own choice, which must notice a dead peer within two minutes
  };
  const std::vector<Case> cases = {
      {"", true, 0},
      {"keepalives_idle=77", true, 77},
      {"keepalives=0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto pool = pg::Pool::create(io.get_executor(), relayed_url(c.options));
    run([&]() -> awaitable<void> {
      auto conn = co_await pool->acquire();
      const auto clients = relay->client_ports();
      EXPECT_FALSE(clients.empty());
      if (clients.empty()) co_return;
      const auto k = keepalive_of(clients.back());
      EXPECT_TRUE(k.has_value()) << "no socket from port " << clients.back();
      if (!k) co_return;
      EXPECT_EQ(k->on != 0, c.on);
      if (!c.on) co_return;
      if (c.idle != 0) {
        EXPECT_EQ(k->idle, c.idle);
      } else {
        EXPECT_LE(k->idle + k->interval * k->count, 120) << k->idle << " " << k->interval << " " << k->count;
      }
    });
  }
}

}  // namespace
