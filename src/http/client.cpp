#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "util/blocking.hpp"

namespace tessaran::http::client {

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

constexpr const char* init_failed = "the HTTP client could not be initialised";

bool curl_ready() {
  // A function-local static: initialised once even when the first requests go out from several threads.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// What stat says of a file or directory, so that a change of it shows.
struct Seen {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  static Seen of(const std::optional<std::string>& path) {
    Seen out;
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0) return out;
    out = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return out;
  }
  bool operator==(const Seen& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           same(modified, o.modified) && same(changed, o.changed);
  }
};

// The system's authorities: the bundle and the directory this libcurl was built to read.
Trust system_trust() {
  Trust out;
  if (!curl_ready()) return out;
  CURL* h = curl_easy_init();
  if (h == nullptr) return out;
  char* file = nullptr;
  char* dir = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) out.ca_file = file;
  if (curl_easy_getinfo(h, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) out.ca_dir = dir;
  curl_easy_cleanup(h);
  return out;
}

}  // namespace

// Parsing the system's ~140 authorities for each connection costs more than its handshake: they
// are read into one store, which each connection's SSL_CTX takes a reference to. Read again when
// the file or the directory changes (looked at at most once a second) and at least every 10 minutes.
class TrustStore {
 public:
  explicit TrustStore(Trust trust) : trust_(std::move(trust)) {}

  // The store for a connection that starts now, or why there is none (in libcurl's words for the
  // same failure). Called on the transfers' loop; the store stays valid until the next call.
  X509_STORE* current(std::string& error) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (built_ && now - checked_at_ < look_every) return answer(error);
    if (built_) {
      checked_at_ = now;
      const bool unchanged = Seen::of(paths_.ca_file) == file_seen_ && Seen::of(paths_.ca_dir) == dir_seen_;
      if (unchanged && now - built_at_ < rebuild_every) return answer(error);
    }
    build(now);
    return answer(error);
  }

 private:
  static constexpr std::chrono::seconds look_every{1};
  static constexpr std::chrono::minutes rebuild_every{10};

  X509_STORE* answer(std::string& error) const {
    if (!store_) error = error_;
    return store_.get();
  }

  void build(std::chrono::steady_clock::time_point now) {
    if (!built_) {
      // Each variable takes the place of its own half of the system's, as OpenSSL reads them: a
      // file named alone still leaves the system's directory trusted.
      paths_ = system_trust();
      if (trust_.ca_file) paths_.ca_file = trust_.ca_file;
      if (trust_.ca_dir) paths_.ca_dir = trust_.ca_dir;
    }
    built_ = true;
    built_at_ = checked_at_ = now;
    // Seen before the reading, so that a change while it reads shows next time.
    file_seen_ = Seen::of(paths_.ca_file);
    dir_seen_ = Seen::of(paths_.ca_dir);
    store_.reset();
    error_.clear();
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if (!store) {
      error_ = "could not make a certificate store";
      return;
    }
    // As libcurl fills the store it makes for each connection, with the same flags.
    if (paths_.ca_file && !X509_STORE_load_file(store.get(), paths_.ca_file->c_str())) {
      error_ = fmt::format("error setting certificate file: {}", *paths_.ca_file);
      return;
    }
    if (paths_.ca_dir && !X509_STORE_load_path(store.get(), paths_.ca_dir->c_str())) {
      error_ = fmt::format("error setting certificate path: {}", *paths_.ca_dir);
      return;
    }
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    store_ = std::move(store);
  }

  const Trust trust_;
  std::mutex mutex_;
  Trust paths_;
  bool built_ = false;
  std::chrono::steady_clock::time_point built_at_, checked_at_;
  Seen file_seen_, dir_seen_;
  std::unique_ptr<X509_STORE, StoreDeleter> store_;
  std::string error_;
};

namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Received {
  std::string body;
  std::size_t cap = 0;
  bool capped = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  const std::size_t n = size * count;
  const std::size_t room = received->cap - received->body.size();
  if (n > room) {
    received->body.append(data, room);
    received->capped = true;
    return 0;  // stops the transfer; what was kept is all the caller gets
  }
  received->body.append(data, n);
  return n;
}

