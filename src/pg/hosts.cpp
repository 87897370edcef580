/*
 * Works out, from libpq's own merge and checks, where an open should connect, how each pass asks,
 * how long each attempt may take, and what settings every attempt carries. It also shares name
 * lookups between callers and shapes libpq's failure texts. read_settings asks libpq twice with an
 * invalid value planted, so that libpq merges the service file, environment and defaults and
 * judges every value without connecting. The merged options are then split into placement, which
 * plan_hosts turns into a HostPlan, and the per-attempt settings and text. HostVerdicts holds a
 * mutex-guarded map of recently failed hosts that every open consults. Lookup starts each name's
 * resolution on a detached thread, shared through a registry that is never freed; waiters park
 * their completion handler in a Flight and are woken either by the answer or by their own timer.
 */
#include "pg/hosts.hpp"

#include <libintl.h>
#include <netdb.h>
#include <pg_config.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <fmt/format.h>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "pg/watch.hpp"
#include "util/resume.hpp"

namespace tessaran::pg::detail {

namespace {

// libpq's compiled-in places, as this libpq was built (pg_config_manual.h).
constexpr const char* default_socket_dir = "/var/run/postgresql";
constexpr const char* default_port = "5432";

// A value no libpq takes for the key it is planted under, drawn once per process: libpq checks
// target_session_attrs last, channel_binding before the other values, after it has merged the
// service file, the environment and its defaults, and before it resolves or connects anything.
// Its failure is known by the value it quotes, in whatever language libpq speaks.
const std::string& planted_value() {
  // Built on first use and kept for the process. Each draw of random_device is formatted as at
  // least eight hex digits, so the value is the prefix followed by two such groups.
  static const std::string value = [] {
    std::random_device random;
    return fmt::format("tessaran-plan-{:08x}{:08x}", random(), random());
  }();
  return value;
}

// What libpq said and merged for the options with `key` planted, when it stopped at the plant.
struct Planted {
  bool stopped_there = false;
  std::string error;
  Options merged;
};

// Copies the caller's keyword and value arrays without any existing `key`, then appends `key` set
// to the planted value and the closing nulls. The options go to PQconnectStartParams with
// expand_dbname set, and the error text and merged options are read back from the failed
// connection.
Planted read_planted(const char* const* keywords, const char* const* values, std::string_view key) {
  std::vector<const char*> k, v;
  for (std::size_t i = 0; keywords[i]; ++i) {
    if (key == keywords[i]) continue;
    k.push_back(keywords[i]);
    v.push_back(values[i]);
  }
  // `k` holds this string's c_str() pointer, so the string must stay alive until
  // PQconnectStartParams has returned.
  const std::string planted(key);
  k.push_back(planted.c_str());
  v.push_back(planted_value().c_str());
  k.push_back(nullptr);
  v.push_back(nullptr);
  Planted out;
  // The deleter runs PQfinish on every return path; a null result means libpq could not allocate
  // the connection object.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectStartParams(k.data(), v.data(), 1), &PQfinish);
  if (!conn) {
    out.error = "out of memory while reading the database connection options";
    return out;
  }
  out.error = trimmed(PQerrorMessage(conn.get()));
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> merged(PQconninfo(conn.get()), &PQconninfoFree);
  // Options without a value are left out, so `merged` holds only what libpq actually set.
  for (const PQconninfoOption* o = merged.get(); o && o->keyword; ++o) {
    if (o->val) out.merged.emplace(o->keyword, o->val);
  }
  // The options reached libpq's checks (a service file it refused leaves them unset) and the check
  // that failed was the plant's.
  const auto at = out.merged.find(key);
  // All four conditions are needed: the connection failed, the plant survived the merge under
  // `key`, the merged value is still the plant, and the error quotes it. A failure from an earlier
  // check, such as an unreadable service file, does not quote the plant.
  out.stopped_there = PQstatus(conn.get()) == CONNECTION_BAD && at != out.merged.end() &&
                      at->second == planted_value() && out.error.find(planted_value()) != std::string::npos;
  // Set after stopped_there has been computed, so this fallback text can never be mistaken for a
  // plant's failure.
  if (out.error.empty()) out.error = "database connection failed";
  return out;
}

// libpq's words for a message of its own catalogue, in the language it speaks, with each %s (or
// %N$s) filled in.
std::string libpq_words(const char* message, std::initializer_list<std::string_view> args) {
  // gettext returns the message itself when there is no translation, so untranslated setups get
  // libpq's English text.
  const std::string_view format = ::dgettext("libpq5-" PG_MAJORVERSION, message);
  std::string out;
  std::size_t next = 0;
  // %s takes the next argument and %N$s takes argument N-1; a later %s continues after that
  // argument. %% gives a single %, and anything else, including a placeholder with no matching
  // argument, is copied as written. For example, "invalid %s value: \"%s\"\n" with
  // {"load_balance_hosts", "x"} gives invalid load_balance_hosts value: "x".
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    std::size_t arg = next;
    std::size_t at = i + 1;
    // The at + 2 bound makes sure a conversion character follows the '$' before the positional
    // form is accepted.
    if (format[at] >= '1' && format[at] <= '9' && at + 2 < format.size() && format[at + 1] == '$') {
      arg = static_cast<std::size_t>(format[at] - '1');
      at += 2;
    }
    if (format[at] == 's' && arg < args.size()) {
      out += *(args.begin() + arg);
      next = arg + 1;
      i = at;
    } else if (format[at] == '%') {
      out += '%';
      i = at;
    } else {
      out += format[i];
    }
  }
  return trimmed(out);
}

// Where to connect and how each pass asks; the rest is every attempt's own.
bool is_placement(std::string_view key) {
  // connect_timeout is not in this list: read_settings passes it to plan_hosts and also keeps it
  // among the per-attempt settings.
  return key == "host" || key == "hostaddr" || key == "port" || key == "target_session_attrs" ||
         key == "load_balance_hosts";
}

// A value in a connection text: quoted, with its quotes and backslashes escaped.
void append_setting(std::string& text, std::string_view key, std::string_view value) {
  // Backslashes and quotes are escaped inside the quotes; for example, dbname and it's give
  // dbname='it\'s'.
  if (!text.empty()) text += ' ';
  text += key;
  text += "='";
  for (char c : value) {
    if (c == '\\' || c == '\'') text += '\\';
    text += c;
  }
  text += '\'';
}

// Empty elements are kept: "a,,b" gives {"a", "", "b"}, and a trailing comma gives a final empty
// element.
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

// The same characters that isspace accepts in the C locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Resolves with AF_UNSPEC for stream sockets and turns each result into numeric text in the
// resolver's order. The failure texts use libpq's wording. Called with AI_NUMERICHOST, it fails
// for anything that is not already an address.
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

// The count comes from hostaddr when it is given, otherwise from host, and is at least one. A host
// list must have that length, and a port list must have one element or that length. For example,
// host "a,b" with port "6000" gives two entries on port 6000, while port "1,2,3" gives an empty
// plan with no error; read_settings reports that case.
HostPlan plan_hosts(const Options& options) {
  const auto value = [&](std::string_view key) { return lookup(options, key).value_or(""); };
  HostPlan plan;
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
    // A single port applies to every host; otherwise ports pair up with hosts by index.
    entry.port = ports.empty() ? std::string() : ports.size() == 1 ? ports[0] : ports[i];
    if (entry.port.empty()) entry.port = default_port;
    plan.hosts.push_back(std::move(entry));
  }
  // libpq checks target_session_attrs before it connects, and connect_timeout once it has begun.
  const auto attrs = lookup(options, "target_session_attrs");
  // No target_session_attrs means a single "any" pass; prefer-standby means a "standby" pass over
  // every host and then an "any" pass.
  if (!attrs || *attrs == "prefer-standby") {
    plan.passes = attrs ? std::vector<std::string>{"standby", "any"} : std::vector<std::string>{"any"};
  } else if (*attrs == "any" || *attrs == "read-write" || *attrs == "read-only" || *attrs == "primary" ||
             *attrs == "standby") {
    plan.passes = {*attrs};
  } else {
    plan.error = libpq_words("invalid %s value: \"%s\"\n", {"target_session_attrs", *attrs});
    return plan;
  }
  // A missing value or "disable" leaves load balancing off; any value other than "random" is
  // refused in libpq's words.
  if (const auto balance = lookup(options, "load_balance_hosts"); balance && *balance != "disable") {
    if (*balance != "random") {
      plan.error = libpq_words("invalid %s value: \"%s\"\n", {"load_balance_hosts", *balance});
      return plan;
    }
    plan.load_balance = true;
  }
  auto bound = connect_bound(lookup(options, "connect_timeout"));
  if (auto* error = std::get_if<std::string>(&bound)) {
    plan.error = std::move(*error);
  } else {
    plan.bound = std::get<std::chrono::steady_clock::duration>(bound);
  }
  return plan;
}

