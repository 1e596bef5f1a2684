// The signer against published Signature Version 4 examples.
#include "awsps/sigv4.h"

#include <gtest/gtest.h>

namespace qv::awsps {
namespace {

using std::chrono::system_clock;

// tm counts years from 1900 and months from 0, so 115, 7 and 30 give 2015-08-30, here at 12:36:00.
// timegm reads the fields as UTC; mktime would shift the time by the machine's zone and change the
// signatures.
system_clock::time_point at20150830() {
  std::tm tm{};
  tm.tm_year = 115;
  tm.tm_mon = 7;
  tm.tm_mday = 30;
  tm.tm_hour = 12;
  tm.tm_min = 36;
  return system_clock::from_time_t(timegm(&tm));
}

// These belong to the expected signatures: another character in either text changes every one of
// them. The session token is empty, so no token header appears among the signed ones.
const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", ""};

// Looks the header up by name, so the vectors do not depend on the order in which Sign returns its
// headers. The empty text for a missing header matches no expected value.
std::string authorization(const std::vector<xnet::Header>& added) {
  for (const auto& h : added) {
    if (h.name == "Authorization") return h.value;
  }
  return "";
}

TEST(Sigv4, KnownVectors) {
  struct Case {
    const char* name;
    SignInput in;
    const char* region;
    const char* service;
    const char* want;
  };
  // x-amz-date is among the signed headers although no row supplies it: Sign adds it from the time
  // it is given. The second row adds a query and a header that sorts before host.
  const Case cases[] = {
      {"get-vanilla",
       {"GET", "/", "", {{"Host", "example.amazonaws.com"}}, ""},
       "us-east-1",
       "service",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"iam-list-users",
       {"GET",
        "/",
        "Action=ListUsers&Version=2010-05-08",
        {{"Host", "iam.amazonaws.com"},
         {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        ""},
       "us-east-1",
       "iam",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorization(Sign(c.in, kExample, c.region, c.service, at20150830())), c.want)
        << c.name;
  }
}

TEST(Sigv4, SessionTokenIsSentAndSigned) {
  Credentials creds = kExample;
  creds.session_token = "token/with+chars=";
  auto added =
      Sign({"POST", "/", "", {{"Host", "h"}}, "{}"}, creds, "eu-west-1", "ssm", at20150830());
  // Guards the indexing below, which also fixes the order of the added headers: date, token,
  // authorization.
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].name, "X-Amz-Date");
  EXPECT_EQ(added[0].value, "20150830T123600Z");
  EXPECT_EQ(added[1].name, "X-Amz-Security-Token");
  EXPECT_EQ(added[1].value, creds.session_token);
  // The comma at the end of the searched text shows that the token is the last signed name and
  // that nothing follows it in the list.
  EXPECT_NE(added[2].value.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

TEST(Sigv4, CanonicalForm) {
  struct Case {
    SignInput in;
    const char* want_prefix;  // method, path, query and headers of the canonical request
  };
  // In the second path `.` is dropped, `..` takes `b` away, the doubled slash collapses and the
  // final slash stays, which leaves /a/c/d/. In the third the % of %20 is itself encoded to %25,
  // giving %2520. In the query a=1 comes before a=x%20y, so pairs with equal names are ordered by
  // value.
  const Case cases[] = {
      // Paths: empty, dot segments and doubled slashes resolved; the encoded
      // path encoded once more.
      {{"GET", "", "", {{"Host", "h"}}, ""}, "GET\n/\n\nhost:h\n"},
      {{"GET", "/a/./b/../c//d/", "", {{"Host", "h"}}, ""}, "GET\n/a/c/d/\n\nhost:h\n"},
      {{"GET", "/a%20b/", "", {{"Host", "h"}}, ""}, "GET\n/a%2520b/\n\nhost:h\n"},
      // Query pairs sorted and encoded.
      {{"GET", "/", "b=2&a=x y&a=1", {{"Host", "h"}}, ""}, "GET\n/\na=1&a=x%20y&b=2\nhost:h\n"},
      // Header names lower-cased and sorted, values trimmed, blanks folded,
      // repeated headers joined.
      {{"GET", "/", "", {{"X-B", "  one   two "}, {"Host", "h"}, {"x-b", "three"}}, ""},
       "GET\n/\n\nhost:h\nx-b:one two,three\n\nhost;x-b\n"},
  };
  for (const auto& c : cases) {
    std::string got = CanonicalRequest(c.in, HexSha256(""));
    // Compares the beginning alone, so a row may stop where its point is made. The last row goes
    // on to the list of signed names, where the repeated header appears once; the payload hash at
    // the end is left out.
    EXPECT_EQ(got.substr(0, std::string(c.want_prefix).size()), c.want_prefix) << got;
  }
  EXPECT_EQ(HexSha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qv::awsps