// `raw` is the head of a socket address of `length` bytes.
std::optional<ip::tcp::endpoint> endpoint_of(int family, const void* raw, std::size_t length) {
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, raw, sizeof in);
    return ip::tcp::endpoint(ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port));
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, raw, sizeof in6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    return ip::tcp::endpoint(ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

struct SocketGate {
  const ConnectFilter* filter = nullptr;
  bool refused = false;
};

// libcurl asks here for every socket it connects, after resolution and before connect().
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* gate = static_cast<SocketGate*>(user);
  const auto endpoint = purpose == CURLSOCKTYPE_IPCXN
                            ? endpoint_of(address->family, &address->addr, static_cast<std::size_t>(address->addrlen))
                            : std::nullopt;
  if (!endpoint || !(*gate->filter)(*endpoint)) {
    gate->refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct Net {
  ip::address base;
  int bits;
};

bool within(const ip::address& a, const Net& net) {
  auto leading_bits_equal = [bits = net.bits](const auto& x, const auto& y) {
    const int whole = bits / 8, rest = bits % 8;
    if (!std::equal(x.begin(), x.begin() + whole, y.begin())) return false;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return rest == 0 || (x[whole] & mask) == (y[whole] & mask);
  };
  if (a.is_v4() && net.base.is_v4()) return leading_bits_equal(a.to_v4().to_bytes(), net.base.to_v4().to_bytes());
  if (a.is_v6() && net.base.is_v6()) return leading_bits_equal(a.to_v6().to_bytes(), net.base.to_v6().to_bytes());
  return false;
}

Net net(const char* base, int bits) { return {ip::make_address(base), bits}; }

struct UrlParts {
  std::string scheme, host;
  unsigned short port = 0;
  bool has_credentials = false;
};

// `as_transfer`: as libcurl reads a transfer's URL (one without a scheme is guessed to be http), with
// the host in the ASCII form libcurl looks up and sends. An IPv6 host keeps its brackets.
std::optional<UrlParts> parse_url(std::string_view url, bool as_transfer = false) {
  if (!curl_ready() || url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  const unsigned int flags = as_transfer ? CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME : 0;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned int get_flags = 0) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, get_flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string s(value);
    curl_free(value);
    return s;
  };
  UrlParts parts;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST, as_transfer ? CURLU_PUNYCODE : 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  parts.scheme = std::move(*scheme);
  parts.host = std::move(*host);
  if (port) parts.port = static_cast<unsigned short>(std::strtoul(port->c_str(), nullptr, 10));
  parts.has_credentials = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  return parts;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool scheme_is(const UrlParts& parts, std::string_view name) { return iequal(parts.scheme, name); }

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<ip::address> address_literal(std::string_view host) {
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(without_brackets(host)), ec);
  if (ec) return std::nullopt;
  return address;
}

// One no_proxy entry: an address with an optional prefix length, for an address host.
bool entry_holds(std::string_view entry, const ip::address& host) {
  const auto slash = entry.find('/');
  const auto base = address_literal(entry.substr(0, slash));
  if (!base) return false;
  const int length = base->is_v4() ? 32 : 128;
  int bits = length;
  if (slash != std::string_view::npos) {
    const std::string digits(entry.substr(slash + 1));
    char* end = nullptr;
    const long n = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || n < 0 || n > length) return false;
    bits = static_cast<int>(n);
  }
  return within(host, {*base, bits});
}

// One no_proxy entry: a name, for a name host (both without trailing dots).
bool entry_holds(std::string_view entry, std::string_view host) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty() || entry.size() > host.size()) return false;
  if (entry.size() == host.size()) return iequal(entry, host);
  return host[host.size() - entry.size() - 1] == '.' && iequal(entry, host.substr(host.size() - entry.size()));
}

std::optional<std::string> proxy_for(const Proxies& proxies, const UrlParts& target) {
  const std::optional<std::string>* own = scheme_is(target, "http")    ? &proxies.http
                                          : scheme_is(target, "https") ? &proxies.https
                                                                       : nullptr;
  if (own == nullptr) return std::nullopt;
  const std::optional<std::string>& chosen = own->has_value() ? *own : proxies.all;
  if (!chosen || no_proxy_matches(proxies.no_proxy, target.host)) return std::nullopt;
  return chosen;
}

std::vector<ip::address> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<ip::address> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (auto endpoint = endpoint_of(a->ai_family, a->ai_addr, a->ai_addrlen)) out.push_back(endpoint->address());
  }
  freeaddrinfo(found);
  return out;
}

