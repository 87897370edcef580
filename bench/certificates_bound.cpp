// The ceiling that sealing puts on certificate signing: vault CA keys opened per second on the
// server's own blocking pool, each open one Argon2id derivation, as every signing request pays.
//   certificates_bound <seconds>      prints "<pool threads> <opens per second>"
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "ssh_ca.hpp"
#include "util/blocking.hpp"

using namespace tessaran;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const Bytes master(32, 0x42);
  auto fresh = ssh_ca::generate_ca_key(master);
  if (!fresh) {
    std::fprintf(stderr, "%s\n", fresh.error().c_str());
    return 1;
  }
  // More chains of jobs than the pool has threads, so the pool's own width sets the pace.
  constexpr int chains = 64;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::atomic<long> opened{0};
  std::atomic<bool> failed{false};
  std::mutex threads_mutex;
  std::set<std::thread::id> threads;
  std::latch done(chains);
  std::function<void()> step = [&] {
    {
      std::lock_guard lock(threads_mutex);
      threads.insert(std::this_thread::get_id());
    }
    if (!ssh_ca::unwrap_ca_key(master, fresh->wrapped)) failed = true;
    ++opened;
    if (std::chrono::steady_clock::now() < until) {
      boost::asio::post(util::blocking_pool(), step);
    } else {
      done.count_down();
    }
  };
  for (int i = 0; i < chains; ++i) boost::asio::post(util::blocking_pool(), step);
  done.wait();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a CA key did not open\n");
    return 1;
  }
  std::printf("%zu %.1f\n", threads.size(), static_cast<double>(opened) / elapsed);
  return 0;
}
