#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

using namespace tessaran;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The HTTP server alone, with a handler that needs no database: "/slow" takes a second, "/big"
// answers 32 MiB, everything else reads the body and answers its length.
class StubServer {
 public:
  explicit StubServer(http::ServerLimits limits) {
    held_.store(false);
    released_.store(false);
    server_ = std::make_unique<http::Server>(io_, handle, limits);
    server_->bind("127.0.0.1:0");
    port_ = server_->local_endpoint().port();
    server_->start([this] {
      std::lock_guard lock(mutex_);
      drained_ = true;
      drained_cv_.notify_all();
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~StubServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  const http::BodyBudget& budget() const { return server_->body_budget(); }
  // A request to /held has its whole body and waits in its handler until release_held().
  static bool holding() { return held_.load(); }
  static void release_held() { released_.store(true); }
  void drain() { server_->drain(); }
  bool drained_within(Clock::duration d) {
    std::unique_lock lock(mutex_);
    return drained_cv_.wait_for(lock, d, [this] { return drained_; });
  }

 private:
  static asio::awaitable<http::Response> handle(http::Request& req) {
    if (req.path() == "/slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
      co_await timer.async_wait(asio::use_awaitable);
      co_return http::Response::text(200, "slow");
    }
    if (req.path() == "/big") co_return http::Response::text(200, std::string(32 << 20, 'b'));
    const http::BodyStatus status = co_await req.read_body();
    if (status == http::BodyStatus::busy) co_return http::Response::text(503, http::busy_text);
    if (status != http::BodyStatus::ok) co_return http::Response::text(400, "unreadable");
    // Keeps its whole body's room until the test lets it go, however the machine is loaded.
    if (req.path() == "/held") {
      held_.store(true);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!released_.load()) {
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return http::Response::text(200, std::to_string(req.body.size()));
  }

  static inline std::atomic<bool> held_ = false, released_ = false;
  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable drained_cv_;
  bool drained_ = false;
};

// Every limit long, so a test shortens only the one it is about.
http::ServerLimits long_limits() {
  http::ServerLimits l;
  l.head_timeout = l.body_timeout = l.idle_timeout = l.write_timeout = l.drain_grace = 60s;
  return l;
}

// A plain socket that sends exactly what the test says.
class Raw {
 public:
  explicit Raw(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the server closes; false when it is still open after `wait`. What came is kept.
  bool closed_within(Clock::duration wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
      received.append(buf, static_cast<std::size_t>(n));
    }
  }

  // One whole answer (head and Content-Length body), or what came before `wait` ran out.
  std::string response(Clock::duration wait = 10s) {
    const auto until = Clock::now() + wait;
    for (;;) {
      const auto head_end = received.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = received.substr(0, head_end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t length = 0;
        const auto cl = head.find("content-length: ");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
        if (received.size() >= head_end + 4 + length) {
          std::string out = received.substr(0, head_end + 4 + length);
          received.erase(0, out.size());
          return out;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::exchange(received, {});
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return std::exchange(received, {});
      received.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string received;

 private:
  int fd_;
  bool connected_ = false;
};

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

const std::string chunked_head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

}  // namespace

TEST(Hardening, OversizedTrailersAndChunkLinesAreRefusedAndServingGoesOn) {
  StubServer server(http::ServerLimits{});
  std::string many_fields;
  for (int i = 0; many_fields.size() < 70000; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"small trailer", chunked_head + "3\r\nabc\r\n0\r\nX-T: a\r\n\r\n", "HTTP/1.1 200 OK", "3"},
      {"trailer value of 65,534 bytes", chunked_head + "0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "unreadable"},
      {"trailer value of 70,000 bytes", chunked_head + "1\r\na\r\n0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "unreadable"},
      {"trailer name of 70,000 bytes", chunked_head + "0\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "unreadable"},
      {"many trailer fields", chunked_head + "0\r\n" + many_fields + "\r\n", "HTTP/1.1 400 Bad Request", "unreadable"},
      {"chunk extension of 100,000 bytes", chunked_head + "1;" + std::string(100000, 'e') + "\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "unreadable"},
  };
  for (const auto& c : cases) {
    Raw client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    const std::string answer = client.response();
    EXPECT_EQ(status_line(answer), c.status) << c.name;
    EXPECT_EQ(body_of(answer), c.body) << c.name;
    EXPECT_EQ(test::http_request(server.port(), "POST", "/", {}, "abc").body, "3") << c.name;
  }
}

// Whatever follows a head whose body length cannot be told is never served: a front proxy may
// have framed that request the other way, so its "body" could be a second request.
TEST(Hardening, RequestsWithoutATrustworthyLengthGetOneRefusalAndTheConnectionCloses) {
  StubServer server(http::ServerLimits{});
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string post11 = "POST /healthz HTTP/1.1\r\nHost: x\r\n";
  const std::string post10 = "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\n";
  struct Answer {
    std::string status;
    std::string body;
  };
  const std::vector<Answer> refused = {{"HTTP/1.1 400 Bad Request", "bad request"}};
  const std::vector<Answer> refused10 = {{"HTTP/1.0 400 Bad Request", "bad request"}};
  const std::vector<Answer> both_served = {{"HTTP/1.1 200 OK", "3"}, {"HTTP/1.1 200 OK", "0"}};
  struct Case {
    const char* name;
    std::string request;
    std::vector<Answer> answers;
  };
  const Case cases[] = {
      {"gzip", post11 + "Transfer-Encoding: gzip\r\n\r\n" + next, refused},
      {"identity", post11 + "Transfer-Encoding: identity\r\n\r\n" + next, refused},
      {"chunked, gzip", post11 + "Transfer-Encoding: chunked, gzip\r\n\r\n" + next, refused},
      {"chunked twice in one line", post11 + "Transfer-Encoding: Chunked , chunked\r\n\r\n0\r\n\r\n" + next, refused},
      {"chunked twice over two lines",
       post11 + "Transfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, refused},
      {"chunked on the first line only",
       post11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + next, refused},
      {"chunked with a parameter", post11 + "Transfer-Encoding: chunked;x=1\r\n\r\n" + next, refused},
      {"only empty elements", post11 + "Transfer-Encoding: ,\r\n\r\n" + next, refused},
      {"gzip with a long body still arriving",
       post11 + "Transfer-Encoding: gzip\r\n\r\n" + std::string(4 << 20, 'x') + next, refused},
      {"gzip before Content-Length",
       post11 + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc" + next, refused},
      {"gzip after Content-Length",
       post11 + "Content-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc" + next, refused},
      {"chunked before Content-Length",
       post11 + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next, refused},
      {"chunked after Content-Length",
       post11 + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next, refused},
      {"gzip in HTTP/1.0", post10 + "Transfer-Encoding: gzip\r\n\r\n" + next, refused10},
      {"chunked in HTTP/1.0", post10 + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next, refused10},
      {"chunked", post11 + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next, both_served},
      {"chunked in capitals amid empty elements",
       post11 + "Transfer-Encoding: , ,\tCHUNKED ,\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next, both_served},
      {"an empty line, then chunked",
       post11 + "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next, both_served},
  };
  for (const auto& c : cases) {
    Raw client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    for (const auto& expected : c.answers) {
      const std::string answer = client.response();
      EXPECT_EQ(status_line(answer), expected.status) << c.name;
      EXPECT_EQ(body_of(answer), expected.body) << c.name;
      if (expected.status.find(" 400 ") != std::string::npos) {
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << answer;
      }
    }
    EXPECT_TRUE(client.closed_within(10s)) << c.name;
    EXPECT_EQ(client.received, "") << c.name;
  }
  EXPECT_EQ(test::http_request(server.port(), "POST", "/", {}, "abc").body, "3");
}

TEST(Hardening, SlowHeadsAndStalledBodiesAreCutOffWhileOthersAreServed) {
  auto limits = long_limits();
  limits.head_timeout = 400ms;
  limits.body_timeout = 2s;
  StubServer server(limits);

  // A head dripped a byte at a time never completes, so its deadline ends it.
  Raw drip(server.port());
  ASSERT_TRUE(drip.connected());
  drip.send("GET / HTTP/1.1\r\nHost: x\r\nX-Drip: ");
  bool cut = false;
  const auto until = Clock::now() + 15s;
  for (int i = 0; !cut && Clock::now() < until; ++i) {
    cut = !drip.send("a") || drip.closed_within(100ms);
    if (i % 4 == 0) {
      EXPECT_EQ(test::http_request(server.port(), "GET", "/").status, 200u);
    }
  }
  EXPECT_TRUE(cut) << "a dripping head was held for 15 s";

  // A body that keeps arriving, however slowly, is read to the end...
  Raw slow_body(server.port());
  slow_body.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n");
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(150ms);
    slow_body.send("x");
  }
  EXPECT_EQ(body_of(slow_body.response()), "6");

  // ...one that stops is cut once nothing has come for the body deadline.
  Raw stalled(server.port());
  stalled.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(stalled.closed_within(15s));
  EXPECT_EQ(status_line(stalled.received), "HTTP/1.1 400 Bad Request");
}

TEST(Hardening, ABodyBelowTheMinimumRateIsCutPastItsGraceWhileAFasterOneIsRead) {
  auto limits = long_limits();
  limits.body_grace = 1s;
  limits.body_min_rate = 100;
  StubServer server(limits);

  // Ten bytes a second, each well within the stall deadline: the rate ends it soon after the grace.
  Raw trickle(server.port());
  trickle.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  const auto started = Clock::now();
  bool cut = false;
  while (!cut && Clock::now() - started < 20s) cut = !trickle.send("a") || trickle.closed_within(100ms);
  EXPECT_TRUE(cut) << "a body at a tenth of the minimum rate was held for 20 s";
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(status_line(trickle.received), "HTTP/1.1 400 Bad Request");

  // A burst buys no silence after it: once it leaves the window, the trickle behind it is cut.
  Raw burst(server.port());
  burst.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'b'));
  const auto burst_sent = Clock::now();
  cut = false;
  while (!cut && Clock::now() - burst_sent < 20s) cut = !burst.send("a") || burst.closed_within(100ms);
  EXPECT_TRUE(cut) << "a burst of 500 graces' worth bought 20 s of trickle";
  EXPECT_LT(Clock::now() - burst_sent, 10s);
  EXPECT_EQ(status_line(burst.received), "HTTP/1.1 400 Bad Request");

  // Ten times the rate, for four graces and more: read to the end.
  Raw steady(server.port());
  steady.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4500\r\n\r\n");
  for (int i = 0; i < 45; ++i) {
    std::this_thread::sleep_for(100ms);
    steady.send(std::string(100, 'x'));
  }
  EXPECT_EQ(body_of(steady.response()), "4500");
}

namespace {

const std::string big_head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n";

// Waits until the budget shows what the test expects of it.
bool budget_shows(const StubServer& server, const std::function<bool(const http::BodyBudget::Usage&)>& expected,
                  Clock::duration wait = 10s) {
  const auto until = Clock::now() + wait;
  while (!expected(server.budget().usage())) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sends 1.9 MB of a 2 MB body on `client` and waits until the budget holds its 2 MB: room taken
// by a body still coming.
bool holds_big_body(const StubServer& server, Raw& client) {
  client.send(big_head + "\r\n" + std::string(1'900'000, 'h'));
  return budget_shows(server, [](const auto& u) { return u.held == 2'000'000; });
}

// Sends a byte of its body every 200 ms until stopped: a slow body that keeps coming.
class Trickle {
 public:
  explicit Trickle(Raw& client) : thread_([this, &client] {
      while (!stop_) {
        if (client.send("t")) ++sent_;
        std::this_thread::sleep_for(200ms);
      }
    }) {}
  ~Trickle() { stop(); }
  // The bytes it sent.
  std::size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::size_t sent_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(Hardening, BodiesPastTheMemoryBoundWaitReadingNothingAndAreAnsweredBusyWhenTheWaitRunsOut) {
  auto limits = long_limits();
  limits.body_memory = 4 << 20;  // 3 MiB for bodies over 64 KiB
  limits.body_timeout = 2s;
  StubServer server(limits);

  // One body holds 2 MB of the 3 MiB, its bytes coming steadily.
  Raw holder(server.port());
  ASSERT_TRUE(holds_big_body(server, holder));
  Trickle trickle(holder);

  // Another waits, reading nothing and not told to go on, until its wait runs out.
  Raw waiter(server.port());
  const auto asked = Clock::now();
  waiter.send(big_head + "Expect: 100-continue\r\n\r\n");
  ASSERT_TRUE(budget_shows(server, [](const auto& u) { return u.waiting == 1; }));
  // Small bodies pass meanwhile, of declared length and chunked.
  EXPECT_EQ(test::http_request(server.port(), "POST", "/", {}, "abc").body, "3");
  Raw small_chunked(server.port());
  small_chunked.send(chunked_head + "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(small_chunked.response()), "3");
  EXPECT_TRUE(waiter.closed_within(15s));
  EXPECT_GE(Clock::now() - asked, 1900ms);
  EXPECT_EQ(status_line(waiter.received), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(waiter.received), http::busy_text);
  EXPECT_EQ(waiter.received.find("100 Continue"), std::string::npos) << waiter.received;

  // A chunked body claims as it grows, and waits once it outgrows the room left.
  Raw chunked(server.port());
  chunked.send(chunked_head + "16e360\r\n" + std::string(1'500'000, 'c') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.closed_within(15s));
  EXPECT_EQ(status_line(chunked.received), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(chunked.received), http::busy_text);

  // Room that comes back goes to the next in line at once.
  Raw next(server.port());
  next.send(big_head + "Expect: 100-continue\r\n\r\n");
  ASSERT_TRUE(budget_shows(server, [](const auto& u) { return u.waiting == 1; }));
  const std::size_t trickled = trickle.stop();
  holder.send(std::string(100'000 - trickled, 'h'));
  EXPECT_EQ(body_of(holder.response()), "2000000");
  EXPECT_EQ(next.response(), "HTTP/1.1 100 Continue\r\n\r\n");
  next.send(std::string(2'000'000, 'n'));
  EXPECT_EQ(body_of(next.response()), "2000000");
  EXPECT_TRUE(budget_shows(server, [](const auto& u) { return u.held == 0 && u.waiting == 0; }));
  // A chunked body that finds room is read whole, its claim grown with it.
  Raw grown(server.port());
  grown.send(chunked_head + "16e360\r\n" + std::string(1'500'000, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(grown.response()), "1500000");
  EXPECT_TRUE(budget_shows(server, [](const auto& u) { return u.held == 0; }));
}

TEST(Hardening, WhileBodiesWaitAStalledBodyIsCutForThemAndOneThatKeepsComingIsNot) {
  auto limits = long_limits();
  limits.body_memory = 6 << 20;  // 5 MiB for bodies over 64 KiB: two of 2 MB
  StubServer server(limits);

  Raw stalled(server.port());
  stalled.send(big_head + "\r\n" + std::string(1'900'000, 's'));
  Raw flowing(server.port());
  flowing.send(big_head + "\r\n" + std::string(1'900'000, 'f'));
  ASSERT_TRUE(budget_shows(server, [](const auto& u) { return u.held == 4'000'000; }));
  Trickle trickle(flowing);
  // Without anyone waiting nothing is cut early, however long a body has stalled.
  EXPECT_FALSE(stalled.closed_within(6s));

  Raw waiter(server.port());
  waiter.send(big_head + "Expect: 100-continue\r\n\r\n");
  EXPECT_TRUE(stalled.closed_within(10s));
  EXPECT_EQ(status_line(stalled.received), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(stalled.received), http::busy_text);
  EXPECT_EQ(waiter.response(), "HTTP/1.1 100 Continue\r\n\r\n");
  waiter.send(std::string(2'000'000, 'w'));
  EXPECT_EQ(body_of(waiter.response()), "2000000");

  const std::size_t trickled = trickle.stop();
  flowing.send(std::string(100'000 - trickled, 'f'));
  EXPECT_EQ(body_of(flowing.response()), "2000000");
}

TEST(Hardening, AWaiterWhoseClientGoesLeavesTheLineAndDrainEndsTheWaits) {
  auto limits = long_limits();
  limits.body_memory = 4 << 20;
  limits.drain_grace = 300ms;
  StubServer server(limits);
  // A whole body kept in its handler holds its room without depending on how fast anything comes.
  Raw holder(server.port());
  holder.send("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(2'000'000, 'h'));
  ASSERT_TRUE(budget_shows(server, [](const auto& u) { return u.held == 2'000'000 && StubServer::holding(); }));
  const std::string waiting_head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1200000\r\n\r\n";

  // A reset, and a close before the body could be whole, both take the waiter out of the line.
  test::RawClient reset(server.port());
  reset.send(waiting_head + "abc");
  ASSERT_TRUE(budget_shows(server, [](const auto& u) { return u.waiting == 1; }));
  reset.reset();
  EXPECT_TRUE(budget_shows(server, [](const auto& u) { return u.waiting == 0; }, 5s));
  test::RawClient closed(server.port());
  closed.send(waiting_head + "abc");
  ASSERT_TRUE(budget_shows(server, [](const auto& u) { return u.waiting == 1; }));
  closed.shut_sending();
  EXPECT_TRUE(budget_shows(server, [](const auto& u) { return u.waiting == 0; }, 5s));
  EXPECT_TRUE(closed.read_until_closed(10s));
  EXPECT_EQ(body_of(closed.received), http::busy_text);

  // So does a chunked body waiting to grow, whose end cannot be told unread: its room comes back.
  test::RawClient chunked(server.port());
  chunked.send(chunked_head + "16e360\r\n" + std::string(1'500'000, 'c'));
  ASSERT_TRUE(budget_shows(server, [](const auto& u) { return u.waiting == 1; }));
  EXPECT_LE(server.budget().usage().held, 2'000'000u + 1'500'000u);
  chunked.shut_sending();
  // Its room comes back once its refusal is written and its connection has lingered (up to 2 s).
  EXPECT_TRUE(budget_shows(server, [](const auto& u) { return u.waiting == 0 && u.held == 2'000'000; }, 15s));
  EXPECT_TRUE(chunked.read_until_closed(10s));
  EXPECT_EQ(body_of(chunked.received), http::busy_text);

  // A client that closed its side after all of its body still waits for its answer.
  test::RawClient complete(server.port());
  std::thread send_all([&] {
    complete.send(waiting_head + std::string(1'200'000, 'c'));
    complete.shut_sending();
  });
  ASSERT_TRUE(budget_shows(server, [](const auto& u) { return u.waiting == 1; }));
  send_all.join();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server.budget().usage().waiting, 1u);

  // Draining ends the wait at once.
  const auto drained = Clock::now();
  server.drain();
  EXPECT_TRUE(complete.read_until_closed(10s));
  EXPECT_LT(Clock::now() - drained, 3s);
  EXPECT_EQ(body_of(complete.received), http::busy_text);
  StubServer::release_held();
  EXPECT_EQ(body_of(holder.response()), "2000000");
  EXPECT_TRUE(server.drained_within(10s));
}

TEST(Hardening, IdleConnectionsAndStalledWritesAreClosedButHandlersTakeTheirTime) {
  auto limits = long_limits();
  limits.idle_timeout = 400ms;
  limits.write_timeout = 400ms;
  limits.head_timeout = limits.body_timeout = 300ms;
  StubServer server(limits);

  Raw silent(server.port());
  Raw kept(server.port());
  kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_of(kept.response()), "0");
  EXPECT_TRUE(silent.closed_within(15s));
  EXPECT_TRUE(kept.closed_within(15s));

  // A second-long handler outlives every socket deadline and still answers.
  EXPECT_EQ(test::http_request(server.port(), "GET", "/slow").body, "slow");

  // A client that never reads stops the write; the server gives up instead of holding it.
  Raw deaf(server.port());
  deaf.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(deaf.closed_within(30s));
  EXPECT_LT(deaf.received.size(), std::size_t{32} << 20);
}

TEST(Hardening, DrainClosesWaitingAndStalledConnectionsAndFinishesHandlers) {
  auto limits = long_limits();
  limits.drain_grace = 300ms;
  StubServer server(limits);

  Raw idle(server.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_of(idle.response()), "0");
  Raw half_head(server.port());
  half_head.send("GET / HTTP/1.1\r\nHost: x\r\n");
  Raw half_body(server.port());
  half_body.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  Raw busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);

  const auto start = Clock::now();
  server.drain();
  EXPECT_TRUE(idle.closed_within(10s));
  EXPECT_TRUE(half_head.closed_within(10s));
  EXPECT_TRUE(half_body.closed_within(10s));
  const std::string slow = busy.response();
  EXPECT_EQ(body_of(slow), "slow");
  EXPECT_NE(slow.find("Connection: close"), std::string::npos) << slow;
  EXPECT_TRUE(server.drained_within(10s));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(idle.received, "");
  EXPECT_EQ(half_head.received, "");
}

TEST(Hardening, ConnectionCapRefusesExcessWhileEstablishedOnesWork) {
  auto limits = long_limits();
  limits.max_connections = 3;
  StubServer server(limits);

  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Raw>(server.port()));
    held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(body_of(held.back()->response()), "0");
  }
  // Each refused connection is closed unanswered; the log says so at most once a second.
  test::LogCapture capture;
  const auto started = Clock::now();
  for (int i = 0; i < 5; ++i) {
    Raw excess(server.port());
    excess.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(excess.closed_within(10s));
    EXPECT_EQ(excess.received, "");
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  const std::string log = capture.stop();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("at the connection cap of 3: closing new connections unanswered", at)) !=
                           std::string::npos;
       ++at)
    ++lines;
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 1) << log;
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  for (auto& c : held) {
    c->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(body_of(c->response()), "2");
  }

  // A freed place is taken again once the server has seen the close.
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    Raw next(server.port());
    next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    served = body_of(next.response(2s)) == "0";
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST(Hardening, PortsMustBeDecimalAndInRange) {
  asio::io_context io;
  http::Server server(io, [](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response::empty(200); });
  for (const char* address : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:",
                              "127.0.0.1:8o", "127.0.0.1:0x50", "127.0.0.1:4294967376"}) {
    EXPECT_THROW(server.bind(address), std::runtime_error) << address;
  }
  EXPECT_NO_THROW(server.bind("127.0.0.1:00000"));
}

TEST(Hardening, TextsWithNulAreRefusedAsBadInputBeforeAnyWrite) {
  test::TestServer server;
  test::TestDevice device;
  const auto port = server.port();

  auto code = test::http_request(port, "POST", "/v1/account/request-code", {{"Content-Type", "application/json"}},
                                 R"({"email":"a\u0000@example.com","device_pubkey":"k"})");
  EXPECT_EQ(code.status, 400u);
  EXPECT_EQ(code.body, "Invalid request body: NUL character in a string at `email`");
  EXPECT_EQ(server.db().scalar("SELECT count(*) FROM login_codes"), "0");

  auto vault = device.send(port, "POST", "/v1/vaults",
                           R"({"label":"v","device_sealing_pubkey":"s","wrapped_key":{"k":["\u0000"]}})");
  EXPECT_EQ(vault.status, 400u);
  EXPECT_EQ(vault.body, "Invalid request body: NUL character in a string at `wrapped_key.k[0]`");
  EXPECT_EQ(server.db().scalar("SELECT count(*) FROM vaults"), "0");

  auto created = device.send(port, "POST", "/v1/vaults", R"({"label":"v","device_sealing_pubkey":"s","wrapped_key":{}})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string records =
      "/v1/vaults/" + std::string(boost::json::parse(created.body).at("vault_id").as_string()) + "/records";
  const std::string change = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","encrypted_blob_b64":"AA==",)";
  auto push = device.send(port, "POST", records, R"({"changes":[)" + change + R"("record_type":"host\u0000"}]})");
  EXPECT_EQ(push.status, 400u);
  EXPECT_EQ(push.body, "Invalid request body: NUL character in a string at `changes[0].record_type`");
  EXPECT_EQ(server.db().scalar("SELECT count(*) FROM records"), "0");

  // The same text without the NUL goes through.
  auto ok = device.send(port, "POST", records, R"({"changes":[)" + change + R"("record_type":"host"}]})");
  EXPECT_EQ(ok.status, 200u) << ok.body;
}
