// Where an open goes: every address of a name, the hosts that failed lately last, and the URL, the
// service file and the environment read as libpq (and so psql) reads them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <array>
#include <atomic>
#include <iterator>
#include <latch>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <random>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg/connection.hpp"
#include "pg/hosts.hpp"
#include "pg/pool.hpp"
#include "support/child.hpp"
#include "support/cluster.hpp"
#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/openssh.hpp"
#include "support/scenario.hpp"
#include "support/relay.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Environment variables of this process for one scope, put back as they were afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A program started in a mount namespace of its own, with files bound over others there (a hosts
// file, a resolver's configuration), under an environment of only `vars`; its standard output and
// error together. Killed at the end unless it has exited.
class Isolated {
 public:
  using Binds = std::vector<std::pair<std::string, std::string>>;  // file, where it is seen
  Isolated(std::vector<std::string> args, const std::map<std::string, std::string>& vars, const Binds& binds = {}) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    // Made before the fork: the child makes only async-signal-safe calls until it execs.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(null, 0);
      dup2(pipe_fds[1], 1);
      dup2(pipe_fds[1], 2);
      if (!binds.empty()) {
        if (unshare(CLONE_NEWNS) != 0) _exit(120);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
        for (const auto& [file, seen_as] : binds) {
          if (mount(file.c_str(), seen_as.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(122);
        }
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(null);
    close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
  ~Isolated() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  Isolated(const Isolated&) = delete;
  Isolated& operator=(const Isolated&) = delete;

  // Until its output holds `text`; false when the time runs out or the output ends first.
  bool wait_for(const std::string& text, Clock::duration limit) {
    const auto give_up = Clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (!read_some(give_up)) return false;
    }
    return true;
  }
  // The exit status once it has exited (-1 on a signal), or none when `limit` passes first.
  std::optional<int> wait_exit(Clock::duration limit) {
    const auto give_up = Clock::now() + limit;
    while (read_some(give_up)) {
    }
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() >= give_up) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  void signal(int sig) { kill(pid_, sig); }
  const std::string& output() const { return output_; }

 private:
  bool read_some(Clock::time_point give_up) {
    const auto left = give_up - Clock::now();
    if (left <= 0s) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms(left)) + 1) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

// psql's own connection for a URL under an environment of only `vars`: its exit status, what it
// wrote, and libpq's words without psql's own prefix.
struct PsqlOutcome {
  int status = -1;
  std::string err;
  std::string libpq_text() const {
    constexpr std::string_view prefix = "psql: error: ";
    std::string text = err.starts_with(prefix) ? err.substr(prefix.size()) : err;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
};
PsqlOutcome psql_connects(const std::string& url, const std::map<std::string, std::string>& vars,
                          const Isolated::Binds& binds = {}) {
  auto env = vars;
  env.emplace("PATH", "/usr/bin:/bin");
  Isolated psql({"/usr/bin/psql", "-X", "-w", "-q", "-o", "/dev/null", "-c", "SELECT 1", url}, env, binds);
  PsqlOutcome out;
  out.status = psql.wait_exit(60s).value_or(-2);
  out.err = psql.output();
  return out;
}

// A loopback server that speaks only the start of PostgreSQL's protocol: it declines encryption,
// takes the startup packet and answers it with one error, or closes the connection, as a server
// that is starting up, full, or refusing the login would. It counts the connections it accepts.
class StartupServer {
 public:
  struct Answer {
    std::string sqlstate;  // none: the connection is closed instead
    std::string message;
  };
  explicit StartupServer(Answer answer, const std::string& address = "127.0.0.1", std::uint16_t port = 0)
      : answer_(std::move(answer)), acceptor_(io_) {
    const asio::ip::tcp::endpoint at(asio::ip::make_address(address), port);
    acceptor_.open(at.protocol());
    if (at.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true));
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        ++connections_;
        serve(socket);
      }
    });
  }
  ~StartupServer() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  StartupServer(const StartupServer&) = delete;
  StartupServer& operator=(const StartupServer&) = delete;
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }

 private:
  void serve(asio::ip::tcp::socket& socket) const {
    boost::system::error_code ec;
    for (;;) {
      std::array<unsigned char, 8> head{};
      asio::read(socket, asio::buffer(head), ec);
      if (ec) return;
      const std::uint32_t length = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
      const std::uint32_t code = (head[4] << 24) | (head[5] << 16) | (head[6] << 8) | head[7];
      // The requests for TLS (80877103) and GSS encryption (80877104): declined.
      if (length == 8 && (code == 80877103 || code == 80877104)) {
        asio::write(socket, asio::buffer("N", 1), ec);
        continue;
      }
      std::vector<char> rest(length > 8 && length < 10000 ? length - 8 : 0);
      asio::read(socket, asio::buffer(rest), ec);
      if (answer_.sqlstate.empty()) return;
      std::string fields;
      for (const std::string& f : {std::string("SFATAL"), std::string("VFATAL"), "C" + answer_.sqlstate,
                                   "M" + answer_.message}) {
        fields += f;
        fields += '\0';
      }
      fields += '\0';
      const std::uint32_t n = static_cast<std::uint32_t>(fields.size() + 4);
      std::string reply = "E";
      for (int shift : {24, 16, 8, 0}) reply += static_cast<char>((n >> shift) & 0xff);
      reply += fields;
      asio::write(socket, asio::buffer(reply), ec);
      return;
    }
  }

  const Answer answer_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

const StartupServer::Answer starting_up{"57P03", "the database system is starting up"};

// One connection opened with `params`, as the pool opens it: whether it served, or libpq's words.
struct Opened {
  bool served = false;
  std::string error;
};
Opened open_one(asio::io_context& io, const std::shared_ptr<const pg::ConnectParams>& params) {
  return test::run_async(io, [&]() -> awaitable<Opened> {
    const auto executor = co_await asio::this_coro::executor;
    pg::ConnectionSettings settings;
    Opened out;
    try {
      auto conn = co_await pg::Connection::open(executor, params, settings, Clock::now() + 30s);
      co_await conn->batch("SELECT 1");
      out.served = true;
    } catch (const pg::Error& e) {
      out.error = e.what();
    }
    co_return out;
  });
}

// What a start of the server takes here when its first connection is made at once.
Clock::duration plain_start(const std::string& url) {
  const auto start = Clock::now();
  test::Child server({}, test::server_env(url, test::free_loopback_port()));
  EXPECT_TRUE(server.wait_for("listening on", 60)) << server.out() << server.err();
  return Clock::now() - start;
}

class PgHostsTest : public test::DatabaseTest {};

