// One bounded download of a small resource (a book's cover image) from an
// address that came from outside.
//
// Only http and https are fetched, and redirects are followed (at most five)
// only to http and https, so an address cannot make the program read a local
// file or speak another protocol. Inside services are out of reach: the
// address actually connected to must be public (see PublicAddress), on the
// first request and on every redirect, unless host and port are those of
// the trusted address; an address with a user name is refused. The body is refused as soon as it grows
// past the limit, so a huge file costs no more than the limit in memory. The
// proxy is the environment's, as for the fetch clients (loopback never). The
// caller's Context ends the exchange at once. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "base/context.h"
#include "base/error.h"

namespace quillery::browser {

struct ResourceLimits {
  int64_t max_bytes = int64_t{8} << 20;
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
  // An address (the source site's) whose host and port are fetched whatever
  // they resolve to; every other host must be public.
  std::string trusted_url;
};

// Whether a connection to the address may be made for an address taken from
// a page: not loopback, private, shared, link-local, multicast, reserved or
// unspecified, in IPv4 or IPv6 (IPv4 inside mapped, NAT64 and 6to4 forms
// counts as IPv4).
bool PublicAddress(const sockaddr* sa);

// The body of a 200 answer to a GET of url. Fails on another scheme, another
// status, a body larger than limits.max_bytes, or a failed exchange; the
// error names the address.
Result<std::string> FetchResource(const Context& ctx, std::string_view url,
                                  const ResourceLimits& limits = {});

}  // namespace quillery::browser
