// Our signer against the JavaScript SDK's own signer: the same requests,
// credentials and time must give the same Authorization header.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "awsps/sigv4.h"
#include "testing/temp_dir.h"

namespace qv::awsps {
namespace {

// One request with the credentials, scope and time it is signed with. Both signers work from the
// same Case, so a differing header means that they sign differently and not that they were asked
// differently.
struct Case {
  SignInput in;
  Credentials creds;
  const char* region;
  const char* service;
  int64_t unix_time;
};

// The query as the SDK holds it before sending: names and values decoded.
std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the %: `x%2Fy` becomes `x/y`, while a % nearer the end
    // is copied as it is, and so is a `+`. stoi throws when the pair does not begin with a number,
    // so the cases must hold well-formed escapes.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs the node script over every case and returns its headers in order.
std::vector<std::string> nodeSign(const std::vector<Case>& cases) {
  nlohmann::json in = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json headers = nlohmann::json::object();
    std::string host;
    for (const auto& h : c.in.headers) {
      // The host travels as a member of its own and is kept out of `headers`. The comparison is
      // exact, so a case has to spell the name `Host`. The rest go into a JSON object, where a
      // repeated name would keep just its last value.
      if (h.name == "Host") {
        host = h.value;
      } else {
        headers[h.name] = h.value;
      }
    }
    nlohmann::json query = nlohmann::json::object();
    for (size_t start = 0; start < c.in.query.size();) {
      size_t amp = c.in.query.find('&', start);
      // The last pair has no & behind it. Taking the end of the text instead puts `start` one past
      // the size, which ends the loop; an empty query never enters it.
      if (amp == std::string::npos) amp = c.in.query.size();
      std::string piece = c.in.query.substr(start, amp - start);
      size_t eq = piece.find('=');
      // A name without = gets an empty value, since substr with npos as its length gives the whole
      // piece. As with the headers, a name given twice would keep its last value.
      query[decode(piece.substr(0, eq))] =
          eq == std::string::npos ? "" : decode(piece.substr(eq + 1));
      start = amp + 1;
    }
    nlohmann::json r{{"method", c.in.method},
                     {"host", host},
                     {"path", c.in.path},
                     {"query", query},
                     {"headers", headers},
                     {"body", c.in.body},
                     {"region", c.region},
                     {"service", c.service},
                     {"accessKeyId", c.creds.access_key_id},
                     {"secretAccessKey", c.creds.secret_access_key},
                     {"date", AmzDate(std::chrono::system_clock::from_time_t(c.unix_time))}};
    // Without a token the member is left out altogether and not sent as an empty text.
    if (!c.creds.session_token.empty()) r["sessionToken"] = c.creds.session_token;
    in.push_back(r);
  }
  qv::testing::TempDir dir;
  // The requests go through a file, so quotes and other characters in the bodies need no quoting
  // for the shell. dump throws on text that is not UTF-8, which limits what a body may hold. The
  // directory has to outlive the command that reads from it.
  const std::string input = dir.Write("in.json", in.dump());
  const std::string cmd = std::string(QV_NODE) + " " + QV_SIGV4_SCRIPT + " < " + input;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << "node signer failed (tests/node/sigv4 installed?)";
  auto j = nlohmann::json::parse(out, nullptr, false);
  // parse is told not to throw, so output that is not JSON gives a discarded value, which is no
  // array either. The empty list then fails the size check in the test.
  if (!j.is_array()) return {};
  return j.get<std::vector<std::string>>();
}

TEST(Sigv4Node, SameAuthorizationAsTheSdkSigner) {
  // The secret here and the token below hold /, + and =, so an encoding applied to them on the way
  // to one of the signers would change the signature.
  const Credentials plain{"AKIDPLAIN", "plain/secret+key=", "", ""};
  const Credentials session{"ASIATEMP", "temp-secret", "FwoGZXIvYXdzEJr//////////token+/=", ""};
  const std::vector<xnet::Header> ssm{{"Host", "ssm.eu-west-1.amazonaws.com"},
                                      {"Content-Type", "application/x-amz-json-1.1"},
                                      {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
  // Takes the list by value, so `ssm` stays as it is for the other cases.
  auto with = [](std::vector<xnet::Header> h, xnet::Header extra) {
    h.push_back(std::move(extra));
    return h;
  };
  // Between them the rows cover a session token, a host with a port, an empty body, a body with
  // two-byte UTF-8 characters, a path with an escape and dot segments, an unsorted query with an
  // encoded slash, and a header value with surplus blanks.
  const std::vector<Case> cases{
      {{"POST", "/", "", ssm, R"({"Path":"/qv/","WithDecryption":true})"},
       plain,
       "eu-west-1",
       "ssm",
       1765700000},
      {{"POST", "/", "", ssm, R"({"NextToken":"AAE=","Path":"/","WithDecryption":true})"},
       session,
       "eu-west-1",
       "ssm",
       1765700001},
      {{"POST", "/", "", {{"Host", "127.0.0.1:40123"}, ssm[1], ssm[2]}, "{}"},
       session,
       "us-east-1",
       "ssm",
       1700000000},
      {{"POST", "/", "", ssm, ""}, plain, "ap-southeast-2", "ssm", 1600000000},
      {{"POST", "/base/path/", "", ssm, "{\"Path\":\"/\xc3\xa9t\xc3\xa9/\"}"},
       plain,
       "eu-west-1",
       "ssm",
       1765700000},
      {{"GET", "/a%20b/./c/../d", "", {{"Host", "example.com"}}, ""},
       plain,
       "us-east-1",
       "svc",
       1440938160},
      {{"GET", "/", "b=2&a=1&c=x%2Fy", {{"Host", "example.com"}}, ""},
       session,
       "us-east-1",
       "svc",
       1440938160},
      {{"POST", "/", "", with(ssm, {"X-Custom", "  spaced   out  "}), "x"},
       plain,
       "eu-west-1",
       "ssm",
       1765700000},
  };
  const auto want = nodeSign(cases);
  // Has to end the test on a mismatch, because the loop indexes `want` by case number.
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string got;
    // Sign returns several headers. `got` stays empty if none of them is Authorization, and the
    // comparison then shows the missing header as a difference.
    for (const auto& h : Sign(c.in, c.creds, c.region, c.service,
                              std::chrono::system_clock::from_time_t(c.unix_time))) {
      if (h.name == "Authorization") got = h.value;
    }
    EXPECT_EQ(got, want[i]) << "case " << i;
  }
}

}  // namespace
}  // namespace qv::awsps