// The host psql reaches for a URL form and the one the pool reaches are the same: the relay in
// front of the test database that each connected through, or none when both fail (then with the
// same refusal). Working out where to go sends nothing anywhere: the pool makes one connection.
TEST_F(PgHostsTest, TheHostLibpqChoosesIsTheHostThePoolReaches) {
  const auto served = test::url_address(database_url());
  test::Relay a(served.host, served.port), c(served.host, served.port);
  const StartupServer::Answer wrong_password{"28P01", "password authentication failed for user \"postgres\""};
  StartupServer refusing(wrong_password);
  test::TempDir dir;
  const std::string service_file = dir / "pg_service.conf";
  // A port that refuses: a relay's, gone.
  std::uint16_t refused_port = 0;
  {
    test::Relay gone(served.host, served.port);
    refused_port = gone.port();
  }
  // Longer than lines were once read here, within what libpq reads.
  const std::string long_line = "# " + std::string(298, '-') + "\n";
  {
    std::ofstream out(service_file);
    out << "[tess]\nport=" << c.port() << "\n[tess_hosts]\nhost=127.0.0.1,127.0.0.1\nport=" << refused_port << ","
        << c.port() << "\n[tess_long]\n" << long_line << "host=127.0.0.1\nport=" << c.port() << "\n[other]\n"
        << long_line << "[tess_after_long]\nhost=127.0.0.1\nport=" << c.port() << "\n";
  }
  const std::string db = database_name();
  const std::string A = std::to_string(a.port()), C = std::to_string(c.port());
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::string> env;
    const test::Relay* reached;
  };
  const std::vector<Case> cases = {
      {"an empty port element is 5432, not PGPORT's", "postgresql://postgres@127.0.0.1,127.0.0.1:" + C + "/" + db,
       {{"PGPORT", A}}, &c},
      {"the service file's port before PGPORT",
       "host=127.0.0.1,127.0.0.1 user=postgres dbname=" + db + " service=tess",
       {{"PGPORT", A}, {"PGSERVICEFILE", service_file}}, &c},
      {"the service file's hosts before PGHOST",
       "postgresql:///" + db + "?user=postgres",
       {{"PGHOST", "127.0.0.1"}, {"PGPORT", A}, {"PGSERVICE", "tess_hosts"}, {"PGSERVICEFILE", service_file}}, &c},
      {"a 300-character line in the service's group",
       "postgresql:///" + db + "?user=postgres&service=tess_long",
       {{"PGHOST", "127.0.0.1"}, {"PGPORT", A}, {"PGSERVICEFILE", service_file}}, &c},
      {"a 300-character line in a group before the service's",
       "postgresql:///" + db + "?user=postgres&service=tess_after_long",
       {{"PGHOST", "127.0.0.1"}, {"PGPORT", A}, {"PGSERVICEFILE", service_file}}, &c},
      {"a first host that refuses the login ends the attempt",
       "postgresql://postgres@127.0.0.1:" + std::to_string(refusing.port()) + ",127.0.0.1:" + C + "/" + db,
       {}, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<const test::Relay*> relays = {&a, &c};
    const auto counts = [&] {
      std::vector<std::size_t> n;
      for (const auto* r : relays) n.push_back(r->client_ports().size());
      return n;
    };
    const auto before = counts();
    const auto psql = psql_connects(k.url, k.env);
    const auto after_psql = counts();
    std::optional<std::string> ours_error;
    {
      ScopedEnv env(k.env);
      auto pool = pg::Pool::create(io.get_executor(), k.url, {.acquire_timeout = 20s});
      try {
        run(pool->open());
      } catch (const pg::Error& e) {
        ours_error = e.what();
      }
    }
    const auto after_ours = counts();
    for (std::size_t i = 0; i < relays.size(); ++i) {
      const bool psql_reached = after_psql[i] > before[i];
      EXPECT_EQ(psql_reached, relays[i] == k.reached) << "psql, relay " << i << ": " << psql.err;
      EXPECT_EQ(after_ours[i] - after_psql[i], psql_reached ? 1u : 0u) << "relay " << i << ": " << ours_error.value_or("");
    }
    EXPECT_EQ(psql.status == 0, k.reached != nullptr) << psql.err;
    EXPECT_EQ(!ours_error, k.reached != nullptr) << ours_error.value_or("");
    if (!k.reached && ours_error) {
      EXPECT_EQ(*ours_error, psql.libpq_text());
    }
  }
}