Reading read_settings(const char* const* keywords, const char* const* values) {
  Reading reading;
  // target_session_attrs planted: libpq has judged every other value. channel_binding planted: the
  // target_session_attrs it merged. The two agree unless a service file changed between them.
  for (int tries = 0;; ++tries) {
    const Planted last = read_planted(keywords, values, "target_session_attrs");
    if (!last.stopped_there) {
      reading.plan.error = last.error;
      return reading;
    }
    const Planted first = read_planted(keywords, values, "channel_binding");
    bool agree = first.stopped_there;
    // Every key of the first reading must have the same value in the second; the size check then
    // catches keys that only the second reading has.
    for (const auto& [key, value] : last.merged) {
      if (!agree) break;
      if (key == "target_session_attrs" || key == "channel_binding") continue;
      agree = lookup(first.merged, key) == value;
    }
    agree = agree && first.merged.size() == last.merged.size();
    if (!agree && tries < 3) continue;
    if (!agree) {
      reading.plan.error = settings_changed_message;
      return reading;
    }
    Options placement;
    for (const auto& [key, value] : last.merged) {
      // The merged target_session_attrs here is the plant, so it is skipped; the real value comes
      // from the second reading at 299.
      if (key == "target_session_attrs") continue;
      // load_balance_hosts is also a placement key, so its second emplace below changes nothing;
      // connect_timeout ends up both here and among the settings.
      if (key == "connect_timeout" || key == "load_balance_hosts") placement.emplace(key, value);
      if (is_placement(key)) {
        placement.emplace(key, value);
      } else {
        reading.settings.emplace(key, value);
        append_setting(reading.text, key, value);
      }
    }
    if (auto attrs = lookup(first.merged, "target_session_attrs")) placement.emplace("target_session_attrs", *attrs);
    reading.plan = plan_hosts(placement);
    if (reading.plan.error.empty() && reading.plan.hosts.empty()) {
      reading.plan.error = "database connection failed: the host, hostaddr and port lists do not match";
    }
    return reading;
  }
}

