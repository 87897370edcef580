#include "pg/hosts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <string_view>

#include "pg/watch.hpp"

namespace tessaran::pg::detail {

namespace {

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<ConnectParams> split_hosts(const ConnectParams& params) {
  std::vector<std::string> keywords, values;
  std::string host, hostaddr, port, attrs;
  bool has_host = false, has_hostaddr = false, has_port = false, has_attrs = false;
  for (std::size_t i = 0; params.keywords()[i]; ++i) {
    const std::string_view key = params.keywords()[i];
    const char* value = params.values()[i];
    if (key == "host") {
      host = value, has_host = true;
    } else if (key == "hostaddr") {
      hostaddr = value, has_hostaddr = true;
    } else if (key == "port") {
      port = value, has_port = true;
    } else if (key == "target_session_attrs") {
      attrs = value, has_attrs = true;
    } else {
      keywords.emplace_back(key);
      values.emplace_back(value);
    }
  }
  // What the text leaves out, libpq takes from the environment.
  const auto from_env = [](bool& has, std::string& value, const char* name) {
    if (has) return;
    if (const char* env = std::getenv(name); env && *env) value = env, has = true;
  };
  from_env(has_host, host, "PGHOST");
  from_env(has_hostaddr, hostaddr, "PGHOSTADDR");
  from_env(has_port, port, "PGPORT");
  from_env(has_attrs, attrs, "PGTARGETSESSIONATTRS");
  const auto hosts = has_host && !host.empty() ? split_list(host) : std::vector<std::string>();
  const auto addrs = has_hostaddr && !hostaddr.empty() ? split_list(hostaddr) : std::vector<std::string>();
  const auto ports = has_port && !port.empty() ? split_list(port) : std::vector<std::string>();
  const std::size_t n = !addrs.empty() ? addrs.size() : hosts.size();
  std::vector<ConnectParams> out;
  if (n <= 1 || (!hosts.empty() && hosts.size() != n) || (ports.size() > 1 && ports.size() != n)) return out;
  std::vector<std::string> passes = {has_attrs ? attrs : std::string()};
  if (attrs == "prefer-standby") passes = {"standby", "any"};
  for (const auto& pass : passes) {
    for (std::size_t i = 0; i < n; ++i) {
      auto k = keywords;
      auto v = values;
      if (!hosts.empty()) k.emplace_back("host"), v.push_back(hosts[i]);
      if (!addrs.empty()) k.emplace_back("hostaddr"), v.push_back(addrs[i]);
      if (!ports.empty()) k.emplace_back("port"), v.push_back(ports.size() == 1 ? ports[0] : ports[i]);
      if (!pass.empty()) k.emplace_back("target_session_attrs"), v.push_back(pass);
      out.emplace_back(std::move(k), std::move(v));
    }
  }
  return out;
}

std::chrono::steady_clock::duration connect_bound(const ConnectParams& params) {
  const char* text = nullptr;
  for (std::size_t i = 0; params.keywords()[i]; ++i) {
    if (std::string_view(params.keywords()[i]) == "connect_timeout") text = params.values()[i];
  }
  if (!text) text = std::getenv("PGCONNECT_TIMEOUT");
  constexpr auto fallback = std::chrono::seconds(10);
  if (!text || !*text) return fallback;
  errno = 0;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  if (end == text || (end && *end) || errno == ERANGE || seconds > std::numeric_limits<int>::max()) return fallback;
  if (seconds <= 0) return std::chrono::steady_clock::duration::zero();
  return std::chrono::seconds(std::max(seconds, 2L));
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

void add_error(std::string& errors, std::string error) {
  error = trimmed(error);
  if (error.empty() || errors.find(error) != std::string::npos) return;
  if (!errors.empty()) errors += '\n';
  errors += error;
}

}  // namespace tessaran::pg::detail
