// Where an open goes: every address of a name, the hosts that failed lately last, and the URL, the
// service file and the environment read as libpq (and so psql) reads them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg/connection.hpp"
#include "pg/pool.hpp"
#include "support/child.hpp"
#include "support/cluster.hpp"
#include "support/db_fixture.hpp"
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

// psql's own connection for a URL under an environment of only `vars`: its exit status and what it
// wrote to standard error.
struct PsqlOutcome {
  int status = -1;
  std::string err;
};
PsqlOutcome psql_connects(const std::string& url, const std::map<std::string, std::string>& vars) {
  test::TempDir dir;
  const std::string err_file = dir / "err";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  std::vector<std::string> args = {"/usr/bin/psql", "-X", "-w", "-At", "-c", "SELECT 1", url};
  // Made before the fork: the child makes only async-signal-safe calls until it execs.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || null < 0) _exit(126);
    dup2(null, 1);
    dup2(fd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  PsqlOutcome out;
  int status = 0;
  waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_file);
  out.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

// A loopback server that takes the startup packet and refuses the login, as a server with another
// password would.
class RefusingServer {
 public:
  RefusingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        serve(socket);
      }
    });
  }
  ~RefusingServer() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  static constexpr const char* message = "password authentication failed for user \"postgres\"";

 private:
  static void serve(asio::ip::tcp::socket& socket) {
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
      std::string fields;
      for (const std::string& f : {std::string("SFATAL"), std::string("VFATAL"), std::string("C28P01"),
                                   std::string("M") + message}) {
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

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class PgHostsTest : public test::DatabaseTest {};

// The host psql reaches for a URL form and the one the pool reaches are the same: the relay in
// front of the test database that each connected through, or none when both fail (then with the
// same refusal).
TEST_F(PgHostsTest, TheHostLibpqChoosesIsTheHostThePoolReaches) {
  const auto served = test::url_address(database_url());
  test::Relay a(served.host, served.port), c(served.host, served.port);
  RefusingServer refusing;
  test::TempDir dir;
  const std::string service_file = dir / "pg_service.conf";
  // A port that refuses: a relay's, gone.
  std::uint16_t refused_port = 0;
  {
    test::Relay gone(served.host, served.port);
    refused_port = gone.port();
  }
  {
    std::ofstream out(service_file);
    out << "[tess]\nport=" << c.port() << "\n[tess_hosts]\nhost=127.0.0.1,127.0.0.1\nport=" << refused_port << ","
        << c.port() << "\n";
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
      {"a first host that refuses the login ends the attempt",
       "postgresql://postgres@127.0.0.1:" + std::to_string(refusing.port()) + ",127.0.0.1:" + C + "/" + db,
       {}, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<const test::Relay*> relays = {&a, &c};
    std::vector<std::size_t> before;
    const auto counts = [&] {
      std::vector<std::size_t> n;
      for (const auto* r : relays) n.push_back(r->client_ports().size());
      return n;
    };
    before = counts();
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
      const bool psql_reached = after_psql[i] > before[i], ours_reached = after_ours[i] > after_psql[i];
      EXPECT_EQ(psql_reached, relays[i] == k.reached) << "psql, relay " << i << ": " << psql.err;
      EXPECT_EQ(ours_reached, psql_reached) << "relay " << i << ": " << ours_error.value_or("");
    }
    EXPECT_EQ(psql.status == 0, k.reached != nullptr) << psql.err;
    EXPECT_EQ(!ours_error, k.reached != nullptr) << ours_error.value_or("");
    if (!k.reached && ours_error) {
      EXPECT_NE(psql.err.find(RefusingServer::message), std::string::npos) << psql.err;
      EXPECT_NE(ours_error->find(RefusingServer::message), std::string::npos) << *ours_error;
    }
  }
}

// The server binary started in a mount namespace of its own whose hosts file gives one name two
// addresses; until it says it listens, or `seconds` pass.
class ServerWithHostsFile {
 public:
  ServerWithHostsFile(const std::string& hosts_file, const std::map<std::string, std::string>& vars) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    std::string bin = TESSARAN_SERVER_BINARY;
    // Made before the fork: the child makes only async-signal-safe calls until it execs.
    std::vector<char*> argv = {bin.data(), nullptr}, envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], 1);
      dup2(pipe_fds[1], 2);
      if (unshare(CLONE_NEWNS) != 0) _exit(120);
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
      if (mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) _exit(122);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
  ~ServerWithHostsFile() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      const auto left = give_up - Clock::now();
      if (left <= 0s) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(ms(left)) + 1) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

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
  // The same start through the plain address, for what a start takes here without the wait.
  Clock::duration plain{};
  {
    const auto start = Clock::now();
    test::Child server({}, test::server_env(test::url_with_address(db.url(), {"127.0.0.1", relay.port()}),
                                            test::free_loopback_port()));
    ASSERT_TRUE(server.wait_for("listening on", 60)) << server.out() << server.err();
    plain = Clock::now() - start;
  }
  const auto start = Clock::now();
  ServerWithHostsFile server(hosts, env);
  ASSERT_TRUE(server.wait_for("listening on", 60s)) << server.output();
  const auto took = Clock::now() - start;
  std::printf("listening after %lld ms through the second address (%lld ms through the address alone)\n",
              ms(took), ms(plain));
  EXPECT_GE(took, bound - 100ms);
  // connect_timeout and a second, with room for a loaded machine.
  EXPECT_LT(took, plain + bound + 1s + 3s);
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

}  // namespace
