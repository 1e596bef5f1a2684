/*
 * Finds the region and the AWS credentials by trying one source after another: environment, shared
 * profile, web identity, container endpoint, instance metadata. A source that is not set up leaves
 * a short cause and the search moves on, while one that is set up but fails mostly ends it with
 * its own error. Profiles are resolved recursively, since a role may need another profile's keys;
 * one ProfileWalk carries the path taken through that recursion. Nothing is cached here, so a
 * renewal runs the whole search again, and the result is refused if it has already expired.
 */
#include "awsps/credentials.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "awsps/answers.h"
#include "awsps/http.h"
#include "awsps/process.h"
#include "awsps/profile.h"
#include "core/codec/text.h"
#include "core/fmt/fmt.h"
#include "core/kit/file.h"
#include "xnet/proxy/url.h"

namespace qv::awsps {
namespace {

// The bases end without "/", because the paths appended to them begin with one.
constexpr char kImdsDefault[] = "http://169.254.169.254";
constexpr char kImdsDefaultIpv6[] = "http://[fd00:ec2::254]";
constexpr char kContainerHost[] = "http://169.254.170.2";
// Kept as text because it is sent as a header value, in seconds: 21600 is six hours. Each
// resolution asks for a new token, so the lifetime only has to cover the few requests that follow.
constexpr char kTokenTtl[] = "21600";

// The lifetime asked for a role's session, and the range the token service
// accepts for duration_seconds.
constexpr int kDefaultRoleSeconds = 3600;
constexpr long long kMinRoleSeconds = 900;
constexpr long long kMaxRoleSeconds = 43200;
// Each source profile costs a request to the token service; real set-ups
// chain two or three roles.
constexpr size_t kMaxSourceProfiles = 16;

// Only the word "true", in any case, switches a setting on. AWS_EC2_METADATA_DISABLED=1 therefore
// leaves instance metadata in use.
bool isTrue(const std::string& v) { return codec::EqualsIgnoreCase(v, "true"); }

// A web identity token is a JWT of a few KB (the token service takes at
// most 20,000 characters); a container authorization token is shorter
// still.
constexpr size_t kMaxTokenFileBytes = 64 << 10;  // 64 KiB

// The file is read again on every call, so a token that was replaced on disk is picked up at the
// next resolution. The size bound and the time limit keep a wrong path, such as a huge file or a
// hanging mount, from stalling the agent.
Result<std::string> readTokenFile(const Settings& s, const std::string& path, const char* what) {
  kit::FileRead f = kit::ReadFileBounded(path, kMaxTokenFileBytes, s.file_read_timeout);
  if (Status st = f.Check(std::string(what) + " " + path); !st.ok()) {
    return kit::Error("failed to read " + st.message());
  }
  // Trailing line ends and spaces are dropped because files often end in a newline, which would
  // make the token differ or fail the header check. Leading and inner characters stay as they are.
  // A file of nothing but line ends gives an empty string, not an error.
  std::string v = std::move(f.bytes);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return v;
}

// Header values must not smuggle in further header lines.
bool headerSafe(const std::string& v) { return v.find_first_of("\r\n") == std::string::npos; }

// An answer of a metadata endpoint: the body of a 200, else a failure that
// names the endpoint's role and the status (never the body, which may carry
// keys).
Result<std::string> metadataGet(const Settings& s, const char* what, xnet::HttpRequest req) {
  // Set here for every metadata request, so callers leave the timeout alone. A host without such
  // an endpoint may not answer at all, and this bounds the wait before the search can go on.
  req.timeout = s.metadata_timeout;
  auto r = Send(s, std::move(req));
  if (!r.ok()) return kit::Error(std::string(what) + ": " + r.status().message());
  if (r->status_code != 200) {
    return kit::Error(std::string(what) + ": status code " + std::to_string(r->status_code));
  }
  // The status line can arrive intact while the body is cut off. Without this check a shortened
  // role name or token would pass for a whole one and fail later with a misleading error.
  if (!r->body_status.ok()) return kit::Error(std::string(what) + ": " + r->body_status.message());
  return r->body;
}

// --- instance metadata -------------------------------------------------

bool imdsDisabled(const Settings& s) { return isTrue(s.getenv("AWS_EC2_METADATA_DISABLED")); }

std::string imdsEndpoint(const Settings& s) {
  std::string e = s.getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (e.empty()) {
    e = codec::EqualsIgnoreCase(s.getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"), "IPv6")
            ? kImdsDefaultIpv6
            : kImdsDefault;
  }
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

// First step of the session-based metadata protocol: a PUT yields a token that the later GET
// requests must carry. The token comes back unchecked, so callers run headerSafe on it before they
// pass it to imdsGet.
Result<std::string> imdsToken(const Settings& s, const std::string& base) {
  xnet::HttpRequest req;
  req.method = "PUT";
  req.url = base + "/latest/api/token";
  req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", kTokenTtl}};
  return metadataGet(s, "instance metadata token", std::move(req));
}

// `path` must begin with "/" and already be percent-encoded, since it is joined to `base`
// unchanged. `what` names the item in error texts.
Result<std::string> imdsGet(const Settings& s, const std::string& base, const std::string& token,
                            const std::string& path, const char* what) {
  xnet::HttpRequest req;
  req.method = "GET";
  req.url = base + path;
  req.headers = {{"X-aws-ec2-metadata-token", token}};
  return metadataGet(s, what, std::move(req));
}

// Takes three requests in order: the token, the name of the attached role, then that role's keys.
// Any failure ends the sequence, and the error names the step that failed.
Result<Credentials> fromImds(const Settings& s) {
  const std::string base = imdsEndpoint(s);
  auto token = imdsToken(s, base);
  if (!token.ok()) return token.status();
  // The token is sent back as a header value in the next two requests. The error leaves its
  // content out.
  if (!headerSafe(*token)) return kit::Error("instance metadata token: malformed");
  const std::string path = "/latest/meta-data/iam/security-credentials/";
  auto roles = imdsGet(s, base, *token, path, "instance role");
  if (!roles.ok()) return roles.status();
  // The listing has one role name per line and the first is taken. Without a newline find gives
  // npos and substr keeps the whole text; an empty body, or one that starts with a newline, means
  // no role.
  std::string role = roles->substr(0, roles->find('\n'));
  if (role.empty()) return kit::Error("instance role: none attached");
  auto doc =
      imdsGet(s, base, *token, path + codec::PercentEncode(role, codec::PercentKeep::kUnreserved),
              "instance role credentials");
  if (!doc.ok()) return doc.status();
  return CredentialsFromJson(*doc, "instance metadata");
}

// --- container endpoint --------------------------------------------------

Result<Credentials> fromContainer(const Settings& s, const std::string& relative,
                                  const std::string& full) {
  std::string url = !relative.empty() ? kContainerHost + relative : full;
  if (relative.empty() && !ContainerHostAllowed(url)) {
    return kit::Error(
        "container credentials: the host of AWS_CONTAINER_CREDENTIALS_FULL_URI "
        "is not allowed over plain http");
  }
  xnet::HttpRequest req;
  req.method = "GET";
  req.url = url;
  std::string auth;
  // A token file wins over the token variable. If the file cannot be read the call fails and does
  // not fall back to the variable, which might hold an older token.
  if (std::string file = s.getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto t = readTokenFile(s, file, "container authorization token file");
    if (!t.ok()) return t.status();
    auth = *t;
  } else {
    auth = s.getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // The token is optional: when it is empty the request goes out without an Authorization header.
  // The value is sent as given, so any scheme word must be part of it.
  if (!auth.empty()) {
    if (!headerSafe(auth))
      return kit::Error("container credentials: malformed authorization token");
    req.headers.push_back({"Authorization", auth});
  }
  auto body = metadataGet(s, "container credentials", std::move(req));
  if (!body.ok()) return body.status();
  return CredentialsFromJson(*body, "container credentials");
}

// --- web identity ----------------------------------------------------------

std::string formEscape(const std::string& v) {
  // Escapes everything outside the unreserved set, so "&", "=" and "+" inside a value cannot be
  // read as form syntax. A role ARN's ":" becomes %3A and its "/" becomes %2F.
  return codec::PercentEncode(v, codec::PercentKeep::kUnreserved);
}

// A name for a role session that none was given for: unique per start.
std::string sessionName(const Settings& s) {
  // A nanosecond count of today has 19 digits, so the name comes to 17 + 19 = 36 characters,
  // within the 64 that the token service allows for a session name.
  return "qv-docdb-control-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  s.clock->Wall().time_since_epoch())
                                                  .count());
}

// Trades a token file for a role's temporary keys. The request is not signed, since the token in
// its body proves who is asking; that is why this way needs no source credentials. The file and
// the region are checked before anything is sent.
Result<Credentials> fromWebIdentity(const Settings& s, const std::string& region,
                                    const std::string& token_file, const std::string& role_arn,
                                    std::string session) {
  auto token = readTokenFile(s, token_file, "web identity token file");
  if (!token.ok()) return token.status();
  if (region.empty()) return kit::Error("MissingRegion: could not find region configuration");
  if (session.empty()) session = sessionName(s);
  // A configured endpoint may or may not end in "/". Stripping all slashes and adding one back
  // gives the same URL either way.
  std::string endpoint = EndpointFor(s, "sts", region);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  xnet::HttpRequest req;
  req.method = "POST";
  req.url = endpoint + "/";
  req.timeout = s.request_timeout;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + formEscape(role_arn) +
             "&RoleSessionName=" + formEscape(session) + "&WebIdentityToken=" + formEscape(*token);
  auto r = Send(s, std::move(req));
  if (!r.ok())
    return kit::Error("WebIdentityErr: failed to retrieve credentials: " + r.status().message());
  // A cut-off answer would only read as one that "holds no credentials".
  if (!r->body_status.ok()) {
    return kit::Error(
        "WebIdentityErr: failed to retrieve credentials: the token service's answer: " +
        r->body_status.message());
  }

  // Answers with an error status go through the decoder too, which takes the service's error code
  // and message from the XML.
  return DecodeStsAnswer(r->status_code, r->body);
}

// --- chain ---------------------------------------------------------------

constexpr char kImdsOff[] = "instance metadata: disabled by AWS_EC2_METADATA_DISABLED";

// The causes of a chain's failure, one per source, as the SDKs' chained
// errors list them.
std::string joinCauses(const std::vector<std::string>& causes) {
  std::string out;
  for (const auto& c : causes) out += (out.empty() ? "" : "; ") + c;
  return out;
}

// Which of a pair of keys is missing: "no aws_secret_access_key".
std::string missingKeys(const std::string& key, const std::string& secret, const char* key_name,
                        const char* secret_name) {
  if (key.empty() && secret.empty()) return std::string("no ") + key_name + " or " + secret_name;
  return std::string("no ") + (key.empty() ? key_name : secret_name);
}

// Used for a profile that was asked for by name. Its absence ends the search for both region and
// credentials, because going on could quietly pick up another identity.
Status profileMissing(const Profile& p) {
  return kit::Error("SharedConfigProfileNotExist: failed to get profile, " + p.name + ": not in " +
                    p.Where());
}

// Settings by which a profile gets its credentials from a role.
constexpr const char* kRoleWays[] = {"role_arn", "source_profile", "credential_source",
                                     "web_identity_token_file"};
// Settings of single sign-on, which needs a person to sign in.
constexpr const char* kSsoWays[] = {"sso_session", "sso_start_url", "sso_account_id",
                                    "sso_role_name", "sso_region"};

// Which of `keys` the profile sets: "role_arn, source_profile".
template <size_t N>
std::string present(const Profile& p, const char* const (&keys)[N]) {
  std::string out;
  for (const char* k : keys) {
    if (!p.Get(k).empty()) out += (out.empty() ? "" : ", ") + std::string(k);
  }
  return out;
}

// One resolution of a profile and the profiles it takes its source
// credentials from.
struct ProfileWalk {
  // The three references are borrowed from resolveChain, so the walk must not outlive that call.
  const Settings& s;
  const SharedFiles& files;
  const std::string& region;  // the client's, for a role profile without one
  // The source profiles entered so far, in order after the active one. As
  // in the SDKs a profile entered as a source prefers its own keys to its
  // own role, so that a profile may name itself as the source of its role.
  std::string active;
  // Holds the same names as `visited`: the vector keeps the order for the error text and the
  // length for the depth limit, the set answers whether a name was entered before. Neither is
  // shrunk again, because a profile has at most one source and the walk never branches.
  std::vector<std::string> path;
  std::set<std::string> visited;

  // "a -> b -> c": from the active profile through the path to `last`.
  std::string Chain(const std::string& last) const {
    std::string out = active;
    for (const auto& n : path) out += " -> " + n;
    return out + " -> " + last;
  }
};

// Declared ahead because the two functions call each other: resolveProfile hands a role profile to
// fromRoleProfile, which calls back for the source profile. The visited set and the depth limit in
// fromRoleProfile make the recursion end.
Result<std::optional<Credentials>> resolveProfile(ProfileWalk& w, const Profile& p,
                                                  bool source_only);

// Credentials without an expiry pass. The comparison is "<=", so keys that expire at this very
// instant already count as expired. It runs on the source keys before they sign a role request and
// on the final result.
Status checkNotExpired(const Settings& s, const Credentials& c) {
  if (c.expiration && *c.expiration <= s.clock->Wall()) {
    return kit::Error("ExpiredCredentials: the credentials from " + c.source + " expired at " +
                      TimeText(*c.expiration));
  }
  return {};
}

// The keys of a role profile's credential_source.
Result<Credentials> fromCredentialSource(const Settings& s, const Profile& p) {
  // The names are compared exactly, case included, so "environment" ends in the error at the
  // bottom. A failure here is returned to the caller and does not lead on to another source.
  const std::string source = p.Get("credential_source");
  const std::string what =
      "SharedConfigAssumeRoleError: profile " + p.name + ": credential_source " + source;
  // The keys are taken even when AWS_PROFILE is set, unlike in resolveChain, because here the
  // profile itself points to them.
  if (source == "Environment") {
    const std::string key = s.getenv("AWS_ACCESS_KEY_ID");
    const std::string secret = s.getenv("AWS_SECRET_ACCESS_KEY");
    if (key.empty() || secret.empty()) {
      return kit::Error(what + ": " +
                        missingKeys(key, secret, "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"));
    }
    return Credentials{key, secret, s.getenv("AWS_SESSION_TOKEN"), "environment"};
  }
  if (source == "Ec2InstanceMetadata") {
    if (imdsDisabled(s)) return kit::Error(what + ": disabled by AWS_EC2_METADATA_DISABLED");
    auto c = fromImds(s);
    if (!c.ok()) return kit::Error(what + ": " + c.status().message());
    return c;
  }
  if (source == "EcsContainer") {
    const std::string relative = s.getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    const std::string full = s.getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (relative.empty() && full.empty()) {
      return kit::Error(what +
                        ": neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor "
                        "AWS_CONTAINER_CREDENTIALS_FULL_URI is set");
    }
    auto c = fromContainer(s, relative, full);
    if (!c.ok()) return kit::Error(what + ": " + c.status().message());
    return c;
  }
  return kit::Error("SharedConfigAssumeRoleError: profile " + p.name + ": credential_source " +
                    fmt::Quote(source) +
                    " is not Environment, Ec2InstanceMetadata or EcsContainer");
}

// The token service's AssumeRole, signed with the source credentials.
Result<Credentials> assumeRole(const Settings& s, const Profile& p, const std::string& region,
                               int duration, const Credentials& source) {
  // Prefix for the errors of this request. They name the profile whose role was being assumed,
  // which matters when several roles are chained.
  const std::string what = "AssumeRoleErr: profile " + p.name;
  if (region.empty()) {
    return kit::Error(
        "MissingRegion: could not find region configuration for the role of profile " + p.name);
  }
  std::string session = p.Get("role_session_name");
  if (session.empty()) session = sessionName(s);
  std::string body =
      "Action=AssumeRole&Version=2011-06-15&RoleArn=" + formEscape(p.Get("role_arn")) +
      "&RoleSessionName=" + formEscape(session);
  if (std::string id = p.Get("external_id"); !id.empty()) body += "&ExternalId=" + formEscape(id);
  body += "&DurationSeconds=" + std::to_string(duration);

  std::string endpoint = EndpointFor(s, "sts", region);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // The URL is parsed so that the host and path that get signed are those of the URL that is sent.
  // A configured endpoint may carry a port or a path, and a mismatch would make the service reject
  // the signature.
  auto u = proxy::ParseUrl(endpoint + "/");
  if (!u.ok()) return kit::Error(what + ": the token service's endpoint: " + u.status().message());
  SignInput in;
  in.method = "POST";
  in.path = u->path.empty() ? "/" : u->path;
  in.query = u->raw_query;
  in.headers = {{"Host", u->host},
                {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // A copy, because `body` is moved into the request after signing. The signature covers the body,
  // so both must hold the same bytes and nothing may be added to `body` from here on.
  in.body = body;
  xnet::HttpRequest req;
  req.method = in.method;
  req.url = endpoint + "/";
  req.headers = in.headers;
  // Appends the headers that Sign produces to the ones it signed. Host and Content-Type are
  // covered by the signature, so changing them after this point would invalidate it.
  for (auto& h : Sign(in, source, region, "sts", s.clock->Wall()))
    req.headers.push_back(std::move(h));
  req.body = std::move(body);
  req.timeout = s.request_timeout;
  auto r = Send(s, std::move(req));
  if (!r.ok())
    return kit::Error(what + ": failed to retrieve credentials: " + r.status().message());
  if (!r->body_status.ok()) {
    return kit::Error(what + ": failed to retrieve credentials: the token service's answer: " +
                      r->body_status.message());
  }
  auto c = DecodeStsAnswer(r->status_code, r->body, "AssumeRole", what);
  if (!c.ok()) return c.status();
  // DecodeStsAnswer labels its result "web identity". The label is replaced so that a later expiry
  // error names this profile's role.
  c->source = "role of profile " + p.name;
  return c;
}

// The source credentials of a role profile, then its role.
Result<Credentials> fromRoleProfile(ProfileWalk& w, const Profile& p, bool source_only) {
  const std::string what = "SharedConfigAssumeRoleError: profile " + p.name;
  int duration = kDefaultRoleSeconds;
  // With source_only no role is assumed, so the settings that concern the role request are not
  // checked. Otherwise they are checked before the source is resolved, and a bad one fails without
  // any request being sent.
  if (!source_only) {
    if (std::string mfa = p.Get("mfa_serial"); !mfa.empty()) {
      return kit::Error(what +
                        ": mfa_serial: the role needs a code from a person's device at every "
                        "start, which the agent cannot ask for");
    }
    if (std::string d = p.Get("duration_seconds"); !d.empty()) {
      // `used` receives the count of characters that stoll read, which exposes trailing text:
      // "3600s" gives 3600 with used = 4 against a size of 5 and is refused. On an exception used
      // becomes 0, which cannot equal the size of a non-empty text, so words and overflowing
      // numbers are refused too.
      size_t used = 0;
      long long n = -1;
      try {
        n = std::stoll(d, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != d.size() || n < kMinRoleSeconds || n > kMaxRoleSeconds) {
        return kit::Error(what + ": duration_seconds " + fmt::Quote(d) +
                          " is not a whole number from " + std::to_string(kMinRoleSeconds) +
                          " to " + std::to_string(kMaxRoleSeconds));
      }
      duration = static_cast<int>(n);
    }
  }
  Result<Credentials> source = kit::Error("unset");
  if (const std::string name = p.Get("source_profile"); !name.empty()) {
    // The active profile is not in `visited` at the start, so profile a may name itself once. If
    // it has keys, they are used as the source. If it has none, its role is looked at again, a is
    // now in the set, and the error shows "a -> a -> a".
    if (w.visited.count(name) > 0) {
      return kit::Error("SharedConfigAssumeRoleError: profile " + w.active +
                        ": the source_profile settings go round in a circle: " + w.Chain(name));
    }
    // Checked before the new name is added, so sixteen source profiles pass and the seventeenth is
    // refused.
    if (w.path.size() >= kMaxSourceProfiles) {
      return kit::Error("SharedConfigAssumeRoleError: profile " + w.active + ": more than " +
                        std::to_string(kMaxSourceProfiles) +
                        " source profiles in a row: " + w.Chain(name));
    }
    Profile sp = w.files.Find(name, false);
    if (!sp.found) {
      return kit::Error("SharedConfigProfileNotExist: profile " + p.name + ": source_profile " +
                        name + ": not in " + sp.Where());
    }
    // The name must be recorded before the recursive call: resolveProfile tells a source profile
    // from the active one by the path being non-empty, and the circle check relies on the set.
    w.visited.insert(name);
    w.path.push_back(name);
    // A source profile may have a credential_source and no role of its own. Its keys are then
    // wanted as they are, and without this flag it would be rejected as an incomplete role
    // profile.
    const bool credential_source_only =
        sp.Get("role_arn").empty() && !sp.Get("credential_source").empty();
    auto c = resolveProfile(w, sp, credential_source_only);
    if (!c.ok()) return c.status();
    // Not expected to happen: with a non-empty path resolveProfile reports missing keys as an
    // error instead of returning nullopt. The check guards the dereference below should that
    // change.
    if (!c->has_value()) return kit::Error("unreachable: a source profile gave nothing");
    source = **c;
  } else {
    source = fromCredentialSource(w.s, p);
  }
  // For source_only the keys just found are the result. Otherwise they must still be valid,
  // because a role request signed with expired keys would be refused with a less helpful text.
  if (!source.ok() || source_only) return source;
  if (Status st = checkNotExpired(w.s, *source); !st.ok()) return st;
  // The role profile's own region wins over the client's. It selects the token service's endpoint
  // and the region in the signature.
  std::string region = p.Get("region");
  if (region.empty()) region = w.region;
  return assumeRole(w.s, p, region, duration, *source);
}

// A profile's credentials; nullopt when it has none and was neither asked
// for nor named as a source (the next source of the chain is tried). The
// ways are taken as the SDKs take them: a role with a source before the
// profile's own keys (except in a source profile, see ProfileWalk), the
// keys, a web identity, a credential process, then single sign-on.
Result<std::optional<Credentials>> resolveProfile(ProfileWalk& w, const Profile& p,
                                                  bool source_only) {
  using Found = std::optional<Credentials>;
  const std::string key = p.Get("aws_access_key_id");
  const std::string secret = p.Get("aws_secret_access_key");
  // Both halves are needed. A lone key id counts as no keys, and the other ways are still tried
  // before the missing half is reported.
  const bool keys = !key.empty() && !secret.empty();
  const bool is_source = !w.path.empty();
  auto own_keys = [&] {
    return Found(Credentials{key, secret, p.Get("aws_session_token"), "shared profile " + p.name});
  };
  // Must come before the role check, or a profile that names itself as its source would go round
  // in a circle instead of ending at its own keys.
  if (is_source && keys) return own_keys();
  const std::string role_arn = p.Get("role_arn");
  const bool has_source = !p.Get("source_profile").empty();
  const bool has_credential_source = !p.Get("credential_source").empty();
  // The inequality holds when exactly one of the two sources is set. With both set the choice
  // would be ambiguous, so the role is passed over; unless a later way yields credentials, the
  // profile ends in the "a role needs role_arn with one of" error.
  if (source_only || (!role_arn.empty() && has_source != has_credential_source)) {
    auto c = fromRoleProfile(w, p, source_only);
    if (!c.ok()) return c.status();
    return Found(*std::move(c));
  }
  if (keys) return own_keys();
  const std::string token_file = p.Get("web_identity_token_file");
  // Needs both settings. A token file without role_arn falls through, and if there is no
  // credential_process either it is reported below as an incomplete role.
  if (!token_file.empty() && !role_arn.empty()) {
    std::string region = p.Get("region");
    if (region.empty()) region = w.region;
    auto c = fromWebIdentity(w.s, region, token_file, role_arn, p.Get("role_session_name"));
    if (!c.ok()) return c.status();
    return Found(*std::move(c));
  }
  if (const std::string process = p.Get("credential_process"); !process.empty()) {
    auto c = CredentialsFromProcess(w.s, p.name, process);
    if (!c.ok()) return c.status();
    return Found(*std::move(c));
  }
  // Reached only after the other ways gave nothing, so a profile that has single sign-on settings
  // next to usable keys or a process still works.
  if (const std::string sso = present(p, kSsoWays); !sso.empty()) {
    return kit::Error("SharedConfigProfileUnsupported: profile " + p.name + ": " + sso +
                      ": single sign-on needs an interactive login and is not supported by the "
                      "agent");
  }
  if (const std::string roles = present(p, kRoleWays); !roles.empty()) {
    return kit::Error("SharedConfigAssumeRoleError: profile " + p.name + ": " + roles +
                      ": a role needs role_arn with one of source_profile, credential_source "
                      "or web_identity_token_file");
  }
  // A profile that was named, or that serves as a source, has to deliver, so missing keys are an
  // error. Only a profile used by default may come up empty and let the chain go on.
  if (p.asked_for || is_source) {
    return kit::Error("SharedCredsLoad: profile " + p.name + ": " +
                      missingKeys(key, secret, "aws_access_key_id", "aws_secret_access_key"));
  }
  return Found();
}

}  // namespace

// Shared by the instance metadata and container endpoints, whose answers use the same field names.
// `what` serves both as the prefix of error texts and as the source label of the credentials.
Result<Credentials> CredentialsFromJson(const std::string& body, const char* what) {
  if (std::string why = CheckJsonShape(body, kCredentialsJsonBounds); !why.empty()) {
    return kit::Error(std::string(what) + ": answer " + why);
  }
  // With exceptions off, malformed text gives a discarded value. That value is not an object, so
  // the is_object check below reports it.
  auto j = nlohmann::json::parse(body, nullptr, false);
  auto str = [&j](const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>()
                                                                  : std::string();
  };
  if (!j.is_object()) return kit::Error(std::string(what) + ": answer is not a JSON object");
  // A Code is optional, and only one that is present and differs from "Success" counts as a
  // failure. Code and Message come from outside and end up in error texts, hence Printable.
  if (j.contains("Code") && j["Code"].is_string() && j["Code"] != "Success") {
    return kit::Error(std::string(what) + ": " + Printable(str("Code")) + ": " +
                      Printable(str("Message")));
  }
  // A missing Token leaves the session token empty, which is normal for long-term keys. Missing or
  // non-string keys read as empty too and are refused below.
  Credentials c{str("AccessKeyId"), str("SecretAccessKey"), str("Token"), what};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return kit::Error(std::string(what) + ": answer holds no credentials");
  }
  // No Expiration means the credentials are not renewed. An unreadable one is refused, since
  // ignoring it would make short-lived keys look permanent.
  if (std::string exp = str("Expiration"); !exp.empty()) {
    std::chrono::system_clock::time_point t;
    if (!ParseRfc3339(exp, &t)) {
      return kit::Error(std::string(what) + ": Expiration of its answer is not an RFC 3339 time");
    }
    c.expiration = t;
  }
  return c;
}

// Reads the XML answer of both role requests. `action` selects the element names and `what` begins
// every error text. The checks run in order: shape, then status, then content.
Result<Credentials> DecodeStsAnswer(int status_code, const std::string& body,
                                    const std::string& action, const std::string& what) {
  namespace pt = boost::property_tree;
  // The XML reader recurses once per nested element: the shape is checked
  // first so that a deep answer cannot exhaust the stack.
  if (std::string why = CheckXmlShape(body, kStsAnswerBounds); !why.empty()) {
    std::string text = what + ": the token service's answer " + why;
    if (status_code != 200) text += " (status code: " + std::to_string(status_code) + ")";
    return kit::Error(std::move(text));
  }
  pt::ptree doc;
  std::istringstream in(body);
  // A parse failure is only noted here, because an error status matters more than the body's form.
  // A 503 whose body does not parse is reported as "UnknownError" with status code 503, not as an
  // unreadable answer.
  bool parsed = true;
  try {
    pt::read_xml(in, doc, pt::xml_parser::trim_whitespace);
  } catch (const pt::xml_parser_error&) {
    parsed = false;
  }
  if (status_code != 200) {
    std::string code = parsed ? doc.get("ErrorResponse.Error.Code", "") : "";
    std::string msg = parsed ? doc.get("ErrorResponse.Error.Message", "") : "";
    if (code.empty()) code = "UnknownError";
    return kit::Error(what + ": failed to retrieve credentials: " + Printable(code) + ": " +
                      Printable(msg) + " (status code: " + std::to_string(status_code) + ")");
  }
  // For "AssumeRole" this gives AssumeRoleResponse.AssumeRoleResult.Credentials, the nesting of
  // the service's answer.
  const std::string base = action + "Response." + action + "Result.Credentials";
  if (!parsed) return kit::Error(what + ": failed to read the token service's answer");
  // Points into `doc`, so it is valid only while `doc` is alive and unchanged.
  const pt::ptree* c = nullptr;
  if (auto child = doc.get_child_optional(pt::ptree::path_type(base, '.'))) c = &*child;
  if (c == nullptr) return kit::Error(what + ": the token service's answer holds no credentials");
  Credentials out{c->get("AccessKeyId", ""), c->get("SecretAccessKey", ""),
                  c->get("SessionToken", ""), "web identity"};
  if (out.access_key_id.empty() || out.secret_access_key.empty()) {
    return kit::Error(what + ": the token service's answer holds no credentials");
  }
  // Handled as in CredentialsFromJson: absent means no expiry, unreadable means failure.
  if (std::string exp = c->get("Expiration", ""); !exp.empty()) {
    std::chrono::system_clock::time_point t;
    if (!ParseRfc3339(exp, &t)) {
      return kit::Error(what +
                        ": the token service's answer has an Expiration that is not an "
                        "RFC 3339 time");
    }
    out.expiration = t;
  }
  return out;
}

// Decides where container credentials may be fetched from. With https any host will do; with plain
// http only loopback names and the fixed link-local addresses pass, where traffic stays on the
// machine or its own link. A URL that cannot be parsed, or has another scheme, is refused.
bool ContainerHostAllowed(const std::string& url) {
  auto u = proxy::ParseUrl(url);
  if (!u.ok()) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  const std::string host = u->Hostname();
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "fd00:ec2::23") {
    return true;
  }
  // 127.0.0.0/8 written as a dotted quad.
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
         b < 256 && c < 256 && d < 256;
}

// A service's own variable wins over the general one, and both win over the standard host name.
// For "sts" the first is AWS_ENDPOINT_URL_STS. A configured value is returned as it stands,
// trailing slash included, so callers trim it.
std::string EndpointFor(const Settings& s, const std::string& service, const std::string& region) {
  if (!isTrue(s.getenv("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) {
    std::string upper = service;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (std::string e = s.getenv("AWS_ENDPOINT_URL_" + upper); !e.empty()) return e;
    if (std::string e = s.getenv("AWS_ENDPOINT_URL"); !e.empty()) return e;
  }
  const char* suffix = region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://" + service + "." + region + suffix;
}

// Tries AWS_REGION, AWS_DEFAULT_REGION, the active profile and instance metadata, and returns the
// first that is not empty. Shared files that fail to load, or a named profile that is absent, end
// the search at once; the other misses are collected for the final error.
Result<std::string> ResolveRegion(const Settings& s) {
  if (std::string r = s.getenv("AWS_REGION"); !r.empty()) return r;
  if (std::string r = s.getenv("AWS_DEFAULT_REGION"); !r.empty()) return r;
  std::vector<std::string> causes{"environment: not set"};

  auto p = LoadProfile(s);
  if (!p.ok()) return p.status();
  if (p->asked_for && !p->found) return profileMissing(*p);
  if (std::string r = p->Get("region"); !r.empty()) return r;
  causes.push_back("shared profile " + p->name + ": " +
                   (p->found ? "no region" : "not in " + p->Where()));

  if (imdsDisabled(s)) {
    causes.push_back(kImdsOff);
  } else {
    const std::string base = imdsEndpoint(s);
    auto token = imdsToken(s, base);
    // A malformed token is turned into a failed result, so that the branch below records it like
    // any other token failure.
    if (token.ok() && !headerSafe(*token)) token = kit::Error("instance metadata token: malformed");
    if (!token.ok()) {
      causes.push_back("instance metadata: " + token.status().message());
    } else {
      auto r = imdsGet(s, base, *token, "/latest/meta-data/placement/region", "instance region");
      // An empty answer counts as a miss, because an empty region would later build a broken host
      // name.
      if (r.ok() && !r->empty()) return *r;
      causes.push_back("instance metadata: " +
                       (r.ok() ? std::string("instance region: empty") : r.status().message()));
    }
  }
  return kit::Error("MissingRegion: could not find region configuration: " + joinCauses(causes));
}

namespace {

// Runs the sources in order of precedence. A source with its settings in place decides the
// outcome, good or bad, so a broken set-up is not hidden by a later source with other rights.
// `region` may be empty here: the role requests need one and report its absence themselves.
Result<Credentials> resolveChain(const Settings& s, const std::string& region) {
  std::vector<std::string> causes;
  // A profile named in the environment wins over keys in the environment,
  // as in the JavaScript SDK: the keys are often left over from another
  // task, the name is the operator's choice for this one.
  const bool profile_named =
      !s.getenv("AWS_PROFILE").empty() || !s.getenv("AWS_DEFAULT_PROFILE").empty();
  const std::string key = s.getenv("AWS_ACCESS_KEY_ID");
  const std::string secret = s.getenv("AWS_SECRET_ACCESS_KEY");
  if (!key.empty() && !secret.empty() && !profile_named) {
    return Credentials{key, secret, s.getenv("AWS_SESSION_TOKEN"), "environment"};
  }
  causes.push_back("environment: " +
                   (key.empty() && secret.empty()
                        ? std::string("not set")
                        : missingKeys(key, secret, "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY")));

  // Loaded once for the whole walk, so every source profile is looked up in the same file
  // contents.
  auto files = LoadSharedFiles(s);
  if (!files.ok()) return files.status();
  const Profile p = ActiveProfile(s, *files);
  if (p.asked_for && !p.found) return profileMissing(p);
  // Starts with an empty path and set, which marks `p` as the active profile and not as a source.
  ProfileWalk walk{s, *files, region, p.name, {}, {}};
  auto c = resolveProfile(walk, p, false);
  if (!c.ok()) return c.status();
  if (c->has_value()) return **c;
  causes.push_back("shared profile " + p.name + ": " +
                   (p.found
                        ? missingKeys(p.Get("aws_access_key_id"), p.Get("aws_secret_access_key"),
                                      "aws_access_key_id", "aws_secret_access_key")
                        : "not in " + p.Where()));

  const std::string token_file = s.getenv("AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string role_arn = s.getenv("AWS_ROLE_ARN");
  // Both variables are needed. With only one set, the missing one is named in the causes and the
  // search goes on.
  if (!token_file.empty() && !role_arn.empty())
    return fromWebIdentity(s, region, token_file, role_arn, s.getenv("AWS_ROLE_SESSION_NAME"));
  causes.push_back(
      "web identity: " +
      (token_file.empty() && role_arn.empty()
           ? std::string("not set")
           : missingKeys(token_file, role_arn, "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN")));

  const std::string relative = s.getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  const std::string full = s.getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (!relative.empty() || !full.empty()) return fromContainer(s, relative, full);
  causes.push_back("container: not set");

  if (imdsDisabled(s)) {
    causes.push_back(kImdsOff);
  } else {
    // The last source. Its failure becomes one more cause instead of the result, because on a host
    // without instance metadata the reasons given by the earlier sources are usually the useful
    // ones.
    auto c = fromImds(s);
    if (c.ok()) return c;
    causes.push_back("instance metadata: " + c.status().message());
  }
  return kit::Error("NoCredentialProviders: no valid providers in chain: " + joinCauses(causes));
}

}  // namespace

// Checks the expiry in one place for every source, so stale keys fail here with their source and
// time named, and not as a refused request. The error is returned without trying further sources.
Result<Credentials> ResolveCredentials(const Settings& s, const std::string& region) {
  auto c = resolveChain(s, region);
  if (!c.ok()) return c;
  if (Status st = checkNotExpired(s, *c); !st.ok()) return st;
  return c;
}

}  // namespace qv::awsps