// Walks the attempt's merged options, skipping placement keys and options without a value. Each
// key that is missing from the reading or differs from it is named. For example, if the reading
// had dbname and user but the attempt only matched dbname, `same` is 1 rather than 2, and the
// generic text is returned.
std::string changed_settings(const Reading& reading, const PGconn* attempt) {
  // PQconninfo takes a non-const connection, hence the const_cast.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> seen(PQconninfo(const_cast<PGconn*>(attempt)),
                                                                      &PQconninfoFree);
  std::string changed;
  std::size_t same = 0;
  for (const PQconninfoOption* o = seen.get(); o && o->keyword; ++o) {
    if (is_placement(o->keyword) || !o->val) continue;
    if (lookup(reading.settings, o->keyword) == std::string_view(o->val)) {
      ++same;
    } else {
      changed += changed.empty() ? o->keyword : fmt::format(", {}", o->keyword);
    }
  }
  if (changed.empty() && same != reading.settings.size()) changed = "a setting the reading had";
  return changed;
}

// For example, " 3 " gives three seconds, "1" gives two, "0" or "-5" gives zero (no bound), a
// missing value gives ten, and "3x" or a value outside int gives libpq's error.
std::variant<std::chrono::steady_clock::duration, std::string> connect_bound(const std::optional<std::string>& value) {
  if (!value) return std::chrono::seconds(10);
  // As libpq's parse_int_param reads it.
  const char* text = value->c_str();
  errno = 0;
  char* end = nullptr;
  // strtol skips leading white space; the loop below allows only white space after the digits.
  const long seconds = std::strtol(text, &end, 10);
  bool ok = end != text && errno == 0 && seconds >= std::numeric_limits<int>::min() &&
            seconds <= std::numeric_limits<int>::max();
  while (ok && is_blank(*end)) ++end;
  if (!ok || *end) {
    return libpq_words("invalid integer value \"%s\" for connection option \"%s\"\n", {*value, "connect_timeout"});
  }
  if (seconds <= 0) return std::chrono::steady_clock::duration::zero();
  return std::chrono::steady_clock::duration(std::chrono::seconds(std::max(seconds, 2L)));
}

