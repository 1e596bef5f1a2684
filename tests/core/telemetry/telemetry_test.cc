/*
 * Checks how metric names are reduced to lower-case components and how a sample unfolds into
 * observations, one per stored point in order, each carrying the sample's host and second.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace qv::telemetry {
namespace {

TEST(ScrubMetricNameComponent, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"GetApiTraffic", "getapitraffic"},
      {"sys.GetMissedMultiticks", "sys_getmissedmultiticks"},
      {"qv-docdb-control", "qv_docdb_control"},
      {"-a--b-", "a_b_"},
      {"...", ""},
      {"", ""},
      {"_", ""},
      {"a?b", "a?b"},
      {"A B", "a_b"},
      {"caf\xc3\xa9", "caf_"},
      {"\xc3\xa9x", "x"},
      {"v2", "v2"},
      {"Z_9", "z_9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << "input: " << c.in;
    // Scrubbing may shorten a name but must not lengthen it: "-a--b-" goes from 6 bytes to 4, as
    // the leading dash vanishes and the double dash folds into one underscore.
    EXPECT_LE(ScrubMetricNameComponent(c.in).size(), c.in.size());
  }
}

TEST(GetObservations, OnePerPointWithSampleHostAndSecond) {
  Sample s{7, 1000, {}};
  s.Put({"a.b", 2, kTypeCounter});
  s.Put({"x", 0.5, kTypeGauge});
  s.Put({"x", 0.75, kTypeGauge});  // replaces the earlier value
  auto obs = GetObservations(s);
  // Two, not three: the second "x" overwrites the first in place, so it stays behind "a.b".
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0], (Observation{7, "a.b", 2, kTypeCounter, 1000, 0}));
  EXPECT_EQ(obs[1], (Observation{7, "x", 0.75, kTypeGauge, 1000, 0}));
  EXPECT_TRUE(s.Has("x"));
  EXPECT_FALSE(s.Has("y"));
  EXPECT_EQ(s.GetNumMetrics(), 2u);
}

TEST(GetObservations, EmptySampleGivesNone) {
  EXPECT_TRUE(GetObservations(Sample{1, 2, {}}).empty());
}

}  // namespace
}  // namespace qv::telemetry
