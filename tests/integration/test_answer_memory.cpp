// What answers and waiting handlers hold, bounded for the whole process, against the server binary:
// full pulls whose clients never read keep the server within the answers' bound while others are
// served, and pushes waiting for their vault's turn hold no more than their bodies' room.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/openssh.hpp"
#include "support/raw_client.hpp"
#include "support/scenario.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

using namespace tessaran;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// Scaled down to fit a CI run; the environment names the full figures for a run by hand.
std::size_t scale(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoul(value) : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `count` changes whose blobs are 1 KiB, each its own record, or the ids given.
std::string push_body(std::size_t count, const std::vector<std::string>& ids = {}) {
  static const std::string blob = util::base64_encode(Bytes(1024, 0x5a));
  std::string body = R"({"changes":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    const std::string id = i < ids.size() ? ids[i] : util::to_string(util::random_uuid());
    body += R"({"id":")" + id + R"(","record_type":"host","encrypted_blob_b64":")" + blob + "\"}";
  }
  return body + "]}";
}

// The records of a pull's answer; 0 for an answer that is not a JSON array.
std::size_t parse_records(const std::string& body) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(body, ec);
  return !ec && value.is_array() ? value.as_array().size() : 0;
}

std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// More descriptors than the usual default, for floods of connections: the test's own, and the
// server's (it inherits the limit, and caps its connections at what its own needs leave of it).
void allow_files(std::size_t needed) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < needed + 1024 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, needed + 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(needed + 100)) << "the descriptor limit is too low";
}

