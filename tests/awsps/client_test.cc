// The client against a loopback stand-in of the service: the request it
// sends, the pages it reads, its retries and error texts, and that no
// secret reaches a log line or an error text.
#include "awsps/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "awsps/http.h"
#include "awsps/process.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"
#include "testing/test_support.h"

namespace qv::awsps {
namespace {

using qv::testing::HttpTestServer;
using qv::testing::ReceivedRequest;
using Env = std::map<std::string, std::string>;

struct Answer {
  int code;
  std::string body;
};

// The reason phrase and the request id both come back in error texts: a 403 without a body reads
// "UnknownError: 403 Error (status code: 403, request id: req-1)". Changing either here breaks the
// expected texts below.
std::string respond(const Answer& a) {
  return HttpTestServer::Response(
      a.code, a.code == 200 ? "OK" : "Error", a.body,
      {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amzn-RequestId", "req-1"}});
}

using Reply = Result<std::optional<config::ParameterStore::Page>>;

// A client whose environment is `env` plus keys and the stand-in as
// endpoint, on a manual clock: get() moves the clock on by each back-off
// the client waits and records it.
struct Fixture {
  // The handler captures `this` and reads the script when a request arrives, so the body below can
  // still fill `answers` after the server has been built. Entries in `extra` replace the defaults,
  // and an empty value counts as unset because the lookup gives "" for a missing name too.
  explicit Fixture(std::vector<Answer> script, Env extra = {}, bool tls = false)
      : server(
            [this](const ReceivedRequest&) {
              // The last answer repeats once the script runs out: with one throttled answer,
              // requests 1, 2 and 3 all get it. The script needs at least one entry, since the
              // index is taken from size() - 1.
              size_t n = std::min(next++, answers.size() - 1);
              return respond(answers[n]);
            },
            tls) {
    answers = std::move(script);
    // Filled in the body, because the endpoint is the address of a server that is already running.
    // The metadata service is switched off so that a case without keys does not go looking for it
    // on the host.
    env = {{"AWS_REGION", "eu-central-1"},
           {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
           {"AWS_SECRET_ACCESS_KEY", "secret-key-value"},
           {"AWS_EC2_METADATA_DISABLED", "true"},
           {"AWS_ENDPOINT_URL_SSM", server.url()}};
    for (auto& [k, v] : extra) env[k] = v;
  }
  // The client gets a lookup that reads this fixture's map and a pointer to its clock, so the
  // fixture must outlive the client and must not be moved. A change to `env` shows at the next
  // lookup.
  Client client() {
    Settings s;
    s.getenv = [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    s.clock = &clock;
    // A fixed jitter makes the waits exact: half of 1 s is 500 ms, half of 2 s is 1000 ms.
    s.jitter = [] { return 0.5; };
    return Client(s);
  }

  // One request of `c` on a thread of its own, while this thread moves the
  // clock past each wait of the client, found to the millisecond.
  Reply get(Client& c, const std::string& path, const std::string& token = "") {
    // Stays empty until the worker assigns it, and is read here after the join.
    std::optional<Reply> out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = c.GetParametersByPath(path, token);
      // Set after `out`, so that once the loop below sees it the result is already there.
      done = true;
    });
    using std::chrono::milliseconds;
    while (!done) {
      // With no time to wait itself, this call just asks whether the client is asleep on the
      // clock, however long its wait. If not, the client is working or talking to the server over
      // real sockets, and this thread looks again after a real millisecond.
      if (!clock.AwaitSleepers(1, std::chrono::nanoseconds::max(), std::chrono::seconds(0))) {
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      // The clock tells whether a sleeper is due within a span but not its exact wait, so the wait
      // is found by bisection. The upper limit of 1048576 ms is about 17 minutes, far above the 20
      // s cap on back-offs, and twenty halvings bring the range down to one millisecond. A wait of
      // 500 ms ends with lo = 499 and hi = 500.
      int64_t lo = 0, hi = 1 << 20;  // the wait is in (lo, hi]
      while (hi - lo > 1) {
        const int64_t mid = (lo + hi) / 2;
        (clock.AwaitSleepers(1, milliseconds(mid), std::chrono::seconds(0)) ? hi : lo) = mid;
      }
      // The search keeps lo below the wait and starts lo at 0, so a wait of zero would come out as
      // 1 ms. It is asked for separately.
      if (clock.AwaitSleepers(1, milliseconds(0), std::chrono::seconds(0))) hi = 0;
      sleeps.push_back(milliseconds(hi));
      // Moving on by exactly the wait found wakes the client without adding time, which matters to
      // the test that counts seconds up to a key's expiry.
      clock.Advance(milliseconds(hi));
    }
    t.join();
    return *std::move(out);
  }
  // A new client for each call, so nothing cached carries over between calls. A test about cached
  // keys passes its own client to the other overload.
  Reply get(const std::string& path, const std::string& token = "") {
    Client c = client();
    return get(c, path, token);
  }

  // Declared with `next` ahead of the server, as the handler uses both: members are destroyed in
  // reverse order, so the server goes first.
  std::vector<Answer> answers;
  size_t next = 0;
  HttpTestServer server;
  Env env;
  // The waits in the order the client made them, in whole milliseconds. Empty when nothing was
  // retried.
  std::vector<std::chrono::milliseconds> sleeps;
  // Starts at a fixed midnight, so expiry times worked out from it are the same on every run.
  kit::ManualClock clock{std::chrono::sys_days{std::chrono::year{2030} / 1 / 1}};
};

// The answer mixes a full entry, one without a value, one without a name and a null. They must
// come through as four entries in their places, with gaps marked as absent rather than dropped or
// turned into empty strings.
TEST(Client, SendsOneSignedJsonRequestPerPage) {
  Fixture f({{200, R"({"Parameters":[{"Name":"/p/a","Value":"1"},{"Name":"/p/b"},{"Value":"x"},
                     null],"NextToken":"t2"})"}},
            {{"AWS_SESSION_TOKEN", "session-token-value"}});
  auto page = f.get("/p/", "t1");
  ASSERT_TRUE(page.ok()) << page.status().message();
  ASSERT_TRUE(page->has_value());
  const auto& params = (*page)->parameters;
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0]->name, "/p/a");
  EXPECT_EQ(params[0]->value, "1");
  EXPECT_EQ(params[1]->value, std::nullopt);
  EXPECT_EQ(params[2]->name, std::nullopt);
  // The null entry stays as an empty slot, which differs from an entry whose name or value is
  // missing.
  EXPECT_FALSE(params[3].has_value());
  EXPECT_EQ((*page)->next_token, "t2");

  auto reqs = f.server.requests();
  // A next token in the answer does not make the client fetch the following page by itself. The
  // caller asks for it.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(r.Header("X-Amz-Target"), "AmazonSSM.GetParametersByPath");
  EXPECT_EQ(r.Header("X-Amz-Security-Token"), "session-token-value");
  // Compared as parsed JSON, so the order of the keys does not matter, while an extra or missing
  // key still fails.
  EXPECT_EQ(nlohmann::json::parse(r.body),
            nlohmann::json({{"Path", "/p/"}, {"WithDecryption", true}, {"NextToken", "t1"}}));
  // rfind with position 0 tests for a prefix. The day that follows the key id in the scope is left
  // out of both checks.
  EXPECT_EQ(r.Header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u);
  // The list of signed headers is checked in full and in order: it must hold the session token's
  // header, because the signature has to cover the token when there is one.
  EXPECT_NE(r.Header("Authorization")
                .find("/eu-central-1/ssm/aws4_request, SignedHeaders="
                      "content-type;host;x-amz-date;x-amz-security-token;"
                      "x-amz-target, Signature="),
            std::string::npos);
}

TEST(Client, FirstPageCarriesNoTokenAndAnEmptyAnswerIsMissing) {
  Fixture f({{200, ""}});
  auto page = f.get("/", "");
  ASSERT_TRUE(page.ok());
  // Success without a page: a 200 with an empty body is neither an error nor an empty list of
  // parameters.
  EXPECT_FALSE(page->has_value());
  // Whole-object equality proves that the empty token was left out, not sent as an empty string.
  EXPECT_EQ(nlohmann::json::parse(f.server.requests()[0].body),
            nlohmann::json({{"Path", "/"}, {"WithDecryption", true}}));
}

TEST(Client, RetriesThrottlingAndServerErrorsOnly) {
  const std::string throttled = R"({"__type":"ThrottlingException","message":"Rate exceeded"})";
  const std::string denied =
      R"({"__type":"com.amazonaws.ssm#AccessDeniedException","Message":"not allowed"})";
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    Env env;
    size_t want_requests;
    std::string want_error;  // "" expects success
  };
  // The throttling answer has status 400 just as the denial does, so the error type decides about
  // the retry, not the status alone. In the denied answer the type carries a namespace up to "#",
  // which the text drops, and the message key has a capital M. Final errors have a 200 scripted
  // behind them: a wrong retry would succeed and show up both in the result and in the count.
  const Case cases[] = {
      {"throttled, then served", {{400, throttled}, {200, "{}"}}, {}, 2, ""},
      {"5xx twice, then served", {{503, ""}, {500, "{}"}, {200, "{}"}}, {}, 3, ""},
      {"throttled every time",
       {{400, throttled}},
       {},
       3,
       "ThrottlingException: Rate exceeded (status code: 400, request id: req-1)"},
      {"AWS_MAX_ATTEMPTS honoured",
       {{400, throttled}},
       {{"AWS_MAX_ATTEMPTS", "1"}},
       1,
       "ThrottlingException: Rate exceeded (status code: 400, request id: req-1)"},
      {"access denied is final",
       {{400, denied}, {200, "{}"}},
       {},
       1,
       "AccessDeniedException: not allowed (status code: 400, request id: req-1)"},
      {"403 without a body",
       {{403, ""}, {200, "{}"}},
       {},
       1,
       "UnknownError: 403 Error (status code: 403, request id: req-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so that the script position, the recorded waits and the request
    // count start at zero.
    Fixture f(c.answers, c.env);
    auto got = f.get("/p/", "");
    EXPECT_EQ(f.server.requests().size(), c.want_requests);
    // Jitter 0.5 of 1 s, 2 s, ...: the waits on the clock.
    std::vector<std::chrono::milliseconds> waits;
    // The first request is sent without a wait, so n requests mean n - 1 back-offs. Three requests
    // expect Backoff(2, 0.5) and Backoff(3, 0.5), which are 500 ms and 1000 ms. One request
    // expects none.
    for (size_t n = 2; n <= c.want_requests; ++n)
      waits.push_back(Backoff(static_cast<int>(n), 0.5));
    EXPECT_EQ(f.sleeps, waits);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.ok()) << got.status().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.want_error);
    }
  }
}

