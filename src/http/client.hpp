#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::http::client {

// Whether a request may connect to an address its host resolved to. Asked before every connection
// attempt, so a name that resolves elsewhere the second time is asked again.
using ConnectFilter = std::function<bool(const boost::asio::ip::tcp::endpoint&)>;

// Which of the process's outgoing slots a request takes: the e-mail service has its own, which no
// other request takes.
enum class Lane { general, email };

// What one outgoing request may take. Only http and https are ever spoken.
struct Limits {
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange once it starts: connecting, sending and reading the complete body. It also
  // bounds, apart, the wait for one of the process's outgoing slots before it starts.
  std::chrono::milliseconds total_timeout{10'000};
  // Bytes of the answer's body that are kept; past them the transfer stops (see Reply::capped).
  std::size_t body_cap = 1024 * 1024;
  // 0: a redirect is handed back as the answer it is. So it is too when connect_filter is set and the
  // request goes through a proxy: the redirect's host would reach the proxy unjudged.
  long max_redirects = 0;
  // Empty: any address. Set: localhost and the names under it are refused outright, with or without
  // trailing dots. A host that is an address once its trailing dots are stripped is that address,
  // with or without a proxy: it is judged and fetched as such, never looked up. Through a proxy the proxy's own address is not judged; the request's host is,
  // trailing dots aside, before anything goes to the proxy: an address as it stands, a name by every
  // address the local resolver gives it (one restricted address refuses it). A name that does not
  // resolve locally within half the connect time is left to a proxy that resolves names itself (http,
  // https, socks4a, socks5h); through one that takes addresses (socks4, socks, socks5) it fails to
  // resolve, and otherwise that proxy is handed only the addresses judged.
  ConnectFilter connect_filter;
  Lane lane = Lane::general;
  // Whom the general slots charge for the request's time in them: the vault it is made for. Requests
  // without one share one charge.
  std::string tenant{};
};

// What a client is answered (503) when a request it needed waited out the outgoing line.
inline constexpr std::string_view busy_text = "the server has too many outgoing requests in flight; try again later";

struct Reply {
  // Set when no answer came (bad URL, resolution, connection, TLS, time-out before the head):
  // the client's description, and the same without any detail that names the request.
  std::optional<std::string> failure;
  std::string failure_summary;
  // With `failure`: connect_filter refused the addresses tried, and no connection was made.
  bool address_refused = false;
  // With `failure`: the request never started: its time ran out while it waited for one of the
  // process's outgoing slots. The server's refusal, not the peer's failure: the failure says "the
  // server has too many outgoing requests in flight: waited {ms} ms for a turn", and its summary
  // "the server has too many outgoing requests in flight".
  bool waited_out_line = false;
  // With `failure`: the server ended the transfer to give its slot to a request of a vault that has
  // used less of the slots, as every slot was taken: the server's refusal too, as a wait out in the
  // line is. The failure says "the server has too many outgoing requests in flight: cut after {ms} ms
  // for a vault that has used less", and its summary the same as a wait out in the line.
  bool cut = false;
  // The request got no answer through the server's own refusal (waited_out_line or cut), which is
  // no fault of the peer's.
  bool server_refused() const { return waited_out_line || cut; }

  long status = 0;
  std::string body;
  // The body went past Limits::body_cap: `body` holds its first body_cap bytes, the rest was not read.
  bool capped = false;
  // The head came but the body did not arrive whole (time-out, dropped connection).
  std::optional<std::string> body_error;
  std::string body_error_summary;
};

// Certificate authorities trusted in place of the defaults: a file of PEM certificates and a
// directory of hashed ones, as OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR name them. With neither, the
// system's: the bundle and the directory libcurl was built to use.
struct Trust {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};

class TrustStore;

// A host's addresses; none when it does not resolve within `timeout`.
using NameLookup =
    std::function<std::vector<boost::asio::ip::address>(const std::string& host, std::chrono::milliseconds timeout)>;

// The proxies the environment names, read the way libcurl reads them: http_proxy (lower case only),
// https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY, no_proxy or NO_PROXY, an empty one counting as
// unset. The client chooses each request's route from these and hands libcurl that route explicitly,
// so that the address guard judges the route libcurl takes.
struct Proxies {
  std::optional<std::string> http;   // for http URLs
  std::optional<std::string> https;  // for https URLs
  std::optional<std::string> all;    // for either, when its own is unset
  std::string no_proxy;              // see no_proxy_matches
  // How the address guard looks up a host that goes to a proxy; empty: the system resolver.
  NameLookup lookup;

