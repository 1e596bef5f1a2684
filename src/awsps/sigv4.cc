#include "awsps/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

namespace qv::awsps {
namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
  }
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string trimValue(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string UriEscape(std::string_view s, bool keep_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

namespace {

std::string escape(std::string_view s, bool keep_slash) { return UriEscape(s, keep_slash); }

int fromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && fromHex(s[i + 1]) >= 0 && fromHex(s[i + 2]) >= 0) {
      out += static_cast<char>(fromHex(s[i + 1]) * 16 + fromHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path with empty, "." and ".." segments resolved and every byte outside
// the unreserved set escaped once more: the wire path is already encoded,
// and services other than S3 sign its encoded form.
std::string canonicalPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = slash + 1;
  }
  std::string normal = path.empty() || path.front() == '/' ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) normal += '/';
    normal += segments[i];
  }
  if (!segments.empty() && path.back() == '/') normal += '/';
  return escape(normal, true);
}

std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string k(piece.substr(0, eq));
      std::string v(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
      pairs.emplace_back(escape(unescape(k), false), escape(unescape(v), false));
    }
    start = amp + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Lower-case name -> trimmed value, repeated headers joined with ",".
std::map<std::string, std::string> canonicalHeaders(const std::vector<xnet::Header>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& h : headers) {
    std::string name = lower(h.name);
    std::string value = trimValue(h.value);
    auto [it, fresh] = out.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  return out;
}

std::string signedHeaderList(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

}  // namespace

std::string HexSha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

std::string AmzDate(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalRequest(const SignInput& req, std::string_view payload_hash) {
  auto headers = canonicalHeaders(req.headers);
  std::string out =
      req.method + "\n" + canonicalPath(req.path) + "\n" + canonicalQuery(req.query) + "\n";
  for (const auto& [name, value] : headers) out += name + ":" + value + "\n";
  out += "\n" + signedHeaderList(headers) + "\n";
  out += payload_hash;
  return out;
}

std::vector<xnet::Header> Sign(const SignInput& req, const Credentials& creds,
                               std::string_view region, std::string_view service,
                               std::chrono::system_clock::time_point at) {
  const std::string amz_date = AmzDate(at);
  const std::string day = amz_date.substr(0, 8);
  std::vector<xnet::Header> added{{"X-Amz-Date", amz_date}};
  if (!creds.session_token.empty()) added.push_back({"X-Amz-Security-Token", creds.session_token});

  SignInput full = req;
  full.headers.insert(full.headers.end(), added.begin(), added.end());
  const std::string scope =
      day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string canonical = CanonicalRequest(full, HexSha256(req.body));
  const std::string to_sign =
      std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" + HexSha256(canonical);

  std::string key = hmac("AWS4" + creds.secret_access_key, day);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const std::string signature = hmac(key, to_sign);

  added.push_back(
      {"Authorization",
       std::string(kAlgorithm) + " Credential=" + creds.access_key_id + "/" + scope +
           ", SignedHeaders=" + signedHeaderList(canonicalHeaders(full.headers)) + ", Signature=" +
           hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size())});
  return added;
}

}  // namespace qv::awsps