// The peak of what the server has allocated while it runs, sampled.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), before_(test::allocated_kib(pid)), peak_(before_) {
    thread_ = std::thread([this] {
      while (running_) {
        peak_ = std::max<std::size_t>(peak_, test::allocated_kib(pid_));
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Sampler() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    running_ = false;
    thread_.join();
    peak_ = std::max<std::size_t>(peak_, test::allocated_kib(pid_));
  }
  std::size_t before() const { return before_; }
  std::size_t peak() const { return peak_; }

 private:
  pid_t pid_;
  std::size_t before_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> running_ = true;
  std::thread thread_;
};

// A loopback connection that receives into a buffer of `receive_buffer` bytes.
int connect_receiving(std::uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(AnswerMemoryFlood, UnreadPullsStayWithinTheBoundWhileOthersAreServed) {
  const std::size_t records = scale("ANSWER_FLOOD_RECORDS", 4000);
  const std::size_t connections = scale("ANSWER_FLOOD_CONNECTIONS", 1000);
  const auto lasting = std::chrono::seconds(scale("ANSWER_FLOOD_SECONDS", 20));
  const std::size_t bound = scale("ANSWER_FLOOD_MEMORY", 32);
  // Few database connections for many pulls, as many more pulls would queue for the default ten.
  const std::size_t database_connections = scale("ANSWER_FLOOD_DATABASE_CONNECTIONS", 4);
  allow_files(connections);

  test::TestDatabase db;
  const std::uint16_t port = test::free_loopback_port();
  auto env = test::server_env(db.url(), port);
  env["RESPONSE_MEMORY"] = std::to_string(bound);
  env["DATABASE_MAX_CONNECTIONS"] = std::to_string(database_connections);
  // Without the sanitizer's quarantine of freed blocks, the figure is the server's own memory.
  env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  test::Child child({}, env);
  ASSERT_TRUE(child.wait_for("listening on")) << child.out() << child.err();

  test::TestDevice admin;
  const std::string big = test::create_vault(port, admin);
  const std::string small = test::create_vault(port, admin);
  ASSERT_FALSE(big.empty() || small.empty());
  const std::string big_records = test::vault_path(big) + "/records";
  const std::string small_records = test::vault_path(small) + "/records";
  for (std::size_t done = 0; done < records; done += 1000) {
    const auto r = admin.send(port, "POST", big_records, push_body(std::min<std::size_t>(1000, records - done)));
    ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
  }
  ASSERT_EQ(admin.send(port, "POST", small_records, push_body(1)).status, 200u);
  const auto whole_started = Clock::now();
  const auto whole = admin.send(port, "GET", big_records);
  const double whole_took = seconds(Clock::now() - whole_started);
  ASSERT_EQ(whole.status, 200u);
  const std::size_t answer_size = whole.body.size();

  Sampler sampler(child.pid());
  // Every flood connection sends a signed full pull and never reads: what reaches it stops at its
  // 4 KiB receive buffer and what the kernel keeps for the server's side.
  const std::string pull = test::signed_head(admin, "GET", big_records, "");
  std::vector<int> flood;
  const auto flood_start = Clock::now();
  for (std::size_t i = 0; i < connections; ++i) {
    const int fd = connect_receiving(port, 4096);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_EQ(::send(fd, pull.data(), pull.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pull.size()));
    flood.push_back(fd);
  }

  // Another vault's small pull every half second, each timed.
  std::vector<double> took;
  std::vector<std::string> failures;
  while (Clock::now() - flood_start < lasting) {
    const auto started = Clock::now();
    const auto r = admin.send(port, "GET", small_records);
    took.push_back(seconds(Clock::now() - started));
    if (r.status != 200 || parse_records(r.body) != 1)
      failures.push_back(std::to_string(r.status) + " " + r.body.substr(0, 100));
    std::this_thread::sleep_until(started + 500ms);
  }

  // What each flood connection got: the start of a whole answer, cut or still coming, or nothing
  // yet; never an error.
  std::map<std::string, int> answers;
  int cut = 0;
  for (int fd : flood) {
    std::string got;
    bool closed = false;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      if (got.size() < 4096) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (closed) ++cut;
    ++answers[got.empty() ? "nothing yet" : status_of(got)];
  }
  // Afterwards, with the flood's pulls still in line given up, a reader that keeps up is served whole.
  const auto fast_started = Clock::now();
  const auto fast = admin.send(port, "GET", big_records);
  const double fast_took = seconds(Clock::now() - fast_started);
  sampler.stop();

  std::printf("answers of %zu bytes, %zu connections, RESPONSE_MEMORY %zu MiB, %zu database connections\n",
              answer_size, connections, bound, database_connections);
  std::printf("allocated (anonymous) before %zu KiB, peak %zu KiB; RSS peak %zu KiB\n", sampler.before(),
              sampler.peak(), test::status_kib(child.pid(), "VmHWM"));
  std::printf("small pulls: %zu, longest %.3f s (a full pull took %.3f s before the flood)\n", took.size(),
              took.empty() ? 0 : *std::max_element(took.begin(), took.end()), whole_took);
  std::printf("fast full pull afterwards: %u in %.3f s\n", fast.status, fast_took);
  std::printf("flood connections cut: %d\n", cut);
  for (const auto& [answer, count] : answers) std::printf("  %d x %s\n", count, answer.c_str());

  // The bound, one answer larger than its room (the oldest always goes on), and a fixed margin for
  // the rest of the process and the sanitizer's own.
  EXPECT_LT(sampler.peak(), sampler.before() + (bound + 150) * 1024 + answer_size / 1024);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GE(took.size(), seconds(lasting) / 2 / 2);
  // Another vault waits for the next freed database connection, about one of the flood's pulls,
  // not behind them all, and for no room the flood holds while it waits for one: well under a
  // second here. A machine that builds a full pull slowly (loaded, or a sanitizer's build) gets a
  // few of its own full pulls' time, as the flood's pulls run slower still beside the flood.
  const double patience = std::max(2.0, 8 * whole_took);
  for (double t : took) EXPECT_LT(t, patience);
  EXPECT_EQ(fast.status, 200u);
  EXPECT_EQ(fast.body, whole.body);
  for (const auto& [answer, count] : answers) {
    EXPECT_TRUE(answer == "nothing yet" || answer == "HTTP/1.1 200 OK") << count << " x " << answer;
  }
  EXPECT_GT(cut, 0) << "no reader that does not keep up was cut";

  child.signal(SIGINT);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

TEST(PushMemory, PushesWaitingForTheirVaultsTurnHoldNoMoreThanTheirBodiesRoom) {
  const std::size_t workers = scale("PUSH_FLOOD_WORKERS", 60);
  const auto lasting = std::chrono::seconds(scale("PUSH_FLOOD_SECONDS", 15));
  const std::size_t bound = scale("PUSH_FLOOD_MEMORY", 128);
  allow_files(workers);

  test::TestDatabase db;
  const std::uint16_t port = test::free_loopback_port();
  auto env = test::server_env(db.url(), port);
  env["REQUEST_BODY_MEMORY"] = std::to_string(bound);
  env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  test::Child child({}, env);
  ASSERT_TRUE(child.wait_for("listening on")) << child.out() << child.err();

  test::TestDevice admin;
  const std::string vault = test::create_vault(port, admin);
  ASSERT_FALSE(vault.empty());
  const std::string records = test::vault_path(vault) + "/records";
  // 2 MB of 1 KiB records, pushed again and again: the same records, each push a new version.
  const std::string body = push_body(1400);
  ASSERT_GT(body.size(), 2'000'000u);
  ASSERT_EQ(admin.send(port, "POST", records, body).status, 200u);

  Sampler sampler(child.pid());
  const auto until = Clock::now() + lasting;
  std::atomic<int> served = 0;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        const auto r = admin.send(port, "POST", records, body);
        if (r.status == 200) {
          ++served;
        } else {
          std::lock_guard lock(mutex);
          failures.push_back(std::to_string(r.status) + " " + r.body.substr(0, 100));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  sampler.stop();

  std::printf("%zu workers for %.0f s, REQUEST_BODY_MEMORY %zu MiB: %d pushes of %zu bytes served\n", workers,
              seconds(lasting), bound, served.load(), body.size());
  std::printf("allocated (anonymous) before %zu KiB, peak %zu KiB; RSS peak %zu KiB\n", sampler.before(),
              sampler.peak(), test::status_kib(child.pid(), "VmHWM"));
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_GT(served.load(), 0);
  EXPECT_LT(sampler.peak(), sampler.before() + (bound + 150) * 1024);

  child.signal(SIGINT);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

}  // namespace
