// The memory request bodies hold, bounded for the whole process: a body that finds no room waits
// and is answered 503 with nothing of it stored, and a flood of large bodies held open by a trickle
// keeps the server within the bound while small requests and honest pushes are served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "http/server.hpp"
#include "support/child.hpp"
#include "support/database.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/openssh.hpp"
#include "support/raw_client.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A push of `count` records whose blobs are `blob` base64 characters each.
std::string push_body(int count, std::size_t blob) {
  std::string body = R"({"changes":[)";
  const std::string text(blob, 'A');
  for (int i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":")" + util::to_string(util::random_uuid()) + R"(","record_type":"host","encrypted_blob_b64":")" +
            text + "\"}";
  }
  return body + "]}";
}

// The head of a signed request whose signature is never checked, as its body never comes whole.
std::string placeholder_head(const std::string& path, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nX-Device-Pubkey: " +
         std::string(64, '0') + "\r\nX-Timestamp: " + std::to_string(util::now_unix_ms()) +
         "\r\nX-Signature: " + std::string(128, '0') + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- a wait that runs out, on real routes ----

class BodyWaitTest : public test::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    // 3 MiB for bodies over 64 KiB, and a short wait.
    start([](Config& c) { c.request_body_memory = 4; }, 4, {}, [](http::ServerLimits& l) { l.body_timeout = 2s; });
  }
  static bool budget_shows(std::size_t held) {
    for (int i = 0; i < 1000; ++i) {
      if (server().http().body_budget().usage().held == held) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(BodyWaitTest, ABodyWhoseWaitRunsOutIsAnsweredBusyAndNothingOfItIsStored) {
  test::TestDevice admin;
  const std::string vault = test::create_vault(port(), admin);
  ASSERT_FALSE(vault.empty());
  const std::string records = test::vault_path(vault) + "/records";

  // 2 MB of the 3 MiB, held by a body that keeps coming.
  test::RawClient holder(port());
  holder.send(placeholder_head(records, 2'000'000) + std::string(1'900'000, ' '));
  ASSERT_TRUE(budget_shows(2'000'000));
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    while (!stop) {
      holder.send(" ");
      std::this_thread::sleep_for(200ms);
    }
  });

  const std::string push = push_body(40, 30000);
  const std::string code = R"({"email":"wait@example.com","device_pubkey":")" + std::string(1'200'000, 'k') + "\"}";
  struct Case {
    const char* name;
    std::string request;
    const char* stored;
  };
  const Case cases[] = {
      {"a signed push", test::signed_head(admin, "POST", records, push) + push, "SELECT count(*) FROM records"},
      {"a login code",
       "POST /v1/account/request-code HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(code.size()) + "\r\n\r\n" + code,
       "SELECT count(*) FROM login_codes"},
  };
  for (const auto& c : cases) {
    test::RawClient client(port());
    const auto sent = Clock::now();
    std::thread send([&] { client.send(c.request); });
    EXPECT_TRUE(client.read_until_closed(20s)) << c.name;
    EXPECT_GE(Clock::now() - sent, 1900ms) << c.name;
    send.join();
    EXPECT_EQ(status_of(client.received), "HTTP/1.1 503 Service Unavailable") << c.name;
    EXPECT_EQ(body_of(client.received), http::busy_text) << c.name;
    EXPECT_EQ(db().scalar(c.stored), "0") << c.name;
  }

  stop = true;
  trickle.join();
  holder.reset();
  ASSERT_TRUE(budget_shows(0));
  auto served = admin.send(port(), "POST", records, push);
  EXPECT_EQ(served.status, 200u) << served.body.substr(0, 300);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM records"), "40");
}

// ---- holders that give way to bodies that arrive ----

// A send buffer of `send_buffer` bytes, when given, in place of one the kernel grows to megabytes.
int connect_loopback(std::uint16_t port, int send_buffer = 0);

