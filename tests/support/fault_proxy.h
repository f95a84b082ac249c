// A TCP proxy for network faults: it listens on a free port of 127.0.0.1,
// forwards every connection made to it to a target server, byte for byte in
// both directions, and on request cuts or stalls the traffic at an exact
// byte offset. A client pointed at the proxy meets real network faults (a
// reset connection, a peer that goes silent) from a real server, which no
// engine can be asked to produce on cue.
//
//   test::FaultProxy proxy(server.host, server.port);
//   auto db = Korvel::create({... .database = "test@127.0.0.1:" + proxy.portText() ...});
//   proxy.cutAfter(20000);      // replies: 20000 more bytes, then the connection is cut
//   EXPECT_THROW(db->query(big), SQLConnectionException);
//
// Offsets count the bytes forwarded in the rule's direction, over every
// connection, from the moment the rule is set. A rule fires once; afterwards
// the proxy forwards as before, so a client may connect again through it.
//
// Thread-safety: every member may be called from any thread. One thread of
// its own moves the bytes; each call below takes effect on that thread
// before it returns. The destructor closes every connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvel::test {

class FaultProxy {
 public:
  // Which way bytes travel.
  enum class Direction {
    ToServer,  // what the client sends
    ToClient,  // what the server replies
  };

  // Listens on 127.0.0.1 (a free port) and forwards to host:port. Throws
  // std::runtime_error when the port cannot be opened or the host not found.
  FaultProxy(const std::string& targetHost, const std::string& targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // The port the proxy listens on.
  int port() const noexcept { return port_; }
  std::string portText() const { return std::to_string(port_); }

  // Forwards `bytes` more bytes in the direction, then cuts every connection
  // (both sockets closed: the client reads end-of-file or a reset).
  void cutAfter(std::size_t bytes, Direction direction = Direction::ToClient);
  // Forwards `bytes` more bytes in the direction, then nothing more in that
  // direction, on any connection, until resume(); the other direction goes
  // on. Replies stalled, the server seems to have gone silent: what the
  // client sends still reaches it (a COMMIT is carried out, its reply held),
  // and new connections are accepted but get no greeting.
  void stallAfter(std::size_t bytes, Direction direction = Direction::ToClient);
  // Forwards again after a stall, what was held first; drops a rule that
  // has not fired yet.
  void resume();
  // Cuts every connection now (what is still held is dropped).
  void cutNow();

  // Bytes forwarded in the direction since the proxy started.
  std::uint64_t forwarded(Direction direction) const;
  // Connections cut so far by cutAfter and cutNow.
  std::uint64_t cuts() const;

 private:
  struct State;
  void loop();
  // Runs `change` on the proxy's thread and waits until it ran.
  void onLoop(std::function<void(State&)> change);

  int port_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace korvel::test