std::vector<ip::address> system_lookup(const std::string& host, std::chrono::milliseconds timeout) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::vector<ip::address>> found;
  };
  auto pending = std::make_shared<Pending>();
  try {
    // getaddrinfo takes no deadline: a lookup that outlives ours finishes on its own thread.
    std::thread([pending, host] {
      auto found = resolve(host);
      std::lock_guard lock(pending->mutex);
      pending->found = std::move(found);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return resolve(host);
  }
  std::unique_lock lock(pending->mutex);
  pending->done.wait_for(lock, timeout, [&] { return pending->found.has_value(); });
  return pending->found.value_or(std::vector<ip::address>{});
}

// Trailing dots leave a name, or an address, the host it was.
std::string_view without_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

// The URL with its host written as the bare address, when the host is an address once its trailing
// dots are stripped; nullopt for any other URL. libcurl and the resolver take "127.0.0.1." for a
// name and look it up, and libcurl does not parse "[::1]." at all, where the guard must judge the
// address itself, with no lookup.
std::optional<std::string> bare_address_url(const std::string& url) {
  std::string candidate;
  if (const auto parts = parse_url(url, true)) {
    const std::string bare(without_trailing_dots(parts->host));
    if (bare.size() == parts->host.size() || bare.empty()) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    char* text = nullptr;
    const unsigned int flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_HOST, bare.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr)
      return std::nullopt;
    candidate = text;
    curl_free(text);
  } else {
    // An IPv6 host in brackets followed by dots: the dots come off the text.
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    const std::size_t start = scheme_end + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = std::string_view(url).substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t host = at == std::string_view::npos ? 0 : at + 1;
    const std::size_t close = authority.find(']', host);
    if (host >= authority.size() || authority[host] != '[' || close == std::string_view::npos) return std::nullopt;
    const std::size_t after = std::min(authority.find_first_not_of('.', close + 1), authority.size());
    if (after == close + 1 || (after < authority.size() && authority[after] != ':')) return std::nullopt;
    candidate = url.substr(0, start + close + 1) + url.substr(start + after);
  }
  const auto parsed = parse_url(candidate, true);
  if (!parsed || !address_literal(parsed->host)) return std::nullopt;
  return candidate;
}

// localhost and the names under it, which libcurl and many resolvers and proxies answer with loopback
// of their own accord, whatever the local resolver says of them.
bool is_localhost_name(std::string_view host) {
  constexpr std::string_view under = ".localhost";
  return iequal(host, under.substr(1)) ||
         (host.size() > under.size() && iequal(host.substr(host.size() - under.size()), under));
}

// socks4://, socks:// and socks5:// as libcurl speaks them: it resolves the host itself and hands the
// proxy an address.
bool resolves_locally(std::string_view proxy) {
  const auto end = proxy.find("://");
  if (end == std::string_view::npos) return false;
  const auto scheme = proxy.substr(0, end);
  return iequal(scheme, "socks4") || iequal(scheme, "socks") || iequal(scheme, "socks5");
}

// The guard's judgement of a host that goes to a proxy, which would otherwise reach it unjudged: the
// addresses it stands for, none for a name the local resolver does not answer; nullopt when one of
// them is refused.
std::optional<std::vector<ip::address>> proxied_host_addresses(const UrlParts& target, const ConnectFilter& filter,
                                                               const NameLookup& lookup,
                                                               std::chrono::milliseconds timeout) {
  const std::string host(without_trailing_dots(target.host));
  std::vector<ip::address> found;
  if (const auto literal = address_literal(host)) {
    found.push_back(*literal);
  } else {
    found = lookup ? lookup(host, timeout) : system_lookup(host, timeout);
  }
  if (!std::all_of(found.begin(), found.end(), [&](const ip::address& a) { return filter({a, target.port}); }))
    return std::nullopt;
  return found;
}

// CURLOPT_RESOLVE entries that give libcurl `addresses` for the host as it looks it up, with and
// without trailing dots.
std::vector<std::string> pins(const UrlParts& target, const std::vector<ip::address>& addresses) {
  std::string list;
  for (const ip::address& a : addresses) {
    if (!list.empty()) list += ',';
    list += a.is_v6() ? fmt::format("[{}]", a.to_string()) : a.to_string();
  }
  std::vector<std::string> out{fmt::format("{}:{}:{}", target.host, target.port, list)};
  const std::string_view bare = without_trailing_dots(target.host);
  if (bare != target.host) out.push_back(fmt::format("{}:{}:{}", bare, target.port, list));
  return out;
}

// Null for no lines; nullopt when libcurl could not take them.
std::optional<std::unique_ptr<curl_slist, SlistDeleter>> slist_of(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return std::nullopt;
    }
    list = longer;
  }
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

struct Transfer {
  std::string url;
  bool post = false;
  std::vector<std::string> headers;
  std::string body;
  Limits limits;
  std::shared_ptr<TrustStore> trust;
  // The client's, which outlives the transfer.
  const Proxies* proxies = nullptr;
};

Reply failed(std::string text, std::string summary) {
  Reply out;
  out.failure = std::move(text);
  out.failure_summary = std::move(summary);
  return out;
}

Reply unresolved(std::string_view host) {
  const char* summary = curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST);
  return failed(fmt::format("{}: Could not resolve host: {}", summary, host), summary);
}

Reply refused() {
  constexpr const char* text = "the address the host resolved to is not allowed";
  Reply out = failed(text, text);
  out.address_refused = true;
  return out;
}

