#pragma once
// Opening, address by address: where libpq's blocking connect would go for a connection text, in
// its order, the bound of each attempt, the words for their failures, which hosts failed lately,
// and name lookups that hold up neither an open past its bound nor an exit; internal to src/pg.
#include <libpq-fe.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace tessaran::pg::detail {

using Options = std::map<std::string, std::string, std::less<>>;

// One element of the host lists, as libpq fills it in: a numeric address (with the name, if any,
// that the password file and TLS use), a name to resolve, or a socket directory; never without a port.
struct HostEntry {
  std::string host;
  std::string hostaddr;
  std::string port;
  auto operator<=>(const HostEntry&) const = default;
};

// Where to connect, as libpq works it out from what the text, the service file and the environment
// (or its compiled-in defaults) give.
struct HostPlan {
  // Empty when the lists do not match.
  std::vector<HostEntry> hosts;
  // target_session_attrs of each pass over the hosts: prefer-standby asks every host for a standby
  // before it takes any.
  std::vector<std::string> passes;
  std::chrono::steady_clock::duration bound{};
  // load_balance_hosts=random, as libpq 16 and later read it (libpq 15 refuses the option).
  bool load_balance = false;
  // libpq's words when it cannot work out where to connect, or refuses a setting (a service file it
  // cannot read, a service it does not know, lists that do not match, a value it cannot parse):
  // every open fails with them.
  std::string error;
};

// `options` as libpq has merged them (host, hostaddr, port, target_session_attrs, connect_timeout),
// judged as libpq judges them, in its order.
HostPlan plan_hosts(const Options& options);

// One reading of the settings: libpq merges the connection text with the service file, the
// environment and its defaults, and judges every value it checks before connecting; nothing is
// resolved or connected.
struct Reading {
  HostPlan plan;
  // Every setting but where to connect, as that reading gave it.
  Options settings;
  // The same as a connection text, which every attempt of the open starts from.
  std::string text;
};
Reading read_settings(const char* const* keywords, const char* const* values);

// The words when a service file keeps changing under the readings.
inline constexpr std::string_view settings_changed_message =
    "the connection settings changed while they were read; try again";

// The settings an attempt started from `reading` came to, where they are not the reading's: a
// service file edited since the reading lent the attempt a key the reading did not have. Empty
// when they are the same.
std::string changed_settings(const Reading& reading, const PGconn* attempt);

// libpq's connect_timeout as its blocking connect reads it (an int, white space around it allowed):
// whole seconds, at least two when positive, no bound when zero or less. When nothing sets it, ten
// seconds. A value libpq cannot parse gives its words.
std::variant<std::chrono::steady_clock::duration, std::string> connect_bound(const std::optional<std::string>& value);

// Hosts that failed lately are tried after the others, in their own order, for `recheck`; a host
// that serves goes back to its place at once. Once its time is over, one open at a time tries it
// in its place again; the others meanwhile keep trying it last.
class HostVerdicts {
 public:
  static constexpr std::chrono::seconds recheck{10};
  using Clock = std::chrono::steady_clock;

  struct Turn {
    // The hosts' indices in the order to try them now.
    std::vector<std::size_t> order;
    // Hosts whose time as failed is over that this open tries again in their place: each ends with
    // failed(), served() or release().
    std::vector<std::size_t> probes;
  };
  Turn take_turn(const std::vector<HostEntry>& hosts, Clock::time_point now);
  void failed(const HostEntry& host, Clock::time_point now);
  void served(const HostEntry& host);
  // A probe that was not tried after all.
  void release(const HostEntry& host);

 private:
  struct State {
    Clock::time_point failed_until{};
    bool probing = false;
  };
  std::mutex mutex_;
  std::map<HostEntry, State> states_;
};

// load_balance_hosts=random as libpq 16 applies it, to the hosts and then to each host's addresses:
// every order equally likely (libpq's Durstenfeld shuffle). Applied by the server itself, so that
// the sentinel that follows each attempt's host is never shuffled with it.
template <class T, class Random>
void load_balance(std::vector<T>& items, Random& random) {
  for (std::size_t i = items.size(); i > 1; --i) {
    std::uniform_int_distribution<std::size_t> pick(0, i - 1);
    std::swap(items[i - 1], items[pick(random)]);
  }
}

// The host and hostaddr lists of one attempt: the address tried, under the host's name, and then
// the sentinel.
struct AttemptHosts {
  std::string host;
  std::string hostaddr;
};
AttemptHosts attempt_hosts(const HostEntry& entry, const std::string& address);

// Whether this libpq takes the option (load_balance_hosts came with libpq 16).
bool libpq_knows(std::string_view key);

// A host element that can never connect: a socket directory under a file, where libpq's connect fails
// at once and nothing leaves the machine. Put after the one host of an attempt, it is where libpq
// goes exactly when it would have tried the next host of a list (the server cannot take connections
// yet, the session is not of the kind asked for, no connection was made); where libpq would end its
// connect (the login or the database refused), it stays on the host.
inline constexpr const char* sentinel_host = "/dev/null/tessaran";

// An attempt's words without the sentinel's failure that follows the host's.
std::string before_sentinel(std::string error);

// libpq's text for an attempt left when its bound ran out: the host's introduction it wrote when
// it began the address, then "timeout expired", as its blocking connect words it.
std::string timeout_error(const PGconn* conn);

// An attempt made with the address resolved here names the host with the address, as libpq's own
// resolution does.
std::string with_address(std::string error, const std::string& host, const std::string& address);

// Adds one attempt's failure to those before it, once.
void add_error(std::string& errors, std::string error);

// The addresses a name resolves to, as numeric texts in the resolver's order, or libpq's words
// for a name that does not resolve. Blocks.
struct Resolved {
  std::vector<std::string> addresses;
  std::string error;
  // The lookup was still going when its time ran out.
  bool timed_out = false;
};
Resolved resolve(const std::string& host);

struct Flight;

// A name's lookup, begun at once on a thread of its own and shared by every lookup of the same
// name meanwhile, so that a resolver that hangs takes no thread that other work needs and holds up
// no exit. Waiting for it gives up at a time, and it goes on: a later wait can still have its answer.
class Lookup {
 public:
  explicit Lookup(std::string host);
  // Its answer, or the name's failure (timed_out) once `until` passes first. The caller resumes on
  // its own executor.
  boost::asio::awaitable<Resolved> wait(std::chrono::steady_clock::time_point until);
  const std::string& host() const noexcept { return host_; }

 private:
  std::string host_;
  std::optional<Resolved> answer_;
  std::shared_ptr<Flight> flight_;
};

// libpq's words for a lookup given up on.
std::string lookup_timeout_error(const std::string& host);

// A host element naming a socket directory rather than a machine.
bool is_socket(std::string_view host);

}  // namespace tessaran::pg::detail