// What a first host can answer while the session starts, with the test database as the second: the
// open goes on to the second where psql does, and otherwise ends with psql's words. A host it went
// on from is tried last by the next open.
TEST_F(PgHostsTest, WhatAFirstHostAnswersDuringTheStartupIsJudgedAsPsqlJudgesIt) {
  const auto served = test::url_address(database_url());
  test::Relay second(served.host, served.port);
  const std::string db = database_name();
  struct Row {
    std::string name;
    StartupServer::Answer answer;
    std::string options;
    bool goes_on;
  };
  const std::vector<Row> rows = {
      {"57P03, starting up", starting_up, "", true},
      {"57P03, shutting down", {"57P03", "the database system is shutting down"}, "", true},
      {"53300, too many connections", {"53300", "sorry, too many clients already"}, "", false},
      {"28P01, a wrong password", {"28P01", "password authentication failed for user \"postgres\""}, "", false},
      {"3D000, a missing database", {"3D000", "database \"" + db + "\" does not exist"}, "", false},
      {"28000, no entry for the host",
       {"28000", "no pg_hba.conf entry for host \"127.0.0.1\", user \"postgres\", database \"" + db +
                     "\", no encryption"},
       "",
       false},
      {"a close during the start-up", {}, "", false},
      {"TLS refused under sslmode=require", starting_up, "?sslmode=require", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StartupServer first(row.answer);
    const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(first.port()) + ",127.0.0.1:" +
                            std::to_string(second.port()) + "/" + db + row.options;
    const auto before = second.client_ports().size();
    const auto psql = psql_connects(url, {});
    const bool psql_went_on = second.client_ports().size() > before;
    EXPECT_EQ(first.connections(), 1);
    const auto params = std::make_shared<const pg::ConnectParams>(pg::ConnectParams::parse(url));
    const auto ours = open_one(io, params);
    const bool ours_went_on = second.client_ports().size() > before + (psql_went_on ? 1 : 0);
    EXPECT_EQ(first.connections(), 2);
    std::printf("%-36s psql: %s | server: %s\n", row.name.c_str(),
                psql.status == 0 ? "next host served" : ("exit " + std::to_string(psql.status) + ", " +
                                                         psql.libpq_text()).c_str(),
                ours.served ? "next host served" : ours.error.c_str());
    EXPECT_EQ(psql_went_on, row.goes_on) << psql.err;
    EXPECT_EQ(psql.status == 0, row.goes_on) << psql.err;
    EXPECT_EQ(ours_went_on, psql_went_on) << ours.error;
    EXPECT_EQ(ours.served, psql.status == 0) << ours.error;
    if (!row.goes_on) {
      EXPECT_EQ(ours.error, psql.libpq_text());
      continue;
    }
    const auto again = open_one(io, params);
    EXPECT_TRUE(again.served) << again.error;
    EXPECT_EQ(first.connections(), 2) << "the host that could not take connections was tried first again";
  }
}

// When no host serves, the words of every host are libpq's own, in psql's order.
TEST_F(PgHostsTest, WhenNoHostServesTheWordsOfEachAreLibpqs) {
  StartupServer first(starting_up);
  std::uint16_t refused_port = 0;
  {
    test::Relay gone("127.0.0.1", 1);
    refused_port = gone.port();
  }
  const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(first.port()) + ",127.0.0.1:" +
                          std::to_string(refused_port) + "/" + database_name();
  const auto psql = psql_connects(url, {});
  EXPECT_NE(psql.status, 0);
  const auto ours = open_one(io, std::make_shared<const pg::ConnectParams>(pg::ConnectParams::parse(url)));
  EXPECT_FALSE(ours.served);
  EXPECT_EQ(ours.error, psql.libpq_text());
}

// An open cut short by its deadline still puts the hosts that failed before it last: the next open
// goes to the host that hung first.
TEST_F(PgHostsTest, AnOpenPastItsDeadlineStillPutsTheHostsThatFailedLast) {
  StartupServer first(starting_up);
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto params = std::make_shared<const pg::ConnectParams>(pg::ConnectParams::parse(
      "postgresql://postgres@127.0.0.1:" + std::to_string(first.port()) + ",127.0.0.1:" +
      std::to_string(silent.local_endpoint().port()) + "/" + database_name() + "?connect_timeout=0"));
  const auto open_within = [&](Clock::duration limit) {
    return test::run_async(io, [&]() -> awaitable<std::string> {
      const auto executor = co_await asio::this_coro::executor;
      pg::ConnectionSettings settings;
      try {
        co_await pg::Connection::open(executor, params, settings, Clock::now() + limit);
      } catch (const pg::Error& e) {
        co_return e.what();
      }
      co_return "";
    });
  };
  // The words name each host and what became of it.
  const std::string expected = fmt::format(
      "{}\nconnection to server at \"127.0.0.1\", port {} failed: FATAL:  the database system is starting up\n"
      "connection to server at \"127.0.0.1\", port {} failed: timeout expired",
      pg::pool_timeout_message, first.port(), silent.local_endpoint().port());
  EXPECT_EQ(open_within(1s), expected);
  EXPECT_EQ(first.connections(), 1);
  const std::string again = fmt::format(
      "{}\nconnection to server at \"127.0.0.1\", port {} failed: timeout expired\nserver at \"127.0.0.1\", port {} "
      "not tried before the time ran out",
      pg::pool_timeout_message, silent.local_endpoint().port(), first.port());
  EXPECT_EQ(open_within(1s), again);
  EXPECT_EQ(first.connections(), 1) << "the host that could not take connections was tried first again";
}

// A name whose first address accepts and never answers and whose second leads to PostgreSQL: the
// first address has its connect_timeout, and the server is served through the second.
TEST(PgHosts, ANameWhoseFirstAddressIsSilentIsServedThroughItsSecond) {
  test::TestDatabase db;
  const auto served = test::url_address(db.url());
  test::Relay relay(served.host, served.port);
  asio::io_context io;
  // On ::1 at the relay's port: the name's first address.
  asio::ip::tcp::acceptor silent(io);
  try {
    silent.open(asio::ip::tcp::v6());
    silent.set_option(asio::ip::v6_only(true));
    silent.bind({asio::ip::make_address("::1"), relay.port()});
    silent.listen();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no ::1 here: " << e.what();
  }
  test::TempDir dir;
  const std::string hosts = dir / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 twice.tessaran.test\n127.0.0.1 twice.tessaran.test\n";
  constexpr auto bound = 2s;
  const std::string url = "postgresql://postgres@twice.tessaran.test:" + std::to_string(relay.port()) + "/" +
                          db.name() + "?connect_timeout=2";
  auto env = test::server_env(url, test::free_loopback_port());
  const auto plain = plain_start(test::url_with_address(db.url(), {"127.0.0.1", relay.port()}));
  const auto start = Clock::now();
  Isolated server({TESSARAN_SERVER_BINARY}, env, {{hosts, "/etc/hosts"}});
  ASSERT_TRUE(server.wait_for("listening on", 60s)) << server.output();
  const auto took = Clock::now() - start;
  std::printf("listening after %lld ms through the second address (%lld ms through the address alone)\n",
              ms(took), ms(plain));
  EXPECT_GE(took, bound - 100ms);
  // connect_timeout and a second, with room for a loaded machine.
  EXPECT_LT(took, plain + bound + 1s + 3s);
}

// A name whose first address answers that the server cannot take connections yet: as psql does,
// the server leaves the name's other address untried and goes on to the next host.
TEST(PgHosts, ANameWhoseFirstAddressCannotTakeConnectionsYetIsLeftForTheNextHost) {
  test::TestDatabase db;
  const auto served = test::url_address(db.url());
  test::Relay same_name(served.host, served.port), next_host(served.host, served.port);
  std::optional<StartupServer> first;
  try {
    // On ::1 at the port of the relay on 127.0.0.1: the name's first address.
    first.emplace(starting_up, "::1", same_name.port());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no ::1 here: " << e.what();
  }
  test::TempDir dir;
  const std::string hosts = dir / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 twice.tessaran.test\n127.0.0.1 twice.tessaran.test\n";
  const Isolated::Binds binds = {{hosts, "/etc/hosts"}};
  const std::string url = "postgresql://postgres@twice.tessaran.test:" + std::to_string(same_name.port()) +
                          ",127.0.0.1:" + std::to_string(next_host.port()) + "/" + db.name();
  const auto psql = psql_connects(url, {}, binds);
  EXPECT_EQ(psql.status, 0) << psql.err;
  EXPECT_EQ(first->connections(), 1);
  EXPECT_EQ(same_name.client_ports().size(), 0u) << "psql tried the name's second address";
  EXPECT_EQ(next_host.client_ports().size(), 1u);
  Isolated server({TESSARAN_SERVER_BINARY}, test::server_env(url, test::free_loopback_port()), binds);
  ASSERT_TRUE(server.wait_for("listening on", 60s)) << server.output();
  EXPECT_EQ(first->connections(), 2);
  EXPECT_EQ(same_name.client_ports().size(), 0u) << "the server tried the name's second address";
  EXPECT_GE(next_host.client_ports().size(), 2u);
}

// Start-up with a first host that is starting up serves from the second at once, as psql connects.
TEST(PgHosts, StartupGoesPastAFirstHostThatIsStartingUp) {
  test::TestDatabase db;
  const auto served = test::url_address(db.url());
  StartupServer first(starting_up);
  const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(first.port()) + "," + served.host +
                          ":" + std::to_string(served.port) + "/" + db.name();
  auto start = Clock::now();
  const auto psql = psql_connects(url, {});
  const auto psql_took = Clock::now() - start;
  EXPECT_EQ(psql.status, 0) << psql.err;
  const auto plain = plain_start(db.url());
  start = Clock::now();
  test::Child server({}, test::server_env(url, test::free_loopback_port()));
  ASSERT_TRUE(server.wait_for("listening on", 60)) << server.out() << server.err();
  const auto took = Clock::now() - start;
  std::printf("listening after %lld ms past the starting host (%lld ms with the second host alone); psql "
              "connected and ran its statement in %lld ms\n",
              ms(took), ms(plain), ms(psql_took));
  EXPECT_EQ(first.connections(), 2);
  EXPECT_EQ(server.err().find("starting up"), std::string::npos) << server.err();
}

// A service file libpq refuses, or a service it does not know, ends start-up with libpq's words,
// which psql gives too, and nothing is sent to the server the file names.
TEST(PgHosts, StartupEndsWithLibpqsWordsForAServiceFileItRefuses) {
  test::TestDatabase db;
  const auto served = test::url_address(db.url());
  test::Relay named(served.host, served.port);
  test::TempDir dir;
  const std::string group = "host=127.0.0.1\nport=" + std::to_string(named.port()) + "\n";
  // libpq reads lines of up to 1021 characters.
  const std::string too_long = "# " + std::string(1020, '-') + "\n";
  struct Row {
    std::string name;
    std::optional<std::string> file;  // none: the file is missing
    std::string service;
    bool names_file;
  };
  const std::vector<Row> rows = {
      {"a line longer than libpq reads, in the group", "[tess]\n" + too_long + group, "tess", true},
      {"a line longer than libpq reads, in an earlier group", "[other]\n" + too_long + "[tess]\n" + group, "tess",
       true},
      {"a line libpq cannot parse", "[tess]\nhost\n" + group, "tess", true},
      {"a group the file lacks", "[other]\n" + group, "tess", false},
      {"a missing file", std::nullopt, "tess", true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string file = dir / ("pg_service_" + std::to_string(i) + ".conf");
    if (row.file) std::ofstream(file) << *row.file;
    const std::map<std::string, std::string> vars = {{"PGSERVICEFILE", file}};
    const std::string url = "postgresql:///" + db.name() + "?user=postgres&service=" + row.service;
    const auto psql = psql_connects(url, vars);
    EXPECT_NE(psql.status, 0);
    auto env = test::server_env(url, test::free_loopback_port());
    env.insert(vars.begin(), vars.end());
    test::Child server({}, env);
    EXPECT_EQ(server.wait_exit(), 1) << server.out() << server.err();
    std::printf("%-50s psql: %s | server: %s\n", row.name.c_str(), psql.libpq_text().c_str(),
                test::trim(server.err()).c_str());
    EXPECT_EQ(server.err(), "Error: " + psql.libpq_text() + "\n");
    EXPECT_EQ(server.err().find(file) != std::string::npos, row.names_file) << server.err();
    EXPECT_EQ(named.client_ports().size(), 0u);
  }
}

// A UDP port on a loopback address of its own at the resolver's port, which takes queries and
// answers none.
class SilentResolver {
 public:
  SilentResolver() {
    std::random_device random;
    for (int tries = 0; tries < 20 && fd_ < 0; ++tries) {
      address_ = fmt::format("127.{}.{}.{}", 1 + random() % 250, 1 + random() % 250, 2 + random() % 250);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
        fd_ = fd;
      } else {
        error_ = std::strerror(errno);
        ::close(fd);
      }
    }
  }
  ~SilentResolver() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;
  bool ready() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }
  // The queries that have come so far.
  int queries() {
    char buf[1500];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++queries_;
    return queries_;
  }

 private:
  int fd_ = -1;
  int queries_ = 0;
  std::string address_, error_;
};

