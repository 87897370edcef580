#pragma once
#include <optional>
#include <string>
#include <utility>

#include "util/bytes.hpp"

namespace tessaran::util {

// The error half of a Result.
struct Failure {
  std::string text;
};

// A value, or the plain error text that says why there is none.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failure) : error_(std::move(failure.text)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // Empty when ok().
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// A text sealed under a master key: AES-256-GCM ciphertext with its tag appended, the Argon2id salt
// and the GCM nonce.
struct Sealed {
  Bytes ct, salt, nonce;
};

// The caller's own words for each way sealing or opening fails.
struct SealTexts {
  const char* nonce_malformed;
  const char* decrypt_failed;
  const char* not_utf8;
  const char* encrypt_failed;
};

// Argon2id (v0x13, 19456 KiB, 2 passes, 1 lane) turns the master key and a fresh 16-byte salt into
// the AES-256-GCM key; the 12-byte nonce is fresh too. Expensive: run it off the I/O threads.
Result<Sealed> seal(ByteView master_key, std::string_view plaintext, const SealTexts& texts);
// Fails with "argon2 failed" for a salt Argon2 refuses (under 8 bytes), which only damaged storage holds.
Result<std::string> open(ByteView master_key, ByteView ct, ByteView salt, ByteView nonce, const SealTexts& texts);

}  // namespace tessaran::util
