#pragma once
// Opening, address by address: where libpq's blocking connect would go for a connection text, in
// its order, the bound of each attempt, the words for their failures, and which hosts failed
// lately; internal to src/pg.
#include <libpq-fe.h>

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

// Where to connect, worked out as libpq works it out from what the text, the service file and the
// environment (or libpq's compiled-in defaults) give, in that order of precedence.
struct HostPlan {
  // Empty when the lists do not match: libpq, given the options as they are, says why.
  std::vector<HostEntry> hosts;
  // target_session_attrs of each pass over the hosts: prefer-standby asks every host for a standby
  // before it takes any.
  std::vector<std::string> passes;
  std::chrono::steady_clock::duration bound{};
};

// `text` is what the connection text sets, `service` what its service's group sets, `defaults`
// what the environment or libpq's compiled-in defaults give for what neither sets.
HostPlan plan_hosts(const Options& text, const Options& service, const Options& defaults);

// The settings of the service `name` in a service file's text (the lines of its group, first
// setting of a key kept); none when the group is absent or the file does not parse (libpq, reading
// the same file when it connects, then says why).
std::optional<Options> read_service(std::string_view file, std::string_view name);

// The three sources of plan_hosts for a connection text's options, read from the process's
// environment, its service files and libpq.
HostPlan plan_for(const Options& text);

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

// libpq's text for an attempt left when its bound ran out: the host's introduction it wrote when
// it began the address, then "timeout expired", as its blocking connect words it.
std::string timeout_error(const PGconn* conn);

// An attempt made with the address resolved here names the address after the host, as libpq's own
// resolution does.
std::string with_address(std::string error, const std::string& host, const std::string& address);

// Adds one attempt's failure to those before it, once.
void add_error(std::string& errors, std::string error);

// The addresses a name resolves to, as numeric texts in the resolver's order, or libpq's words
// for a name that does not resolve. Blocks.
struct Resolved {
  std::vector<std::string> addresses;
  std::string error;
};
Resolved resolve(const std::string& host);

// A host element naming a socket directory rather than a machine.
bool is_socket(std::string_view host);

}  // namespace tessaran::pg::detail