// Hosts with no entry keep their place. Hosts still inside their failed window, or being probed by
// another open, move to the end in their own order. A host whose window has ended is marked as
// probing and kept in place. For example, with A, B, C and only B failed, the order is {0, 2, 1}.
HostVerdicts::Turn HostVerdicts::take_turn(const std::vector<HostEntry>& hosts, Clock::time_point now) {
  Turn turn;
  std::vector<std::size_t> failed;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto it = states_.find(hosts[i]);
    if (it == states_.end()) {
      turn.order.push_back(i);
    } else if (it->second.failed_until > now || it->second.probing) {
      failed.push_back(i);
    } else {
      it->second.probing = true;
      turn.probes.push_back(i);
      turn.order.push_back(i);
    }
  }
  turn.order.insert(turn.order.end(), failed.begin(), failed.end());
  return turn;
}

void HostVerdicts::failed(const HostEntry& host, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  State& state = states_[host];
  // max keeps an earlier, longer window from being shortened. The entry is created if the host had
  // none.
  state.failed_until = std::max(state.failed_until, now + recheck);
  state.probing = false;
}

void HostVerdicts::served(const HostEntry& host) {
  std::lock_guard lock(mutex_);
  // Erasing the entry puts the host back in its place for every later turn.
  states_.erase(host);
}

void HostVerdicts::release(const HostEntry& host) {
  std::lock_guard lock(mutex_);
  // The window is left as it is, so once it is over the next turn may probe the host again.
  if (auto it = states_.find(host); it != states_.end()) it->second.probing = false;
}

// If libpq's text ends in its introduction of an address ("... failed: "), it only needs "timeout
// expired". Otherwise a new line is built from PQhost and PQport, with null values written as
// empty.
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
  // Any error already contained in `errors`, even as part of a longer line, is dropped. Errors are
  // joined by newlines.
  if (error.empty() || errors.find(error) != std::string::npos) return;
  if (!errors.empty()) errors += '\n';
  errors += error;
}

bool libpq_knows(std::string_view key) {
  // PQconndefaults is asked on every call; it lists every option this libpq knows.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> known(PQconndefaults(), &PQconninfoFree);
  for (const PQconninfoOption* o = known.get(); o && o->keyword; ++o) {
    if (key == o->keyword) return true;
  }
  return false;
}

AttemptHosts attempt_hosts(const HostEntry& entry, const std::string& address) {
  return {entry.host + "," + sentinel_host, address + ","};
}

std::string before_sentinel(std::string error) {
  const auto at = error.find(sentinel_host);
  if (at == std::string::npos) return error;
  const auto line = error.rfind('\n', at);
  // Everything from the start of the line that names the sentinel is cut; if that is the first
  // line, nothing remains.
  error.resize(line == std::string::npos ? 0 : line);
  return trimmed(error);
}

