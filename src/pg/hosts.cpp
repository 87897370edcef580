#include "pg/hosts.hpp"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "pg/watch.hpp"

namespace tessaran::pg::detail {

namespace {

// libpq's compiled-in places, as this libpq was built (pg_config_manual.h, pg_config --sysconfdir).
constexpr const char* default_socket_dir = "/var/run/postgresql";
constexpr const char* default_sysconfdir = "/etc/postgresql-common";
constexpr const char* default_port = "5432";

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

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  const passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// The service's settings from the files libpq reads: the user's (PGSERVICEFILE, or
// ~/.pg_service.conf when it exists), then, when that has no such group, the system's.
Options service_options(const std::string& name) {
  std::vector<std::string> files;
  if (const char* file = std::getenv("PGSERVICEFILE")) {
    files.emplace_back(file);
  } else if (const auto home = home_directory(); !home.empty()) {
    files.push_back(home + "/.pg_service.conf");
  }
  const char* sysconf = std::getenv("PGSYSCONFDIR");
  files.push_back(std::string(sysconf ? sysconf : default_sysconfdir) + "/pg_service.conf");
  for (const auto& file : files) {
    const auto text = read_file(file);
    if (!text) continue;
    if (auto found = read_service(*text, name)) return std::move(*found);
  }
  return {};
}

}  // namespace

std::optional<Options> read_service(std::string_view file, std::string_view name) {
  // libpq reads lines into a buffer of 256 bytes and refuses longer ones.
  constexpr std::size_t longest_line = 254;
  Options out;
  bool in_group = false, found = false;
  while (!file.empty()) {
    const auto end = file.find('\n');
    std::string_view line = file.substr(0, end);
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
    if (line.size() + 1 > longest_line) return std::nullopt;
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (in_group) break;
      in_group = line.size() >= name.size() + 2 && line.substr(1, name.size()) == name && line[name.size() + 1] == ']';
      found = found || in_group;
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key = line.substr(0, eq);
    if (key == "service") return std::nullopt;
    out.emplace(std::string(key), std::string(line.substr(eq + 1)));
  }
  if (!found) return std::nullopt;
  return out;
}

HostPlan plan_hosts(const Options& text, const Options& service, const Options& defaults) {
  const auto value = [&](std::string_view key) -> std::string {
    if (auto v = lookup(text, key)) return *v;
    if (auto v = lookup(service, key)) return *v;
    return lookup(defaults, key).value_or("");
  };
  const auto timeout = [&]() -> std::optional<std::string> {
    if (auto v = lookup(text, "connect_timeout")) return v;
    if (auto v = lookup(service, "connect_timeout")) return v;
    return lookup(defaults, "connect_timeout");
  }();
  HostPlan plan;
  plan.bound = connect_bound(timeout);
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

HostPlan plan_for(const Options& text) {
  Options service;
  const auto name = lookup(text, "service");
  const char* env_name = std::getenv("PGSERVICE");
  if (name || env_name) service = service_options(name ? *name : std::string(env_name));
  // What the environment gives where neither sets a value, as libpq reads it (a variable set to
  // the empty string counts), else libpq's compiled-in default.
  struct Source {
    std::string key, envvar, compiled;
  };
  // libpq's own table when it can give it (it cannot when PGSERVICE names no service: connecting
  // then fails with its words for that), else the variables it documents.
  std::vector<Source> sources = {{"host", "PGHOST", ""},
                                 {"hostaddr", "PGHOSTADDR", ""},
                                 {"port", "PGPORT", default_port},
                                 {"target_session_attrs", "PGTARGETSESSIONATTRS", "any"},
                                 {"connect_timeout", "PGCONNECT_TIMEOUT", ""}};
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> known(PQconndefaults(), &PQconninfoFree);
  for (const PQconninfoOption* o = known.get(); o && o->keyword; ++o) {
    for (auto& source : sources) {
      if (source.key != o->keyword) continue;
      source.envvar = o->envvar ? o->envvar : "";
      source.compiled = o->compiled ? o->compiled : "";
    }
  }
  Options defaults;
  for (const auto& source : sources) {
    if (const char* env = source.envvar.empty() ? nullptr : std::getenv(source.envvar.c_str())) {
      defaults.emplace(source.key, env);
    } else if (!source.compiled.empty()) {
      defaults.emplace(source.key, source.compiled);
    }
  }
  return plan_hosts(text, service, defaults);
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
  const std::string said = fmt::format("at \"{}\", port", host);
  if (const auto at = error.find(said); at != std::string::npos) {
    error.replace(at, said.size(), fmt::format("at \"{}\" ({}), port", host, address));
  }
  return error;
}

void add_error(std::string& errors, std::string error) {
  error = trimmed(error);
  if (error.empty() || errors.find(error) != std::string::npos) return;
  if (!errors.empty()) errors += '\n';
  errors += error;
}

bool is_socket(std::string_view host) { return host.starts_with('/') || host.starts_with('@'); }

Resolved resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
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

}  // namespace tessaran::pg::detail
