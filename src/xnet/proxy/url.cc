/*
 * Splits URL text into its parts and puts them back together. ParseUrl cuts from the outside in:
 * fragment, scheme, query, path, user information, and what remains is the host. User and password
 * are stored decoded and the other parts as written, apart from the lowered scheme, so String has
 * to encode those two again. Hostname and Port split the host on demand and report no errors.
 */
#include "xnet/proxy/url.h"

#include <cctype>

#include "core/codec/text.h"

namespace qv::proxy {
namespace {

// The percent-decoded form of one part of the user information, or the
// reason it has none.
Result<std::string> userinfoPart(std::string_view in) {
  // Checked before decoding so that the error can quote the bad escape, up to three bytes such as
  // "%zz".
  if (size_t bad = codec::FindBadPercentEscape(in); bad != std::string_view::npos) {
    return kit::Error("invalid URL escape \"" + std::string(in.substr(bad, 3)) + "\"");
  }
  return codec::PercentDecode(in);
}

}  // namespace

qv::Result<Url> ParseUrl(std::string_view raw) {
  // Builds the errors of ParseUrl. The password is masked before the text is quoted, and quotes
  // and backslashes are escaped so that the quoted part has a clear end.
  auto fail = [&](const std::string& why) -> qv::Status {
    std::string q;
    for (char c : codec::RedactUrlPassword(raw, codec::UrlScheme::kAnyScheme)) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    return kit::Error("parse \"" + q + "\": " + why);
  };
  // Path and query are kept as written, so this test is what keeps line breaks out of RequestUri.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  if (raw.empty()) return fail("empty url");
  Url u;
  std::string_view rest = raw;
  // Cut first and not stored, so a '#' inside a password has to be written as %23.
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = codec::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Also needed after the scheme is found, because rest has been shortened and i no longer fits
    // it.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") {
    if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
      u.opaque = std::string(rest);
      return u;
    }
    if (u.scheme.empty()) {
      size_t colon = rest.find(':'), slash = rest.find('/');
      if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return fail("first path segment in URL cannot contain colon");
      }
    }
    u.path = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // The last '@' ends the user information and the first colon in it ends the user, so "u:a:b@c@h"
  // gives user "u", password "a:b@c" and host "h". A '/' in a password must be escaped, since the
  // authority was already cut at the first slash.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    size_t colon = info.find(':');
    u.has_user = true;
    // Decoded after the split, so "%3A" in a user name gives a colon that does not separate.
    Result<std::string> user = userinfoPart(info.substr(0, colon));
    if (!user.ok()) return fail(user.status().message());
    u.user = std::move(*user);
    if (colon != std::string_view::npos) {
      u.has_password = true;
      Result<std::string> password = userinfoPart(info.substr(colon + 1));
      if (!password.ok()) return fail(password.status().message());
      u.password = std::move(*password);
    }
  }
  for (char c : auth) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      return fail(std::string("invalid character \"") + c + "\" in host name");
    }
  }
  if (!auth.empty() && auth[0] == '[' && auth.find(']') == std::string_view::npos) {
    return fail("missing ']' in host");
  }
  u.host = std::string(auth);
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    // For "[::1]:80" the bracket is at 4, so three characters from 1 give "::1".
    return std::string(
        h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  // Cuts at a colon only if it is the single one; a bare "::1" is returned whole.
  if (colon != std::string_view::npos && h.find(':') == colon)
    return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t colon = h.rfind(':');
  // A colon before the closing bracket belongs to the address, so "[::1]" has no port.
  if (colon == std::string_view::npos || colon < start) return "";
  if (start == 0 && h.find(':') != colon) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::RequestUri() const {
  std::string r = path.empty() ? "/" : path;
  if (!opaque.empty()) r = opaque;
  if (!raw_query.empty()) r += "?" + raw_query;
  return r;
}

std::string Url::String() const {
  std::string s = scheme.empty() ? "" : scheme + ":";
  if (!opaque.empty()) return s + opaque + (raw_query.empty() ? "" : "?" + raw_query);
  if (!host.empty() || has_user || !scheme.empty()) {
    s += "//";
    if (has_user) {
      s += codec::PercentEncode(user, codec::PercentKeep::kUserinfo);
      if (has_password) s += ":" + codec::PercentEncode(password, codec::PercentKeep::kUserinfo);
      s += "@";
    }
    s += host;
  }
  s += path;
  if (!raw_query.empty()) s += "?" + raw_query;
  return s;
}

std::string Url::Redacted() const {
  // Tests the flag rather than the text, so an empty password is masked as well.
  if (!has_password) return String();
  Url copy = *this;
  copy.password = codec::kPasswordMask;
  return copy.String();
}

}  // namespace qv::proxy