// A first host whose name the resolver never answers: start-up gives the lookup the host's
// connect_timeout and serves from the second host, later opens go to the second host first, and the
// lookup still hanging holds up no exit.
TEST(PgHosts, ALookupThatHangsIsTheHostsFailureAndHoldsUpNoExit) {
  SilentResolver resolver;
  if (!resolver.ready()) GTEST_SKIP() << "no resolver port here: " << resolver.error();
  test::TestDatabase db;
  const auto served = test::url_address(db.url());
  test::Relay second(served.host, served.port);
  test::TempDir dir;
  // Only the files and the silent resolver answer names; it is asked once, for as long as a
  // resolver may be waited for.
  const std::string hosts = dir / "hosts", resolv = dir / "resolv.conf", nsswitch = dir / "nsswitch.conf";
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n";
  std::ofstream(resolv) << "nameserver " << resolver.address() << "\noptions timeout:30 attempts:5\n";
  std::ofstream(nsswitch) << "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n";
  const Isolated::Binds binds = {{hosts, "/etc/hosts"}, {resolv, "/etc/resolv.conf"}, {nsswitch, "/etc/nsswitch.conf"}};
  constexpr auto bound = 3s;
  const std::string url = "postgresql://postgres@silent.tessaran.test:5432,127.0.0.1:" +
                          std::to_string(second.port()) + "/" + db.name() + "?connect_timeout=3";
  const auto plain = plain_start(test::url_with_address(db.url(), {"127.0.0.1", second.port()}));
  // The server binds its port only once the lookup has run out; a connection of another test may
  // take that port meanwhile, and then the start is made again on another.
  std::optional<Isolated> isolated;
  std::uint16_t port = 0;
  Clock::duration took{};
  bool listening = false;
  for (int tries = 0; tries < 5 && !listening; ++tries) {
    port = test::free_loopback_port();
    const auto start = Clock::now();
    isolated.emplace(std::vector<std::string>{TESSARAN_SERVER_BINARY}, test::server_env(url, port), binds);
    listening = isolated->wait_for("listening on", 60s);
    took = Clock::now() - start;
    if (!listening && isolated->output().find("Address already in use") == std::string::npos) break;
  }
  ASSERT_TRUE(listening) << isolated->output();
  Isolated& server = *isolated;
  EXPECT_GE(resolver.queries(), 1) << "the name was not asked of the silent resolver";
  EXPECT_GE(took, bound - 100ms);
  EXPECT_LT(took, plain + bound + 2s);
  // Each round ends the server's sessions, so that its next request opens a connection and waits
  // for it; one that tried the first host first would wait out the lookup's bound.
  test::TestDevice admin;
  const std::string vault = test::create_vault(port, admin);
  ASSERT_FALSE(vault.empty()) << server.output();
  const std::string records = test::vault_path(vault) + "/records";
  std::vector<long long> waits;
  for (int round = 0; round < 3; ++round) {
    db.sql("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = current_database() "
           "AND pid <> pg_backend_pid()");
    // The relay passes the sessions' ends on to the server a moment later.
    std::this_thread::sleep_for(500ms);
    const auto connections = second.client_ports().size();
    const auto sent = Clock::now();
    EXPECT_EQ(admin.send(port, "GET", records).status, 200u) << server.output();
    const auto waited = Clock::now() - sent;
    waits.push_back(ms(waited));
    EXPECT_GT(second.client_ports().size(), connections) << "round " << round << " opened no connection";
    EXPECT_LT(waited, bound) << "round " << round;
  }
  const auto interrupted = Clock::now();
  server.signal(SIGINT);
  const auto status = server.wait_exit(30s);
  const auto exited = Clock::now() - interrupted;
  std::printf("listening after %lld ms (%lld ms through the second host alone); requests that opened a "
              "connection: %lld, %lld, %lld ms; exit %lld ms after SIGINT\n",
              ms(took), ms(plain), waits[0], waits[1], waits[2], ms(exited));
  EXPECT_EQ(status, 0) << server.output();
  EXPECT_LT(exited, 2s);
}