  // `env` reads one variable, null when unset; empty: the process environment.
  static Proxies from_env(const std::function<const char*(const char*)>& env = {});

  // The proxy a request for `url` goes through; none when it connects directly.
  std::optional<std::string> for_url(std::string_view url) const;
};

// Whether a no_proxy list sends `host` (a name, or an address, IPv6 with or without brackets)
// directly. The list holds "*" (every host), or entries separated by commas or blanks: a name,
// matching itself and the names under it (a leading and a trailing "." ignored), or an address with
// an optional "/prefix-length".
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// Outgoing HTTP on libcurl. Every transfer of the process runs in one libcurl multi loop on a thread
// of its own, never on the caller's thread, and holds no thread while it waits on its peer; the
// caller's coroutine resumes on its own executor. A cancelled caller gets operation_aborted and its
// transfer ends. Transfers take a slot first (util::outgoing_slots, or util::email_slots for
// Lane::email): one destination (the URL's host and port, behind a proxy too) holds at most
// util::outgoing_per_destination of the general slots, and a freed slot goes to the waiter whose
// Limits::tenant has used the least slot-time lately (see util::Slots). A request that finds no
// slot within its total_timeout fails with Reply::waited_out_line, and one cut to make room for a
// vault that has used less with Reply::cut. Each transfer has its own connection and
// name lookups. Every TLS connection, to a proxy too, verifies against one store of the trusted
// authorities, read once and read again when its files change. Holds no per-request state, so one
// client serves any number of threads and requests at once. Its proxies are by default the
// environment's as it is when the client is made.
class Client {
 public:
  explicit Client(Trust trust = {}, Proxies proxies = Proxies::from_env());

  // The client's own description when libcurl could not be set up; no request can succeed then.
  std::optional<std::string> setup_error() const;

  boost::asio::awaitable<Reply> get(std::string url, Limits limits) const;
  // `headers` are whole "Name: value" lines.
  boost::asio::awaitable<Reply> post(std::string url, std::vector<std::string> headers, std::string body,
                                     Limits limits) const;

 private:
  std::shared_ptr<TrustStore> trust_;
  Proxies proxies_;
};

// Loopback, unspecified, private, link-local, site-local, shared (100.64/10), multicast, broadcast,
// reserved (0/8, 240/4), protocol-assignment (192.0.0/24, 2001::/23), benchmarking (198.18/15),
// documentation, discard-only or dummy (100::/63), in IPv4 or IPv6, and segment routing identifiers
// (5f00::/16); an IPv6 address that carries an IPv4 one (mapped, compatible, translated, NAT64
// 64:ff9b::/96, 6to4) is judged by that IPv4 address, and local-use NAT64 (64:ff9b:1::/48) and Teredo
// (2001::/32, among the protocol assignments) are refused whole.
bool is_restricted_address(const boost::asio::ip::address& address);
// A ConnectFilter that refuses every restricted address.
bool is_public_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// "{status} {reason phrase}", or the bare number for a status without a standard phrase.
std::string status_line(long status);

// True for an http URL (as libcurl's own URL parser reads it) whose host is exactly "localhost" or
// "127.0.0.1" and that carries no user name or password.
bool is_loopback_http_url(std::string_view url);
// True for a URL whose scheme, as libcurl reads it, is https.
bool is_https_url(std::string_view url);

// Makes the thread and the libcurl handle that carry every outgoing transfer, at start-up, so that
// descriptors running short later cannot leave the process without them; false when they cannot be made.
bool start_loop();

}  // namespace tessaran::http::client
