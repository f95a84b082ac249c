// A bound on libecpg's waits for the server (the client's readTimeout).
//
// libecpg waits in libpq's blocking calls, which wait as long as it takes:
// a peer that stops sending in the middle of a reply (a stalled proxy, a
// frozen host) would hold the call, and the client's lock, for ever, and
// the library offers no way to wait otherwise. So a watch stands beside each
// call that may wait: one process-wide watchdog thread, started with the
// first watch, shuts the connection's socket down when no byte has arrived
// on it for the limit (the kernel's TCP_INFO tells when the last one came;
// on a socket without it, the time since the call began counts). libpq then
// reads an end of file, the connection is bad, and the call fails as a lost
// connection does. The descriptor is never closed by the watchdog, only
// shut down, and only while its watch lasts and it is still the socket the
// watch began on (the same inode), so a descriptor that the library closes
// and the system hands out again is never touched.
#pragma once

#include <memory>
#include <string>

struct pg_conn;

namespace korvel::ecpg {

class ReadWatch {
 public:
  // Watches the socket of the library connection of that name for as long
  // as the object lives; nothing when `seconds` is 0 or less or the
  // connection has no socket.
  ReadWatch(const char* connection, int seconds);
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // "no data from the server for N seconds (readTimeout); the connection is
  // closed" when a watch of that libpq connection ran out and is still in
  // force (the failing call is inside it), else empty: what a lost
  // connection's exception adds to its reason.
  static std::string expiryNote(const pg_conn* connection);
  // That note for a watch of `seconds` that ran out.
  static std::string expiryNote(int seconds);
  // Whether this watch ran out (its socket was shut down).
  bool expired() const noexcept;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace korvel::ecpg