// The primary hangs and its standby is promoted: the first new connection pays the hung host's
// connect_timeout, the next ones go straight to the promoted host, and once the hung host's verdict
// has run out it is tried first again.
TEST(PgHosts, NewConnectionsAfterAFailoverGoStraightToThePromotedHost) {
  constexpr const char* standby_name = "tessaran_hosts_standby";
  test::Cluster primary(test::Cluster::Primary{standby_name});
  test::Cluster standby(test::Cluster::StandbyOf{primary, standby_name});
  constexpr auto bound = 3s;
  const auto params = std::make_shared<const pg::ConnectParams>(pg::ConnectParams::parse(
      "postgresql://postgres@127.0.0.1:" + std::to_string(primary.port()) + ",127.0.0.1:" +
      std::to_string(standby.port()) + "/postgres?target_session_attrs=read-write&connect_timeout=3"));
  asio::io_context io;
  // The port of the server a fresh connection reaches, and how long the open took.
  const auto open_one = [&]() {
    return test::run_async(io, [&]() -> awaitable<std::pair<int, Clock::duration>> {
      const auto start = Clock::now();
      // Named: g++ 12 destroys a braced temporary of a co_await expression twice.
      const auto executor = co_await asio::this_coro::executor;
      pg::ConnectionSettings settings;
      auto conn = co_await pg::Connection::open(executor, params, settings, start + 30s);
      const auto took = Clock::now() - start;
      auto rows = co_await conn->run("SELECT inet_server_port()", {});
      co_return std::pair{rows[0].get<std::int32_t>(0), took};
    });
  };
  EXPECT_EQ(open_one().first, primary.port());
  primary.freeze();
  standby.promote();
  const auto [first_port, first_took] = open_one();
  EXPECT_EQ(first_port, standby.port());
  EXPECT_GE(first_took, bound - 100ms);
  std::printf("first new connection after the promotion: %lld ms\n", ms(first_took));
  const auto first_done = Clock::now();
  for (int i = 0; i < 4; ++i) {
    const auto [port, took] = open_one();
    std::printf("new connection %d: %lld ms\n", i + 2, ms(took));
    EXPECT_EQ(port, standby.port());
    EXPECT_LT(took, bound - 1s) << "connection " << i + 2 << " waited on the frozen host";
  }
  // Past the verdict's ten seconds the first host is back in its place, and is tried first again.
  std::this_thread::sleep_for(10s - (Clock::now() - first_done) + 200ms);
  const auto [again_port, again_took] = open_one();
  EXPECT_EQ(again_port, standby.port());
  EXPECT_GE(again_took, bound - 100ms);
  primary.thaw();
}

// A setting libpq refuses ends start-up with libpq's words and exit 1, before any host is
// contacted. psql refuses it with the same words and never contacts the second host; a
// connect_timeout, which only libpq's blocking connect reads, it refuses once it has begun its first
// host (a TCP connection, nothing sent on it), and its words then name that host first.
TEST(PgHosts, StartupEndsWithLibpqsWordsForASettingItRefuses) {
  test::TestDatabase db;
  const auto served = test::url_address(db.url());
  test::Relay first(served.host, served.port), second(served.host, served.port);
  struct Row {
    std::string setting;
    std::string words;
    bool psql_begins_first;
  };
  const auto bad_integer = [](const std::string& value, const std::string& option) {
    return fmt::format("invalid integer value \"{}\" for connection option \"{}\"", value, option);
  };
  std::vector<Row> rows;
  for (const std::string value : {"abc", "3abc", "2.5", "99999999999", ""}) {
    rows.push_back({"connect_timeout=" + value, bad_integer(value, "connect_timeout"), true});
  }
  rows.push_back({"sslmode=bogus", "invalid sslmode value: \"bogus\"", false});
  rows.push_back({"target_session_attrs=writable", "invalid target_session_attrs value: \"writable\"", false});
  // Judged at each address before its connect: every host fails with the same words.
  rows.push_back({"keepalives_idle=abc",
                  fmt::format("connection to server at \"127.0.0.1\", port {} failed: {}\nconnection to server at "
                              "\"127.0.0.1\", port {} failed: {}",
                              first.port(), bad_integer("abc", "keepalives_idle"), second.port(),
                              bad_integer("abc", "keepalives_idle")),
                  false});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    const std::string url = fmt::format("postgresql://postgres@127.0.0.1:{},127.0.0.1:{}/{}?{}", first.port(),
                                        second.port(), db.name(), row.setting);
    const auto first_before = first.client_ports().size(), second_before = second.client_ports().size();
    const auto psql = psql_connects(url, {});
    // The relay may accept psql's connection after psql has gone.
    const auto contacted = [&] { return first.client_ports().size() > first_before; };
    for (int i = 0; i < (row.psql_begins_first ? 100 : 10) && !contacted(); ++i) std::this_thread::sleep_for(20ms);
    const bool psql_contacted = contacted();
    const auto first_after_psql = first.client_ports().size();
    EXPECT_NE(psql.status, 0);
    EXPECT_EQ(psql_contacted, row.psql_begins_first);
    EXPECT_EQ(second.client_ports().size(), second_before) << "psql went on to the second host";
    if (row.psql_begins_first) {
      EXPECT_TRUE(psql.libpq_text().ends_with(": " + row.words)) << psql.err;
    } else {
      EXPECT_EQ(psql.libpq_text(), row.words);
    }
    test::Child server({}, test::server_env(url, test::free_loopback_port()));
    EXPECT_EQ(server.wait_exit(), 1) << server.out() << server.err();
    std::this_thread::sleep_for(200ms);
    std::printf("%-30s psql: exit %d, first host contacted: %s | server: exit 1, %s\n", row.setting.c_str(),
                psql.status, psql_contacted ? "yes" : "no", test::trim(server.err()).c_str());
    EXPECT_EQ(server.err(), "Error: " + row.words + "\n");
    EXPECT_EQ(first.client_ports().size(), first_after_psql) << "the server contacted the first host";
    EXPECT_EQ(second.client_ports().size(), second_before) << "the server contacted the second host";
  }
}

