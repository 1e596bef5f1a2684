#include "xnet/proxy/url.h"

#include <cctype>

namespace qv::proxy {
namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string* out, std::string* bad) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) {
      *bad = std::string(in.substr(i, 3));
      return false;
    }
    int h = unhex(in[i + 1]), l = unhex(in[i + 2]);
    if (h < 0 || l < 0) {
      *bad = std::string(in.substr(i, 3));
      return false;
    }
    out->push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

std::string escapeUserinfo(std::string_view in) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' ||
        c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
        c == ';' || c == '=') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string RedactUrlText(std::string_view raw) {
  size_t s = raw.find("://");
  if (s == std::string_view::npos) return std::string(raw);
  size_t a = s + 3;
  size_t end = raw.find_first_of("/?#", a);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view auth = raw.substr(a, end - a);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, a + colon + 1)) + "xxxxx" + std::string(raw.substr(a + at));
}

qv::Result<Url> ParseUrl(std::string_view raw) {
  auto fail = [&](const std::string& why) -> qv::Status {
    std::string q;
    for (char c : RedactUrlText(raw)) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    return kit::Error("parse \"" + q + "\": " + why);
  };
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  if (raw.empty()) return fail("empty url");
  Url u;
  std::string_view rest = raw;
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
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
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
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    std::string bad;
    size_t colon = info.find(':');
    u.has_user = true;
    if (!unescape(info.substr(0, colon), &u.user, &bad)) {
      return fail("invalid URL escape \"" + bad + "\"");
    }
    if (colon != std::string_view::npos) {
      u.has_password = true;
      if (!unescape(info.substr(colon + 1), &u.password, &bad)) {
        return fail("invalid URL escape \"" + bad + "\"");
      }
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
    return std::string(
        h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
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
      s += escapeUserinfo(user);
      if (has_password) s += ":" + escapeUserinfo(password);
      s += "@";
    }
    s += host;
  }
  s += path;
  if (!raw_query.empty()) s += "?" + raw_query;
  return s;
}

std::string Url::Redacted() const {
  if (!has_password) return String();
  Url copy = *this;
  copy.password = "xxxxx";
  return copy.String();
}

}  // namespace qv::proxy