std::chrono::milliseconds at_least_1ms(std::chrono::milliseconds d) { return std::max(d, std::chrono::milliseconds(1)); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Where a request goes, settled before it takes a slot; `answer` when it is refused or cannot go.
struct Route {
  std::optional<Reply> answer;
  std::string url;
  std::optional<UrlParts> target;
  std::optional<std::string> proxy;
  // The host and port whose share of the slots it takes: the URL's own, with or without a proxy, so
  // that a proxy does not make every destination one.
  std::string destination;
};

Route route_of(const Transfer& t) {
  Route r;
  if (!curl_ready()) {
    r.answer = failed(init_failed, init_failed);
    return r;
  }
  // libcurl reads the URL up to its first NUL; a URL that holds one is not the URL it would fetch.
  if (t.url.find('\0') != std::string::npos) {
    const char* text = curl_easy_strerror(CURLE_URL_MALFORMAT);
    r.answer = failed(text, text);
    return r;
  }
  r.url = bare_address_url(t.url).value_or(t.url);
  // A URL read here as none goes direct, where the socket check still applies; libcurl fails it with
  // its own reason.
  r.target = parse_url(r.url, true);
  r.proxy = r.target ? proxy_for(*t.proxies, *r.target) : std::nullopt;
  // Before any lookup, which may know nothing of them while the proxy or libcurl maps them to loopback.
  if (r.target && t.limits.connect_filter && is_localhost_name(without_trailing_dots(r.target->host))) {
    r.answer = refused();
    return r;
  }
  if (r.target) r.destination = fmt::format("{}:{}", lower_ascii(without_trailing_dots(r.target->host)), r.target->port);
  return r;
}

// The judgement of a host that goes to a proxy, which may wait on the resolver: what libcurl is to
// take the host for, or the refusal.
struct Judged {
  std::optional<Reply> answer;
  std::vector<std::string> resolve;
  std::chrono::milliseconds spent{0};
};

Judged judge_proxied(const Route& r, const Transfer& t) {
  const auto start = std::chrono::steady_clock::now();
  Judged out;
  // Half the connect time at most: a name the local resolver is slow on still has time to go to the proxy.
  const auto addresses =
      proxied_host_addresses(*r.target, t.limits.connect_filter, t.proxies->lookup, t.limits.connect_timeout / 2);
  if (!addresses) {
    out.answer = refused();
    return out;
  }
  // Such a proxy gets what libcurl resolves the name to, which need not be what was judged: libcurl
  // is given the judged addresses instead.
  if (resolves_locally(*r.proxy) && !address_literal(r.target->host)) {
    if (addresses->empty()) {
      out.answer = unresolved(r.target->host);
      return out;
    }
    out.resolve = pins(*r.target, *addresses);
  }
  out.spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return out;
}

using Done = asio::any_completion_handler<void(boost::system::error_code, Reply)>;

// A caller's execution context, as the loop knows it: when the context goes, the loop gives back
// that context's transfers unended, so that nothing is ever handed to a context that is gone.
class ContextTransfers : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ContextTransfers(asio::execution_context& context) : asio::execution_context::service(context) {}

 private:
  void shutdown() override;
};

asio::execution_context::id ContextTransfers::id;

// One transfer of the loop: its easy handle and all the handle points at, which lives as long.
struct Job {
  std::uint64_t id = 0;
  const ContextTransfers* context = nullptr;
  util::Slots::Held slot;
  std::chrono::steady_clock::time_point slot_taken;
  std::shared_ptr<TrustStore> trust;
  // Why the store of trusted authorities could not be had, when it could not.
  std::optional<std::string> trust_error;
  std::optional<Done> done;
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::unique_ptr<curl_slist, SlistDeleter> headers, pinned;
  std::string url, body;
  Limits limits;
  Received received;
  char error_buffer[CURL_ERROR_SIZE] = {};
  SocketGate gate;
  // Last, so that it goes first: before the share and the lists it uses.
  std::unique_ptr<CURL, CurlDeleter> handle;
};

