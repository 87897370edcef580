#pragma once
// Opening, address by address: where libpq's blocking connect would go for a connection text, in
// its order, the bound of each attempt, the words for their failures, which hosts failed lately,
// and name lookups that hold up neither an open past its bound nor an exit; internal to src/pg.
#include <libpq-fe.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace tessaran::pg::detail {

using Options = std::map<std::string, std::string, std::less<>>;

// One element of the host lists, as libpq fills it in: a numeric address (with the name, if any,
// that the password file and TLS use), a name to resolve, or a socket directory; never without a port.
struct HostEntry {
  std::string host;
  std::string hostaddr;
  std::string port;
  bool operator==(const HostEntry&) const = default;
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
  // libpq's words when it cannot work out where to connect (a service file it cannot read, a
  // service it does not know, lists that do not match): every open fails with them.
  std::string error;
};

// `options` as libpq has merged them (host, hostaddr, port, target_session_attrs, connect_timeout).
HostPlan plan_hosts(const Options& options);

// The plan for a connection text's options, merged by libpq itself with the service file, the
// environment and its defaults; nothing is resolved or connected.
HostPlan plan_for(const char* const* keywords, const char* const* values);

// libpq's connect_timeout: whole seconds, at least two when positive, no bound when zero or less.
// When nothing sets it (or it does not parse, which libpq then reports), ten seconds.
std::chrono::steady_clock::duration connect_bound(const std::optional<std::string>& value);

// Hosts that failed lately are tried after the others, in their own order, for `recheck`; a host
// that serves goes back to its place at once.
class HostVerdicts {
 public:
  static constexpr std::chrono::seconds recheck{10};
  using Clock = std::chrono::steady_clock;

  explicit HostVerdicts(std::size_t hosts) : failed_until_(hosts) {}
  // The hosts' indices in the order to try them now.
  std::vector<std::size_t> order(Clock::time_point now) const;
  void failed(std::size_t host, Clock::time_point now);
  void served(std::size_t host);

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> failed_until_;
};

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

// resolve() on a thread of its own, shared by every caller asking for the same name meanwhile, so
// that a resolver that hangs takes no thread that other work needs and holds up no exit; once
// `until` passes first, the name's failure. The caller resumes on its own executor.
boost::asio::awaitable<Resolved> resolve_until(const std::string& host, std::chrono::steady_clock::time_point until);

// A host element naming a socket directory rather than a machine.
bool is_socket(std::string_view host);

}  // namespace tessaran::pg::detail
