/*
 * Starts the server binary as a child process whose stdout and stderr go to pipes, which a reader
 * thread drains into strings under a mutex, notifying a condition variable after each round so
 * that wait_for can match text as it arrives. The exit status is polled without blocking and kept
 * once reaped, for wait_exit, running and term_signal alike; the destructor kills and reaps a
 * child still running, then joins the reader.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace tessaran::test {

using namespace std::chrono_literals;

Child::Child(std::vector<std::string> args, std::map<std::string, std::string> env, rlim_t max_files) {
  int out[2], err[2];
  // Close-on-exec: no other process started meanwhile keeps a write end, which would hold off the end of output.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  // Everything the child needs is made before the fork: between fork and exec the child may make only
  // async-signal-safe calls, as another thread of this process (a reader of an earlier child, say) may
  // hold the allocator's lock at the fork and never release it in the child.
  std::string bin = TESSARAN_SERVER_BINARY;
  // These vectors point into bin, args and env_lines, which stay alive in the child's copy of this
  // memory until execve.
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  // Soft and hard limits both become max_files; 0 leaves the inherited limit untouched.
  const rlimit limit{max_files, max_files};
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies, so of the pipes only fds 1 and 2 survive the exec.
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (max_files > 0) setrlimit(RLIMIT_NOFILE, &limit);
    execve(bin.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and the stdio buffers copied
    // from the parent.
    _exit(127);
  }
  // Unless the parent closes its write ends, the reader never sees end of file.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  reader_ = std::thread([this] { read_output(); });
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The pipes end with the child.
  reader_.join();
  close(out_);
  close(err_);
}

void Child::read_output() {
  bool open[2] = {true, true};
  char buf[4096];
  while (open[0] || open[1]) {
    // A negative fd makes poll skip that entry, so a stream at end of file is no longer watched
    // while the other still runs.
    pollfd fds[2] = {{open[0] ? out_ : -1, POLLIN, 0}, {open[1] ? err_ : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(mutex_);
      if (n > 0) {
        (i == 0 ? stdout_ : stderr_).append(buf, static_cast<std::size_t>(n));
      } else {
        open[i] = false;
      }
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
}

bool Child::wait_for(const std::string& text, int seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
    // Stops early once the output has ended; the second find tells a match from a timeout or an
    // end without the text.
    return stdout_.find(text) != std::string::npos || output_ended_;
  }) && stdout_.find(text) != std::string::npos;
}

int Child::wait_exit(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!exited()) {
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(20ms);
  }
  std::unique_lock lock(mutex_);
  // Up to 10 more seconds for the reader to drain the pipes, so out() and err() hold the last
  // lines.
  changed_.wait_for(lock, 10s, [&] { return output_ended_; });
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Child::running() { return !exited(); }

int Child::term_signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

void Child::signal(int sig) { kill(pid_, sig); }

std::string Child::out() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string Child::err() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool Child::exited() {
  if (exited_) return true;
  // WNOHANG returns 0 while the child runs; once reaped its status cannot be fetched again, hence
  // the cache in exited_ and status_.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return exited_;
}

std::size_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For a line such as "RssAnon:   1234 kB", stoul skips the blanks and stops before " kB",
    // giving 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

std::size_t allocated_kib(pid_t pid) { return status_kib(pid, "RssAnon") + status_kib(pid, "RssShmem"); }

std::map<std::string, std::string> server_env(const std::string& url, std::uint16_t port) {
  return {{"DATABASE_URL", url}, {"BIND_ADDR", "127.0.0.1:" + std::to_string(port)}, {"NO_COLOR", "1"},
          {"PATH", "/usr/bin:/bin"}};
}

}  // namespace tessaran::test