// The first argument is the number of the attempt about to be made. The base is 1 s for attempt 2
// and doubles from there, and the jitter is a factor on it.
TEST(Client, BackoffIsJitteredExponentialUpToTwentySeconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(Backoff(2, 0.5), milliseconds(500));
  EXPECT_EQ(Backoff(3, 0.5), milliseconds(1000));
  // Attempt 4 has a base of 4 s, and 4000 ms times 0.999 is 3996 ms.
  EXPECT_EQ(Backoff(4, 0.999), milliseconds(3996));
  // The cap is applied before the jitter: 20000 ms times 0.999 is 19980 ms. Attempt 30 also shows
  // that a large number does not upset the doubling.
  EXPECT_EQ(Backoff(30, 0.999), milliseconds(19980));
  EXPECT_EQ(Backoff(2, 0.0), milliseconds(0));
}

// The error type and summary lead as in the SDKs; the parameter store is
// named after them, before the causes.
TEST(Client, FailuresBeforeAnyRequestReadLikeTheSdks) {
  // Settings laid over the fixture's defaults, and the full error text they lead to.
  struct Case {
    Env env;
    const char* want;
  };
  // The fixture still supplies a secret key when the key id is blanked, so the environment reads
  // "no AWS_ACCESS_KEY_ID" and not "not set". The last two cases name a source that cannot be
  // used, and their texts show that the chain stopped there instead of listing the sources after
  // it.
  const Case cases[] = {
      {{{"AWS_REGION", ""}, {"HOME", "/nonexistent"}},
       "MissingRegion: could not find region configuration for the parameter store: "
       "environment: not set; shared profile default: not in /nonexistent/.aws/credentials "
       "(absent) or /nonexistent/.aws/config (absent); instance metadata: disabled by "
       "AWS_EC2_METADATA_DISABLED"},
      {{{"AWS_ACCESS_KEY_ID", ""}, {"HOME", "/nonexistent"}},
       "NoCredentialProviders: no valid providers in chain for the parameter store: environment: "
       "no AWS_ACCESS_KEY_ID; shared profile default: not in "
       "/nonexistent/.aws/credentials (absent) or /nonexistent/.aws/config (absent); web "
       "identity: not set; container: not set; instance metadata: disabled by "
       "AWS_EC2_METADATA_DISABLED"},
      {{{"AWS_ACCESS_KEY_ID", ""},
        {"HOME", "/nonexistent"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/x"}},
       "container credentials for the parameter store: the host of "
       "AWS_CONTAINER_CREDENTIALS_FULL_URI is not allowed over plain http"},
      {{{"AWS_ACCESS_KEY_ID", ""}, {"HOME", "/nonexistent"}, {"AWS_PROFILE", "x"}},
       "SharedConfigProfileNotExist: failed to get profile, x for the parameter store: not in "
       "/nonexistent/.aws/credentials (absent) or /nonexistent/.aws/config (absent)"},
  };
  for (const auto& c : cases) {
    Fixture f({{200, "{}"}}, c.env);
    auto got = f.get("/", "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
  }
  // A loopback port on which nothing is expected to listen, so the connection itself fails. Two
  // attempts keep the retries short.
  Fixture f({{200, "{}"}},
            {{"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:1"}, {"AWS_MAX_ATTEMPTS", "2"}});
  auto got = f.get("/", "");
  ASSERT_FALSE(got.ok());
  // Only the start is compared, since the rest is the transport's own account of the failure.
  EXPECT_EQ(got.status().message().rfind("RequestError: send request failed: ", 0), 0u)
      << got.status().message();
}

// The service takes UTF-8 only, and the request body's encoder would fail
// on anything else: such a prefix (or token) is refused before anything is
// resolved or sent, and named with its bytes escaped.
TEST(Client, TextsThatAreNotUtf8AreRefusedUnsent) {
  struct Case {
    std::string path, token, want;
  };
  // The samples are a byte that UTF-8 does not use, an overlong form and an encoded surrogate, so
  // a check of lead bytes alone would not do. In the raw strings the backslashes are literal: the
  // text must show lower-case escapes, not the bytes. A bad token is reported by its prefix,
  // without quoting the token.
  const Case cases[] = {
      {"/qv\xff/", "",
       R"(SerializationError: the parameter store prefix "/qv\xff/" is not valid UTF-8)"},
      {"/a\xC0\xAF/", "t",
       R"(SerializationError: the parameter store prefix "/a\xc0\xaf/" is not valid UTF-8)"},
      {"/p/", "t\xED\xA0\x80", R"(SerializationError: the NextToken for "/p/" is not valid UTF-8)"},
  };
  for (const auto& c : cases) {
    // With no region either, a client that resolved its settings first would report MissingRegion.
    // The encoding error therefore proves the order of the checks.
    Fixture f({{200, "{}"}}, {{"AWS_REGION", ""}});
    auto got = f.get(c.path, c.token);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
    EXPECT_TRUE(f.server.requests().empty());
  }
  // Valid UTF-8 beyond ASCII goes out as it is.
  Fixture f({{200, "{}"}});
  ASSERT_TRUE(f.get("/\xC3\xA9t\xC3\xA9/", "").ok());
  // The parsed body must give back the same bytes, whichever way the encoder wrote them.
  EXPECT_EQ(nlohmann::json::parse(f.server.requests().at(0).body)["Path"], "/\xC3\xA9t\xC3\xA9/");
}

// Keys that carry an expiry are used until five minutes before it, then
// resolved again before the next request; keys already past their expiry
// when a source hands them out are an error, and nothing is sent with
// them. All on the manual clock: the metadata stand-in gives keys IMDS1,
// IMDS2, ... that expire `lifetime` after the clock's time.
TEST(Client, ExpiringCredentialsAreRenewedBeforeUse) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  Fixture f({{200, "{}"}}, {{"AWS_ACCESS_KEY_ID", ""},
                            {"AWS_SECRET_ACCESS_KEY", ""},
                            {"HOME", "/nonexistent"},
                            {"AWS_EC2_METADATA_DISABLED", ""}});
  // Counts the keys handed out, so the number in a key id tells how often the client has resolved.
  // Atomic, as are the next two, because the handler runs on the server's thread.
  std::atomic<int> issued{0};
  std::atomic<int64_t> lifetime{600};
  std::atomic<kit::Clock*> clock{&f.clock};  // of the client being served
  // Plays the three steps of the metadata service: a session token, the name of the role, then the
  // keys. Only the last step raises the counter.
  HttpTestServer imds([&](const ReceivedRequest& r) {
    if (r.target == "/latest/api/token") return HttpTestServer::Response(200, "OK", "t");
    if (r.target == "/latest/meta-data/iam/security-credentials/") {
      return HttpTestServer::Response(200, "OK", "role");
    }
    const std::string key = "IMDS" + std::to_string(++issued);
    return HttpTestServer::Response(
        200, "OK",
        nlohmann::json({{"Code", "Success"},
                        {"AccessKeyId", key},
                        {"SecretAccessKey", "s"},
                        {"Token", "t"},
                        {"Expiration", TimeText(clock.load()->Wall() + seconds(lifetime.load()))}})
            .dump());
  });
  f.env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.url();
  // One client for all steps, since the keys it has cached are what is being tested.
  Client client = f.client();
  const auto start = f.clock.Wall();
  struct Step {
    seconds advance;
    int64_t lifetime;  // of the keys handed out from this step on
    std::string want;  // the key that signs, or the error
  };
  // Renewal is due when five minutes or less are left, so the steps sit on both sides of that
  // edge: 5:01 left keeps IMDS2, 5:00 left renews. The fourth step's lifetime of 0 has no effect,
  // as no keys are fetched there. In the fifth, fresh keys expire at the very moment they are
  // issued, ten minutes after the start, and are refused.
  const Step steps[] = {
      {seconds(0), 600, "IMDS1"},              // expires at 10:00
      {minutes(4), 600, "IMDS1"},              // six minutes left
      {minutes(1), 600, "IMDS2"},              // five: renewed, expires at 15:00
      {minutes(4) + seconds(59), 0, "IMDS2"},  // five and a second left
      {seconds(1), 0,
       "ExpiredCredentials: the credentials from instance metadata expired at " +
           TimeText(start + minutes(10)) + " for the parameter store"},
  };
  // Requests expected so far. It stays put on the error step, which is how that step shows that
  // nothing was sent.
  size_t sent = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.want);
    f.clock.Advance(step.advance);
    lifetime = step.lifetime;
    auto got = f.get(client, "/p/");
    const auto requests = f.server.requests();
    // Error texts contain spaces and key ids do not, so one field can hold either.
    if (step.want.find(' ') != std::string::npos) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), step.want);
      EXPECT_EQ(requests.size(), sent);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    // Exactly one more request per successful step, so a renewal does not cost an extra call to
    // the store.
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_EQ(requests.back()
                  .Header("Authorization")
                  .rfind("AWS4-HMAC-SHA256 Credential=" + step.want + "/", 0),
              0u);
  }
  // The waits between attempts count too: a throttled request whose
  // back-offs (0.5 s, 1 s, 2 s) pass the renewal point is sent again with
  // new keys.
  const std::string throttled = R"({"__type":"ThrottlingException"})";
  // Four attempts instead of the default three, so that the last one falls after the renewal
  // point.
  Fixture g({{400, throttled}, {400, throttled}, {400, throttled}, {200, "{}"}},
            {{"AWS_ACCESS_KEY_ID", ""},
             {"AWS_SECRET_ACCESS_KEY", ""},
             {"HOME", "/nonexistent"},
             {"AWS_MAX_ATTEMPTS", "4"},
             {"AWS_EC2_METADATA_DISABLED", ""},
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}});
  issued = 0;
  // 302 s less the five minutes is 2 s. The attempts fall at 0, 0.5, 1.5 and 3.5 s, so the first
  // three are signed with IMDS1 and the fourth with IMDS2.
  lifetime = 302;  // renewal due after 2 s
  // The expiry must be worked out on the clock of the client now being served. The first fixture's
  // clock is already ten minutes ahead.
  clock = &g.clock;
  auto got = g.get("/p/");
  ASSERT_TRUE(got.ok()) << got.status().message();
  const auto requests = g.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(g.sleeps.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_NE(
        requests[i].Header("Authorization").find(i < 3 ? "Credential=IMDS1/" : "Credential=IMDS2/"),
        std::string::npos)
        << i;
  }
}

