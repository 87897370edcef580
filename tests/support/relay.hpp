#pragma once
// A loopback TCP relay in front of another address (the test cluster), standing in for a proxy or
// a network path between the server and its database. Its switch makes it stop forwarding in both
// directions without closing anything, as a stuck middlebox does; turned back, it forwards what it
// held and goes on.
//
//   test::Relay relay("127.0.0.1", cluster_port);
//   ... connect to 127.0.0.1:relay.port() ...
//   relay.pause();    // from here on nothing more passes either way; every socket stays open
//   relay.resume();
//
// Every member is safe to call from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaran::test {

class Relay {
 public:
  Relay(const std::string& host, std::uint16_t port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const;
  // From its return until resume(), nothing read after it reaches the other side: at most one buffer
  // more per direction is read, and held.
  void pause();
  void resume();
  // The next `count` connections accepted are closed at once, as by a path that drops them.
  void drop_next(int count);
  // The next `count` connections accepted are held open and never answered, as by a host that
  // hangs; those accepted before and after pass as usual.
  void hold_next(int count);
  // The connections held so far go through after all, with what their clients sent meanwhile.
  void pass_held();
  // The ports of the client sides of the connections accepted so far, in order.
  std::vector<std::uint16_t> client_ports() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaran::test
