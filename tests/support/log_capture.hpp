#pragma once
#include <string>

#include "log.hpp"

namespace tessaran::test {

// Log lines written while it lives; stop() ends the capture and gives them.
class LogCapture {
 public:
  LogCapture() { log::capture_for_tests(&lines_); }
  ~LogCapture() { log::capture_for_tests(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string stop() {
    log::capture_for_tests(nullptr);
    return lines_;
  }

 private:
  std::string lines_;
};

}  // namespace tessaran::test
