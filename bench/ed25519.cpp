// Ed25519 signing and verification as the server can do them: OpenSSL's EVP with a key object
// built on every call, OpenSSL's EVP with a key object kept, and libsodium. Each is timed on one
// thread and on several at once (OpenSSL 3 takes locks when it sets up a context).
//   ed25519 [seconds-per-figure] [threads]     prints one line per variant and operation
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Seed = std::array<unsigned char, 32>;
using Public = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// A request message of the usual size: method, path, timestamp and body digest.
const std::string message =
    "POST\n/v1/vaults/0b5c9a5e-8d0e-4d55-9f2c-0e1b2d3c4f5a/records/3a1f4c2e-9b8d-4e7f-a6c5-1d2e3f4a5b6c/"
    "broker-ticket\n1765000000000\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Ends the whole process with exit code 1 at the first failed check, so no figures are printed
// once setup or a timed run has failed.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// Builds an OpenSSL key object from the 32-byte seed alone, and EVP derives the public half. It
// returns null on failure, which every caller checks.
EVP_PKEY* private_key(const Seed& seed) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
}
// The counterpart over the 32-byte public key, used only for verification.
EVP_PKEY* public_key(const Public& pub) {
  return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
}

// A fresh digest context on each call. No digest is named because Ed25519 hashes the message
// itself. len starts at 64 and receives the length written. The && chain stops at the first
// failure, and the context is freed on every path.
bool evp_sign(EVP_PKEY* key, Signature& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = sig.size();
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Same shape as evp_sign. Any result other than 1, whether a mismatch or an error, counts as a
// failed call.
bool evp_verify(EVP_PKEY* key, const Signature& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Calls per second of op, on `threads` threads for `seconds`.
double rate(int threads, double seconds, const std::function<bool()>& op) {
  // Every worker adds to calls just once, after its loop, so the shared counter is not contended
  // per operation.
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      long n = 0;
      // The clock is read only when n is a multiple of 64, so timing costs little next to fast
      // operations. Each thread therefore stops on a multiple of 64 calls and may run up to 63
      // calls past `until`.
      while ((n & 63) != 0 || std::chrono::steady_clock::now() < until) {
        if (!op()) failed = true;
        ++n;
      }
      calls += n;
    });
  }
  for (auto& w : workers) w.join();
  require(!failed, "an operation failed");
  // Elapsed time runs from start until every worker has joined, so thread start-up and the final
  // overrun are both inside the rate.
  return static_cast<double>(calls) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // std::atof and std::atoi give 0 for text that is not a number.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  // sodium_init returns 1 when it is already initialised and -1 on failure, hence the >= 0 test.
  require(sodium_init() >= 0, "sodium_init");

  Seed seed;
  // A fixed seed keeps runs repeatable: seed[0] = 1, seed[1] = 8, up to seed[31] = 31 * 7 + 1 =
  // 218.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
  Public pub;
  std::array<unsigned char, 64> sodium_secret;
  require(crypto_sign_seed_keypair(pub.data(), sodium_secret.data(), seed.data()) == 0, "seed keypair");
  EVP_PKEY* kept_private = private_key(seed);
  EVP_PKEY* kept_public = public_key(pub);
  require(kept_private && kept_public, "key objects");

  // Both sign deterministically: the same bytes, which both accept.
  Signature evp_sig{}, sodium_sig{};
  require(evp_sign(kept_private, evp_sig), "evp sign");
  require(crypto_sign_detached(sodium_sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), sodium_secret.data()) == 0,
          "sodium sign");
  // Equal signatures show that both libraries hold the same key, so every verify figure can check
  // the one shared signature.
  require(evp_sig == sodium_sig, "the two signatures differ");
  const Signature sig = evp_sig;

  struct Variant {
    const char* name;
    std::function<bool()> sign, verify;
  };
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  const Variant variants[] = {
      {"openssl, key object per call",
       [&] {
         Signature s;
         // The key object is built and freed inside the timed call, so this figure includes key
         // setup on every request.
         EVP_PKEY* k = private_key(seed);
         const bool ok = k && evp_sign(k, s);
         EVP_PKEY_free(k);
         return ok;
       },
       [&] {
         EVP_PKEY* k = public_key(pub);
         const bool ok = k && evp_verify(k, sig);
         EVP_PKEY_free(k);
         return ok;
       }},
      {"openssl, key object kept",
       [&] {
         Signature s;
         // The signature is thrown away; only success is counted.
         return evp_sign(kept_private, s);
       },
       [&] { return evp_verify(kept_public, sig); }},
      {"libsodium",
       [&] {
         Signature s;
         return crypto_sign_detached(s.data(), nullptr, msg, message.size(), sodium_secret.data()) == 0;
       },
       [&] { return crypto_sign_verify_detached(sig.data(), msg, message.size(), pub.data()) == 0; }},
  };

  std::printf("Ed25519 over a %zu-byte request message, %.1f s per figure\n", message.size(), seconds);
  for (const auto& v : variants) {
    // Each of the four figures is a separate rate run, so one line takes about four times
    // `seconds`.
    std::printf("%-30s sign %8.0f/s (1 thread) %8.0f/s (%d threads)   verify %8.0f/s (1 thread) %8.0f/s (%d threads)\n",
                v.name, rate(1, seconds, v.sign), rate(threads, seconds, v.sign), threads, rate(1, seconds, v.verify),
                rate(threads, seconds, v.verify), threads);
  }
  // The kept keys are freed only after every variant has run, because the lambdas reach them by
  // reference.
  EVP_PKEY_free(kept_private);
  EVP_PKEY_free(kept_public);
  return 0;
}
