// The request bodies' budget under a long line: a small claim granted and released, a claim that
// joins the line and leaves it, and the look for holders that give way, each with `waiters` bodies
// waiting for room (the large share full) and the holders of that share found due.
//   body_budget [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "http/body_budget.hpp"

namespace {

using tessaran::http::BodyBudget;
constexpr std::size_t MiB = 1024 * 1024;

// A 256 MiB budget whose large share is held by 2 MiB bodies that stalled, and `waiters` bodies
// in line behind them: the first wanting `first`, the others 2 MiB.
struct Line {
  explicit Line(std::size_t waiters, std::size_t first = 2 * MiB) : budget(std::make_shared<BodyBudget>(256 * MiB)) {
    while (budget->usage().held_large + 2 * MiB <= budget->large_share()) {
      holders.push_back(std::make_unique<BodyBudget::Claim>(budget, nullptr));
      holders.back()->request(2 * MiB);
    }
    line.push_back(std::make_unique<BodyBudget::Claim>(budget, nullptr));
    line.back()->request(first);
    for (std::size_t i = 1; i < waiters; ++i) {
      line.push_back(std::make_unique<BodyBudget::Claim>(budget, nullptr));
      line.back()->request(2 * MiB);
    }
  }
  std::shared_ptr<BodyBudget> budget;
  std::vector<std::unique_ptr<BodyBudget::Claim>> holders, line;
};

void ClaimAndRelease(benchmark::State& state) {
  Line l(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    BodyBudget::Claim small(l.budget, nullptr);
    benchmark::DoNotOptimize(small.request(1024));
    small.release();
  }
  state.counters["waiters"] = static_cast<double>(l.budget->usage().waiting);
}

void JoinAndLeaveTheLine(benchmark::State& state) {
  Line l(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    BodyBudget::Claim large(l.budget, nullptr);
    benchmark::DoNotOptimize(large.request(2 * MiB));
    large.leave();
  }
  state.counters["waiters"] = static_cast<double>(l.budget->usage().waiting);
}

// Every holder is due, but none gives way: the first waiter asks for more than all of them hold.
void LookForWhoGivesWay(benchmark::State& state) {
  Line l(static_cast<std::size_t>(state.range(0)), 255 * MiB);
  auto now = BodyBudget::Clock::now() + std::chrono::minutes(1);
  l.budget->make_way(now);
  for (auto _ : state) {
    BodyBudget::Claim small(l.budget, nullptr);
    small.request(1024);
    small.release();
    now += std::chrono::milliseconds(1);
    benchmark::DoNotOptimize(l.budget->make_way(now));
  }
  state.counters["waiters"] = static_cast<double>(l.budget->usage().waiting);
}

}  // namespace

BENCHMARK(ClaimAndRelease)->Arg(1)->Arg(10'001)->Arg(50'000);
BENCHMARK(JoinAndLeaveTheLine)->Arg(1)->Arg(10'001)->Arg(50'000);
BENCHMARK(LookForWhoGivesWay)->Arg(1)->Arg(10'001)->Arg(50'000);
BENCHMARK_MAIN();
