#include "support/cluster.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/database.hpp"

extern char** environ;

namespace tessaran::test {

namespace {

std::string script(const std::string& name) { return std::string(TESSARAN_SOURCE_DIR) + "/scripts/" + name; }

// Runs a script with its output appended to `log`; nothing else of this process is handed down, so
// that the servers it leaves running hold nothing of ours (a pipe held open would never end).
int run_logged(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = spawn_logged(argv, log);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The URL the script left in the directory; throws with all it wrote when it fails.
std::string start_with(const TempDir& dir, const std::vector<std::string>& argv) {
  // The postgres user of the scripts must reach into the directory.
  ::chmod(dir.path.c_str(), 0755);
  const std::string log = dir / "scripts.log";
  if (run_logged(argv, log) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + read_file(log));
  }
  return trim(read_file(dir / "url"));
}

}  // namespace

Cluster::Cluster() : start_command_("start-fast") { start(); }

Cluster::Cluster(Primary primary) : start_command_("start-primary"), start_args_{primary.standby} { start(); }

Cluster::Cluster(StandbyOf standby)
    : start_command_("start-standby"), start_args_{standby.primary.dir(), standby.name} {
  start();
}

void Cluster::start() {
  std::vector<std::string> argv{script("pg"), start_command_, dir_.path.string()};
  argv.insert(argv.end(), start_args_.begin(), start_args_.end());
  try {
    url_ = start_with(dir_, argv);
  } catch (...) {
    stop();
    throw;
  }
  port_ = url_address(url_).port;
}

Cluster::~Cluster() {
  thaw();
  stop();
}

void Cluster::stop() { run_logged({script("pg"), "stop", dir_.path.string()}, dir_ / "scripts.log"); }

void Cluster::promote() {
  if (run_logged({script("pg"), "promote", dir_.path.string()}, dir_ / "scripts.log") != 0)
    throw std::runtime_error("scripts/pg promote failed: " + read_file(dir_ / "scripts.log"));
}

namespace {

pid_t postmaster_of(const std::filesystem::path& dir) {
  std::ifstream pid_file(dir / "data" / "postmaster.pid");
  pid_t pid = 0;
  if (!(pid_file >> pid) || pid <= 0) throw std::runtime_error("no postmaster.pid in " + dir.string());
  return pid;
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

void Cluster::kill_postmaster() {
  const pid_t pid = postmaster_of(dir_.path);
  if (::kill(pid, SIGKILL) != 0) throw std::runtime_error("the postmaster " + std::to_string(pid) + " is not running");
}

void Cluster::freeze() {
  // The postmaster first, so that it starts no process the rest would miss.
  const pid_t postmaster = postmaster_of(dir_.path);
  if (::kill(postmaster, SIGSTOP) != 0) throw std::runtime_error("the postmaster is not running");
  frozen_.push_back(postmaster);
  for (pid_t child : children_of(postmaster)) {
    if (::kill(child, SIGSTOP) == 0) frozen_.push_back(child);
  }
}

void Cluster::thaw() {
  for (int pid : frozen_) ::kill(pid, SIGCONT);
  frozen_.clear();
}

Pgbouncer::Pgbouncer(std::uint16_t upstream, const std::vector<std::string>& settings) {
  std::vector<std::string> argv{script("pgbouncer"), "start", dir_.path.string(), std::to_string(upstream)};
  argv.insert(argv.end(), settings.begin(), settings.end());
  try {
    port_ = url_address(start_with(dir_, argv)).port;
  } catch (...) {
    stop();
    throw;
  }
}

Pgbouncer::~Pgbouncer() { stop(); }

void Pgbouncer::stop() { run_logged({script("pgbouncer"), "stop", dir_.path.string()}, dir_ / "scripts.log"); }

std::string Pgbouncer::url_to(const std::string& url) const { return url_with_address(url, {"127.0.0.1", port_}); }

std::string Pgbouncer::log() const { return read_file(dir_ / "pgbouncer.log"); }

}  // namespace tessaran::test
