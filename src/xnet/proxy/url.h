// A small URL parser for proxy descriptions and request URLs:
// scheme://[user[:password]@]host[:port][/path][?query][#fragment].
// The scheme is lowered; user and password are percent-decoded; the port is
// kept as written so that callers can report a bad one in their own words.
#pragma once

#include <string>
#include <string_view>

#include "core/kit/status.h"

namespace qv::proxy {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // text after "scheme:" when no "//" follows
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
  std::string host;       // host[:port], IPv6 literals in brackets
  std::string path;       // as written, may be empty
  std::string raw_query;  // without "?"

  // Host without port and brackets; port text or "".
  std::string Hostname() const;
  std::string Port() const;
  // Path and query as sent on a request line ("/" when the path is empty).
  std::string RequestUri() const;
  // The URL as text; Redacted() shows a password as "xxxxx".
  std::string String() const;
  std::string Redacted() const;
};

// Errors read like: parse "ht tp://x": first path segment in URL cannot contain colon.
// A password in the quoted URL is masked.
qv::Result<Url> ParseUrl(std::string_view raw);

}  // namespace qv::proxy
