/*
 * Computes the headers that sign a request. Sign works on a copy of the request extended with the
 * date and token headers, CanonicalRequest reduces that copy to one canonical text, and the hash
 * of this text is signed with a key derived through a chain of HMACs. The canonical helpers bring
 * differences in header case, blanks and query order to a single form, since one differing byte
 * changes the signature. No state is kept between calls.
 */
#include "awsps/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

#include "core/codec/bytes.h"
#include "core/codec/text.h"

namespace qv::awsps {
namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// Returns the raw digest bytes, not hex, because Sign feeds each result back in as the next key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string trimValue(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Blanks before the first kept character leave this false, and a trailing run is never
      // followed by a character that would write its space: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// The path with empty, "." and ".." segments resolved and every byte outside
// the unreserved set escaped once more: the wire path is already encoded,
// and services other than S3 sign its encoded form.
std::string canonicalPath(std::string_view path) {
  // Cleaned as a rooted path, so that ".." never climbs above the start;
  // a trailing slash after a segment is kept, and a relative path stays
  // relative.
  std::string normal = codec::CleanPath("/" + std::string(path));
  if (normal != "/" && path.back() == '/') normal += '/';
  // Takes off the slash added above for cleaning; an empty path keeps it and is signed as "/".
  if (!path.empty() && path.front() != '/') normal.erase(0, 1);
  // The percent sign is itself escaped here, so "%20" on the wire is signed as "%2520".
  return codec::PercentEncode(normal, codec::PercentKeep::kUnreservedAndSlash);
}

// Decoding before encoding gives a parameter the same text however the caller escaped it. Empty
// pieces are dropped and a name without "=" gets an empty value: "b=2&&a=1&c" becomes
// "a=1&b=2&c=".
std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      // Only the first "=" splits, so "a=b=c" has the value "b=c"; without one, substr up to npos
      // takes the whole piece as the name.
      std::string k(piece.substr(0, eq));
      std::string v(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
      pairs.emplace_back(
          codec::PercentEncode(codec::PercentDecode(k), codec::PercentKeep::kUnreserved),
          codec::PercentEncode(codec::PercentDecode(v), codec::PercentKeep::kUnreserved));
    }
    start = amp + 1;
  }
  // Sorts the encoded text, by name and then by value, so repeated names also get a fixed order.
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
    std::string name = codec::AsciiLower(h.name);
    std::string value = trimValue(h.value);
    // emplace leaves an existing entry alone, so repeats are appended in request order, while the
    // map keeps the names sorted.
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
  return codec::HexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string AmzDate(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Each header line ends in a newline, and the one added after them makes the blank line before the
// signed names. Nothing follows the payload hash.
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
  // The header, the scope and the signed text all use this one string, so they cannot disagree
  // around midnight UTC. Its first eight characters are the day.
  const std::string amz_date = AmzDate(at);
  const std::string day = amz_date.substr(0, 8);
  std::vector<xnet::Header> added{{"X-Amz-Date", amz_date}};
  if (!creds.session_token.empty()) added.push_back({"X-Amz-Security-Token", creds.session_token});

  // The added headers must be in the copy before it is canonicalized, or they would go out
  // unsigned. An X-Amz-Date already in the request would be joined with the new one as a repeated
  // header.
  SignInput full = req;
  full.headers.insert(full.headers.end(), added.begin(), added.end());
  const std::string scope =
      day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string canonical = CanonicalRequest(full, HexSha256(req.body));
  const std::string to_sign =
      std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" + HexSha256(canonical);

  // The order day, region, service, terminator mirrors the scope string; a key derived from other
  // values than the scope names would not verify.
  std::string key = hmac("AWS4" + creds.secret_access_key, day);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const std::string signature = hmac(key, to_sign);

  // The names come from the same header set that was hashed. Authorization is not among them, as
  // it is added only after signing.
  added.push_back({"Authorization",
                   std::string(kAlgorithm) + " Credential=" + creds.access_key_id + "/" + scope +
                       ", SignedHeaders=" + signedHeaderList(canonicalHeaders(full.headers)) +
                       ", Signature=" + codec::HexLower(signature)});
  return added;
}

}  // namespace qv::awsps
