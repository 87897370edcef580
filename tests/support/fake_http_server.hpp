#pragma once
// A loopback HTTP/1.1 server standing in for an outside service (the e-mail service, an identity
// provider). It records every request it reads and answers as the test tells it.
//
//   test::FakeHttpServer fake;
//   fake.respond(test::reply(401, "invalid key", "text/plain"));
//   config.resend_api_base = fake.base_url();
//   ... the code under test sends its request ...
//   ASSERT_EQ(fake.request_count(), 1u);
//   EXPECT_EQ(fake.requests()[0].target, "/emails");
//
// Or decide per request, e.g. by path:
//   fake.on_request([](const test::RecordedRequest& r) {
//     return r.target == "/jwks" ? test::reply(200, keys) : test::reply(404);
//   });
//
// Or hold an answer back until the test lets it go (a slow peer, a peer that never answers):
//   auto gate = std::make_shared<test::Gate>();
//   test::FakeResponse slow = test::reply(200, keys);
//   slow.hold = gate;
//   ...
//   gate->open();
//
// Every member is safe to call from any thread while the server runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaran::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as written in the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received, names as sent
  std::string body;

  // The value of the first header of that name (names compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

// Opens once, from any thread; answers held on it go out then.
class Gate {
 public:
  void open() { open_.store(true); }
  bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

struct FakeResponse {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  bool drop_connection = false;  // close the connection without answering
  // Nothing of the answer goes out until this gate opens (other connections are served meanwhile).
  std::shared_ptr<Gate> hold;
  // With `hold`: the head and this many bytes of the body go out first, the rest when it opens.
  std::optional<std::size_t> body_before_hold;
};

inline FakeResponse reply(unsigned status, std::string body = {}, std::string content_type = "application/json") {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

class FakeHttpServer {
 public:
  // Called on the server's own thread for each request, after it was recorded.
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  // Listens on 127.0.0.1 with an ephemeral port and serves from a thread of its own; answers
  // 200 with an empty body until told otherwise.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;

  // The same answer for every request from now on.
  void respond(FakeResponse response);
  // An answer chosen per request.
  void on_request(Handler handler);

  // Everything recorded so far, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted since the server started, whether or not a request came on them.
  std::size_t connection_count() const;
  // Waits until at least n requests were recorded; false when the time ran out first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaran::test
