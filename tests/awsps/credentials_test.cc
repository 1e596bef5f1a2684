// The region and credential chains over a table of environments, with
// temporary shared files and loopback stand-ins for the token service, the
// container endpoint and the instance metadata service. Every case has its
// own environment map: nothing is read from the process environment.
#include "awsps/credentials.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace qv::awsps {
namespace {

using Env = std::map<std::string, std::string>;
using qv::testing::HttpTestServer;
using qv::testing::ReceivedRequest;

Settings settingsFor(const Env& env) {
  Settings s;
  s.getenv = [env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  return Complete(s);
}

std::string json(const std::string& key, const std::string& secret, const std::string& token) {
  return R"({"Code":"Success","AccessKeyId":")" + key + R"(","SecretAccessKey":")" + secret +
         R"(","Token":")" + token + R"(","Expiration":"2099-01-01T00:00:00Z"})";
}

// One loopback server standing in for STS, the container endpoint and the
// instance metadata service.
std::string standIn(const ReceivedRequest& r) {
  if (r.target == "/sts/" && r.method == "POST") {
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
    if (r.Header("Authorization") != "ctr-auth") return HttpTestServer::Response(401, "No", "");
    return HttpTestServer::Response(200, "OK", json("CTRKEY", "ctrsecret", "ctrsession"));
  }
  if (r.target == "/latest/api/token" && r.method == "PUT") {
    if (r.Header("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
      return HttpTestServer::Response(400, "Bad", "");
    }
    return HttpTestServer::Response(200, "OK", "imds-token");
  }
  if (r.Header("X-aws-ec2-metadata-token") != "imds-token") {
    return HttpTestServer::Response(401, "Unauthorized", "");
  }
  if (r.target == "/latest/meta-data/iam/security-credentials/") {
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

class Chain : public ::testing::Test {
 protected:
  Chain() : server_(standIn) {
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
    return {{"HOME", files_.Path("nohome")}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server_.url()}};
  }
  Env with(Env extra) const {
    Env e = base();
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
    std::string want_key, want_secret, want_token;  // want_key "" expects failure want_secret
  };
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
       "SharedConfigProfileNotExist: failed to get profile, nope", ""},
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
       "NoCredentialProviders: no valid providers in chain",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveCredentials(settingsFor(with(c.env)), "us-east-1");
    if (c.want_key.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.want_secret);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->access_key_id, c.want_key);
    EXPECT_EQ(got->secret_access_key, c.want_secret);
    EXPECT_EQ(got->session_token, c.want_token);
  }
}

TEST_F(Chain, RegionComesFromTheFirstSourceThatNamesOne) {
  const Env cfg{{"AWS_CONFIG_FILE", files_.Path("config")}};
  struct Case {
    const char* name;
    Env env;
    const char* want;  // "" expects MissingRegion
  };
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
      EXPECT_EQ(got.status().message(), "MissingRegion: could not find region configuration");
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ContainerHost, PlainHttpOnlyToLoopbackAndTheContainerAgents) {
  struct Case {
    const char* url;
    bool allowed;
  };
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

TEST(Endpoint, OverridesAsTheSdksRead) {
  struct Case {
    Env env;
    const char* service;
    const char* want;
  };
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
    EXPECT_EQ(EndpointFor(settingsFor(c.env), c.service, "eu-west-1"), c.want);
  }
}

}  // namespace
}  // namespace qv::awsps