// libcurl calls it for each TLS connection, the proxy's too, once it has made the connection's
// SSL_CTX: the one store goes in, in place of any libcurl would read.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
  auto* job = static_cast<Job*>(user);
  std::string error;
  X509_STORE* store = job->trust->current(error);
  if (store == nullptr) {
    job->trust_error = std::move(error);
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

std::optional<Reply> configure(Job& j, Route& r, Transfer& t, const std::vector<std::string>& resolve,
                               std::chrono::milliseconds connect_timeout, std::chrono::milliseconds total_timeout) {
  j.share.reset(curl_share_init());
  j.handle.reset(curl_easy_init());
  if (!j.share || !j.handle || curl_share_setopt(j.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
    return failed(init_failed, init_failed);
  auto headers = slist_of(t.headers);
  auto pinned = slist_of(resolve);
  if (!headers || !pinned)
    return failed("the HTTP client could not build the request", "the HTTP client could not build the request");
  j.headers = std::move(*headers);
  j.pinned = std::move(*pinned);
  j.url = std::move(r.url);
  j.body = std::move(t.body);
  j.limits = std::move(t.limits);
  j.received.cap = j.limits.body_cap;
  j.gate.filter = &j.limits.connect_filter;
  const bool judged_here = r.proxy && j.limits.connect_filter;

  CURL* h = j.handle.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, j.error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, j.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Set either way, so that libcurl never reads the environment's proxies itself.
  curl_easy_setopt(h, CURLOPT_PROXY, r.proxy ? r.proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (j.limits.max_redirects > 0 && !judged_here) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, j.limits.max_redirects);
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A transfer keeps to itself what a handle of its own would: its name lookups (and the judged
  // addresses pinned among them) and its connection, which was judged by its own guard or by none.
  curl_easy_setopt(h, CURLOPT_SHARE, j.share.get());
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // libcurl reads no authorities of its own, nor keeps a cache of them: the store comes in through
  // use_trust_store. Peers and their names are verified as libcurl always does.
  j.trust = t.trust;
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &j);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  if (t.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, j.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(j.body.size()));
  }
  if (j.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, j.headers.get());
  if (j.pinned) curl_easy_setopt(h, CURLOPT_RESOLVE, j.pinned.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &j.received);
  if (j.limits.connect_filter && !r.proxy) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &j.gate);
  }
  return std::nullopt;
}

Reply finish(Job& j, CURLcode rc) {
  Reply out;
  curl_easy_getinfo(j.handle.get(), CURLINFO_RESPONSE_CODE, &out.status);
  if (rc != CURLE_OK && out.status == 0 && j.gate.refused) return refused();
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && j.received.capped)) {
    std::string summary = curl_easy_strerror(rc);
    std::string message = summary;
    // The store's own failure is the server's, whatever libcurl says of the callback that gave it.
    if (j.trust_error) {
      message += fmt::format(": {}", *j.trust_error);
      return failed(std::move(message), std::move(summary));
    }
    if (j.error_buffer[0] != '\0') message += fmt::format(": {}", j.error_buffer);
    if (out.status == 0) return failed(std::move(message), std::move(summary));
    out.body_error = std::move(message);
    out.body_error_summary = std::move(summary);
  }
  out.body = std::move(j.received.body);
  out.capped = j.received.capped;
  return out;
}

// Hands a transfer's end to its caller on the caller's own executor, never inside the loop.
void deliver(Done done, boost::system::error_code ec, Reply reply) {
  auto executor = asio::prefer(asio::get_associated_executor(done), asio::execution::blocking.never);
  executor.execute([done = std::move(done), ec, reply = std::move(reply)]() mutable {
    done.get_cancellation_slot().clear();
    std::move(done)(ec, std::move(reply));
  });
}

void end(std::unique_ptr<Job> job, boost::system::error_code ec, Reply reply) {
  // The slot goes to the next in line before the caller even resumes.
  job->slot.give_back();
  Done done = std::move(*job->done);
  job.reset();
  deliver(std::move(done), ec, std::move(reply));
}

Reply shutting_down() { return failed("the server is shutting down", "the server is shutting down"); }

constexpr const char* busy_summary = "the server has too many outgoing requests in flight";

// A waiter cut the transfer: the server's refusal.
void end_cut(std::unique_ptr<Job> job) {
  const auto ran =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job->slot_taken);
  Reply out = failed(fmt::format("{}: cut after {} ms for a vault that has used less", busy_summary, ran.count()),
                     busy_summary);
  out.cut = true;
  end(std::move(job), {}, std::move(out));
}

// Every transfer of the process runs on one thread, in one libcurl multi handle: a transfer in
// flight holds a socket and no thread. The loop stops and joins when the process ends, and hands
// each transfer still running back to its caller as a failure.
class Loop {
 public:
  static Loop& get() {
    static Loop loop;
    return loop;
  }

