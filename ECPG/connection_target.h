// The libecpg connection target with a connection time-out in it.
//
// libecpg builds libpq's parameters from the target itself and passes no
// connect_timeout unless the target's options name one, so an attempt on a
// server that never answers would wait for as long as the system's TCP
// retries take (minutes). Only the URI forms carry options; the short form
// is rewritten into the equivalent URI to carry one.
//
// Pure: no library calls, so that its table is tested directly.
#pragma once

#include <string>
#include <string_view>

namespace korvel::ecpg {

// The target with connect_timeout=SECONDS among its options:
//   tcp:postgresql://host[:port][/name][?options]   the option appended
//   unix:postgresql://localhost[:port][/name][?options]
//   name[@host][:port]    as tcp:postgresql://host[:port]/name?connect_timeout=N,
//                         or unix:postgresql://localhost[:port]/name?... without
//                         a host (libpq's default connection either way)
// The target is given back unchanged when `seconds` is 0 or less, when its
// options set connect_timeout already, and when the short form cannot be
// written as a URI that libecpg reads the same way (a name holding "/", "?"
// or "&", or a host that is a socket directory); `bounded` then says whether
// the attempt has a time-out at all.
std::string targetWithConnectTimeout(std::string_view target, int seconds, bool& bounded);

}  // namespace korvel::ecpg
