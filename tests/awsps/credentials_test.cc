// The region and credential chains over a table of environments, with
// temporary shared files and loopback stand-ins for the token service, the
// container endpoint and the instance metadata service. Every case has its
// own environment map: nothing is read from the process environment.
#include "awsps/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "awsps/profile.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace qv::awsps {
namespace {

using Env = std::map<std::string, std::string>;
using qv::testing::HttpTestServer;
using qv::testing::ReceivedRequest;

using namespace std::chrono_literals;

// The map is copied into the lookup, so the settings stay valid after the caller's map is gone.
// The short read limit keeps the FIFO cases quick, and it appears in their expected texts as
// "within 300ms".
Settings settingsFor(const Env& env) {
  Settings s;
  s.file_read_timeout = 300ms;
  s.getenv = [env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  // Complete() runs last, on settings that already have the test's lookup and time limit.
  return Complete(s);
}

// The answer format shared by the container endpoint and the metadata service. Values are pasted
// in unescaped, so they must not contain quotes or backslashes.
std::string json(const std::string& key, const std::string& secret, const std::string& token) {
  return R"({"Code":"Success","AccessKeyId":")" + key + R"(","SecretAccessKey":")" + secret +
         R"(","Token":")" + token + R"(","Expiration":"2099-01-01T00:00:00Z"})";
}

// One loopback server standing in for STS, the container endpoint and the
// instance metadata service.
// The value of `name` in a form body, still percent-encoded.
std::string formValue(const std::string& body, const std::string& name) {
  // Walks the pieces between "&" signs. The last piece runs to the end of the body, and the step
  // past it puts `at` beyond size(), which ends the loop. An empty body gives one empty piece and
  // no match.
  for (size_t at = 0; at <= body.size();) {
    size_t amp = body.find('&', at);
    if (amp == std::string::npos) amp = body.size();
    std::string piece = body.substr(at, amp - at);
    // Comparing with the "=" included, and at the start of the piece, keeps a name from matching
    // inside a longer name or inside a value.
    if (piece.rfind(name + "=", 0) == 0) return piece.substr(name.size() + 1);
    at = amp + 1;
  }
  // A missing field and an empty one look alike to the caller, so in the echo a missing external
  // id leaves nothing between its bars.
  return "";
}

