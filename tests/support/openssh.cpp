/*
 * Helpers that drive the real OpenSSH tools for tests: they start programs without a shell,
 * collect their output, make temporary directories and keys, choose free loopback ports and run a
 * loopback sshd. Sshd's constructor picks a port, makes a host key, writes and checks a config,
 * then spawns sshd. A failure at any of those steps is stored in error_ rather than thrown, and
 * wait_ready() reports it. Once ready, login() runs an ssh client against it, and stop() (also run
 * by the destructor) ends the process and reaps it.
 */
#include "support/openssh.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment, handed to spawn_logged's child as it is and filtered by run before its
// child gets it.
extern char** environ;

namespace tessaran::test {

namespace fs = std::filesystem;

namespace {

// A successful connect means something is listening; wait_ready uses this to tell when sshd has
// bound its port.
bool port_accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// mkdtemp rewrites the XXXXXX in place, so tmpl holds the name of the directory it created.
TempDir::TempDir() {
  char tmpl[] = "/tmp/tessaran-openssh.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

// The error_code overload keeps the destructor from throwing; a removal that fails is ignored.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log) {
  // O_CLOEXEC keeps this descriptor out of other children; the copies that dup2 puts on 1 and 2 do
  // not carry the flag, so the child keeps them.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path; it returns an error number rather
  // than setting errno.
  const int rc = posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  if (rc != 0) {
    // Set so that callers can report strerror(errno), as start() does.
    errno = rc;
    return -1;
  }
  return pid;
}

Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_strings;
  // Inherited entries whose names appear in env are dropped; for example, {{"SSH_AUTH_SOCK", ""}}
  // removes SSH_AUTH_SOCK and, because its value is empty, adds nothing back.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!env.contains(std::string(entry.substr(0, entry.find('='))))) env_strings.emplace_back(entry);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);