// Connections driven from a thread of their own: each sends its `burst` as fast as the server reads
// it, then `drip` every `every`; none comes back once closed. What each was answered is kept.
class Flood {
 public:
  struct Kind {
    std::string burst;
    std::string drip;
    Clock::duration every;
    int count;
  };

  Flood(std::uint16_t port, const Kind& kind) : port_(port) { add(kind); }
  ~Flood() { close_all(); }

  // More connections, driven alongside the first.
  void add(const Kind& kind) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (int i = 0; i < kind.count; ++i) {
      Conn c;
      c.fd = connect_loopback(port_, 64 * 1024);
      c.kind = kinds_.size();
      // Drips spread over the interval, not all in the same moment.
      c.next_drip = now + kind.every * i / std::max(1, kind.count);
      conns_.push_back(std::move(c));
    }
    kinds_.push_back(kind);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }

  // Closes every connection it still has, as a client that goes away does.
  void close_all() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
  }

  // The answers' status lines of the connections closed.
  std::map<std::string, int> answers() {
    std::lock_guard lock(mutex_);
    std::map<std::string, int> out;
    for (const auto& c : conns_) {
      if (c.fd < 0) ++out[c.answer.empty() ? "closed unanswered" : status_of(c.answer)];
    }
    return out;
  }

 private:
  struct Conn {
    int fd = -1;
    std::size_t kind = 0;
    std::size_t sent = 0;
    Clock::time_point next_drip;
    std::string answer;
  };

  void run() {
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        fds.clear();
        polled.clear();
        for (auto& c : conns_) {
          if (c.fd < 0) continue;
          const bool bursting = c.sent < kinds_[c.kind].burst.size();
          fds.push_back({c.fd, static_cast<short>(POLLIN | (bursting ? POLLOUT : 0)), 0});
          polled.push_back(&c);
        }
      }
      ::poll(fds.data(), fds.size(), 20);
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Conn& c = *polled[i];
        const Kind& k = kinds_[c.kind];
        if (fds[i].revents & POLLOUT) {
          const ssize_t n = ::send(c.fd, k.burst.data() + c.sent, k.burst.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) c.sent += static_cast<std::size_t>(n);
        }
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0 && c.answer.size() < 4096) c.answer.append(buf, static_cast<std::size_t>(n));
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(c.fd);
            c.fd = -1;
            continue;
          }
        }
        if (c.sent == k.burst.size() && now >= c.next_drip) {
          ::send(c.fd, k.drip.data(), k.drip.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          c.next_drip += k.every;
        }
      }
    }
  }

  std::uint16_t port_;
  std::mutex mutex_;
  // Deques: connections added meanwhile leave the ones being driven where they are.
  std::deque<Kind> kinds_;
  std::deque<Conn> conns_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A 32 MiB budget: 28 MiB for bodies over 64 KiB, a flood of a few hundred connections fills it.
class BodyGiveWayTest : public test::ServerSuite {
 protected:
  static constexpr std::size_t memory_mib = 32;

  static void SetUpTestSuite() {
    mail_ = new test::FakeHttpServer;
    start([](Config& c) {
      c.request_body_memory = memory_mib;
      c.resend_api_key = "re_test";
      c.resend_api_base = mail_->base_url();
    });
  }
  static void TearDownTestSuite() {
    test::ServerSuite::TearDownTestSuite();
    delete mail_;
    mail_ = nullptr;
  }

  static http::BodyBudget::Usage usage() { return server().http().body_budget().usage(); }
  static bool budget_shows(const std::function<bool(const http::BodyBudget::Usage&)>& expected, Clock::duration wait) {
    const auto until = Clock::now() + wait;
    while (!expected(usage())) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // A small request's answer and what it took.
  struct Timed {
    unsigned status = 0;
    double took = 0;
  };
  static Timed timed(const std::function<test::HttpResponse()>& call) {
    const auto started = Clock::now();
    const auto r = call();
    return {r.status, seconds(Clock::now() - started)};
  }
  static test::HttpResponse login_code(int n) {
    const std::string body =
        R"({"email":"probe)" + std::to_string(n) + R"(@example.com","device_pubkey":")" + std::string(64, 'a') + "\"}";
    return test::http_request(port(), "POST", "/v1/account/request-code", {{"Content-Type", "application/json"}}, body);
  }

