#pragma once
// Opening, host by host: the attempts libpq's blocking connect would make for a connection text,
// the bound of each, and the words for their failures; internal to src/pg.
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pg/connection.hpp"

namespace tessaran::pg::detail {

// The keyword and value arrays of one connection attempt.
class Target {
 public:
  Target(std::vector<std::string> keywords, std::vector<std::string> values)
      : keywords_(std::move(keywords)), values_(std::move(values)) {
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
      keyword_ptrs_.push_back(keywords_[i].c_str());
      value_ptrs_.push_back(values_[i].c_str());
    }
    keyword_ptrs_.push_back(nullptr);
    value_ptrs_.push_back(nullptr);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  const char* const* keywords() const noexcept { return keyword_ptrs_.data(); }
  const char* const* values() const noexcept { return value_ptrs_.data(); }

 private:
  std::vector<std::string> keywords_, values_;
  std::vector<const char*> keyword_ptrs_, value_ptrs_;
};

// The connection attempts libpq's blocking connect would make, one host each, in its order: each
// host of the list with its own port (or the one port), and under prefer-standby every host asked
// for a standby before any is taken as it is. None when the text names at most one host, or lists
// that libpq refuses (its own connect then says why).
std::vector<std::unique_ptr<Target>> split_hosts(const ConnectParams& params);

// libpq's connect_timeout: whole seconds, at least two when positive, no bound when zero or less.
// When neither the text nor PGCONNECT_TIMEOUT sets it (or it does not parse, which libpq then
// reports), ten seconds.
std::chrono::steady_clock::duration connect_bound(const ConnectParams& params);

// libpq's text for an attempt left when its bound ran out: the host's introduction it wrote when
// it began the address, then "timeout expired", as its blocking connect words it.
std::string timeout_error(const PGconn* conn);

// Adds one attempt's failure to those before it, once.
void add_error(std::string& errors, std::string error);

}  // namespace tessaran::pg::detail