  void add(std::unique_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && ready_) {
        incoming_.push_back(std::move(job));
      }
    }
    if (job) {
      end(std::move(job), {}, ready_ ? shutting_down() : failed(init_failed, init_failed));
      return;
    }
    curl_multi_wakeup(multi_);
  }

  // The caller went away: its transfer ends now, unless it already has.
  void cancel(std::uint64_t id) { stop_transfer(id, Stop::caller_gone); }
  // A waiter of a vault charged less cut it: it ends now as the server's refusal, unless it
  // already has ended or has not been added yet (then it ends as it is added).
  void cut(std::uint64_t id) { stop_transfer(id, Stop::cut); }

  // `context` is going: its transfers come back here unended, while it can still take them apart.
  std::vector<std::unique_ptr<Job>> withdraw(const ContextTransfers* context) {
    std::promise<std::vector<std::unique_ptr<Job>>> taken;
    auto future = taken.get_future();
    {
      std::lock_guard lock(mutex_);
      // A stopped loop has ended every transfer it had; none was queued after.
      if (!ready_ || stopped_) return {};
      withdrawn_.emplace_back(context, &taken);
    }
    curl_multi_wakeup(multi_);
    return future.get();
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  ~Loop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (thread_.joinable()) {
      curl_multi_wakeup(multi_);
      thread_.join();
    }
    if (multi_) curl_multi_cleanup(multi_);
    gone.store(true);
  }

  bool ready() const { return ready_; }

  // Set once the loop has been destroyed at exit; a context that goes later has nothing in it.
  static inline std::atomic<bool> gone{false};

 private:
  Loop() {
    // Made first, so that they outlast the loop that gives their slots back; OpenSSL likewise, so
    // that its exit-time cleanup runs after the loop has stopped.
    (void)util::outgoing_slots();
    (void)util::email_slots();
    static const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    (void)openssl_ready;
    if (!curl_ready()) return;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    try {
      thread_ = std::thread([this] { run(); });
      // Named, so that its CPU can be told apart from the rest of the process's.
      pthread_setname_np(thread_.native_handle(), "http-client");
      ready_ = true;
    } catch (const std::system_error&) {
    }
  }

  enum class Stop { caller_gone, cut };

  void stop_transfer(std::uint64_t id, Stop why) {
    {
      std::lock_guard lock(mutex_);
      stopped_transfers_.emplace_back(id, why);
    }
    if (multi_) curl_multi_wakeup(multi_);
  }

  void run() {
    std::unordered_map<CURL*, std::unique_ptr<Job>> running;
    auto take_out = [&](CURL* h) {
      auto it = running.find(h);
      curl_multi_remove_handle(multi_, h);
      std::unique_ptr<Job> job = std::move(it->second);
      running.erase(it);
      return job;
    };
    std::vector<std::unique_ptr<Job>> added;
    std::vector<std::pair<std::uint64_t, Stop>> stopped;
    std::vector<Withdrawal> withdrawn;
    for (;;) {
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        std::swap(added, incoming_);
        std::swap(stopped, stopped_transfers_);
        std::swap(withdrawn, withdrawn_);
        stop = stopping_;
      }
      for (auto& job : added) {
        if (job->slot.was_cut()) {
          end_cut(std::move(job));
          continue;
        }
        CURL* h = job->handle.get();
        if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
          end(std::move(job), {}, failed(init_failed, init_failed));
          continue;
        }
        running.emplace(h, std::move(job));
      }
      added.clear();
      for (auto [context, taken] : withdrawn) {
        std::vector<std::unique_ptr<Job>> out;
        for (auto it = running.begin(); it != running.end();) {
          CURL* h = it->first;
          ++it;
          if (running.at(h)->context == context) out.push_back(take_out(h));
        }
        taken->set_value(std::move(out));
      }
      withdrawn.clear();
      for (const auto& [stopped_id, why] : stopped) {
        // Named apart: clang 14 captures no structured binding.
        const std::uint64_t id = stopped_id;
        const auto it = std::find_if(running.begin(), running.end(), [id](const auto& r) { return r.second->id == id; });
        if (it == running.end()) continue;
        if (why == Stop::cut) {
          end_cut(take_out(it->first));
        } else {
          end(take_out(it->first), asio::error::operation_aborted, {});
        }
      }
      stopped.clear();
      if (stop) {
        while (!running.empty()) end(take_out(running.begin()->first), {}, shutting_down());
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (auto [context, taken] : withdrawn_) taken->set_value({});
        withdrawn_.clear();
        return;
      }
      int active = 0;
      curl_multi_perform(multi_, &active);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message does not outlive the handle's removal.
        CURL* h = message->easy_handle;
        const CURLcode rc = message->data.result;
        std::unique_ptr<Job> job = take_out(h);
        Reply reply = finish(*job, rc);
        end(std::move(job), {}, std::move(reply));
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  bool ready_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> incoming_;
  std::vector<std::pair<std::uint64_t, Stop>> stopped_transfers_;
  using Withdrawal = std::pair<const ContextTransfers*, std::promise<std::vector<std::unique_ptr<Job>>>*>;
  std::vector<Withdrawal> withdrawn_;
  bool stopping_ = false;
  bool stopped_ = false;
};

void ContextTransfers::shutdown() {
  // Taken apart here, before the context's other services go: their handlers hold what belongs to it.
  if (Loop::gone.load()) return;
  for (auto& job : Loop::get().withdraw(this)) {
    job->slot.give_back();
    job->done.reset();
  }
}

std::atomic<std::uint64_t> next_job_id{1};