// libpq speaking another language (its German messages, as psql speaks them under LANGUAGE=de):
// the settings are still read as libpq merges them, and a value it refuses gets its words in that
// language, as psql gives them.
TEST(PgHosts, SettingsAreReadWhateverLanguageLibpqSpeaks) {
  const std::map<std::string, std::string> german = {{"LANGUAGE", "de"}, {"LC_ALL", "C.UTF-8"}};
  ScopedEnv env(std::map<std::string, std::string>{{"LANGUAGE", "de"}});
  struct Restore {
    std::string messages = std::setlocale(LC_MESSAGES, nullptr), ctype = std::setlocale(LC_CTYPE, nullptr);
    ~Restore() {
      std::setlocale(LC_MESSAGES, messages.c_str());
      std::setlocale(LC_CTYPE, ctype.c_str());
    }
  } restore;
  if (!std::setlocale(LC_MESSAGES, "C.UTF-8") || !std::setlocale(LC_CTYPE, "C.UTF-8")) {
    GTEST_SKIP() << "no C.UTF-8 locale here";
  }
  const auto psql_words = [&](const std::string& url) {
    const auto psql = psql_connects(url, german);
    constexpr std::string_view prefix = "psql: Fehler: ";
    std::string text = psql.err.starts_with(prefix) ? psql.err.substr(prefix.size()) : psql.err;
    return test::trim(text);
  };
  const std::string refused = "postgresql://postgres@127.0.0.1:1/x?sslmode=bogus";
  const std::string words = psql_words(refused);
  if (words.find("ungültig") == std::string::npos) GTEST_SKIP() << "libpq has no German messages here: " << words;
  const auto read = [](const std::string& url) {
    const auto params = pg::ConnectParams::parse(url);
    return pg::detail::read_settings(params.keywords(), params.values());
  };
  const auto reading = read("postgresql://postgres@127.0.0.1:1,127.0.0.1:2/x?connect_timeout=3");
  EXPECT_EQ(reading.plan.error, "");
  EXPECT_EQ(reading.plan.hosts.size(), 2u);
  EXPECT_EQ(reading.plan.bound, 3s);
  EXPECT_EQ(reading.settings.at("dbname"), "x");
  // Values libpq refuses, and connect_timeout, which only its blocking connect reads (psql's words
  // then name the first host before libpq's own).
  for (const auto& [url, psql_text] :
       std::vector<std::pair<std::string, std::string>>{
           {refused, words},
           {"postgresql://postgres@127.0.0.1:1/x?target_session_attrs=writable",
            psql_words("postgresql://postgres@127.0.0.1:1/x?target_session_attrs=writable")},
           {"postgresql://postgres@127.0.0.1:1/x?connect_timeout=2.5",
            psql_words("postgresql://postgres@127.0.0.1:1/x?connect_timeout=2.5")}}) {
    const auto refusal = read(url);
    std::printf("psql: %s | server: %s\n", psql_text.c_str(), refusal.plan.error.c_str());
    EXPECT_FALSE(refusal.plan.error.empty());
    EXPECT_TRUE(psql_text == refusal.plan.error || psql_text.ends_with(": " + refusal.plan.error)) << url;
  }
}

// A service file edited while the pool serves: each new open takes the host and the database from
// one reading of the file as it is then, as psql does, never the host of one and the database of
// the other; a file libpq refuses fails the open with psql's words, and once mended it serves again.
TEST(PgHosts, NewOpensReadAnEditedServiceFileWhole) {
  test::TestDatabase e1, e2;
  const auto served = test::url_address(e1.url());
  test::Relay p1(served.host, served.port), p2(served.host, served.port);
  test::TempDir dir;
  const std::string file = dir / "pg_service.conf";
  const auto write = [&](const test::Relay& relay, const std::string& dbname) {
    std::ofstream(file) << "[tess]\nhost=127.0.0.1\nport=" << relay.port() << "\ndbname=" << dbname
                        << "\nuser=postgres\n";
  };
  const std::map<std::string, std::string> vars = {{"PGSERVICEFILE", file}};
  const std::string url = "postgresql:///?service=tess";
  ScopedEnv env(vars);
  asio::io_context io;
  auto pool = pg::Pool::create(io.get_executor(), url, {.max_connections = 1, .acquire_timeout = 20s});
  // The database the pool's next open reaches, or its failure.
  const auto next_open = [&] {
    return test::run_async(io, [&]() -> awaitable<std::string> {
      try {
        auto conn = co_await pool->acquire();
        auto rows = co_await conn.query("SELECT current_database()");
        conn.discard();
        co_return rows[0].get<std::string>(0);
      } catch (const pg::Error& e) {
        co_return std::string("error: ") + e.what();
      }
    });
  };
  struct Row {
    const char* name;
    const test::Relay* relay;  // none: the file is refused
    const test::TestDatabase* db;
  };
  const std::vector<Row> rows = {
      {"the file as the pool found it", &p1, &e1},
      {"another host and database", &p2, &e2},
      {"a line libpq cannot parse", nullptr, nullptr},
      {"mended, back to the first", &p1, &e1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.relay) {
      write(*row.relay, row.db->name());
    } else {
      std::ofstream(file) << "[tess]\nhost\nport=" << p1.port() << "\n";
    }
    const auto before = std::pair{p1.client_ports().size(), p2.client_ports().size()};
    const auto psql = psql_connects(url, vars);
    const auto after_psql = std::pair{p1.client_ports().size(), p2.client_ports().size()};
    const std::string ours = next_open();
    const auto after_ours = std::pair{p1.client_ports().size(), p2.client_ports().size()};
    std::printf("%-30s psql: %s | pool: %s\n", row.name,
                psql.status == 0 ? "connected" : psql.libpq_text().c_str(), ours.c_str());
    if (!row.relay) {
      EXPECT_NE(psql.status, 0);
      EXPECT_EQ(ours, "error: " + psql.libpq_text());
      EXPECT_EQ(after_ours, before);
      continue;
    }
    EXPECT_EQ(psql.status, 0) << psql.err;
    EXPECT_EQ(ours, row.db->name());
    const bool first = row.relay == &p1;
    EXPECT_EQ(after_psql, (std::pair{before.first + (first ? 1 : 0), before.second + (first ? 0 : 1)}));
    EXPECT_EQ(after_ours, (std::pair{after_psql.first + (first ? 1 : 0), after_psql.second + (first ? 0 : 1)}));
  }
}