  static inline test::FakeHttpServer* mail_ = nullptr;
};

TEST_F(BodyGiveWayTest, BodiesTooSlowToFinishGiveWayToAnotherTenantsPushesAndToSmallRequests) {
  test::TestDevice flooder, tenant;
  const std::string flood_vault = test::create_vault(port(), flooder);
  const std::string vault = test::create_vault(port(), tenant);
  ASSERT_FALSE(flood_vault.empty() || vault.empty());
  const std::string flood_records = test::vault_path(flood_vault) + "/records";
  const std::string records = test::vault_path(vault) + "/records";
  const std::size_t large_share = server().http().body_budget().large_share();

  // Declared 2,000,000 bytes at 600 B/s, one more than the large share holds; then declared
  // 65,536 at 500 B/s, fifteen more than the rest of the budget holds.
  const int large = static_cast<int>(large_share / 2'000'000) + 1;
  Flood flood(port(), {placeholder_head(flood_records, 2'000'000), std::string(60, 'x'), 100ms, large});
  ASSERT_TRUE(budget_shows([&](const auto& u) { return u.held_large == 2'000'000u * (large - 1) && u.waiting == 1; }, 20s));
  const std::size_t left = (memory_mib << 20) - 2'000'000u * (large - 1);
  const int small = static_cast<int>(left / 65'536) + 15;
  flood.add({placeholder_head(flood_records, 65'536), std::string(50, 'y'), 100ms, small});
  ASSERT_TRUE(budget_shows([&](const auto& u) { return u.waiting >= 10; }, 20s)) << usage().waiting;
  const std::size_t flood_waiting = usage().waiting;
  // Past their first 5 s the holders are judged by their pace, and the flood's own waiters get
  // the room of those that give way.
  const auto judged_from = Clock::now();
  ASSERT_TRUE(budget_shows([&](const auto& u) { return u.waiting == 0; }, 20s)) << usage().waiting;
  std::printf("flood: %d of 2,000,000 at 600 B/s, %d of 65,536 at 500 B/s; %zu waiting, all in after %.1f s\n",
              large, small, flood_waiting, seconds(Clock::now() - judged_from));

  // The other tenant's honest pushes of 2 MB, three in a row, with small requests beside them.
  std::vector<Timed> smalls;
  int code = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string push = push_body(64, 32596);
    Timed big;
    std::thread pusher([&] { big = timed([&] { return tenant.send(port(), "POST", records, push); }); });
    for (int i = 0; i < 3; ++i) {
      smalls.push_back(timed([&] { return tenant.send(port(), "POST", records, push_body(1, 8)); }));
      smalls.push_back(timed([&] { return login_code(code++); }));
    }
    pusher.join();
    std::printf("honest push %d: %u after %.1f s\n", attempt + 1, big.status, big.took);
    EXPECT_EQ(big.status, 200u) << "try " << attempt + 1;
    EXPECT_LT(big.took, 40.0) << "try " << attempt + 1;
  }
  double longest = 0;
  for (const auto& t : smalls) {
    EXPECT_EQ(t.status, 200u);
    EXPECT_LT(t.took, 5.0);
    longest = std::max(longest, t.took);
  }
  std::printf("small pushes and login codes: %zu, longest %.2f s\n", smalls.size(), longest);
  for (const auto& [answer, count] : flood.answers()) std::printf("  %d x %s\n", count, answer.c_str());
  flood.close_all();
  EXPECT_EQ(db().scalar("SELECT count(*) FROM records WHERE vault_id = $1", {vault}), std::to_string(3 * 64 + 3 * 3));
  EXPECT_EQ(db().scalar("SELECT count(*) FROM records WHERE vault_id = $1", {flood_vault}), "0");
  EXPECT_TRUE(budget_shows([](const auto& u) { return u.held == 0 && u.waiting == 0; }, 10s));
}

TEST_F(BodyGiveWayTest, ChunkedBodiesWaitingToGrowKeepNoReserveAndAClientThatClosesIsNoticed) {
  test::TestDevice flooder, tenant;
  const std::string flood_vault = test::create_vault(port(), flooder);
  const std::string vault = test::create_vault(port(), tenant);
  ASSERT_FALSE(flood_vault.empty() || vault.empty());
  const std::string flood_records = test::vault_path(flood_vault) + "/records";
  const std::string records = test::vault_path(vault) + "/records";

  // 1.9 MB each in chunks of 64 KiB sent fast, seven times the budget in all, then one chunk more
  // begun and a byte of it every 15 s.
  std::string head = placeholder_head(flood_records, 0);
  head.replace(head.find("Content-Length: 0"), 17, "Transfer-Encoding: chunked");
  std::string burst = head;
  const std::string chunk = "10000\r\n" + std::string(65'536, ' ') + "\r\n";
  for (std::size_t sent = 0; sent < 1'900'000; sent += 65'536) burst += chunk;
  burst += "10000\r\n";
  const int count = static_cast<int>((memory_mib << 20) * 7 / 1'900'000);
  Flood flood(port(), {burst, " ", 15s, count});
  ASSERT_TRUE(budget_shows([](const auto& u) { return u.waiting >= 10; }, 20s)) << usage().waiting;

  // A small signed push every half second for 40 s, longer than a wait in line may last.
  std::vector<Timed> smalls;
  const auto until = Clock::now() + 40s;
  std::size_t most_waiting = 0;
  while (Clock::now() < until) {
    smalls.push_back(timed([&] { return tenant.send(port(), "POST", records, push_body(1, 8)); }));
    most_waiting = std::max(most_waiting, usage().waiting);
    std::this_thread::sleep_for(500ms);
  }
  double longest = 0;
  for (const auto& t : smalls) {
    EXPECT_EQ(t.status, 200u);
    EXPECT_LT(t.took, 5.0);
    longest = std::max(longest, t.took);
  }
  std::printf("flood: %d chunked bodies, at most %zu waiting; %zu small pushes, longest %.2f s\n", count, most_waiting,
              smalls.size(), longest);
  for (const auto& [answer, n] : flood.answers()) std::printf("  %d x %s\n", n, answer.c_str());

  // Once the flood's client has closed its connections, the room is there again at once.
  flood.close_all();
  std::this_thread::sleep_for(2s);
  const auto big = timed([&] { return tenant.send(port(), "POST", records, push_body(64, 32596)); });
  std::printf("2 MiB push 2 s after the flood closed: %u after %.2f s\n", big.status, big.took);
  EXPECT_EQ(big.status, 200u);
  EXPECT_LT(big.took, 5.0);
  EXPECT_TRUE(budget_shows([](const auto& u) { return u.held == 0 && u.waiting == 0; }, 10s));
  EXPECT_EQ(db().scalar("SELECT count(*) FROM records WHERE vault_id = $1", {flood_vault}), "0");
}

// ---- a flood against the server binary ----

int connect_loopback(std::uint16_t port, int send_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && send_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A body sent at 50 KiB/s that stops sending once the server answers; what came back.
struct SlowPush {
  std::string answer;
  Clock::duration took{};
};
SlowPush slow_push(std::uint16_t port, const std::string& head, const std::string& body) {
  SlowPush out;
  const int fd = connect_loopback(port);
  if (fd < 0) return out;
  const auto started = Clock::now();
  auto answered = [&] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  constexpr std::size_t slice = 5120;  // every 100 ms
  for (std::size_t at = 0, i = 0; ok && at < body.size() && !answered(); at += slice, ++i) {
    std::this_thread::sleep_until(started + i * 100ms);
    const auto part = std::string_view(body).substr(at, slice);
    ok = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(part.size());
  }
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.answer.append(buf, static_cast<std::size_t>(n));
  }
  out.took = Clock::now() - started;
  ::close(fd);
  return out;
}

// One flood connection: a head declaring 2,000,000 bytes, 1.9 MB of them at once, then a byte every 15 s.
struct Flooder {
  int fd = -1;
  std::size_t sent = 0;
  Clock::time_point opened, burst_sent, next_byte, closed;
  bool burst_done = false;
  std::string answer;
};

TEST(BodyMemoryFlood, TrickledLargeBodiesStayWithinTheBoundWhileOthersAreServed) {
  constexpr int connections = 1000;
  // A thousand flood connections and the probes: more descriptors than the usual default.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(connections + 200)) << "the descriptor limit is too low";

  test::TestDatabase db;
  const std::uint16_t port = test::free_loopback_port();
  auto env = test::server_env(db.url(), port);
  // AddressSanitizer keeps freed blocks aside (256 MiB by default) to catch late uses of them: with
  // that off the figure is the server's own memory, plus the sanitizer's shadow and red zones.
  env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  test::Child child({}, env);
  ASSERT_TRUE(child.wait_for("listening on")) << child.out() << child.err();

  test::TestDevice admin;
  const std::string vault = test::create_vault(port, admin);
  const std::string slow_vault = test::create_vault(port, admin);
  const std::string burst_vault = test::create_vault(port, admin);
  ASSERT_FALSE(vault.empty() || slow_vault.empty() || burst_vault.empty());
  const std::string records = test::vault_path(vault) + "/records";
  const std::string small_push = push_body(1, 8);
  ASSERT_EQ(admin.send(port, "POST", records, small_push).status, 200u);
  ASSERT_EQ(admin.send(port, "GET", records).status, 200u);
  const std::size_t rss_before = test::status_kib(child.pid(), "VmRSS");

  // The flood: every connection opened first (idle until its head is sent), then driven from this
  // thread.
  const std::string payload = placeholder_head(records, 2'000'000) + std::string(1'900'000, ' ');
  std::vector<Flooder> flood(connections);
  const auto flood_start = Clock::now();
  // A small send buffer, so that a burst has been sent once the server has (nearly) read it: what
  // a client sends to a body waiting for room stays with the client, as over a real network.
  for (auto& f : flood) {
    f.fd = connect_loopback(port, 64 * 1024);
    ASSERT_GE(f.fd, 0) << "connection " << (&f - flood.data());
    f.opened = Clock::now();
  }
  // Accepted in turn: once a later connection is answered, the server has taken them all.
  ASSERT_EQ(test::http_request(port, "GET", "/healthz").status, 200u);

  std::atomic<bool> flooding = true;
  // The memory the server has allocated: its anonymous pages. Its file-backed pages (its code, the
  // libraries, ICU's data) are left out, since the sanitizers' build alone makes the code 100 MB.
  auto allocated = [&] { return test::allocated_kib(child.pid()); };
  const std::size_t allocated_before = allocated();
  std::atomic<std::size_t> allocated_peak = allocated_before;
  const auto measured_from = Clock::now();
  std::thread sampler([&] {
    while (flooding) {
      const auto now = allocated();
      allocated_peak = std::max<std::size_t>(allocated_peak, now);
      std::this_thread::sleep_for(50ms);
    }
  });

  // Small requests all along, each timed.
  struct Probe {
    const char* name;
    std::function<test::HttpResponse()> call;
    std::vector<double> took;
    std::vector<std::string> failures;
    std::vector<std::pair<double, double>> slow;  // when it started, and what it took
  };
  std::vector<Probe> probes = {
      {"healthz", [&] { return test::http_request(port, "GET", "/healthz"); }, {}, {}, {}},
      {"pull", [&] { return admin.send(port, "GET", records); }, {}, {}, {}},
      {"small push", [&] { return admin.send(port, "POST", records, push_body(1, 8)); }, {}, {}, {}},
  };
  // What they take before the flood, on this machine as loaded as it is now.
  double before_flood = 0;
  for (int round = 0; round < 5; ++round) {
    for (auto& p : probes) {
      const auto started = Clock::now();
      EXPECT_EQ(p.call().status, 200u) << p.name;
      before_flood = std::max(before_flood, seconds(Clock::now() - started));
    }
  }
  std::thread prober([&] {
    while (flooding) {
      for (auto& p : probes) {
        const auto started = Clock::now();
        try {
          const auto r = p.call();
          if (r.status != 200) p.failures.push_back(std::to_string(r.status) + " " + r.body.substr(0, 100));
        } catch (const std::exception& e) {
          p.failures.push_back(e.what());
        }
        p.took.push_back(seconds(Clock::now() - started));
        if (p.took.back() > 0.3) p.slow.emplace_back(seconds(started - measured_from), p.took.back());
      }
      std::this_thread::sleep_for(500ms);
    }
  });

  // An honest 2 MiB push over a 50 KiB/s link, once the flood holds the bound.
  const std::string slow_body = push_body(64, 32596);
  SlowPush slow;
  std::thread slow_sender;
  bool slow_started = false;

  std::size_t open = flood.size();
  std::vector<pollfd> fds;
  std::vector<Flooder*> polled;
  while (open > 0 && Clock::now() - flood_start < 150s) {
    if (!slow_started && Clock::now() - flood_start > 3s) {
      slow_started = true;
      std::string head = test::signed_head(admin, "POST", test::vault_path(slow_vault) + "/records", slow_body);
      head.insert(head.size() - 2, "Connection: close\r\n");
      slow_sender = std::thread([&, head] { slow = slow_push(port, head, slow_body); });
    }
    fds.clear();
    polled.clear();
    for (auto& f : flood) {
      if (f.fd < 0) continue;
      fds.push_back({f.fd, static_cast<short>(POLLIN | (f.sent < payload.size() ? POLLOUT : 0)), 0});
      polled.push_back(&f);
    }
    ::poll(fds.data(), fds.size(), 100);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Flooder& f = *polled[i];
      if (fds[i].revents & POLLOUT) {
        const ssize_t n =
            ::send(f.fd, payload.data() + f.sent, payload.size() - f.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) f.sent += static_cast<std::size_t>(n);
        if (f.sent == payload.size()) {
          f.burst_done = true;
          f.burst_sent = now;
          f.next_byte = now + 15s;
        }
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 && f.answer.size() < 4096) f.answer.append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          f.closed = now;
          ::close(f.fd);
          f.fd = -1;
          --open;
          continue;
        }
      }
      if (f.burst_done && now >= f.next_byte) {
        ::send(f.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        f.next_byte += 15s;
      }
    }
  }
  const auto flood_end = Clock::now();
  if (slow_sender.joinable()) slow_sender.join();
  flooding = false;
  prober.join();
  sampler.join();
  for (auto& f : flood) {
    if (f.fd >= 0) ::close(f.fd);
  }

  // Once the flood has ended, sixteen honest 2 MiB pushes at once are all served.
  const std::string burst_records = test::vault_path(burst_vault) + "/records";
  std::vector<std::thread> pushers;
  std::vector<test::HttpResponse> pushed(16);
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    pushers.emplace_back([&, i] { pushed[i] = admin.send(port, "POST", burst_records, push_body(64, 32596)); });
  }
  for (auto& t : pushers) t.join();
  allocated_peak = std::max(allocated_peak.load(), allocated());
  const std::size_t rss_peak = test::status_kib(child.pid(), "VmHWM");

  // The figures, for whoever tunes this.
  std::map<std::string, int> answers;
  double longest_after_trickle = 0, longest_untrickled = 0;
  int trickled = 0;
  for (const auto& f : flood) {
    ++answers[status_of(f.answer) + (body_of(f.answer).empty() ? "" : ": " + body_of(f.answer).substr(0, 80))];
    if (f.closed == Clock::time_point{}) continue;
    if (f.burst_done && f.burst_sent < f.closed) {
      ++trickled;
      longest_after_trickle = std::max(longest_after_trickle, seconds(f.closed - f.burst_sent));
    } else {
      longest_untrickled = std::max(longest_untrickled, seconds(f.closed - f.opened));
    }
  }
  std::printf("RSS before %zu KiB, peak %zu KiB; of it allocated (anonymous) before %zu KiB, peak %zu KiB (bound "
              "%zu MiB + 150 MiB)\n",
              rss_before, rss_peak, allocated_before, allocated_peak.load(), std::size_t{default_request_body_memory});
  std::printf("small requests before the flood: longest %.3f s\n", before_flood);
  for (const auto& p : probes) {
    const double longest = p.took.empty() ? 0 : *std::max_element(p.took.begin(), p.took.end());
    std::printf("%s: %zu during the flood, longest %.3f s\n", p.name, p.took.size(), longest);
    for (const auto& [at, took] : p.slow) std::printf("  at %.1f s it took %.3f s\n", at, took);
  }
  std::printf("flood: all closed after %.1f s; %d cut after their trickle began, at most %.1f s after it; the "
              "rest at most %.1f s after they opened\n",
              seconds(flood_end - flood_start), trickled, longest_after_trickle, longest_untrickled);
  for (const auto& [answer, count] : answers) std::printf("  %d x %s\n", count, answer.c_str());
  std::printf("slow push during the flood: %s after %.1f s\n", status_of(slow.answer).c_str(), seconds(slow.took));
  EXPECT_EQ(open, 0u) << "flood connections still open after 150 s";
  EXPECT_LT(allocated_peak.load(), (default_request_body_memory + 150) * 1024);
  // Small requests never wait for room: one that did would wait for a stalled body's cut (5 s and
  // more) or the end of the line (30 s, then 503). They take well under a second here; the bound
  // leaves room for a machine loaded by other tests.
  for (const auto& p : probes) {
    EXPECT_TRUE(p.failures.empty()) << p.name << ": " << p.failures.front();
    EXPECT_GE(p.took.size(), 10u) << p.name;
    for (double took : p.took) EXPECT_LT(took, 3.0) << p.name;
  }
  for (const auto& f : flood) {
    // Every flood connection is cut: 503 when it made room for others or found none, 400 when its
    // rate fell short.
    const std::string status = status_of(f.answer);
    EXPECT_TRUE(status == "HTTP/1.1 503 Service Unavailable" || status == "HTTP/1.1 400 Bad Request") << f.answer;
    if (status.find("503") != std::string::npos) {
      EXPECT_EQ(body_of(f.answer), http::busy_text);
    }
  }
  EXPECT_LE(longest_after_trickle, 45.0);
  EXPECT_LE(longest_untrickled, 45.0);
  // The slow push got its turn or the busy answer; never anything else.
  const std::string slow_status = status_of(slow.answer);
  if (slow_status == "HTTP/1.1 200 OK") {
    EXPECT_EQ(db.scalar("SELECT count(*) FROM records WHERE vault_id = $1", {slow_vault}), "64");
  } else {
    EXPECT_EQ(slow_status, "HTTP/1.1 503 Service Unavailable") << slow.answer.substr(0, 300);
    EXPECT_EQ(body_of(slow.answer), http::busy_text);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM records WHERE vault_id = $1", {slow_vault}), "0");
  }
  for (const auto& r : pushed) EXPECT_EQ(r.status, 200u) << r.body.substr(0, 300);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM records WHERE vault_id = $1", {burst_vault}), "1024");

  child.signal(SIGINT);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

}  // namespace