boost::asio::awaitable<Reply> run_in_loop(std::unique_ptr<Job> job) {
  asio::execution_context& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  job->context = &asio::use_service<ContextTransfers>(context);
  // g++ 12 destroys a closure temporary inside a co_await expression twice: keep it named.
  auto start = [](auto handler, std::unique_ptr<Job> job) {
    Done done(std::move(handler));
    auto slot = done.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([id = job->id](asio::cancellation_type) { Loop::get().cancel(id); });
    }
    job->done.emplace(std::move(done));
    Loop::get().add(std::move(job));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Reply)>(
      start, asio::use_awaitable, std::move(job));
}

std::string waited_text(std::chrono::milliseconds waited) {
  return fmt::format("the server has too many outgoing requests in flight: waited {} ms for a turn", waited.count());
}

// Takes a slot of its lane for the request's destination, waiting at most its total_timeout in line;
// then the transfer runs in the loop with its limits whole, as the line's wait is the server's own.
boost::asio::awaitable<Reply> run_transfer(Transfer t) {
  Route r = route_of(t);
  if (r.answer) co_return std::move(*r.answer);
  util::Slots& slots = t.limits.lane == Lane::email ? util::email_slots() : util::outgoing_slots();
  util::Slots::Held slot =
      co_await slots.take(r.destination, t.limits.tenant, std::chrono::steady_clock::now() + t.limits.total_timeout);
  if (!slot) {
    Reply refused = failed(waited_text(t.limits.total_timeout), busy_summary);
    refused.waited_out_line = true;
    co_return refused;
  }
  const auto slot_taken = std::chrono::steady_clock::now();
  const std::uint64_t id = next_job_id.fetch_add(1);
  // A cut that comes before the transfer is in the loop ends it as it is added.
  slot.on_cut([id] {
    if (!Loop::gone.load()) Loop::get().cut(id);
  });
  auto connect_timeout = t.limits.connect_timeout, total_timeout = t.limits.total_timeout;
  std::vector<std::string> resolve;
  // Through a proxy the sockets libcurl opens reach only the proxy: the host is judged here instead,
  // off the loop, as the lookup blocks.
  if (r.proxy && t.limits.connect_filter) {
    auto judge = [&r, &t] { return judge_proxied(r, t); };
    Judged judged = co_await util::run_on(util::outgoing_pool(), std::move(judge));
    if (judged.answer) co_return std::move(*judged.answer);
    resolve = std::move(judged.resolve);
    connect_timeout = at_least_1ms(connect_timeout - judged.spent);
    total_timeout = at_least_1ms(total_timeout - judged.spent);
  }
  auto job = std::make_unique<Job>();
  if (auto failure = configure(*job, r, t, resolve, connect_timeout, total_timeout)) co_return std::move(*failure);
  job->id = id;
  job->slot = std::move(slot);
  job->slot_taken = slot_taken;
  co_return co_await run_in_loop(std::move(job));
}

}  // namespace

Proxies Proxies::from_env(const std::function<const char*(const char*)>& env) {
  auto read = [&](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* name : names) {
      const char* value = env ? env(name) : std::getenv(name);
      if (value != nullptr && value[0] != '\0') return std::string(value);
    }
    return std::nullopt;
  };
  Proxies out;
  // Not HTTP_PROXY: a CGI program finds a request's "Proxy:" header there.
  out.http = read({"http_proxy"});
  out.https = read({"https_proxy", "HTTPS_PROXY"});
  out.all = read({"all_proxy", "ALL_PROXY"});
  out.no_proxy = read({"no_proxy", "NO_PROXY"}).value_or("");
  return out;
}

