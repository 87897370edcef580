#include "pg/hosts.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "pg/watch.hpp"
#include "util/resume.hpp"

namespace tessaran::pg::detail {

namespace {

// libpq's compiled-in places, as this libpq was built (pg_config_manual.h).
constexpr const char* default_socket_dir = "/var/run/postgresql";
constexpr const char* default_port = "5432";

// A channel_binding no libpq takes: libpq checks it after it has merged the service file, the
// environment and its defaults into the options, and before it resolves or connects anything.
constexpr const char* planted_binding = "tessaran-plan";

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::string> lookup(const Options& options, std::string_view key) {
  if (auto it = options.find(key); it != options.end()) return it->second;
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

Resolved lookup_address(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  Resolved out;
  if (rc != 0 || !found) {
    out.error = fmt::format("could not translate host name \"{}\" to address: {}", host,
                            rc ? ::gai_strerror(rc) : "no address");
    return out;
  }
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  if (out.addresses.empty()) {
    out.error = fmt::format("could not translate host name \"{}\" to address: no address", host);
  }
  return out;
}

}  // namespace

HostPlan plan_hosts(const Options& options) {
  const auto value = [&](std::string_view key) { return lookup(options, key).value_or(""); };
  HostPlan plan;
  plan.bound = connect_bound(lookup(options, "connect_timeout"));
  const std::string attrs = value("target_session_attrs");
  if (attrs == "prefer-standby") {
    plan.passes = {"standby", "any"};
  } else {
    plan.passes = {attrs.empty() ? std::string("any") : attrs};
  }
  const std::string host = value("host"), hostaddr = value("hostaddr"), port = value("port");
  const auto addrs = hostaddr.empty() ? std::vector<std::string>() : split_list(hostaddr);
  const auto names = host.empty() ? std::vector<std::string>() : split_list(host);
  const std::size_t n = !addrs.empty() ? addrs.size() : std::max<std::size_t>(names.size(), 1);
  if (!names.empty() && names.size() != n) return plan;
  const auto ports = port.empty() ? std::vector<std::string>() : split_list(port);
  if (ports.size() > 1 && ports.size() != n) return plan;
  for (std::size_t i = 0; i < n; ++i) {
    HostEntry entry;
    if (!addrs.empty()) entry.hostaddr = addrs[i];
    if (!names.empty()) entry.host = names[i];
    // An empty element is libpq's compiled-in default, not what the environment gives.
    if (entry.hostaddr.empty() && entry.host.empty()) entry.host = default_socket_dir;
    entry.port = ports.empty() ? std::string() : ports.size() == 1 ? ports[0] : ports[i];
    if (entry.port.empty()) entry.port = default_port;
    plan.hosts.push_back(std::move(entry));
  }
  return plan;
}

HostPlan plan_for(const char* const* keywords, const char* const* values) {
  std::vector<const char*> k, v;
  for (std::size_t i = 0; keywords[i]; ++i) {
    if (std::string_view(keywords[i]) == "channel_binding") continue;
    k.push_back(keywords[i]);
    v.push_back(values[i]);
  }
  k.push_back("channel_binding");
  v.push_back(planted_binding);
  k.push_back(nullptr);
  v.push_back(nullptr);
  HostPlan plan;
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectStartParams(k.data(), v.data(), 0), &PQfinish);
  if (!conn) {
    plan.error = "out of memory while reading the database connection options";
    return plan;
  }
  const std::string said = trimmed(PQerrorMessage(conn.get()));
  if (said != fmt::format("invalid channel_binding value: \"{}\"", planted_binding)) {
    plan.error = said.empty() ? std::string("database connection failed") : said;
    return plan;
  }
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> merged(PQconninfo(conn.get()), &PQconninfoFree);
  Options options;
  for (const PQconninfoOption* o = merged.get(); o && o->keyword; ++o) {
    const std::string_view key = o->keyword;
    if (!o->val || !(key == "host" || key == "hostaddr" || key == "port" || key == "target_session_attrs" ||
                     key == "connect_timeout")) {
      continue;
    }
    options.emplace(o->keyword, o->val);
  }
  return plan_hosts(options);
}

std::chrono::steady_clock::duration connect_bound(const std::optional<std::string>& value) {
  constexpr auto fallback = std::chrono::seconds(10);
  if (!value || value->empty()) return fallback;
  const char* text = value->c_str();
  errno = 0;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  while (end && is_blank(*end)) ++end;
  if (end == text || (end && *end) || errno == ERANGE || seconds > std::numeric_limits<int>::max()) return fallback;
  if (seconds <= 0) return std::chrono::steady_clock::duration::zero();
  return std::chrono::seconds(std::max(seconds, 2L));
}

std::vector<std::size_t> HostVerdicts::order(Clock::time_point now) const {
  std::vector<std::size_t> fresh, failed;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < failed_until_.size(); ++i) (failed_until_[i] > now ? failed : fresh).push_back(i);
  fresh.insert(fresh.end(), failed.begin(), failed.end());
  return fresh;
}

void HostVerdicts::failed(std::size_t host, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (host < failed_until_.size()) failed_until_[host] = now + recheck;
}

void HostVerdicts::served(std::size_t host) {
  std::lock_guard lock(mutex_);
  if (host < failed_until_.size()) failed_until_[host] = {};
}

std::string timeout_error(const PGconn* conn) {
  std::string text = PQerrorMessage(conn);
  if (text.ends_with("failed: ")) return text + "timeout expired";
  text = trimmed(text);
  if (!text.empty()) text += '\n';
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  return text + fmt::format("connection to server at \"{}\", port {} failed: timeout expired", host ? host : "",
                            port ? port : "");
}