// Once a failed host's ten seconds are over, eight opens that start together: one tries the host
// again and waits its connect_timeout, the others go straight to the next host meanwhile; and the
// host that failed again is left last for the next open.
TEST_F(PgHostsTest, OpensAfterAFailedHostsTimeLeaveItToOneOfThem) {
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto served = test::url_address(database_url());
  constexpr auto bound = 3s;
  const auto params = std::make_shared<const pg::ConnectParams>(pg::ConnectParams::parse(
      fmt::format("postgresql://postgres@127.0.0.1:{},{}:{}/{}?connect_timeout=3", silent.local_endpoint().port(),
                  served.host, served.port, database_name())));
  const auto timed_open = [&params] {
    asio::io_context own;
    const auto start = Clock::now();
    const auto opened = open_one(own, params);
    EXPECT_TRUE(opened.served) << opened.error;
    return Clock::now() - start;
  };
  EXPECT_GE(timed_open(), bound - 100ms);
  std::this_thread::sleep_for(pg::detail::HostVerdicts::recheck + 200ms);
  constexpr int opens = 8;
  std::vector<Clock::duration> took(opens);
  {
    std::latch together(opens);
    std::vector<std::thread> threads;
    for (int i = 0; i < opens; ++i) {
      threads.emplace_back([&, i] {
        together.arrive_and_wait();
        took[i] = timed_open();
      });
    }
    for (auto& t : threads) t.join();
  }
  int waited = 0;
  std::string figures;
  for (const auto t : took) {
    waited += t >= bound - 100ms ? 1 : 0;
    figures += fmt::format(" {}", ms(t));
  }
  const auto next = timed_open();
  std::printf("eight opens at once after the host's 10 s (ms):%s; the next open: %lld ms\n", figures.c_str(), ms(next));
  EXPECT_LE(waited, 1) << figures;
  EXPECT_LT(next, bound - 100ms) << "the host that failed again was tried first";
}

// A name server on a loopback address of its own at port 53: each name it knows gets 127.0.0.1
// (and no IPv6 address) after that name's delay; other names do not exist.
class NameServer {
 public:
  explicit NameServer(std::map<std::string, Clock::duration> delays) : delays_(std::move(delays)) {
    std::random_device random;
    for (int tries = 0; tries < 20 && fd_ < 0; ++tries) {
      address_ = fmt::format("127.{}.{}.{}", 1 + random() % 250, 1 + random() % 250, 2 + random() % 250);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
        fd_ = fd;
      } else {
        error_ = std::strerror(errno);
        ::close(fd);
      }
    }
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;
  bool ready() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  struct Due {
    Clock::time_point at;
    std::string reply;
    sockaddr_in to;
  };

  void serve() {
    std::vector<Due> due;
    while (!stopping_) {
      const auto now = Clock::now();
      long long wait = 50;
      for (auto it = due.begin(); it != due.end();) {
        if (it->at <= now) {
          ::sendto(fd_, it->reply.data(), it->reply.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
                   sizeof it->to);
          it = due.erase(it);
        } else {
          wait = std::min(wait, ms(it->at - now) + 1);
          ++it;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait)) <= 0) continue;
      unsigned char query[1500];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 12) continue;
      std::string name;
      std::size_t at = 12;
      bool ok = true;
      while (ok && at < static_cast<std::size_t>(n) && query[at] != 0) {
        const std::size_t label = query[at];
        ok = label <= 63 && at + 1 + label < static_cast<std::size_t>(n);
        if (!ok) break;
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(query[at + 1 + i]));
        at += 1 + label;
      }
      if (!ok || at + 5 > static_cast<std::size_t>(n)) continue;
      const unsigned type = query[at + 1] << 8 | query[at + 2];
      std::string reply(reinterpret_cast<const char*>(query), at + 5);
      reply[2] = static_cast<char>(0x80 | (query[2] & 0x01));  // an answer, recursion as asked
      const auto known = delays_.find(name);
      reply[3] = static_cast<char>(0x80 | (known == delays_.end() ? 3 : 0));  // no such name, or found
      const bool answer = known != delays_.end() && type == 1;
      for (std::size_t i = 4; i < 12; ++i) reply[i] = 0;
      reply[5] = 1;
      reply[7] = answer ? 1 : 0;
      if (answer) reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x7f\x00\x00\x01", 16);
      due.push_back({now + (known == delays_.end() ? Clock::duration::zero() : known->second), reply, from});
    }
  }

  const std::map<std::string, Clock::duration> delays_;
  int fd_ = -1;
  std::string address_, error_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Files that make a program in its own mount namespace resolve names through `nameservers` alone.
struct ResolverFiles {
  test::TempDir dir;
  Isolated::Binds binds;
  ResolverFiles(const std::vector<std::string>& nameservers, const std::string& options) {
    const std::string hosts = dir / "hosts", resolv = dir / "resolv.conf", nsswitch = dir / "nsswitch.conf";
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n";
    {
      std::ofstream out(resolv);
      for (const auto& ns : nameservers) out << "nameserver " << ns << "\n";
      out << "options " << options << "\n";
    }
    std::ofstream(nsswitch) << "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n";
    binds = {{hosts, "/etc/hosts"}, {resolv, "/etc/resolv.conf"}, {nsswitch, "/etc/nsswitch.conf"}};
  }
};

// The server started in a namespace of its own: it binds its port only once its database is
// reached, and a connection of another test may take that port meanwhile; then it starts again on
// another. How long it took to listen, or none when it did not.
struct Started {
  std::optional<Isolated> server;
  std::uint16_t port = 0;
  std::optional<Clock::duration> took;
};
void start_isolated(Started& out, const std::string& url, const Isolated::Binds& binds) {
  for (int tries = 0; tries < 5; ++tries) {
    out.port = test::free_loopback_port();
    const auto start = Clock::now();
    out.server.emplace(std::vector<std::string>{TESSARAN_SERVER_BINARY}, test::server_env(url, out.port), binds);
    if (out.server->wait_for("listening on", 60s)) {
      out.took = Clock::now() - start;
      return;
    }
    if (out.server->output().find("Address already in use") == std::string::npos) return;
  }
}

