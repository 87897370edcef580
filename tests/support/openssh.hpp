#pragma once
// Real OpenSSH as the judge of keys and certificates: ssh-keygen, ssh and a loopback sshd, run
// without a shell. A missing tool is a failure, never a skip.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::test {

struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct Ran {
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Starts a program without a shell, its standard input /dev/null and its standard output and error
// appended to `log`; nothing else of this process that closes on exec is handed down. The pid, or
// -1 with errno set when it could not start.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log);

// Runs a program without a shell. env: variables to set; an empty value unsets one.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
std::string trim(std::string s);
// The lines of a text, each trimmed.
std::vector<std::string> lines_of(const std::string& text);

// The fingerprint field of `ssh-keygen -l -f path`.
std::string fingerprint(const std::string& path);
// A key made by ssh-keygen under dir/name; its public line.
std::string make_member_key(const TempDir& dir, const std::string& name, std::vector<std::string> type_args);

std::uint16_t free_loopback_port();

// A loopback sshd for the length of one test; stopped by its pid however the test ends. It trusts the
// user CA keys in `trusted_ca_file` and admits certificates naming a principal of `principals_file`.
class Sshd {
 public:
  Sshd(const TempDir& dir, const std::string& trusted_ca_file, const std::string& principals_file);
  ~Sshd() { stop(); }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Empty once sshd accepts connections; otherwise why not.
  std::string wait_ready();
  void stop();
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(log_); }

  // `ssh user@127.0.0.1 true` as the current user with the private key dir/key and the certificate line.
  Ran login(const std::string& key, const std::string& cert_line) const;

 private:
  void start();

  const TempDir& dir_;
  std::uint16_t port_ = 0;
  std::string log_;
  std::string config_;
  std::string user_;
  std::string error_;
  pid_t pid_ = -1;
  mutable int logins_ = 0;
};

}  // namespace tessaran::test