// Every secret of every source, and the decrypted values, are searched for
// in all log output at the most detailed level and in every error text.
// AWS_CA_BUNDLE, else the profile's ca_bundle, is the one set of roots
// trusted for the store and the token service, both over TLS here with a
// throw-away certificate that no system trusts.
TEST(Client, ACaBundleIsTrustedForEveryEndpoint) {
  qv::testing::TempDir dir;
  const std::string pem = HttpTestServer::CertificatePem();
  const std::string good = dir.Write("good.pem", pem);
  // Valid roots that did not issue the test server's certificate: this bundle loads well, and the
  // connection must then fail.
  const std::string other = dir.Write("other.pem", std::string(xnet::EmbeddedRootsPem()));
  std::string padded = pem;
  // Line breaks after the certificate keep the PEM valid, so the file at the limit must still work
  // and one byte more must fail for its size alone.
  padded.resize(kMaxCaBundleBytes, '\n');
  const std::string at_bound = dir.Write("at-bound.pem", padded);
  const std::string past_bound = dir.Write("past-bound.pem", padded + "\n");
  const std::string not_pem = dir.Write("not.pem", "not a certificate\n");
  const std::string token = dir.Write("token", "wi-token");
  // A token service over TLS with the same certificate. Its keys have no session token and no
  // expiry, and the client must accept that.
  HttpTestServer sts(
      [](const ReceivedRequest&) {
        return HttpTestServer::Response(
            200, "OK",
            "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
            "<AccessKeyId>STSKEY</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
            "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>");
      },
      true);
  // Blanks the fixture's keys so that credentials have to come from the token service, which needs
  // a trusted connection before the store is contacted.
  const Env web_identity{{"AWS_ACCESS_KEY_ID", ""},
                         {"AWS_SECRET_ACCESS_KEY", ""},
                         {"AWS_WEB_IDENTITY_TOKEN_FILE", token},
                         {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                         {"AWS_ENDPOINT_URL_STS", sts.url()}};
  const std::string load = "CaBundleLoad: CA bundle ";
  const std::string store = " for the parameter store: ";
  // The two places a bundle can be named, whether the token service takes part, and the outcome.
  // The name also becomes part of a file name below, so it must not contain a slash.
  struct Case {
    const char* name;
    std::string env_bundle, profile_bundle;
    bool sts;
    std::string want;  // "" succeeds; else the start of the error
  };
  // The environment's bundle wins even when it cannot be read: the absent file is an error
  // although the profile names a good one. With unsuitable roots and web identity the first
  // connection to fail is the one to the token service, hence WebIdentityErr instead of
  // RequestError.
  const Case cases[] = {
      {"environment", good, "", false, ""},
      {"profile", "", good, false, ""},
      {"token service too", good, "", true, ""},
      {"at the bound", at_bound, "", false, ""},
      {"none: the system's roots", "", "", false, "RequestError"},
      {"the environment wins", other, good, false, "RequestError"},
      {"only the bundle, not the system's roots", other, "", true, "WebIdentityErr"},
      {"absent", dir.Path("absent.pem"), good, false,
       load + dir.Path("absent.pem") + store + "open: no such file or directory"},
      {"a directory", dir.path(), "", false, load + dir.path() + store + "read: is a directory"},
      {"past the bound", past_bound, "", false, load + past_bound + store + "larger than 4 MiB"},
      {"not PEM", "", not_pem, false, load + not_pem + store + "invalid PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env{{"HOME", dir.path()}, {"AWS_CA_BUNDLE", c.env_bundle}, {"AWS_CONFIG_FILE", ""}};
    // Written for each case, with an empty ca_bundle where the profile should name none. That must
    // count as not set.
    env["AWS_CONFIG_FILE"] = dir.Write(std::string("config-") + c.name,
                                       "[default]\nca_bundle = " + c.profile_bundle + "\n");
    if (c.sts) env.insert(web_identity.begin(), web_identity.end());
    // The token service is shared by the cases, so its requests are counted as a difference. The
    // store's server is new each time.
    const size_t sts_asked = sts.requests().size();
    Fixture f({{200, R"({"Parameters":[]})"}}, env, true);
    auto got = f.get("/p/", "");
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(f.server.requests().size(), 1u);
      EXPECT_EQ(sts.requests().size() - sts_asked, c.sts ? 1u : 0u);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message().rfind(c.want, 0), 0u) << got.status().message();
    // An untrusted certificate or an unusable bundle must stop the client before the store has
    // seen a request.
    EXPECT_TRUE(f.server.requests().empty());
  }
}

TEST(Client, SecretsNeverReachTheLogOrAnError) {
  qv::testing::TempDir dir;
  // Distinct marker strings, so that a plain search for a substring can find them in any text. Key
  // ids are not among them.
  const std::vector<std::string> secrets{
      "wi-secret-token-xyz", "sts-secret-key-xyz", "sts-session-xyz", "decrypted-value-xyz",
      "env-secret-xyz",      "env-session-xyz",    "proc-secret-xyz", "proc-session-xyz",
      "base-secret-xyz",     "role-secret-xyz",    "role-session-xyz"};
  // Profiles whose command prints the keys, then fails in some way.
  const std::string keys =
      R"({"Version":1,"AccessKeyId":"PROCKEY","SecretAccessKey":"proc-secret-xyz",)"
      R"("SessionToken":"proc-session-xyz")";
  const std::string printer = dir.Write("print-keys", keys + "}");
  std::string profiles;
  // The failing commands still print the keys first: one then exits with 1, one adds a stray comma
  // that spoils the JSON, and one gives an expiry in the past. An error that quoted the command's
  // output would leak them.
  for (const auto& [name, command] : std::vector<std::pair<std::string, std::string>>{
           {"ok", "cat " + printer},
           {"exit-1", "cat " + printer + "; exit 1"},
           {"bad-json", "cat " + printer + "; echo ,"},
           {"expired", "printf '%s' '" + keys + R"(,"Expiration":"2001-01-01T00:00:00Z"}')"}}) {
    profiles += "[profile " + name + "]\ncredential_process = " + command + "\n";
  }
  // Role profiles whose source is a key pair or a command, that assume
  // their role or fail to.
  profiles +=
      "[profile base]\naws_access_key_id = BASEKEY\naws_secret_access_key = base-secret-xyz\n"
      "aws_session_token = base-session-xyz\n";
  for (const auto& [name, source, extra] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"role-ok", "base", ""},
           {"role-via-process", "ok", ""},
           {"role-refused", "base", ""},
           {"role-garbage", "base", ""},
           {"role-via-expired", "expired", ""},
           {"role-via-exit-1", "exit-1", ""},
           {"role-loop", "role-loop-2", ""},
           {"role-loop-2", "role-loop", ""},
           {"role-mfa", "base", "mfa_serial = arn:aws:iam::1:mfa/p\n"}}) {
    profiles += "[profile " + name + "]\nrole_arn = arn:aws:iam::1:role/" + name +
                "\nsource_profile = " + source + "\n" + extra;
  }
  std::filesystem::create_directories(dir.Path(".aws"));
  dir.Write(".aws/config", profiles);
  HttpTestServer sts([](const ReceivedRequest& r) {
    // The trailing "&" matters: the web identity action begins with the same letters, and without
    // it those requests would be taken for this one.
    if (r.body.find("Action=AssumeRole&") == 0) {
      if (r.body.find("role-refused") != std::string::npos) {
        return HttpTestServer::Response(
            403, "Forbidden",
            "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not allowed</Message>"
            "</Error></ErrorResponse>");
      }
      // A cut-off answer with a secret in it, so that a parse error quoting its input would be
      // caught.
      if (r.body.find("role-garbage") != std::string::npos) {
        return HttpTestServer::Response(
            200, "OK", "<AssumeRoleResponse><SecretAccessKey>role-secret-xyz</SecretAccessKey>");
      }
      return HttpTestServer::Response(
          200, "OK",
          "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ROLEKEY</AccessKeyId>"
          "<SecretAccessKey>role-secret-xyz</SecretAccessKey><SessionToken>role-session-xyz"
          "</SessionToken></Credentials></AssumeRoleResult></AssumeRoleResponse>");
    }
    return HttpTestServer::Response(
        200, "OK",
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
        "<AccessKeyId>STSKEY</AccessKeyId><SecretAccessKey>sts-secret-key-xyz</SecretAccessKey>"
        "<SessionToken>sts-session-xyz</SessionToken></Credentials>"
        "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>");
  });
  const std::string served =
      R"({"Parameters":[{"Name":"/p/api-token","Value":"decrypted-value-xyz"}]})";
  // A plain service error with no secret of its own. It checks the texts and log lines written
  // around a failed request.
  const std::string echoing = R"({"__type":"ValidationException","message":"bad"})";

  std::vector<std::string> errors;
  testsupport::LogCapture capture;
  // The most detailed level is set before any client runs, as a leak at a level that is switched
  // off would go unnoticed.
  log::SetLevel(log::kSource);
  for (bool web_identity : {true, false}) {
    // A good page, a server error whose body holds the page, a refusal, and a page with rubbish
    // after it. The second and the last put the decrypted value where an error text might quote
    // the body.
    for (const auto& answers : std::vector<std::vector<Answer>>{
             {{200, served}}, {{500, served}}, {{400, echoing}}, {{200, served + "garbage"}}}) {
      Env env{{"AWS_SESSION_TOKEN", "env-session-xyz"},
              {"AWS_SECRET_ACCESS_KEY", "env-secret-xyz"}};
      if (web_identity) {
        // Assigning replaces the whole map, so the session token set above is gone in this branch.
        env = {{"AWS_ACCESS_KEY_ID", ""},
               {"HOME", dir.path()},
               {"AWS_WEB_IDENTITY_TOKEN_FILE", dir.Write("token", "wi-secret-token-xyz")},
               {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
               {"AWS_ENDPOINT_URL_STS", sts.url()}};
      }
      Fixture f(answers, env);
      auto got = f.get("/p/", "");
      if (!got.ok()) errors.push_back(got.status().message());
    }
    for (const char* profile :
         {"ok", "exit-1", "bad-json", "expired", "role-ok", "role-via-process", "role-refused",
          "role-garbage", "role-via-expired", "role-via-exit-1", "role-loop", "role-mfa"}) {
      Fixture f({{200, served}}, {{"AWS_ACCESS_KEY_ID", ""},
                                  {"AWS_SECRET_ACCESS_KEY", ""},
                                  {"HOME", dir.path()},
                                  {"AWS_ENDPOINT_URL_STS", sts.url()},
                                  {"AWS_PROFILE", profile}});
      auto got = f.get("/p/", "");
      if (!got.ok()) errors.push_back(got.status().message());
    }
    // The token service failing, and the token file missing.
    Fixture f({{200, served}}, {{"AWS_ACCESS_KEY_ID", ""},
                                {"HOME", dir.path()},
                                {"AWS_WEB_IDENTITY_TOKEN_FILE", dir.Path("token")},
                                {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                                {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"}});
    auto got = f.get("/p/", "");
    if (!got.ok()) errors.push_back(got.status().message());
  }
  log::SetLevel(log::kDebug);
  // Each of the two rounds gives 13 errors: three of the four scripts, nine of the twelve profiles
  // and the unreachable token service. That the count is reached shows that the failing paths
  // really failed.
  EXPECT_GE(errors.size(), 26u);
  std::vector<std::string> lines = capture.lines();
  // An empty capture would let the search below pass without having looked at anything.
  EXPECT_FALSE(lines.empty());
  lines.insert(lines.end(), errors.begin(), errors.end());
  for (const auto& line : lines) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace qv::awsps
