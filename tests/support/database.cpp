#include "support/database.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "db.hpp"
#include "pg/pool.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace tessaran::test {

namespace asio = boost::asio;

namespace {

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Only unreserved characters pass; any other byte becomes %XX, e.g. '@' (0x40) gives %40 and
    // '/' gives %2F.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Migrating every test's database from scratch is slow; copy one migrated template instead.
// The template carries a checksum of the migrations so a changed migration set rebuilds it.
std::string template_name() {
  std::string all;
  for (const auto& m : db::embedded_migrations()) {
    all += std::to_string(m.version);
    all += '\0';
    all += m.sql;
  }
  // The first 8 bytes of the digest as 16 hex digits, so any change to a version or its SQL names
  // a new template.
  return "tessaran_tpl_" + util::to_hex(util::sha256(as_bytes(all))).substr(0, 16);
}

void ensure_template(const std::string& name) {
  SyncSession admin(test_database_url());
  // Serialise the build across test processes.
  admin.exec("SELECT pg_advisory_lock(7411000)");
  // Checked only once the lock is held, so a process that waited finds the template another one
  // built.
  if (admin.exec("SELECT 1 FROM pg_database WHERE datname = $1", {name}).empty()) {
    // Built under another name and renamed at the end, so the template's name exists only after a
    // complete migration; a leftover of an interrupted build is dropped first.
    const std::string building = name + "_building";
    admin.exec("DROP DATABASE IF EXISTS " + building);
    admin.exec("CREATE DATABASE " + building);
    asio::io_context io;
    auto done = asio::co_spawn(
        io,
        [url = url_with_database(test_database_url(), building)]() -> asio::awaitable<void> {
          pg::PoolOptions opts;
          opts.max_connections = 1;
          // db::connect connects and migrates; one connection is enough, and the pool goes when
          // the coroutine ends.
          auto pool = co_await db::connect(url, opts);
        },
        asio::use_future);
    io.run();
    // get rethrows a failure of the coroutine; the advisory lock then ends with the admin session
    // as it closes.
    done.get();
    admin.exec("ALTER DATABASE " + building + " RENAME TO " + name);
  }
  admin.exec("SELECT pg_advisory_unlock(7411000)");
}

}  // namespace

std::string test_database_url() {
  const char* url = std::getenv("TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error(
        "TEST_DATABASE_URL is not set: run the tests through scripts/test, or start a cluster with "
        "`bash scripts/pg start /tmp/pgh` and export TEST_DATABASE_URL with the URL it prints");
  }
  return url;
}

namespace {

// A URL's parts as libpq reads them, the rest of its options kept as a query string.
struct UrlParts {
  std::string user, password, host, port, database, query;
};

UrlParts url_parts(const std::string& url) {
  char* err = nullptr;
  // libpq takes both key=value strings and URIs; on failure err may hold its message, which is
  // freed with PQfreemem.
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &err);
  if (options == nullptr) {
    std::string message = err ? err : "cannot parse the database URL";
    PQfreemem(err);
    throw std::runtime_error(message);
  }
  UrlParts parts;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "user") {
      parts.user = o->val;
    } else if (key == "password") {
      parts.password = o->val;
    } else if (key == "host") {
      parts.host = o->val;
    } else if (key == "port") {
      parts.port = o->val;
    } else if (key == "dbname") {
      parts.database = o->val;
    } else {
      // Any other option goes on as a query parameter, e.g. sslmode=disable and connect_timeout=5
      // become ?sslmode=disable&connect_timeout=5.
      parts.query += parts.query.empty() ? '?' : '&';
      parts.query += percent_encode(key) + "=" + percent_encode(o->val);
    }
  }
  PQconninfoFree(options);
  return parts;
}

std::string url_of(const UrlParts& parts) {
  std::string out = "postgresql://";
  if (!parts.user.empty()) {
    out += percent_encode(parts.user);
    if (!parts.password.empty()) out += ":" + percent_encode(parts.password);
    out += "@";
  }
  // A host with a colon is an IPv6 address, bracketed as it is (::1 gives [::1]); other hosts are
  // encoded, so a socket directory /tmp gives %2Ftmp.
  out += parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : percent_encode(parts.host);
  if (!parts.port.empty()) out += ":" + parts.port;
  return out + "/" + percent_encode(parts.database) + parts.query;
}

}  // namespace

std::string url_with_database(const std::string& url, const std::string& database) {
  UrlParts parts = url_parts(url);
  parts.database = database;
  return url_of(parts);
}

Address url_address(const std::string& url) {
  const UrlParts parts = url_parts(url);
  Address out{parts.host, 5432};
  if (!parts.port.empty()) out.port = static_cast<std::uint16_t>(std::stoi(parts.port));
  return out;
}

std::string url_with_address(const std::string& url, const Address& address) {
  UrlParts parts = url_parts(url);
  parts.host = address.host;
  parts.port = std::to_string(address.port);
  return url_of(parts);
}

SyncSession::SyncSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn_);
    PQfinish(conn_);
    throw std::runtime_error("test database connection failed: " + message);
  }
  // The empty processor keeps libpq from printing server notices to stderr.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

SyncSession::~SyncSession() { PQfinish(conn_); }

Rows SyncSession::exec(const std::string& sql, const Params& params) {
  PGresult* r = nullptr;
  if (params.empty()) {
    r = PQexec(conn_, sql.c_str());
  } else {
    std::vector<const char*> values;
    // A null pointer sends SQL NULL; values go as text, with their types left for the server to
    // infer.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  }
  const auto status = PQresultStatus(r);
  // A null result, as when memory runs out, also has a fatal status and throws here.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(sql + ": " + message);
  }
  Rows rows(static_cast<std::size_t>(PQntuples(r)));
  for (int i = 0; i < PQntuples(r); ++i) {
    for (int j = 0; j < PQnfields(r); ++j) {
      // PQgetvalue gives an empty string for NULL as well, so PQgetisnull tells the two apart.
      if (PQgetisnull(r, i, j)) {
        rows[i].emplace_back(std::nullopt);
      } else {
        rows[i].emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
      }
    }
  }
  PQclear(r);
  return rows;
}

TestDatabase::TestDatabase(Schema schema) {
  // The pid, this per-process counter and four random bytes keep names apart across concurrent
  // test processes and within one, e.g. tessaran_t_4242_0_ followed by 8 hex digits.
  static std::atomic<unsigned> counter{0};
  name_ = "tessaran_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
          util::to_hex(util::random_bytes(4));
  std::string create = "CREATE DATABASE " + name_;
  if (schema == Schema::migrated) {
    const std::string tpl = template_name();
    ensure_template(tpl);
    create += " TEMPLATE " + tpl;
  }
  SyncSession(test_database_url()).exec(create);
  url_ = url_with_database(test_database_url(), name_);
}

TestDatabase::~TestDatabase() {
  try {
    // WITH (FORCE) ends sessions still on the database, which a plain DROP DATABASE would refuse.
    SyncSession(test_database_url()).exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "dropping test database " << name_ << ": " << e.what();
  }
}

Rows TestDatabase::sql(const std::string& statement, const Params& params) const {
  return SyncSession(url_).exec(statement, params);
}

std::optional<std::string> TestDatabase::scalar(const std::string& statement, const Params& params) const {
  auto rows = sql(statement, params);
  // An empty result throws; a NULL in the first cell comes back as nullopt.
  if (rows.empty() || rows[0].empty()) throw std::runtime_error("no row: " + statement);
  return rows[0][0];
}

}  // namespace tessaran::test