  // A single pipe takes both stdout and stderr, so output holds them interleaved in the order they
  // were written.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or read below never sees end of file.
  close(fds[1]);
  Ran out;
  if (rc != 0) {
    close(fds[0]);
    out.output = "could not start " + argv[0] + ": " + std::strerror(rc);
    return out;
  }
  char buf[4096];
  // Reading continues until end of file, which comes only when every write end is closed. The
  // child is reaped only after this loop, so a child that fills the pipe is never left blocked.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  // The mode passed to open applies only when the file is created, and the umask reduces it; the
  // fchmod below sets the exact mode in both cases. ASSERT_GE returns from this function only.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size())) << path;
  fchmod(fd, mode);
  close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cast to unsigned char keeps isspace defined for bytes above 127; for example, "  ab \r\n"
// becomes "ab".
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline removes the "\n" and trim removes any "\r", so text with CRLF line endings yields
  // clean lines.
  for (std::string line; std::getline(in, line);) out.push_back(trim(line));
  return out;
}

// ssh-keygen -l prints the bit count, the fingerprint, the comment and the type; the second field
// is the one returned.
std::string fingerprint(const std::string& path) {
  Ran r = run({"ssh-keygen", "-l", "-f", path});
  EXPECT_EQ(r.status, 0) << r.output;
  std::istringstream in(r.output);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

// type_args go right after "ssh-keygen"; for example, {"-t","rsa"} gives "ssh-keygen -t rsa -q -N
// '' ...". The empty -N argument means no passphrase.
std::string make_member_key(const TempDir& dir, const std::string& name, std::vector<std::string> type_args) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", "member@test", "-f", dir / name};
  argv.insert(argv.begin() + 1, type_args.begin(), type_args.end());
  Ran r = run(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  return trim(read_file(dir / (name + ".pub")));
}

namespace {

// Whether 127.0.0.1:port can be bound now.
bool bindable(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // A port the kernel hands out for bind(0) comes from the range it also takes the local ports of
  // outgoing connections from, so a test holding many connections could take it before the server
  // binds it: ports are chosen below that range instead, at random so that test processes running
  // side by side rarely pick the same one.
  unsigned low = 32768, high = 60999;
  // When the file cannot be opened, the defaults above stay.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // With the usual range starting at 32768, ports are picked from 10000 to 32767; a range starting
  // at or below 12000 leaves too narrow a band, so the kernel's choice is used instead.
  if (low > 12000) {
    thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<unsigned> pick(10000, low - 1);
    // Up to 100 random tries; a port another process holds fails bindable and another is drawn.
    for (int i = 0; i < 100; ++i) {
      const auto port = static_cast<std::uint16_t>(pick(random));
      if (bindable(port)) return port;
    }
  }
  // Fallback: bind to port 0 and read back the port the kernel assigned.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind to port 0 failed");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

Sshd::Sshd(const TempDir& dir, const std::string& trusted_ca_file, const std::string& principals_file)
    : dir_(dir), port_(free_loopback_port()), log_(dir / "sshd.log"), config_(dir / "sshd_config") {
  // sshd running as root insists on its privilege separation directory, which a container may lack.
  if (geteuid() == 0 && !fs::exists("/run/sshd")) {
    fs::create_directories("/run/sshd");
    fs::permissions("/run/sshd", fs::perms(0755));
  }
  // The account for login(); if the lookup fails, user_ stays empty.
  if (const passwd* pw = getpwuid(geteuid())) user_ = pw->pw_name;
  Ran host = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "host_ed25519"});
  if (host.status != 0) {
    error_ = "host key: " + host.output;
    return;
  }
  // Only certificates signed by a key in trusted_ca_file can log in, because AuthorizedKeysFile is
  // none. StrictModes is off so that files in the temporary directory are accepted, and root
  // logins are allowed so the tests can also run as root.
  write_file(config_, "Port " + std::to_string(port_) + "\n" +
                          "ListenAddress 127.0.0.1\n"
                          "HostKey " + dir / "host_ed25519" + "\n" +
                          "PidFile " + dir / "sshd.pid" + "\n" +
                          "TrustedUserCAKeys " + trusted_ca_file + "\n" +
                          "AuthorizedPrincipalsFile " + principals_file + "\n" +
                          "AuthorizedKeysFile none\n"
                          "PubkeyAuthentication yes\n"
                          "PasswordAuthentication no\n"
                          "KbdInteractiveAuthentication no\n"
                          "PermitRootLogin yes\n"
                          "StrictModes no\n"
                          "UsePAM no\n"
                          "LogLevel VERBOSE\n");
  // sshd -t checks the config without starting, so a bad config shows up as readable text instead
  // of an early exit.
  Ran checked = run({"/usr/sbin/sshd", "-t", "-f", config_});
  if (checked.status != 0) {
    error_ = "sshd -t: " + checked.output;
    return;
  }
  start();
}

void Sshd::start() {
  // -D keeps sshd in the foreground so that pid_ is sshd itself; -e sends its log to stderr, which
  // spawn_logged appends to log_.
  pid_ = spawn_logged({"/usr/sbin/sshd", "-D", "-e", "-f", config_}, log_);
  if (pid_ < 0) error_ = std::string("could not start sshd: ") + std::strerror(errno);
}

std::string Sshd::wait_ready() {
  // Up to 200 checks 100 ms apart, about 20 s. The process is checked for an exit before the port
  // is tried, so a crash is reported together with its log.
  if (pid_ < 0) return error_.empty() ? "sshd is not running" : error_;
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped, so stop() will not signal the pid again.
      pid_ = -1;
      return "sshd exited early:\n" + read_file(log_);
    }
    if (port_accepts(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "sshd did not start listening:\n" + read_file(log_);
}

void Sshd::stop() {
  // pid_ is -1 when sshd never started or was already reaped.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A grace period of 50 × 100 ms = 5 s after SIGTERM, then SIGKILL and a blocking wait.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Ran Sshd::login(const std::string& key, const std::string& cert_line) const {
  // Each call writes a new file (login-1-cert.pub, login-2-cert.pub, ...), so an earlier
  // certificate is never overwritten; logins_ is mutable because login is const.
  const std::string cert_path = dir_ / ("login-" + std::to_string(++logins_) + "-cert.pub");
  write_file(cert_path, cert_line + "\n");
  // -F /dev/null ignores any user config. IdentitiesOnly, IdentityAgent=none and the unset
  // SSH_AUTH_SOCK limit ssh to the given key and certificate. The remote command is `true`, so
  // status 0 means the login was accepted.
  return run({"ssh",
              "-F",
              "/dev/null",
              "-i",
              dir_ / key,
              "-o",
              "CertificateFile=" + cert_path,
              "-o",
              "IdentitiesOnly=yes",
              "-o",
              "IdentityAgent=none",
              "-o",
              "StrictHostKeyChecking=no",
              "-o",
              "UserKnownHostsFile=/dev/null",
              "-o",
              "BatchMode=yes",
              "-o",
              "ConnectTimeout=30",
              "-o",
              "LogLevel=ERROR",
              "-p",
              std::to_string(port_),
              user_ + "@127.0.0.1",
              "true"},
             {{"SSH_AUTH_SOCK", ""}});
}

}  // namespace tessaran::test