std::string with_address(std::string error, const std::string& host, const std::string& address) {
  if (address.empty() || host == address) return error;
  // libpq names the host by the address it was given, its bound's text by the name.
  for (const std::string& named : {address, host}) {
    const std::string said = fmt::format("at \"{}\", port", named);
    if (const auto at = error.find(said); at != std::string::npos) {
      error.replace(at, said.size(), fmt::format("at \"{}\" ({}), port", host, address));
      break;
    }
  }
  return error;
}

void add_error(std::string& errors, std::string error) {
  error = trimmed(error);
  if (error.empty() || errors.find(error) != std::string::npos) return;
  if (!errors.empty()) errors += '\n';
  errors += error;
}

std::string before_sentinel(std::string error) {
  const auto at = error.find(sentinel_host);
  if (at == std::string::npos) return error;
  const auto line = error.rfind('\n', at);
  error.resize(line == std::string::npos ? 0 : line);
  return trimmed(error);
}

bool is_socket(std::string_view host) { return host.starts_with('/') || host.starts_with('@'); }

Resolved resolve(const std::string& host) { return lookup_address(host, 0); }

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

// One name's lookup under way, and the callers waiting for it.
struct Flight {
  struct Waiter {
    std::optional<Handler> handler;  // once the caller has suspended
    bool decided = false;            // answered or given up
    std::optional<Resolved> result;
  };
  std::mutex mutex;
  bool done = false;
  Resolved result;
  std::list<std::shared_ptr<Waiter>> waiters;

  // The waiter leaves, its time up, unless the answer came first; `wake` false when its executor
  // has gone, so that what it parked is dropped rather than woken.
  void give_up(const std::shared_ptr<Waiter>& waiter, bool wake) {
    std::unique_lock lock(mutex);
    if (waiter->decided) return;
    waiter->decided = true;
    waiters.remove(waiter);
    auto taken = std::exchange(waiter->handler, std::nullopt);
    lock.unlock();
    if (taken && wake) util::resume(std::move(*taken), {});
  }
};

// Lookups in flight by name. Never destroyed: a lookup may outlast everything else of the process.
class Flights {
 public:
  std::shared_ptr<Flight> join(const std::string& host) {
    std::lock_guard lock(mutex_);
    if (auto it = in_flight_.find(host); it != in_flight_.end()) return it->second;
    auto flight = std::make_shared<Flight>();
    try {
      std::thread([this, host, flight] { finish(host, flight, resolve(host)); }).detach();
    } catch (const std::system_error& e) {
      flight->done = true;
      flight->result.error = fmt::format("could not translate host name \"{}\" to address: {}", host, e.what());
      return flight;
    }
    in_flight_.emplace(host, flight);
    return flight;
  }

 private:
  void finish(const std::string& host, const std::shared_ptr<Flight>& flight, Resolved result) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = in_flight_.find(host); it != in_flight_.end() && it->second == flight) in_flight_.erase(it);
    }
    std::vector<Handler> woken;
    {
      std::lock_guard lock(flight->mutex);
      flight->done = true;
      for (auto& waiter : flight->waiters) {
        waiter->decided = true;
        waiter->result = result;
        if (auto handler = std::exchange(waiter->handler, std::nullopt)) woken.push_back(std::move(*handler));
      }
      flight->waiters.clear();
      flight->result = std::move(result);
    }
    for (Handler& handler : woken) util::resume(std::move(handler), {});
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>> in_flight_;
};

Flights& flights() {
  static auto* all = new Flights;
  return *all;
}

}  // namespace

asio::awaitable<Resolved> resolve_until(const std::string& host, std::chrono::steady_clock::time_point until) {
  // An address written as one asks no resolver.
  if (auto numeric = lookup_address(host, AI_NUMERICHOST); numeric.error.empty()) co_return numeric;
  const auto flight = flights().join(host);
  auto waiter = std::make_shared<Flight::Waiter>();
  {
    std::lock_guard lock(flight->mutex);
    if (flight->done) co_return flight->result;
    flight->waiters.push_back(waiter);
  }
  // Leaves at its time. A timer that never fires (its executor destroyed) drops the parked handler.
  struct Leave {
    std::shared_ptr<Flight> flight;
    std::shared_ptr<Flight::Waiter> waiter;
    bool fired = false;
    Leave(std::shared_ptr<Flight> f, std::shared_ptr<Flight::Waiter> w) : flight(std::move(f)), waiter(std::move(w)) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() { flight->give_up(waiter, fired); }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  {
    auto leave = std::make_shared<Leave>(flight, waiter);
    timer.async_wait([leave](error_code) { leave->fired = true; });
  }
  // Named: g++ 12 destroys a closure temporary of a co_await expression twice.
  auto park = [flight, waiter](auto handler) {
    std::unique_lock lock(flight->mutex);
    if (waiter->decided) {
      lock.unlock();
      util::resume(Handler(std::move(handler)), {});
      return;
    }
    waiter->handler.emplace(std::move(handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(park, asio::use_awaitable);
  timer.cancel();
  std::optional<Resolved> answer;
  {
    std::lock_guard lock(flight->mutex);
    answer = std::move(waiter->result);
  }
  if (answer) co_return std::move(*answer);
  Resolved out;
  out.timed_out = true;
  out.error = fmt::format("could not translate host name \"{}\" to address: timeout expired", host);
  co_return out;
}

}  // namespace tessaran::pg::detail