std::optional<std::string> Proxies::for_url(std::string_view url) const {
  const std::string text(url);
  const auto target = parse_url(bare_address_url(text).value_or(text), true);
  return target ? proxy_for(*this, *target) : std::nullopt;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  host = without_brackets(host);
  const auto literal = address_literal(host);
  if (!literal && !host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  constexpr std::string_view separators = ", \t";
  for (std::size_t at = no_proxy.find_first_not_of(separators); at != std::string_view::npos;
       at = no_proxy.find_first_not_of(separators, at)) {
    const std::size_t end = std::min(no_proxy.find_first_of(separators, at), no_proxy.size());
    const std::string_view entry = no_proxy.substr(at, end - at);
    at = end;
    if (entry == "*" || (literal ? entry_holds(without_brackets(entry), *literal) : entry_holds(entry, host)))
      return true;
  }
  return false;
}

namespace {

// One store for each set of trusted authorities that clients name, so that clients made apart
// (the e-mail sender's own, tests') read each set once between them.
std::shared_ptr<TrustStore> trust_store_for(const Trust& trust) {
  static std::mutex mutex;
  static std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, std::weak_ptr<TrustStore>> stores;
  std::lock_guard lock(mutex);
  std::erase_if(stores, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<TrustStore>& kept = stores[{trust.ca_file, trust.ca_dir}];
  if (auto store = kept.lock()) return store;
  auto store = std::make_shared<TrustStore>(trust);
  kept = store;
  return store;
}

}  // namespace

Client::Client(Trust trust, Proxies proxies) : trust_(trust_store_for(trust)), proxies_(std::move(proxies)) {
  curl_ready();
}

std::optional<std::string> Client::setup_error() const {
  if (curl_ready()) return std::nullopt;
  return init_failed;
}

// g++ 12 destroys a temporary inside a co_await expression twice: the transfers are named.
boost::asio::awaitable<Reply> Client::get(std::string url, Limits limits) const {
  Transfer t{std::move(url), false, {}, {}, limits, trust_, &proxies_};
  co_return co_await run_transfer(std::move(t));
}

boost::asio::awaitable<Reply> Client::post(std::string url, std::vector<std::string> headers, std::string body,
                                           Limits limits) const {
  Transfer t{std::move(url), true, std::move(headers), std::move(body), limits, trust_, &proxies_};
  co_return co_await run_transfer(std::move(t));
}

namespace {

bool restricted_v4(const ip::address_v4& a) {
  static const Net nets[] = {
      net("0.0.0.0", 8),        // "this network"; 0.0.0.0 reaches the host itself
      net("10.0.0.0", 8),       // private
      net("100.64.0.0", 10),    // shared (carrier-grade NAT)
      net("127.0.0.0", 8),      // loopback
      net("169.254.0.0", 16),   // link-local
      net("172.16.0.0", 12),    // private
      net("192.0.0.0", 24),     // protocol assignments
      net("192.0.2.0", 24),     // documentation
      net("192.168.0.0", 16),   // private
      net("198.18.0.0", 15),    // benchmarking
      net("198.51.100.0", 24),  // documentation
      net("203.0.113.0", 24),   // documentation
      net("224.0.0.0", 4),      // multicast
      net("240.0.0.0", 4),      // reserved, broadcast among it
  };
  return std::any_of(std::begin(nets), std::end(nets), [&](const Net& n) { return within(a, n); });
}

// IPv6 forms that reach an IPv4 address: through a translator or a tunnel, or on a dual stack.
struct Carrier {
  Net net;
  int v4_offset;  // the byte at which the IPv4 address starts
};

}  // namespace

bool is_restricted_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return restricted_v4(address.to_v4());
  static const Carrier carriers[] = {
      {net("::ffff:0:0", 96), 12},    // IPv4-mapped
      {net("::", 96), 12},            // IPv4-compatible; holds :: and ::1 too
      {net("::ffff:0:0:0", 96), 12},  // IPv4-translated
      {net("64:ff9b::", 96), 12},     // NAT64
      {net("2002::", 16), 2},         // 6to4
  };
  static const Net nets[] = {
      net("fc00::", 7),         // unique local
      net("fe80::", 10),        // link-local
      net("fec0::", 10),        // site-local
      net("ff00::", 8),         // multicast
      net("100::", 63),         // discard-only, and the dummy prefix after it
      net("2001::", 23),        // protocol assignments: Teredo and benchmarking among them
      net("2001:db8::", 32),    // documentation
      net("3fff::", 20),        // documentation
      net("5f00::", 16),        // segment routing identifiers
      net("64:ff9b:1::", 48),   // NAT64 for local networks
  };
  for (const Carrier& c : carriers) {
    if (!within(address, c.net)) continue;
    const auto b = address.to_v6().to_bytes();
    ip::address_v4::bytes_type v4;
    std::copy_n(b.begin() + c.v4_offset, v4.size(), v4.begin());
    return restricted_v4(ip::address_v4(v4));
  }
  return std::any_of(std::begin(nets), std::end(nets), [&](const Net& n) { return within(address, n); });
}

bool is_public_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  return !is_restricted_address(endpoint.address());
}

std::string status_line(long status) {
  namespace bhttp = boost::beast::http;
  if (status >= 100 && status <= 999) {
    const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
    if (known != bhttp::status::unknown) {
      const auto reason = bhttp::obsolete_reason(known);
      return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
    }
  }
  return std::to_string(status);
}

bool is_loopback_http_url(std::string_view url) {
  const auto parts = parse_url(url);
  return parts && scheme_is(*parts, "http") && (parts->host == "localhost" || parts->host == "127.0.0.1") &&
         !parts->has_credentials;
}

bool is_https_url(std::string_view url) {
  const auto parts = parse_url(url);
  return parts && scheme_is(*parts, "https");
}

bool start_loop() { return Loop::get().ready(); }

}  // namespace tessaran::http::client