bool is_socket(std::string_view host) { return host.starts_with('/') || host.starts_with('@'); }

Resolved resolve(const std::string& host) { return lookup_address(host, 0); }

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

// One name's lookup under way, and the callers waiting for it.
struct Flight {
  struct Waiter {
    // Filled in by park and emptied by whichever of finish or give_up decides first.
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
    // The first decision wins. The handler is taken out under the lock and resumed after
    // unlocking, so it never runs while the flight's mutex is held.
    std::unique_lock lock(mutex);
    if (waiter->decided) return;
    waiter->decided = true;
    waiters.remove(waiter);
    auto taken = std::exchange(waiter->handler, std::nullopt);
    lock.unlock();
    if (taken && wake) util::resume(std::move(*taken), {});
  }
};

namespace {

// Lookups in flight by name. Never destroyed: a lookup may outlast everything else of the process.
class Flights {
 public:
  // One flight per name while its lookup is in flight. A failure to start the thread returns a
  // flight that is already done and is not registered, so the next join tries again.
  std::shared_ptr<Flight> join(const std::string& host) {
    std::lock_guard lock(mutex_);
    if (auto it = in_flight_.find(host); it != in_flight_.end()) return it->second;
    auto flight = std::make_shared<Flight>();
    try {
      // Detached, so an exit never waits for a resolver; the thread's copy of `flight` keeps the
      // flight alive until finish.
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
      // Erased only if the map still holds this flight, so a newer flight for the same name is
      // left alone.
      if (auto it = in_flight_.find(host); it != in_flight_.end() && it->second == flight) in_flight_.erase(it);
    }
    std::vector<Handler> woken;
    {
      std::lock_guard lock(flight->mutex);
      flight->done = true;
      // A waiter that has not parked yet still gets `decided` and its result, and park then
      // resumes it at once. Parked handlers are resumed outside the lock.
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

std::string lookup_timeout_error(const std::string& host) {
  return fmt::format("could not translate host name \"{}\" to address: timeout expired", host);
}

Lookup::Lookup(std::string host) : host_(std::move(host)) {
  // An address written as one asks no resolver.
  if (auto numeric = lookup_address(host_, AI_NUMERICHOST); numeric.error.empty()) {
    answer_ = std::move(numeric);
  } else {
    // The lookup starts here, so it runs while the caller does other work before wait.
    flight_ = flights().join(host_);
  }
}

asio::awaitable<Resolved> Lookup::wait(std::chrono::steady_clock::time_point until) {
  if (answer_) co_return *answer_;
  const auto flight = flight_;
  auto waiter = std::make_shared<Flight::Waiter>();
  {
    std::lock_guard lock(flight->mutex);
    if (flight->done) {
      // Cached, so this and any later wait return at once.
      answer_ = flight->result;
      co_return *answer_;
    }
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
    // Ownership of the shared Leave passes to the timer's handler alone. Its destruction follows
    // that handler's run, which wakes the parked caller, or the handler being dropped, which
    // leaves the caller parked.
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
    // The answer or the time may have come before the handler could be parked; in that case the
    // handler is resumed at once.
    if (waiter->decided) {
      lock.unlock();
      util::resume(Handler(std::move(handler)), {});
      return;
    }
    waiter->handler.emplace(std::move(handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(park, asio::use_awaitable);
  // Cancelling makes the timer's handler run and release Leave; its give_up then finds the waiter
  // already decided and does nothing.
  timer.cancel();
  {
    std::lock_guard lock(flight->mutex);
    // Only finish sets a waiter's result, so an empty result here means the time ran out first.
    if (waiter->result) answer_ = std::move(waiter->result);
  }
  if (answer_) co_return *answer_;
  Resolved out;
  out.timed_out = true;
  out.error = lookup_timeout_error(host_);
  co_return out;
}

}  // namespace tessaran::pg::detail