// Lookups that take five seconds where connect_timeout is three: behind a dead first name server
// (each lookup waits out glibc's five seconds for it; the second answers), and a primary whose name
// alone is slow, before its hot standby, under target_session_attrs=read-write. psql waits for each
// lookup in turn and connects; the server passes the slow lookup over, comes back to it when no
// later host serves, and starts; its new opens in the same state are served.
TEST(PgHosts, ASlowLookupIsPassedOverButNotGivenUp) {
  constexpr auto slow = 5s;
  constexpr const char* standby_name = "tessaran_slow_lookup_standby";
  for (const bool dead_first_server : {true, false}) {
    SCOPED_TRACE(dead_first_server ? "a dead first name server" : "a slow primary before its standby");
    SilentResolver dead;
    std::optional<NameServer> names;
    if (dead_first_server) {
      names.emplace(std::map<std::string, Clock::duration>{{"db1.tessaran.test", 0s}, {"db2.tessaran.test", 0s}});
    } else {
      names.emplace(std::map<std::string, Clock::duration>{{"db1.tessaran.test", slow}, {"db2.tessaran.test", 0s}});
    }
    if (!dead.ready() || !names->ready()) GTEST_SKIP() << "no resolver port here: " << dead.error() << names->error();
    const ResolverFiles files(dead_first_server ? std::vector<std::string>{dead.address(), names->address()}
                                                : std::vector<std::string>{names->address()},
                              dead_first_server ? "timeout:5 attempts:1" : "timeout:15 attempts:1");
    std::optional<test::TestDatabase> db;
    std::optional<test::Relay> r1, r2;
    std::optional<test::Cluster> primary, standby;
    std::string url, sessions_url;
    if (dead_first_server) {
      db.emplace();
      const auto served = test::url_address(db->url());
      r1.emplace(served.host, served.port);
      r2.emplace(served.host, served.port);
      url = fmt::format("postgresql://postgres@db1.tessaran.test:{},db2.tessaran.test:{}/{}?connect_timeout=3",
                        r1->port(), r2->port(), db->name());
      sessions_url = db->url();
    } else {
      primary.emplace(test::Cluster::Primary{standby_name});
      standby.emplace(test::Cluster::StandbyOf{*primary, standby_name});
      url = fmt::format(
          "postgresql://postgres@db1.tessaran.test:{},db2.tessaran.test:{}/postgres?target_session_attrs=read-write"
          "&connect_timeout=3",
          primary->port(), standby->port());
      sessions_url = primary->url();
    }
    auto start = Clock::now();
    const auto psql = psql_connects(url, {}, files.binds);
    const auto psql_took = Clock::now() - start;
    EXPECT_EQ(psql.status, 0) << psql.err;
    Started started;
    start_isolated(started, url, files.binds);
    ASSERT_TRUE(started.took) << started.server->output();
    Isolated& server = *started.server;
    // Within its 30 s: the slow lookup and a little more.
    EXPECT_LT(*started.took, 20s);
    // Each request after the server's sessions are ended opens a connection in the same state.
    test::TestDevice admin;
    const std::string vault = test::create_vault(started.port, admin);
    ASSERT_FALSE(vault.empty()) << server.output();
    std::vector<long long> waits;
    for (int round = 0; round < 2; ++round) {
      test::SyncSession(sessions_url)
          .exec("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = "
                "'tessaran-cloud-server' AND datname = current_database()");
      // The relays pass the sessions' ends on to the server a moment later.
      std::this_thread::sleep_for(500ms);
      const auto sent = Clock::now();
      EXPECT_EQ(admin.send(started.port, "GET", test::vault_path(vault) + "/records").status, 200u)
          << server.output();
      waits.push_back(ms(Clock::now() - sent));
    }
    const auto interrupted = Clock::now();
    server.signal(SIGINT);
    const auto status = server.wait_exit(30s);
    std::printf("%s: psql connected in %lld ms; the server listened after %lld ms; requests that opened a "
                "connection: %lld, %lld ms; exit %lld ms after SIGINT\n",
                dead_first_server ? "a dead first name server" : "a slow primary before its standby", ms(psql_took),
                ms(*started.took), waits[0], waits[1], ms(Clock::now() - interrupted));
    EXPECT_EQ(status, 0) << server.output();
  }
}

// Start-up whose 30 s go on lookups that never finish: the error names each of those hosts and the
// host never tried, nothing reaches that host, and SIGINT while such a lookup is waited for ends
// the process within 3 s.
TEST(PgHosts, StartupOutOfTimeOnHangingLookupsNamesThem) {
  SilentResolver resolver;
  if (!resolver.ready()) GTEST_SKIP() << "no resolver port here: " << resolver.error();
  const ResolverFiles files({resolver.address()}, "timeout:30 attempts:5");
  test::TestDatabase db;
  const auto served = test::url_address(db.url());
  test::Relay last(served.host, served.port);
  const std::string url =
      fmt::format("postgresql://postgres@hang1.tessaran.test:5432,hang2.tessaran.test:5432,127.0.0.1:{}/{}"
                  "?connect_timeout=20",
                  last.port(), db.name());
  const auto start = Clock::now();
  Isolated server({TESSARAN_SERVER_BINARY}, test::server_env(url, test::free_loopback_port()), files.binds);
  const auto status = server.wait_exit(90s);
  const auto took = Clock::now() - start;
  std::printf("start-up ended after %lld ms: %s\n", ms(took), test::trim(server.output()).c_str());
  EXPECT_EQ(status, 1);
  EXPECT_NE(server.output().find(fmt::format(
                "Error: {}\ncould not translate host name \"hang1.tessaran.test\" to address: timeout expired\n"
                "could not translate host name \"hang2.tessaran.test\" to address: timeout expired\n"
                "server at \"127.0.0.1\", port {} not tried before the time ran out\n",
                pg::pool_timeout_message, last.port())),
            std::string::npos)
      << server.output();
  EXPECT_GE(took, 30s - 100ms);
  EXPECT_EQ(last.client_ports().size(), 0u);
  Isolated again({TESSARAN_SERVER_BINARY}, test::server_env(url, test::free_loopback_port()), files.binds);
  std::this_thread::sleep_for(5s);
  const auto interrupted = Clock::now();
  again.signal(SIGINT);
  const auto interrupted_status = again.wait_exit(30s);
  const auto exited = Clock::now() - interrupted;
  std::printf("SIGINT while the start-up waits for a lookup: exit %d after %lld ms\n", interrupted_status.value_or(-2),
              ms(exited));
  EXPECT_TRUE(interrupted_status) << again.output();
  EXPECT_LT(exited, 3s) << again.output();
}

}  // namespace
