// Real OpenSSH judges the CA key text and the certificates: ssh-keygen reads them and a loopback
// sshd lets a minted certificate log in. Nothing here is skipped: a missing tool is a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ssh_ca.hpp"
#include "util/base64.hpp"
#include "util/seal.hpp"

extern char** environ;

using namespace tessaran;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tessaran-openssh.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct Ran {
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs a program without a shell. env: variables to set; an empty value unsets one.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> env_strings;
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
  close(fds[1]);
  Ran out;
  if (rc != 0) {
    close(fds[0]);
    out.output = "could not start " + argv[0] + ": " + std::strerror(rc);
    return out;
  }
  char buf[4096];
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
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

void write_file(const std::string& path, std::string_view content, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  fchmod(fd, mode);
  close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(trim(line));
  return out;
}

// The fingerprint field of `ssh-keygen -l -f path`.
std::string fingerprint(const std::string& path) {
  Ran r = run({"ssh-keygen", "-l", "-f", path});
  EXPECT_EQ(r.status, 0) << r.output;
  std::istringstream in(r.output);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

// The member key's public line, from a key made by ssh-keygen.
std::string make_member_key(const TempDir& dir, const std::string& name, std::vector<std::string> type_args) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", "member@test", "-f", dir / name};
  argv.insert(argv.begin() + 1, type_args.begin(), type_args.end());
  Ran r = run(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  return trim(read_file(dir / (name + ".pub")));
}

const Bytes master_key(32, 0x5a);

// A fresh CA, its public line and its opened private key.
struct Ca {
  std::string public_line;
  ssh_ca::WrappedCaKey wrapped;
  ssh_ca::CaPrivateKey key;
};

Ca make_ca() {
  auto fresh = ssh_ca::generate_ca_key(master_key);
  EXPECT_TRUE(fresh) << fresh.error();
  auto key = ssh_ca::unwrap_ca_key(master_key, fresh->wrapped);
  EXPECT_TRUE(key) << key.error();
  return Ca{fresh->public_key, fresh->wrapped, *key};
}

std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

}  // namespace

TEST(OpenSsh, KeygenReadsTheSealedCaPrivateKey) {
  TempDir dir;
  auto fresh = ssh_ca::generate_ca_key(master_key);
  ASSERT_TRUE(fresh) << fresh.error();
  // Unseal the text as unwrap_ca_key does, only to hand it to ssh-keygen.
  const util::SealTexts texts{"nonce", "decrypt", "utf8", "encrypt"};
  auto text = util::open(master_key, fresh->wrapped.enc, fresh->wrapped.salt, fresh->wrapped.nonce, texts);
  ASSERT_TRUE(text) << text.error();
  write_file(dir / "ca", *text, 0600);
  OPENSSL_cleanse(text->data(), text->size());
  write_file(dir / "ca_line.pub", fresh->public_key + "\n");

  Ran derived = run({"ssh-keygen", "-y", "-f", dir / "ca"});
  ASSERT_EQ(derived.status, 0) << derived.output;
  EXPECT_EQ(trim(derived.output), fresh->public_key);
  const std::string fp = fingerprint(dir / "ca");
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u) << fp;
  EXPECT_EQ(fp, fingerprint(dir / "ca_line.pub"));
}

TEST(OpenSsh, KeygenPrivateKeysParseAsCaKeys) {
  TempDir dir;
  Ran r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir / "k"});
  ASSERT_EQ(r.status, 0) << r.output;
  auto key = ssh_ca::parse_private_key(read_file(dir / "k"));
  ASSERT_TRUE(key) << key.error();
  std::string line = trim(read_file(dir / "k.pub"));
  EXPECT_EQ(ssh_ca::public_key_line(key->public_key), line);
}

