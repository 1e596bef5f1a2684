#include "qv-docdb-control-check/nearest.h"

#include <gtest/gtest.h>

namespace qv::docdbcontrolcheck {
namespace {

const std::vector<std::string> kNames = {
    "aggr-bin-proto", "aggr-uri",   "api-token", "api-uri", "config-file", "dry-run",
    "fetch-config",   "host-id",    "lock-dir",  "log-dir", "log-level",   "log-type",
    "proxy-uri",      "skip-certs", "h",         "help",    "version",
};

TEST(NearestNameTest, SlipsOfTheHandFindTheOption) {
  struct Case {
    const char* typed;
    const char* nearest;  // "" = none
  } cases[] = {
      {"api_token", "api-token"},       // underscore for dash
      {"API-TOKEN", "api-token"},       // case
      {"host-idd", "host-id"},          // one extra
      {"log-levl", "log-level"},        // one missing
      {"lgo-dir", "log-dir"},           // two neighbours swapped
      {"fetch_confg", "fetch-config"},  // two slips in a long name
      {"proxy-url", "proxy-uri"},       // one changed
      {"api-tok", "api-token"},         // two missing: a third of nine
      {"api", ""},                      // too short to guess from
      {"token", ""},                    // api-token is four away
      {"completely-different", ""},
      {"", ""},
      {"x", ""},  // one character wrong of one is no slip, not "h"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = NearestName(c.typed, kNames);
    EXPECT_EQ(got.value_or(""), c.nearest);
  }
}

TEST(NearestNameTest, TiesGoToTheFirstCandidate) {
  EXPECT_EQ(NearestName("ab-x", {"ab-y", "ab-z"}).value_or(""), "ab-y");
  EXPECT_EQ(NearestName("ab-x", {"ab-z", "ab-y"}).value_or(""), "ab-z");
}

TEST(EditDistanceTest, CountsEditsWithDashUnderscoreAndCaseAlike) {
  EXPECT_EQ(EditDistance("api_token", "api-token"), 0u);
  EXPECT_EQ(EditDistance("HOST-ID", "host-id"), 0u);
  EXPECT_EQ(EditDistance("ab", "ba"), 1u);
  EXPECT_EQ(EditDistance("", "abc"), 3u);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
}

}  // namespace
}  // namespace qv::docdbcontrolcheck
