#pragma once
// Opening, host by host: the attempts libpq's blocking connect would make for a connection text,
// the bound of each, and the words for their failures; internal to src/pg.
#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <vector>

#include "pg/connection.hpp"

namespace tessaran::pg::detail {

// The options of the connection attempts libpq's blocking connect would make, one host each, in its order: each
// host of the list with its own port (or the one port), and under prefer-standby every host asked
// for a standby before any is taken as it is. None when the text names at most one host, or lists
// that libpq refuses (its own connect then says why).
std::vector<ConnectParams> split_hosts(const ConnectParams& params);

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
