// What the registry tells a checker beyond the agent's needs: where within
// its source each option was set, and every entry a source dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/test_registry.h"

namespace qv::config {
namespace {

using testing::TempDir;
using testing::TestRegistry;

// An in-memory store that answers with all its matches in a single page, so the second argument of
// GetParametersByPath() can be ignored.
class ListStore : public ParameterStore {
 public:
  explicit ListStore(std::vector<std::pair<std::string, std::string>> params)
      : params_(std::move(params)) {}
  Result<std::optional<Page>> GetParametersByPath(const std::string& path,
                                                  const std::string&) override {
    Page page;
    for (const auto& [name, value] : params_) {
      // A plain text prefix, not a path component: "/p" would also match "/pq/x". Matches keep the
      // order of the list.
      if (name.compare(0, path.size(), path) == 0)
        page.parameters.push_back(Parameter{name, value});
    }
    return std::optional<Page>(std::move(page));
  }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// Gives "" both for an option with no entry and for one whose entry is empty, so a check against
// "" does not tell the two apart.
std::string origin(const Config& c, const std::string& name) {
  auto it = c.origins().find(name);
  return it == c.origins().end() ? "" : it->second;
}

TEST(OriginsTest, NameTheFileAndTheParameterThatSetEachOption) {
  TempDir dir;
  const std::string one = dir.Write("one.conf", R"({"log-level": 5, "log-dir": "/one"})");
  const std::string two = dir.Write("two.conf", R"({"log-level": 6, "aggr-uri": "b.sock"})");
  // Files are consulted in the order of this comma-separated list.
  TestRegistry r(one + "," + two);
  r.DeclareOptions();
  // host-id is under both prefixes and takes its value from /p, the first one listed; api-token
  // exists only under /q, which shows that the second prefix is read too.
  r.store = std::make_unique<ListStore>(std::vector<std::pair<std::string, std::string>>{
      {"/p/host-id", "9"}, {"/q/host-id", "10"}, {"/q/api-token", "tok"}, {"/p/log-dir", "/p"}});
  // The store prefixes themselves arrive through the environment, so the store can be read only
  // after that variable is known.
  r.env = {"QV_PARAMETER_STORE_PREFIX=/p,/q", "QV_DRY_RUN=true"};
  r.cmdline = {"--aggr-uri=c.sock"};
  ASSERT_TRUE(r.cfg->Parse().ok());

  EXPECT_EQ(origin(*r.cfg, "log-level"), one);  // the first file that names it wins
  EXPECT_EQ(origin(*r.cfg, "log-dir"), one);    // over the store
  EXPECT_EQ(origin(*r.cfg, "host-id"), "/p/host-id");
  EXPECT_EQ(origin(*r.cfg, "api-token"), "/q/api-token");
  EXPECT_EQ(origin(*r.cfg, "aggr-uri"), "");  // the command line over the second file
  EXPECT_EQ(origin(*r.cfg, "dry-run"), "");
  // An empty origin does not mean unset: the source is still recorded.
  EXPECT_EQ(r.Source("aggr-uri"), "cmdline");

  // Init() discards the origins gathered by the preceding Parse().
  r.cfg->Init();
  EXPECT_TRUE(r.cfg->origins().empty());
}

std::vector<std::string> texts(const std::vector<Dropped>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) {
    out.push_back(d.source + "|" + d.origin + "|" + d.name + "|" + d.text + "|" + d.why);
  }
  // Sorting makes the comparison independent of reporting order. Duplicates are kept, so an entry
  // told twice would still fail the test.
  std::sort(out.begin(), out.end());
  return out;
}

// Every entry that assigns nothing is told once (the discovery pass keeps
// quiet), and what a higher source shadows is not a drop; the values
// assigned are those of a registry that tells nobody.
TEST(DroppedTest, EachIgnoredEntryIsToldOnceWithItsReason) {
  TempDir dir;
  // Only host-id takes effect from this file: api_token is spelled with an underscore and matches
  // no option, version is refused here, and log-dir is overridden by the command line.
  const std::string file =
      dir.Write("a.conf", R"({"api_token": "t", "version": true, "log-dir": "/f", "host-id": 3})");
  TestRegistry r(file);
  r.DeclareOptions();
  r.store = std::make_unique<ListStore>(std::vector<std::pair<std::string, std::string>>{
      {"/p/log-levl", "5"}, {"/p/dry-run", "maybe"}, {"/p/help", "1"}});
  // Variable names are mapped to option names before they are reported: QV_HOST_ID appears as
  // host-id.
  r.env = {"QV_PARAMETER_STORE_PREFIX=/p", "QV_HOST_ID=12a4", "QV_LOG_LEVL=5", "QV_VERSION=1",
           "QV_LOG_DIR=/env"};
  r.cmdline = {"--log-dir=/cmd"};
  ASSERT_TRUE(r.cfg->Parse().ok());
  // Here host-id is valid but the file already set it, so 4 is neither assigned nor reported. The
  // other two entries are dropped, one for its value and one for its name.
  r.cfg->SetMultipleWithSource(kSourceApi,
                               {{"log-level", "x"}, {"no-such", "1"}, {"host-id", "4"}});

  // The fields are source, origin, name, text and reason. Only the file entries carry an origin;
  // those from the store, the environment and the API leave it empty.
  EXPECT_EQ(texts(r.dropped), (std::vector<std::string>{
                                  "api||log-level|x|parse error",
                                  "api||no-such|1|no such flag -no-such",
                                  "awsps||dry-run|maybe|parse error",
                                  "awsps||help|1|only the command line sets it",
                                  "awsps||log-levl|5|no such flag -log-levl",
                                  "cfgfile|" + file + "|api_token|t|no such flag -api_token",
                                  "cfgfile|" + file + "|version|true|only the command line sets it",
                                  "environ||host-id|12a4|parse error",
                                  "environ||log-levl|5|no such flag -log-levl",
                                  "environ||version|1|only the command line sets it",
                              }));
  // The environment outranks the file, but its 12a4 was rejected, so it does not block the file's
  // 3.
  EXPECT_EQ(r.Value("host-id"), "3");
  EXPECT_EQ(r.Value("log-dir"), "/cmd");
  EXPECT_EQ(r.exit_code, -1);
}

}  // namespace
}  // namespace qv::config