// AssumeRole hands out keys that tell the role and the key that signed the
// request: the role "deploy" assumed with BASEKEY gives "AR.deploy.BASEKEY"
// (secret and session token "s-" and "t-" before it). The signature is
// checked against the secrets the stand-in knows: the base keys and those
// it handed out. The session name, external id and duration are echoed in
// the session token.
std::string assumeRole(const ReceivedRequest& r) {
  const std::string auth = r.Header("Authorization");
  const size_t at = auth.find("Credential=");
  // 11 is the length of "Credential=", and the key id runs from there to the next slash. Without a
  // signature the key stays empty and the request is refused further down.
  const std::string key =
      at == std::string::npos ? "" : auth.substr(at + 11, auth.find('/', at) - at - 11);
  // The secrets the test's own sources hand out. A key that is not listed, such as BADKEY, ends up
  // with an empty secret and gets the signature error.
  const std::map<std::string, std::string> known{
      {"BASEKEY", "basesecret"}, {"ENVKEY", "envsecret"},   {"IMDSKEY", "imdssecret"},
      {"CTRKEY", "ctrsecret"},   {"SELFKEY", "selfsecret"}, {"LASTKEY", "lastsecret"}};
  std::string secret = known.count(key) ? known.at(key) : "";
  if (key.rfind("AR.", 0) == 0) secret = "s-" + key;
  // Credential=KEY/DAY/REGION/sts/aws4_request
  std::string scope = auth.substr(auth.find('/', at) + 1);
  // Drops the day, so that the region is the next part. It is taken from the request because the
  // signature must be recomputed for the region the client chose.
  scope = scope.substr(scope.find('/') + 1);
  const std::string region = scope.substr(0, scope.find('/'));
  // Rebuilds the signed request from what arrived. The path is written out because the endpoint in
  // these tests carries "/sts", and a client that signed another path would get a different
  // signature.
  SignInput in{"POST", "/sts/", "", {}, r.body};
  in.headers = {{"Host", r.Header("Host")}, {"Content-Type", r.Header("Content-Type")}};
  std::chrono::system_clock::time_point when;
  {
    std::tm tm{};
    const std::string d = r.Header("X-Amz-Date");
    // The signature depends on the client's timestamp, so that is parsed instead of using the time
    // of arrival. If it is unreadable, the handler gives back an empty string instead of a
    // response.
    if (::strptime(d.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return "";
    // timegm reads the fields as UTC. mktime would shift the time by the host's zone and no
    // signature would match.
    when = std::chrono::system_clock::from_time_t(::timegm(&tm));
  }
  // The session token is taken from the request, so a role assumed with another role's keys is
  // checked with the token it really sent.
  Credentials source{key, secret, r.Header("X-Amz-Security-Token"), ""};
  std::string want;
  // The expected header comes from the client's own Sign(). This shows that the right keys,
  // region, time and body went in, not that the algorithm itself is correct.
  for (const auto& h : Sign(in, source, region, "sts", when)) {
    if (h.name == "Authorization") want = h.value;
  }
  // An unknown key is refused even if the signatures agree, since both sides could have signed
  // with an empty secret.
  if (secret.empty() || want != auth) {
    return HttpTestServer::Response(
        403, "Forbidden",
        "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>bad signature"
        "</Message></Error></ErrorResponse>");
  }
  const std::string role = formValue(r.body, "RoleArn");
  // The ARN is still percent-encoded, so the role's name starts three characters after the last
  // "%2F". A role ending in "%2Fdeploy", signed with BASEKEY, gives "AR.deploy.BASEKEY".
  const std::string issued = "AR." + role.substr(role.rfind("%2F") + 3) + "." + key;
  // Returned as the session token, which lets a test read what the client sent: "agent|ext-1|900"
  // for a profile that sets all three.
  const std::string echo = formValue(r.body, "RoleSessionName") + "|" +
                           formValue(r.body, "ExternalId") + "|" +
                           formValue(r.body, "DurationSeconds");
  return HttpTestServer::Response(
      200, "OK",
      "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + issued +
          "</AccessKeyId><SecretAccessKey>s-" + issued + "</SecretAccessKey><SessionToken>" + echo +
          "</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
          "</AssumeRoleResult></AssumeRoleResponse>");
}

// The order of the checks matters. The token service, the container and the metadata session come
// first, then a gate that refuses requests without the metadata token, and the metadata paths
// behind it.
std::string standIn(const ReceivedRequest& r) {
  // The "&" keeps the web identity action, which begins with the same word, out of this branch.
  if (r.target == "/sts/" && r.method == "POST" && r.body.rfind("Action=AssumeRole&", 0) == 0) {
    return assumeRole(r);
  }
  if (r.target == "/sts/" && r.method == "POST") {
    // Both the token from the file and the role must arrive, in form encoding, where ":" is "%3A"
    // and "/" is "%2F". A case can therefore provoke a refusal just by naming another role.
    if (r.body.find("WebIdentityToken=wi-token") == std::string::npos ||
        r.body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr") == std::string::npos) {
      return HttpTestServer::Response(
          400, "Bad Request",
          "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>bad token</Message>"
          "</Error></ErrorResponse>");
    }
    return HttpTestServer::Response(
        200, "OK",
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
        "<AccessKeyId>WIKEY</AccessKeyId><SecretAccessKey>wisecret</SecretAccessKey>"
        "<SessionToken>wisession</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration>"
        "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>");
  }
  if (r.target == "/container") {
    // The header must equal the file's content exactly, without a scheme word in front.
    if (r.Header("Authorization") != "ctr-auth") return HttpTestServer::Response(401, "No", "");
    return HttpTestServer::Response(200, "OK", json("CTRKEY", "ctrsecret", "ctrsession"));
  }
  if (r.target == "/latest/api/token" && r.method == "PUT") {
    // The session request has to say how long the token should live. A client that left the header
    // out gets no token and so no keys.
    if (r.Header("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
      return HttpTestServer::Response(400, "Bad", "");
    }
    return HttpTestServer::Response(200, "OK", "imds-token");
  }
  // Unknown paths end here as well when the token is missing, so 401 means "no session" and 404
  // below means "no such path".
  if (r.Header("X-aws-ec2-metadata-token") != "imds-token") {
    return HttpTestServer::Response(401, "Unauthorized", "");
  }
  if (r.target == "/latest/meta-data/iam/security-credentials/") {
    // The line break is there on purpose: the client has to trim it, or the path it asks for next
    // would not match the one below.
    return HttpTestServer::Response(200, "OK", "the-role\n");
  }
  if (r.target == "/latest/meta-data/iam/security-credentials/the-role") {
    return HttpTestServer::Response(200, "OK", json("IMDSKEY", "imdssecret", "imdssession"));
  }
  if (r.target == "/latest/meta-data/placement/region") {
    return HttpTestServer::Response(200, "OK", "ap-south-2");
  }
  return HttpTestServer::Response(404, "Not Found", "");
}

// Gives each test its own directory and server. Tests describe a case as changes to base(), so
// what a case does not mention has a known value.
class Chain : public ::testing::Test {
 protected:
  Chain() : server_(standIn) {
    // Profile "other" is split over the two files: the credentials file has just a key id, and the
    // config file has another id with the secret. That shows how the files are merged.
    files_.Write("credentials",
                 "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
                 "[other]\naws_access_key_id=OTHERKEY\n");
    files_.Write("config",
                 "# comment\n[default]\nregion = eu-north-1\n"
                 "[profile other]\naws_access_key_id = CFGKEY\n"
                 "aws_secret_access_key = othersecret\nregion=us-west-2\n");
    files_.Write("wi-token", "wi-token\n");
    files_.Write("ctr-auth", "ctr-auth");
  }
  // The base environment of every case: the metadata service points at the
  // stand-in, the shared files at files that exist only when asked for.
  Env base() const {
    return {{"HOME", files_.Path("nohome")},
            {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server_.url()},
            {"AWS_ENDPOINT_URL_STS", server_.url() + "/sts"}};
  }
  Env with(Env extra) const {
    Env e = base();
    // Later entries win, so a case can blank or redirect what the base sets.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  qv::testing::TempDir files_;
  HttpTestServer server_;
};

TEST_F(Chain, CredentialsComeFromTheFirstConfiguredSource) {
  const Env env_keys{{"AWS_ACCESS_KEY_ID", "ENVKEY"},
                     {"AWS_SECRET_ACCESS_KEY", "envsecret"},
                     {"AWS_SESSION_TOKEN", "envsession"}};
  const Env shared{{"AWS_SHARED_CREDENTIALS_FILE", files_.Path("credentials")},
                   {"AWS_CONFIG_FILE", files_.Path("config")}};
  const Env web{{"AWS_WEB_IDENTITY_TOKEN_FILE", files_.Path("wi-token")},
                {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                {"AWS_ENDPOINT_URL_STS", server_.url() + "/sts"}};
  const Env container{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server_.url() + "/container"},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", files_.Path("ctr-auth")}};
  // Lays the parts over one another from left to right. Where two parts set the same variable, the
  // later one counts.
  auto join = [](std::initializer_list<Env> parts) {
    Env out;
    for (const auto& p : parts) {
      for (const auto& [k, v] : p) out[k] = v;
    }
    return out;
  };
  struct Case {
    const char* name;
    Env env;
    // A failing case keeps its error text in want_secret, to avoid a fourth string in the table.
    std::string want_key, want_secret, want_token;  // want_key "" expects failure want_secret
  };
  // Half a key pair in the environment is passed over as a whole: the secret is not borrowed from
  // the files. Within one profile the files are merged key by key, so "other" gives OTHERKEY with
  // the secret from the config file. A named profile that is missing ends the chain even with web
  // identity set up behind it, and so does a source that is configured but refused.
  const Case cases[] = {
      {"environment before all", join({env_keys, shared, web, container}), "ENVKEY", "envsecret",
       "envsession"},
      {"half the environment is skipped", join({{{"AWS_ACCESS_KEY_ID", "ENVKEY"}}, shared}),
       "FILEKEY", "filesecret", ""},
      {"shared files before web identity", join({shared, web, container}), "FILEKEY", "filesecret",
       ""},
      {"profile: credentials file wins over config for one key",
       join({shared, {{"AWS_PROFILE", "other"}}}), "OTHERKEY", "othersecret", ""},
      {"unknown profile", join({shared, web, {{"AWS_PROFILE", "nope"}}}), "",
       "SharedConfigProfileNotExist: failed to get profile, nope: not in " +
           files_.Path("credentials") + " or " + files_.Path("config"),
       ""},
      {"web identity before container", join({web, container, {{"AWS_REGION", "us-east-1"}}}),
       "WIKEY", "wisecret", "wisession"},
      {"web identity refused",
       join({web, {{"AWS_REGION", "us-east-1"}, {"AWS_ROLE_ARN", "arn:other"}}}), "",
       "WebIdentityErr: failed to retrieve credentials: InvalidIdentityToken: bad token "
       "(status code: 400)",
       ""},
      {"container before the metadata service", container, "CTRKEY", "ctrsecret", "ctrsession"},
      {"container refused without its token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server_.url() + "/container"}},
       "",
       "container credentials: status code 401",
       ""},
      {"container host not allowed over http",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}},
       "",
       "container credentials: the host of AWS_CONTAINER_CREDENTIALS_FULL_URI is not allowed "
       "over plain http",
       ""},
      {"metadata service last", {}, "IMDSKEY", "imdssecret", "imdssession"},
      {"metadata service disabled",
       {{"AWS_EC2_METADATA_DISABLED", "TRUE"}},
       "",
       "NoCredentialProviders: no valid providers in chain: environment: not set; shared profile "
       "default: not in " +
           files_.Path("nohome/.aws/credentials") + " (absent) or " +
           files_.Path("nohome/.aws/config") +
           " (absent); web identity: not set; container: not set; instance metadata: disabled by "
           "AWS_EC2_METADATA_DISABLED",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The region argument is where the token service is signed for when the chosen source brings
    // none of its own.
    auto got = ResolveCredentials(settingsFor(with(c.env)), "us-east-1");
    if (c.want_key.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.want_secret);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->access_key_id, c.want_key);
    EXPECT_EQ(got->secret_access_key, c.want_secret);
    // Checked even when empty: a session token left over from another source would make the
    // service refuse the keys.
    EXPECT_EQ(got->session_token, c.want_token);
  }
}

// The region has a chain of its own: two variables, the profile, then the metadata service. Web
// identity and the container endpoint play no part, and the error text does not list them.
TEST_F(Chain, RegionComesFromTheFirstSourceThatNamesOne) {
  const Env cfg{{"AWS_CONFIG_FILE", files_.Path("config")}};
  struct Case {
    const char* name;
    Env env;
    const char* want;  // "" expects MissingRegion
  };
  // Cases set a later source as well where order is in question: r1 must win over r2, and r2 over
  // the config file that names another region.
  const Case cases[] = {
      {"AWS_REGION first", {{"AWS_REGION", "r1"}, {"AWS_DEFAULT_REGION", "r2"}}, "r1"},
      {"then AWS_DEFAULT_REGION",
       {{"AWS_DEFAULT_REGION", "r2"}, {"AWS_CONFIG_FILE", files_.Path("config")}},
       "r2"},
      {"then the default profile", cfg, "eu-north-1"},
      {"then the named profile",
       {{"AWS_CONFIG_FILE", files_.Path("config")}, {"AWS_PROFILE", "other"}},
       "us-west-2"},
      {"then the metadata service", {}, "ap-south-2"},
      {"none", {{"AWS_EC2_METADATA_DISABLED", "true"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveRegion(settingsFor(with(c.env)));
    if (std::string(c.want).empty()) {
      ASSERT_FALSE(got.ok());
      // The text names each place that was tried and what was found there, and marks both files as
      // absent. The paths come from HOME because no file was named.
      EXPECT_EQ(got.status().message(),
                "MissingRegion: could not find region configuration: environment: not set; "
                "shared profile default: not in " +
                    files_.Path("nohome/.aws/credentials") + " (absent) or " +
                    files_.Path("nohome/.aws/config") +
                    " (absent); instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A profile that was asked for, a role profile, an SSO profile and a
// credential process that fails end the chain with the profile's name: the
// metadata service, whose stand-in would hand out IMDSKEY, is never asked.
TEST_F(Chain, AProfileTheClientCannotUseNeverFallsThrough) {
  // One file for all cases, with the profile picked by the environment. It ends with a default
  // profile that has a region but no keys, which is the one profile here that the chain may pass
  // over.
  const std::string config = files_.Write("profiles",
                                          "[profile role]\n"
                                          "role_arn = arn:aws:iam::1:role/r\n"
                                          "source_profile = base\n"
                                          "[profile base]\n"
                                          "aws_access_key_id = BASEKEY\n"
                                          "aws_secret_access_key = basesecret\n"
                                          "[profile process]\n"
                                          "credential_process = /usr/bin/get-creds\n"
                                          "[profile sso]\n"
                                          "sso_session = corp\n"
                                          "sso_account_id = 1\n"
                                          "sso_role_name = admin\n"
                                          "[sso-session corp]\n"
                                          "sso_start_url = https://corp.example.com/start\n"
                                          "[profile legacy-sso]\n"
                                          "sso_start_url = https://corp.example.com/start\n"
                                          "[profile web]\n"
                                          "role_arn = arn:aws:iam::1:role/r\n"
                                          "web_identity_token_file = /var/run/token\n"
                                          "[profile keys-and-role]\n"
                                          "aws_access_key_id = KRKEY\n"
                                          "aws_secret_access_key = krsecret\n"
                                          "role_arn = arn:aws:iam::1:role/r\n"
                                          "[profile keys-and-source]\n"
                                          "aws_access_key_id = KSKEY\n"
                                          "aws_secret_access_key = kssecret\n"
                                          "role_arn = arn:aws:iam::1:role/r\n"
                                          "source_profile = base\n"
                                          "[profile region-only]\n"
                                          "region = eu-west-1\n"
                                          "[profile proc-ok]\n"
                                          "credential_process = printf "
                                          "'{\"Version\":1,\"AccessKeyId\":\"PROCKEY\","
                                          "\"SecretAccessKey\":\"s\"}'\n"
                                          "sso_start_url = https://corp.example.com/start\n"
                                          "[profile keys-and-process]\n"
                                          "aws_access_key_id = KPKEY\n"
                                          "aws_secret_access_key = kpsecret\n"
                                          "credential_process = /usr/bin/get-creds\n"
                                          "[profile half]\n"
                                          "aws_access_key_id = HALFKEY\n"
                                          "[default]\n"
                                          "region = eu-west-1\n");
  // A second file, because its default profile names a command and so must not be passed over. The
  // command is expected not to exist, which the shell reports as status 127.
  const std::string default_process =
      files_.Write("default-process", "[default]\ncredential_process = /usr/bin/get-creds\n");
  const std::string none = files_.Path("absent");
  // The shared end of the SSO errors. The part before it lists the settings found in the profile,
  // so each case spells that out.
  const std::string sso =
      ": single sign-on needs an interactive login and is not supported by the agent";
  struct Case {
    Env env;
    std::string want;  // an access key id, or the error
  };
  // Asking for a profile by name is a promise: "region-only" is an error when named, while the
  // default profile with the same content falls through to IMDSKEY. AWS_DEFAULT_PROFILE counts as
  // naming one too, and AWS_PROFILE wins when both are set. Profile "web" needs its token path to
  // be absent on the host.
  const Case cases[] = {
      {{{"AWS_PROFILE", "role"}}, "AR.r.BASEKEY"},
      {{{"AWS_PROFILE", "process"}},
       "credential_process of profile process: exited with status 127"},
      {{{"AWS_PROFILE", "sso"}},
       "SharedConfigProfileUnsupported: profile sso: sso_session, sso_account_id, sso_role_name" +
           sso},
      {{{"AWS_DEFAULT_PROFILE", "legacy-sso"}},
       "SharedConfigProfileUnsupported: profile legacy-sso: sso_start_url" + sso},
      {{{"AWS_PROFILE", "web"}},
       "failed to read web identity token file /var/run/token: open: no such file or directory"},
      // As in the SDKs: a role with a source profile comes before the
      // profile's own keys, the keys before everything else.
      {{{"AWS_PROFILE", "keys-and-source"}}, "AR.r.BASEKEY"},
      {{{"AWS_PROFILE", "keys-and-role"}}, "KRKEY"},
      // A credential process comes after the keys and before SSO.
      {{{"AWS_PROFILE", "keys-and-process"}}, "KPKEY"},
      {{{"AWS_PROFILE", "proc-ok"}}, "PROCKEY"},
      {{{"AWS_PROFILE", "region-only"}},
       "SharedCredsLoad: profile region-only: no aws_access_key_id or aws_secret_access_key"},
      {{{"AWS_PROFILE", "half"}}, "SharedCredsLoad: profile half: no aws_secret_access_key"},
      {{{"AWS_PROFILE", "nope"}},
       "SharedConfigProfileNotExist: failed to get profile, nope: not in " + none +
           " (absent) or " + config},
      {{{"AWS_DEFAULT_PROFILE", "base"}}, "BASEKEY"},
      {{{"AWS_PROFILE", "base"}, {"AWS_DEFAULT_PROFILE", "role"}}, "BASEKEY"},
      // The implicit default may lack keys, or be absent...
      {{}, "IMDSKEY"},
      {{{"AWS_CONFIG_FILE", none}}, "IMDSKEY"},
      // ...but not name a way of its own the client cannot follow.
      {{{"AWS_CONFIG_FILE", default_process}},
       "credential_process of profile default: exited with status 127"},
  };
  for (const auto& c : cases) {
    // The credentials file is a path that does not exist, so the config file alone decides. Cases
    // may still replace either one.
    Env env = with({{"AWS_CONFIG_FILE", config}, {"AWS_SHARED_CREDENTIALS_FILE", none}});
    for (const auto& [k, v] : c.env) env[k] = v;
    SCOPED_TRACE(env.count("AWS_PROFILE") ? env["AWS_PROFILE"] : env["AWS_CONFIG_FILE"]);
    // The server stands in for the token service too, and earlier cases have used it, so the count
    // is compared with its value just before the call.
    const size_t asked = server_.requests().size();
    auto got = ResolveCredentials(settingsFor(env), "us-east-1");
    // A key id has no spaces and an error text does, which tells the two kinds of case apart.
    if (c.want.find(' ') == std::string::npos) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->access_key_id, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok()) << got->source;
    EXPECT_EQ(got.status().message(), c.want);
    // The error alone would not show this: the client could have asked the metadata service and
    // then reported the profile.
    EXPECT_EQ(server_.requests().size(), asked) << "the metadata service was asked";
  }
  // The region chain does not pass over a missing profile either.
  auto region = ResolveRegion(settingsFor(with({{"AWS_CONFIG_FILE", config},
                                                {"AWS_SHARED_CREDENTIALS_FILE", none},
                                                {"AWS_PROFILE", "nope"}})));
  ASSERT_FALSE(region.ok());
  EXPECT_EQ(region.status().message().rfind("SharedConfigProfileNotExist: ", 0), 0u);
}

// Role profiles: where the source credentials come from, which role is
// assumed with them (the stand-in's keys name the role and the signing key,
// "AR.deploy.BASEKEY"), and the set-ups that are refused, naming the
// profiles. The metadata stand-in hands out IMDSKEY, the container one
// CTRKEY.
TEST_F(Chain, RoleProfilesAssumeTheirRoleWithTheSourceCredentials) {
  // Profiles that work come first, then those refused for how they are written. The roles have
  // different names, so the expected key id tells which role was assumed and with which keys.
  std::string config =
      "[profile base]\naws_access_key_id = BASEKEY\naws_secret_access_key = basesecret\n"
      "[profile deploy]\nrole_arn = arn:aws:iam::1:role/deploy\nsource_profile = base\n"
      "role_session_name = agent\nexternal_id = ext-1\nduration_seconds = 900\n"
      "[profile chained]\nrole_arn = arn:aws:iam::2:role/audit\nsource_profile = deploy\n"
      // A source profile's own keys win over its own role.
      "[profile keyed]\naws_access_key_id = BASEKEY\naws_secret_access_key = basesecret\n"
      "role_arn = arn:aws:iam::1:role/ignored\nsource_profile = deploy\n"
      "[profile via-keyed]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = keyed\n"
      // A profile that is its own source: its keys, then its role.
      "[profile self]\nrole_arn = arn:aws:iam::1:role/self\nsource_profile = self\n"
      "aws_access_key_id = SELFKEY\naws_secret_access_key = selfsecret\n"
      "[profile from-env]\nrole_arn = arn:aws:iam::1:role/env\ncredential_source = Environment\n"
      "[profile from-imds]\nrole_arn = arn:aws:iam::1:role/imds\n"
      "credential_source = Ec2InstanceMetadata\nregion = eu-west-3\n"
      "[profile from-ecs]\nrole_arn = arn:aws:iam::1:role/ecs\ncredential_source = EcsContainer\n"
      "[profile imds-only]\ncredential_source = Ec2InstanceMetadata\n"
      "[profile via-imds-only]\nrole_arn = arn:aws:iam::1:role/v\nsource_profile = imds-only\n"
      "[profile web]\nrole_arn = arn:aws:iam::1:role/r\nweb_identity_token_file = " +
      files_.Path("wi-token") +
      "\n"
      "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
      "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
      "[profile orphan]\nrole_arn = arn:aws:iam::1:role/o\nsource_profile = nowhere\n"
      "[profile empty-source]\nrole_arn = arn:aws:iam::1:role/o\nsource_profile = region-only\n"
      "[profile region-only]\nregion = eu-west-1\n"
      "[profile mfa]\nrole_arn = arn:aws:iam::1:role/m\nsource_profile = base\n"
      "mfa_serial = arn:aws:iam::1:mfa/person\n"
      "[profile odd-source]\nrole_arn = arn:aws:iam::1:role/o\ncredential_source = Ec2\n"
      "[profile two-sources]\nrole_arn = arn:aws:iam::1:role/o\nsource_profile = base\n"
      "credential_source = Environment\n"
      "[profile arn-only]\nrole_arn = arn:aws:iam::1:role/o\n"
      "[profile bad-keys]\naws_access_key_id = BADKEY\naws_secret_access_key = bad\n"
      "[profile refused]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = bad-keys\n";
  // Both ends of the permitted range, the values just outside it, and a text that starts with a
  // digit but is no number.
  for (const char* d : {"899", "900", "43200", "43201", "1h"}) {
    config += std::string("[profile lasts-") + d + "]\nrole_arn = arn:aws:iam::1:role/d\n" +
              "source_profile = base\nduration_seconds = " + d + "\n";
  }
  // n0 -> n1 -> ... -> n17, whose keys end the chain: from n1 sixteen
  // source profiles follow, from n0 seventeen.
  std::string via_16 = "LASTKEY";
  // Built from the far end, because each expected key contains the one after it. It starts as
  // "LASTKEY", becomes "AR.n16.LASTKEY" and then "AR.n15.AR.n16.LASTKEY", and ends with sixteen
  // roles when n1 is added.
  for (int i = 17; i >= 0; --i) {
    const std::string n = "n" + std::to_string(i);
    if (i == 17) {
      config += "[profile " + n + "]\naws_access_key_id = LASTKEY\n" +
                "aws_secret_access_key = lastsecret\n";
      // The last profile has keys and no role, so it adds nothing to the expected name.
      continue;
    }
    config += "[profile " + n + "]\nrole_arn = arn:aws:iam::1:role/" + n + "\nsource_profile = n" +
              std::to_string(i + 1) + "\n";
    // n0 is left out: from there the chain is one source too long and the case expects an error.
    if (i >= 1) via_16 = "AR." + n + "." + via_16;
  }
  const std::string path = files_.Write("roles", config);
  // The end of a "not in" text. It marks the credentials file as absent and the config file, which
  // exists, without a remark.
  const std::string where = files_.Path("absent") + " (absent) or " + path;
  const std::string role_error = "SharedConfigAssumeRoleError: profile ";
  // The same environment keys serve two purposes: they must be ignored when a profile is named,
  // and used when that profile's credential_source says Environment.
  const Env env_keys{{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}};
  struct Case {
    std::string profile;
    Env env;
    std::string want;  // an access key id, or the error
  };
  // In a chained key the outermost role stands first: "AR.audit.AR.deploy.BASEKEY" is audit,
  // assumed with the keys of deploy, assumed with BASEKEY. Profile "keyed" shows that a source's
  // own keys end the chain, as no "ignored" role appears. Some profiles come twice, with and
  // without the environment their source needs, and their errors name the source that was missing.
  std::vector<Case> cases = {
      {"deploy", {}, "AR.deploy.BASEKEY"},
      // A profile named in the environment wins over keys there.
      {"deploy", env_keys, "AR.deploy.BASEKEY"},
      {"chained", {}, "AR.audit.AR.deploy.BASEKEY"},
      {"via-keyed", {}, "AR.x.BASEKEY"},
      {"self", {}, "AR.self.SELFKEY"},
      {"from-env", env_keys, "AR.env.ENVKEY"},
      {"from-imds", {}, "AR.imds.IMDSKEY"},
      {"from-ecs",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server_.url() + "/container"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ctr-auth"}},
       "AR.ecs.CTRKEY"},
      {"via-imds-only", {}, "AR.v.IMDSKEY"},
      {"web", {}, "WIKEY"},
      {"lasts-900", {}, "AR.d.BASEKEY"},
      {"lasts-43200", {}, "AR.d.BASEKEY"},
      {"n1", {}, via_16},
      {"n0",
       {},
       role_error +
           "n0: more than 16 source profiles in a row: n0 -> n1 -> n2 -> n3 -> n4 -> n5 -> "
           "n6 -> n7 -> n8 -> n9 -> n10 -> n11 -> n12 -> n13 -> n14 -> n15 -> n16 -> n17"},
      {"loop-a",
       {},
       role_error + "loop-a: the source_profile settings go round in a circle: loop-a -> loop-b -> "
                    "loop-a -> loop-b"},
      {"orphan",
       {},
       "SharedConfigProfileNotExist: profile orphan: source_profile nowhere: not in " + where},
      {"empty-source",
       {},
       "SharedCredsLoad: profile region-only: no aws_access_key_id or aws_secret_access_key"},
      {"mfa",
       {},
       role_error + "mfa: mfa_serial: the role needs a code from a person's device at every start, "
                    "which the agent cannot ask for"},
      {"odd-source",
       {},
       role_error +
           "odd-source: credential_source \"Ec2\" is not Environment, Ec2InstanceMetadata or "
           "EcsContainer"},
      {"two-sources",
       {},
       role_error + "two-sources: role_arn, source_profile, credential_source: a role needs "
                    "role_arn with one of source_profile, credential_source or "
                    "web_identity_token_file"},
      {"arn-only",
       {},
       role_error + "arn-only: role_arn: a role needs role_arn with one of source_profile, "
                    "credential_source or web_identity_token_file"},
      {"from-env",
       {},
       role_error + "from-env: credential_source Environment: no "
                    "AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY"},
      {"from-ecs",
       {},
       role_error + "from-ecs: credential_source EcsContainer: neither "
                    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI "
                    "is set"},
      {"from-imds",
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       role_error + "from-imds: credential_source Ec2InstanceMetadata: disabled by "
                    "AWS_EC2_METADATA_DISABLED"},
      {"refused",
       {},
       "AssumeRoleErr: profile refused: failed to retrieve credentials: SignatureDoesNotMatch: bad "
       "signature (status code: 403)"},
  };
  // The refused durations only. 900 and 43200 are in the table above as cases that succeed.
  for (const char* d : {"899", "43201", "1h"}) {
    cases.push_back({std::string("lasts-") + d,
                     {},
                     role_error + "lasts-" + d + ": duration_seconds \"" + d +
                         "\" is not a whole number from 900 to 43200"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // The profile is always named through AWS_PROFILE, so these cases have no fall-through to
    // other sources. The case's own settings are added afterwards.
    Env env = with({{"AWS_CONFIG_FILE", path},
                    {"AWS_SHARED_CREDENTIALS_FILE", files_.Path("absent")},
                    {"AWS_PROFILE", c.profile}});
    for (const auto& [k, v] : c.env) env[k] = v;
    auto got = ResolveCredentials(settingsFor(env), "us-east-1");
    if (c.want.find(' ') == std::string::npos) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      // Equality of the whole name checks the length of the chain too, as a skipped or repeated
      // role would change it.
      EXPECT_EQ(got->access_key_id, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok()) << got->access_key_id;
    EXPECT_EQ(got.status().message(), c.want);
  }
  // The session name, external id and duration reach the token service
  // (echoed in the session token), the role's own region signs the
  // request, and the keys carry the answer's expiry.
  auto got = ResolveCredentials(
      settingsFor(with({{"AWS_CONFIG_FILE", path}, {"AWS_PROFILE", "deploy"}})), "us-east-1");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->session_token, "agent|ext-1|900");
  // The source text names the profile whose role was assumed, not the profile that supplied the
  // keys.
  EXPECT_EQ(got->source, "role of profile deploy");
  ASSERT_TRUE(got->expiration.has_value());
  EXPECT_EQ(AmzDate(*got->expiration), "20990101T000000Z");
  got = ResolveCredentials(
      settingsFor(with({{"AWS_CONFIG_FILE", path}, {"AWS_PROFILE", "from-imds"}})), "us-east-1");
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Without role_session_name the client makes up a name. Only its fixed start is compared.
  EXPECT_EQ(got->session_token.rfind("qv-docdb-control-", 0), 0u) << got->session_token;
  // From the first bar on: an empty external id, then the default of 3600 seconds. The profile
  // sets neither.
  EXPECT_EQ(got->session_token.substr(got->session_token.find('|')), "||3600");
  const auto requests = server_.requests();
  // The last request is the one to the token service, since the metadata service had to supply the
  // keys first. Its scope has the profile's region although us-east-1 was passed in.
  EXPECT_NE(requests.back().Header("Authorization").find("/eu-west-3/sts/aws4_request"),
            std::string::npos);
}

// Shared and token files are read without blocking and within bounds; one
// that exists but cannot be read ends the chain with its name and the
// reason, whichever chain reads it.
TEST_F(Chain, FilesThatCannotBeReadEndTheChainNamingTheFile) {
  const std::string dir = files_.Path("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // No process writes to this FIFO, so a plain open or read would block for good. The client must
  // give up after the 300 ms set in settingsFor().
  const std::string fifo = files_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // ~/.aws/credentials that is a directory.
  ASSERT_EQ(::mkdir(files_.Path("home").c_str(), 0700), 0);
  // The parents have to be made first, one level at a time, as mkdir does not create them.
  ASSERT_EQ(::mkdir(files_.Path("home/.aws").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(files_.Path("home/.aws/credentials").c_str(), 0700), 0);
  // Files of exactly their bound and one byte more; the padding is a
  // comment, or blanks after a token, so the content still works.
  auto padded = [this](const std::string& name, std::string text, size_t size, char pad) {
    // resize() pads up to the size, but would cut a text that is longer. The texts used here are
    // far shorter than their limits.
    text.resize(size, pad);
    return files_.Write(name, text);
  };
  // Ends with an open comment, so the "x" padding that follows lengthens the comment and leaves
  // the two keys untouched.
  const std::string keys =
      "[default]\naws_access_key_id = BOUNDKEY\n"
      "aws_secret_access_key = boundsecret\n#";
  const std::string shared_at = padded("shared-at", keys, kMaxSharedFileBytes, 'x');
  const std::string shared_past = padded("shared-past", keys, kMaxSharedFileBytes + 1, 'x');
  const std::string wi_at = padded("wi-at", "wi-token", 64 << 10, ' ');
  const std::string wi_past = padded("wi-past", "wi-token", (64 << 10) + 1, ' ');
  const std::string ctr_at = padded("ctr-at", "ctr-auth", 64 << 10, ' ');
  const std::string ctr_past = padded("ctr-past", "ctr-auth", (64 << 10) + 1, ' ');
  const std::string locked = files_.Write("locked", keys);
  // The file exists but cannot be opened, which must not be treated like an absent file.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  const Env web{{"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                {"AWS_ENDPOINT_URL_STS", server_.url() + "/sts"}};
  const Env container{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server_.url() + "/container"}};
  // Takes the first map by value and changes that copy, so `web` and `container` stay as they are
  // for the following cases.
  auto plus = [](Env a, const Env& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
  };
  struct Case {
    Env env;
    std::string want;  // an access key id, or the error
  };
  // /dev/zero has no end and reports no useful size, so the limit has to be applied while reading.
  // Files at exactly their limit must give keys and those with one byte more an error, which pins
  // down the comparison.
  std::vector<Case> cases = {
      {{{"AWS_SHARED_CREDENTIALS_FILE", dir}},
       "SharedConfigLoadError: shared credentials file " + dir + ": read: is a directory"},
      {{{"AWS_CONFIG_FILE", dir}},
       "SharedConfigLoadError: shared config file " + dir + ": read: is a directory"},
      {{{"HOME", files_.Path("home")}},
       "SharedConfigLoadError: shared credentials file " + files_.Path("home/.aws/credentials") +
           ": read: is a directory"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", fifo}},
       "SharedConfigLoadError: shared credentials file " + fifo + ": no end of data within 300ms"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", "/dev/zero"}},
       "SharedConfigLoadError: shared credentials file /dev/zero: larger than 1 MiB"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", shared_at}}, "BOUNDKEY"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", shared_past}},
       "SharedConfigLoadError: shared credentials file " + shared_past + ": larger than 1 MiB"},
      {plus(web, {{"AWS_WEB_IDENTITY_TOKEN_FILE", wi_at}}), "WIKEY"},
      {plus(web, {{"AWS_WEB_IDENTITY_TOKEN_FILE", wi_past}}),
       "failed to read web identity token file " + wi_past + ": larger than 64 KiB"},
      {plus(web, {{"AWS_WEB_IDENTITY_TOKEN_FILE", fifo}}),
       "failed to read web identity token file " + fifo + ": no end of data within 300ms"},
      {plus(web, {{"AWS_WEB_IDENTITY_TOKEN_FILE", dir}}),
       "failed to read web identity token file " + dir + ": read: is a directory"},
      {plus(container, {{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", ctr_at}}), "CTRKEY"},
      {plus(container, {{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", ctr_past}}),
       "failed to read container authorization token file " + ctr_past + ": larger than 64 KiB"},
      {plus(container, {{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/dev/zero"}}),
       "failed to read container authorization token file /dev/zero: larger than 64 KiB"},
  };
  // Root reads a file of mode 000 all the same.
  if (::geteuid() != 0) {
    cases.push_back(
        {{{"AWS_SHARED_CREDENTIALS_FILE", locked}},
         "SharedConfigLoadError: shared credentials file " + locked + ": open: permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A real-time limit, well above the 300 ms read limit. It catches a read that ends at last but
    // only after a long block.
    const auto started = std::chrono::steady_clock::now();
    auto got = ResolveCredentials(settingsFor(with(c.env)), "us-east-1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (c.want.find(' ') == std::string::npos) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->access_key_id, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << got->source;
      EXPECT_EQ(got.status().message(), c.want);
    }
  }
  // The region chain reads the same shared files, so it must have the same time limit and stop
  // with the same text.
  auto region = ResolveRegion(settingsFor(with({{"AWS_CONFIG_FILE", fifo}})));
  ASSERT_FALSE(region.ok());
  EXPECT_EQ(region.status().message(),
            "SharedConfigLoadError: shared config file " + fifo + ": no end of data within 300ms");
}

// Why each source was passed over reaches the final error text: time-outs,
// refusals and oversized answers of the metadata service, and an oversized
// token-service answer, which is "too large" rather than one that "holds
// no credentials". No answer body ever goes into the text.
TEST(ChainCauses, EachPassedOverSourceSaysWhy) {
  // How the one server behaves at the moment. The first four modes break the metadata service at
  // successive steps, and the last breaks the token service.
  enum class Mode { kHang, kRefuseToken, kNoRole, kHugeCredentials, kHugeSts };
  std::atomic<Mode> mode{Mode::kHang};
  // 9 << 20 is 9437184 bytes, one MiB over the limit. It is made once, as the handler uses it in
  // two modes.
  const std::string huge(9u << 20, 'k');  // past the transport's 8 MiB
  HttpTestServer server([&](const ReceivedRequest& r) {
    switch (mode.load()) {
      case Mode::kHang:
        // Longer than the 300 ms the client is given in this mode, so the client gives up first
        // and the late answer goes nowhere.
        std::this_thread::sleep_for(1s);
        return HttpTestServer::Response(200, "OK", "late");
      case Mode::kRefuseToken:
        // The body is a marker: the expected text is compared in full, so a quoted body would make
        // the case fail.
        return HttpTestServer::Response(401, "Unauthorized", "secret-body");
      case Mode::kNoRole:
        // The session step succeeds here, so that the failure falls on the request for the role's
        // name and the text must say so.
        if (r.target == "/latest/api/token") return HttpTestServer::Response(200, "OK", "t");
        return HttpTestServer::Response(404, "Not Found", "secret-body");
      case Mode::kHugeCredentials:
        if (r.target == "/latest/api/token") return HttpTestServer::Response(200, "OK", "t");
        if (r.target == "/latest/meta-data/iam/security-credentials/") {
          return HttpTestServer::Response(200, "OK", "the-role");
        }
        return HttpTestServer::Response(200, "OK", huge);
      case Mode::kHugeSts:
        return HttpTestServer::Response(200, "OK", huge);
    }
    return std::string();
  });
  qv::testing::TempDir dir;
  const std::string token = dir.Write("token", "wi-token");
  // The common start of the metadata cases. The key id without a secret and the token file without
  // a role are half-configured sources: each is passed over, and the text says which variable was
  // lacking.
  const std::string passed_over =
      "NoCredentialProviders: no valid providers in chain: environment: no AWS_SECRET_ACCESS_KEY; "
      "shared profile default: not in " +
      dir.Path("credentials") + " (absent) or " + dir.Path("config") +
      " (absent); web identity: no AWS_ROLE_ARN; container: not set; instance metadata: ";
  struct Case {
    Mode mode;
    bool web_identity;
    std::string want;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {Mode::kHang, false,
       passed_over + "instance metadata token: Put \"" + server.url() +
           "/latest/api/token\": context deadline exceeded (Client.Timeout exceeded while "
           "awaiting headers)"},
      {Mode::kRefuseToken, false, passed_over + "instance metadata token: status code 401"},
      {Mode::kNoRole, false, passed_over + "instance role: status code 404"},
      {Mode::kHugeCredentials, false,
       passed_over + "instance role credentials: http: response body too large"},
      {Mode::kHugeSts, true,
       "WebIdentityErr: failed to retrieve credentials: the token service's answer: http: "
       "response body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Set before the client runs. The handler reads it on the server's thread, hence the atomic.
    mode = c.mode;
    Env env{{"HOME", ""},
            {"AWS_SHARED_CREDENTIALS_FILE", dir.Path("credentials")},
            {"AWS_CONFIG_FILE", dir.Path("config")},
            {"AWS_ACCESS_KEY_ID", "HALF"},
            {"AWS_WEB_IDENTITY_TOKEN_FILE", token},
            {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url()}};
    // Adding the role completes the web identity source. The chain then stops there with its own
    // error and does not reach the metadata service.
    if (c.web_identity) {
      env["AWS_ROLE_ARN"] = "arn:aws:iam::1:role/r";
      env["AWS_ENDPOINT_URL_STS"] = server.url();
    }
    Settings settings = settingsFor(env);
    // Shortened for this one mode. The other modes answer at once and keep the normal limit, so a
    // slow machine does not turn them into time-outs.
    if (c.mode == Mode::kHang) settings.metadata_timeout = 300ms;
    auto got = ResolveCredentials(settings, "us-east-1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
  }
  // The region chain likewise.
  mode = Mode::kRefuseToken;
  // No region is set anywhere, so the chain gets as far as the metadata service and must report
  // the refusal of its session token as the last cause.
  auto region = ResolveRegion(settingsFor({{"AWS_SHARED_CREDENTIALS_FILE", dir.Path("credentials")},
                                           {"AWS_CONFIG_FILE", dir.Path("config")},
                                           {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url()}}));
  ASSERT_FALSE(region.ok());
  EXPECT_EQ(region.status().message(),
            "MissingRegion: could not find region configuration: environment: not set; shared "
            "profile default: not in " +
                dir.Path("credentials") + " (absent) or " + dir.Path("config") +
                " (absent); instance metadata: instance metadata token: status code 401");
}

// Container credentials travel in the answer, so plain http is accepted just for hosts on the
// machine itself and the known agent addresses, while https may go to any host.
TEST(ContainerHost, PlainHttpOnlyToLoopbackAndTheContainerAgents) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The whole loopback block counts, not one address of it, and the neighbouring block does not. A
  // host name that merely begins with a loopback address must fail, so comparing text prefixes is
  // not enough. The instance metadata address is refused although it is link-local like the
  // agents', and a scheme other than http or https is refused even for loopback.
  const Case cases[] = {
      {"https://creds.example.com/x", true}, {"http://127.0.0.1:8080/x", true},
      {"http://127.9.8.7/x", true},          {"http://[::1]:9/x", true},
      {"http://localhost/x", true},          {"http://169.254.170.2/v2/x", true},
      {"http://169.254.170.23/x", true},     {"http://[fd00:ec2::23]/x", true},
      {"http://10.0.0.1/x", false},          {"http://169.254.169.254/x", false},
      {"http://128.0.0.1/x", false},         {"http://127.0.0.1.example.com/x", false},
      {"ftp://127.0.0.1/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerHostAllowed(c.url), c.allowed) << c.url;
}

// The variable for one service wins over the general one, and both win over the regional default.
TEST(Endpoint, OverridesAsTheSdksRead) {
  struct Case {
    Env env;
    const char* service;
    const char* want;
  };
  // An override for ssm must leave sts at its regional address. The ignore flag switches
  // configured endpoints off, so the default comes back although a variable is set.
  const Case cases[] = {
      {{}, "ssm", "https://ssm.eu-west-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL", "http://a"}}, "ssm", "http://a"},
      {{{"AWS_ENDPOINT_URL", "http://a"}, {"AWS_ENDPOINT_URL_SSM", "http://s"}}, "ssm", "http://s"},
      {{{"AWS_ENDPOINT_URL_SSM", "http://s"}}, "sts", "https://sts.eu-west-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL_SSM", "http://s"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "ssm",
       "https://ssm.eu-west-1.amazonaws.com"},
  };
  for (const auto& c : cases) {
    // The environment is used without the fixture's base, so no endpoint is set beyond what the
    // case lists.
    EXPECT_EQ(EndpointFor(settingsFor(c.env), c.service, "eu-west-1"), c.want);
  }
}

}  // namespace
}  // namespace qv::awsps