TEST(OpenSsh, KeygenListsMintedCertificates) {
  TempDir dir;
  const Ca ca = make_ca();
  write_file(dir / "ca.pub", ca.public_line + "\n");
  const std::string ca_fp = fingerprint(dir / "ca.pub");

  struct KeyCase {
    std::string name;
    std::vector<std::string> args;
    std::string cert_type, fp_label;
  };
  const KeyCase cases[] = {
      {"ed25519", {"-t", "ed25519"}, "ssh-ed25519-cert-v01@openssh.com", "ED25519-CERT"},
      {"rsa", {"-t", "rsa", "-b", "2048"}, "ssh-rsa-cert-v01@openssh.com", "RSA-CERT"},
      {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ECDSA-CERT"},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ECDSA-CERT"},
      {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ECDSA-CERT"},
      {"dsa", {"-t", "dsa"}, "ssh-dss-cert-v01@openssh.com", "DSA-CERT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh_ca::MintRequest req;
    req.public_key = make_member_key(dir, c.name, c.args);
    req.principals = {"alice", "ops-team", "alice"};
    req.extensions = {"permit-pty", "permit-agent-forwarding", "permit-pty", "permit-port-forwarding"};
    req.key_id = "tessaran device 7";
    req.serial = 1234567890123ULL;
    req.valid_after = 1700000000;   // 2023-11-14T22:13:20Z
    req.valid_before = 1700003601;  // 2023-11-14T23:13:21Z
    auto cert = ssh_ca::mint_certificate(ca.key, req);
    ASSERT_TRUE(cert) << cert.error();
    const std::string cert_path = dir / (c.name + "-minted.pub");
    write_file(cert_path, *cert + "\n");

    Ran listed = run({"ssh-keygen", "-L", "-f", cert_path}, {{"TZ", "UTC"}});
    ASSERT_EQ(listed.status, 0) << listed.output;
    const auto lines = lines_of(listed.output);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    const std::string member_fp = fingerprint(dir / (c.name + ".pub"));
    for (const std::string& expect : {
             "Type: " + c.cert_type + " user certificate",
             "Public key: " + c.fp_label + " " + member_fp,
             "Signing CA: ED25519 " + ca_fp + " (using ssh-ed25519)",
             std::string("Key ID: \"tessaran device 7\""),
             std::string("Serial: 1234567890123"),
             std::string("Valid: from 2023-11-14T22:13:20 to 2023-11-14T23:13:21"),
             std::string("Critical Options: (none)"),
         })
      EXPECT_TRUE(has(expect)) << expect << "\n" << listed.output;
    // Principals in order with the duplicate kept; extensions sorted, each once.
    auto at = std::find(lines.begin(), lines.end(), "Principals:");
    ASSERT_NE(at, lines.end()) << listed.output;
    EXPECT_EQ(std::vector<std::string>(at + 1, at + 4), (std::vector<std::string>{"alice", "ops-team", "alice"}));
    EXPECT_EQ(*(at + 4), "Critical Options: (none)");
    auto ext = std::find(lines.begin(), lines.end(), "Extensions:");
    ASSERT_NE(ext, lines.end()) << listed.output;
    EXPECT_EQ(std::vector<std::string>(ext + 1, lines.end()),
              (std::vector<std::string>{"permit-agent-forwarding", "permit-port-forwarding", "permit-pty"}));

    // ssh-keygen checks the CA signature: one changed byte under it makes the certificate unreadable.
    std::string blob_text = cert->substr(cert->find(' ') + 1);
    Bytes blob = *util::base64_decode(blob_text);
    blob[blob.size() / 2] ^= 0x01;
    write_file(dir / (c.name + "-tampered.pub"), c.cert_type + " " + util::base64_encode(blob) + "\n");
    Ran tampered = run({"ssh-keygen", "-L", "-f", dir / (c.name + "-tampered.pub")});
    EXPECT_NE(tampered.status, 0) << tampered.output;
  }
}

namespace {

std::uint16_t free_loopback_port() {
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

// A loopback sshd for the length of one test; stopped by its pid however the test ends.
class Sshd {
 public:
  Sshd(const std::string& config, const std::string& log) : log_(log) {
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", config};
    std::vector<char*> c_args;
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, c_args[0], &actions, nullptr, c_args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error_ = std::string("could not start sshd: ") + std::strerror(rc);
    }
  }
  ~Sshd() { stop(); }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Empty once sshd accepts connections; otherwise why not.
  std::string wait_ready(std::uint16_t port) {
    if (pid_ < 0) return error_;
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "sshd exited early:\n" + read_file(log_);
      }
      if (port_accepts(port)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "sshd did not start listening:\n" + read_file(log_);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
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

 private:
  pid_t pid_ = -1;
  std::string log_;
  std::string error_;
};

}  // namespace

TEST(OpenSsh, SshdAcceptsMintedCertificatesForItsPrincipalOnly) {
  TempDir dir;
  // sshd running as root insists on its privilege separation directory, which a container may lack.
  if (geteuid() == 0 && !fs::exists("/run/sshd")) {
    fs::create_directories("/run/sshd");
    fs::permissions("/run/sshd", fs::perms(0755));
  }
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;

  const Ca ca = make_ca();
  write_file(dir / "ca.pub", ca.public_line + "\n");
  write_file(dir / "principals", "tessaran-login\n");
  Ran host = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "host_ed25519"});
  ASSERT_EQ(host.status, 0) << host.output;

  const std::uint16_t port = free_loopback_port();
  const std::string config = "Port " + std::to_string(port) +
                             "\n"
                             "ListenAddress 127.0.0.1\n"
                             "HostKey " +
                             dir / "host_ed25519" +
                             "\n"
                             "PidFile " +
                             dir / "sshd.pid" +
                             "\n"
                             "TrustedUserCAKeys " +
                             dir / "ca.pub" +
                             "\n"
                             "AuthorizedPrincipalsFile " +
                             dir / "principals" +
                             "\n"
                             "AuthorizedKeysFile none\n"
                             "PubkeyAuthentication yes\n"
                             "PasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\n"
                             "PermitRootLogin yes\n"
                             "StrictModes no\n"
                             "UsePAM no\n"
                             "LogLevel VERBOSE\n";
  write_file(dir / "sshd_config", config);
  Ran checked = run({"/usr/sbin/sshd", "-t", "-f", dir / "sshd_config"});
  ASSERT_EQ(checked.status, 0) << checked.output;

  Sshd sshd(dir / "sshd_config", dir / "sshd.log");
  const std::string not_ready = sshd.wait_ready(port);
  ASSERT_EQ(not_ready, "");

  const std::uint64_t now = unix_now();
  auto login = [&](const std::string& key, const std::string& cert_line, const std::string& name) {
    const std::string cert_path = dir / (name + "-login.pub");
    write_file(cert_path, cert_line + "\n");
    return run({"ssh",
                "-F",
                "/dev/null",
                "-i",
                dir / key,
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
                std::to_string(port),
                user + "@127.0.0.1",
                "true"},
               {{"SSH_AUTH_SOCK", ""}});
  };
  auto mint = [&](const ssh_ca::CaPrivateKey& signer, const std::string& public_line,
                  std::vector<std::string> principals, std::uint64_t after, std::uint64_t before) {
    ssh_ca::MintRequest req;
    req.public_key = public_line;
    req.principals = std::move(principals);
    req.extensions = {"permit-pty"};
    req.key_id = "login test";
    req.serial = 1;
    req.valid_after = after;
    req.valid_before = before;
    auto cert = ssh_ca::mint_certificate(signer, req);
    EXPECT_TRUE(cert) << cert.error();
    return cert ? *cert : std::string();
  };

  const std::pair<std::string, std::vector<std::string>> members[] = {
      {"ed25519", {"-t", "ed25519"}},
      {"rsa", {"-t", "rsa", "-b", "2048"}},
      {"ecdsa", {"-t", "ecdsa", "-b", "256"}},
  };
  std::map<std::string, std::string> lines;
  for (const auto& [name, args] : members) {
    lines[name] = make_member_key(dir, name, args);
    Ran ok = login(name, mint(ca.key, lines[name], {"someone", "tessaran-login"}, now - 60, now + 600), name);
    EXPECT_EQ(ok.status, 0) << name << ": " << ok.output << "\n" << read_file(dir / "sshd.log");
  }

  const Ca other = make_ca();
  const std::pair<const char*, std::string> refused[] = {
      {"expired", mint(ca.key, lines["ed25519"], {"tessaran-login"}, now - 7200, now - 3600)},
      {"not yet valid", mint(ca.key, lines["ed25519"], {"tessaran-login"}, now + 3600, now + 7200)},
      {"without the principal", mint(ca.key, lines["ed25519"], {"someone-else"}, now - 60, now + 600)},
      {"another CA", mint(other.key, lines["ed25519"], {"tessaran-login"}, now - 60, now + 600)},
  };
  for (const auto& [name, cert] : refused) {
    Ran r = login("ed25519", cert, "refused");
    EXPECT_NE(r.status, 0) << name;
    EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << name << ": " << r.output;
  }
  // Still serving after the refusals, so they were refusals and not a dead server.
  Ran again = login("ed25519", mint(ca.key, lines["ed25519"], {"tessaran-login"}, now - 60, now + 600), "again");
  EXPECT_EQ(again.status, 0) << again.output;
  sshd.stop();
}
