#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer_budget.hpp"
#include "util/allocator.hpp"

namespace tessaran::http {

inline constexpr std::size_t body_limit = 2097152;

// busy: the bodies of other requests hold the memory for bodies, and no room came in time.
enum class BodyStatus { ok, too_large, unreadable, busy };

// Reads the request body on demand, so a request can be refused on its headers alone.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into out, at most `limit` bytes.
  virtual boost::asio::awaitable<BodyStatus> read(util::BodyString& out, std::size_t limit) = 0;
};

// The connection a request came on, for a handler that waits on others before it acts.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // A slot whose signal fires once, on the connection's strand, if the client closes or resets
  // the connection from now until the handler returns; bytes of a next request are not a close.
  // The slot is unconnected where that cannot be told (the body has not been read).
  virtual boost::asio::cancellation_slot watch_for_close() = 0;
  // Whether a watch has seen the client go: its signal has fired already.
  virtual bool gone() const { return false; }
};

struct Request {
  std::string method;  // as written in the request line
  std::string target;  // the request target as written
  boost::beast::http::fields headers;
  BodySource* body_source = nullptr;
  ClientLink* client = nullptr;
  // The server's budget for answers; none: the process's own.
  AnswerBudget* answers = nullptr;

  // Filled once the body has been read.
  std::optional<BodyStatus> body_status;
  util::BodyString body;

  // The path part of the target, without the query; "/" when empty.
  std::string_view path() const;
  // The query string after '?', or none when the target has no '?'.
  std::optional<std::string_view> query() const;
  // Value of the first header of that name when every byte is a tab or 0x20-0x7E.
  std::optional<std::string_view> header(std::string_view name) const;

  // Reads the body once; later calls give the first outcome.
  boost::asio::awaitable<BodyStatus> read_body();
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  // The body's room in the answer budget, held until the body has been written.
  std::shared_ptr<AnswerBudget::Lease> room;

  static Response text(unsigned status, std::string body);
  static Response json(std::string body, unsigned status = 200);
  static Response empty(unsigned status);
};

// The answer (503) to a request whose body found no room.
inline constexpr const char* busy_text = "the server is busy receiving other requests; try again later";

inline constexpr const char* text_plain = "text/plain; charset=utf-8";
inline constexpr const char* application_json = "application/json";

}  // namespace tessaran::http
