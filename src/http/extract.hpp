#pragma once
#include <boost/asio/cancellation_signal.hpp>

#include <optional>
#include <string>

#include "http/message.hpp"

namespace tessaran::http {

// Handler inputs the router extracts, named by the handler's parameter types.

// A required JSON body record.
template <class T>
struct Json {
  T value;
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
  T& operator*() { return value; }
  const T& operator*() const { return value; }
};

// A JSON body record that may be absent; a body that fails any check counts as absent.
template <class T>
struct OptionalJson {
  std::optional<T> value;
};

// A query-string record (string-valued fields).
template <class T>
struct Query {
  T value;
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

// The request's client, for a handler that waits in a line: see ClientLink::watch_for_close.
struct ClientGone {
  ClientLink* link = nullptr;
  boost::asio::cancellation_slot watch() const {
    return link ? link->watch_for_close() : boost::asio::cancellation_slot();
  }
  bool gone() const { return link && link->gone(); }
};

// The budget the request's answer takes its room from.
struct Answers {
  AnswerBudget* budget = nullptr;
  AnswerBudget& operator*() const { return *budget; }
  AnswerBudget* operator->() const { return budget; }
};

// The raw body bytes.
struct RawBody {
  util::BodyString bytes;
};

}  // namespace tessaran::http
