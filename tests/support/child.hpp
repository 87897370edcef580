#pragma once
// The server binary as a child process with its own environment. A thread of its own reads what it
// writes, so that a child that logs much never blocks on a full pipe; it is killed at the end of its
// object unless it has exited.
#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaran::test {

class Child {
 public:
  Child(std::vector<std::string> args, std::map<std::string, std::string> env, rlim_t max_files = 0);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until stdout holds `text`; false when the time runs out or the child ends without it.
  bool wait_for(const std::string& text, int seconds = 30);
  // Waits for the exit and the last of its output; the status, -1 on a signal, -2 when it is still
  // running at the deadline.
  int wait_exit(int seconds = 60);
  bool running();
  pid_t pid() const { return pid_; }
  int term_signal() const;
  void signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  bool exited();
  void read_output();

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = 0;
  bool exited_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_, stderr_;
  bool output_ended_ = false;
  std::thread reader_;
};

// A field of /proc/PID/status in KiB (VmRSS, VmHWM, RssAnon); 0 when it cannot be read.
std::size_t status_kib(pid_t pid, const std::string& field);
// What a process has allocated: its anonymous and shared pages, without its code and mapped files.
std::size_t allocated_kib(pid_t pid);

// The whole environment of a server on 127.0.0.1:port serving the database at `url`.
std::map<std::string, std::string> server_env(const std::string& url, std::uint16_t port);

}  // namespace tessaran::test
