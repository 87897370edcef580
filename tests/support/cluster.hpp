#pragma once
// PostgreSQL clusters and pgbouncer of a test's own, each in a temporary directory and on loopback
// ports chosen at run time, started and stopped through scripts/pg and scripts/pgbouncer as
// operators' tools would be; each is stopped when its object goes, however the test ends.
//
//   test::Cluster primary(test::Cluster::Primary{"standby_1"});
//   test::Cluster standby(test::Cluster::StandbyOf{primary, "standby_1"});
//   test::Pgbouncer pooler(primary.port());
//   ... pooler.url_to(primary.url()) ...
#include <cstdint>
#include <string>
#include <vector>

#include "support/openssh.hpp"

namespace tessaran::test {

class Cluster {
 public:
  // A primary whose commits wait until the standby named `standby` has them.
  struct Primary {
    std::string standby;
  };
  // A hot standby copied from `primary` with pg_basebackup, streaming as `name`.
  struct StandbyOf {
    const Cluster& primary;
    std::string name;
  };

  // A throwaway cluster, as scripts/test starts one.
  Cluster();
  explicit Cluster(Primary primary);
  explicit Cluster(StandbyOf standby);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The postgres database, as a superuser.
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_.path.native(); }

  // Stops it (the port stays free), and starts it again on the same port.
  void stop();
  void start();
  // A standby becomes a primary.
  void promote();
  // The postmaster ends at once, as on a crash; its sessions follow it.
  void kill_postmaster();
  // The postmaster and every process it started stop (SIGSTOP), as on a machine that hangs: TCP
  // still accepts, nothing answers. thaw() (or the destructor, whatever happens) continues them.
  void freeze();
  void thaw();

 private:
  TempDir dir_;
  // What follows `scripts/pg` and the directory to start it.
  std::string start_command_;
  std::vector<std::string> start_args_;
  std::string url_;
  std::uint16_t port_ = 0;
  std::vector<int> frozen_;
};

class Pgbouncer {
 public:
  // In front of the cluster on 127.0.0.1:upstream, in transaction pooling; `settings` are
  // NAME=VALUE lines for its [pgbouncer] section.
  explicit Pgbouncer(std::uint16_t upstream, const std::vector<std::string>& settings = {});
  ~Pgbouncer();
  Pgbouncer(const Pgbouncer&) = delete;
  Pgbouncer& operator=(const Pgbouncer&) = delete;

  std::uint16_t port() const { return port_; }
  // The same database and credentials as `url`, reached through the pooler.
  std::string url_to(const std::string& url) const;
  std::string log() const;

 private:
  void stop();

  TempDir dir_;
  std::uint16_t port_ = 0;
};

}  // namespace tessaran::test
