/*
 * Checks how a revision query is resolved to a source and what then reaches the repository server.
 * A table test calls the selection function directly on hand-built applications, covering both its
 * results and its error texts. The fixture-based tests go through the service methods instead, as
 * different users, and compare the answers with the requests the repository server recorded. Their
 * setup adds a project with a signature key and a chart application, and waits for both
 * applications to be listed before a test body runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/application/internal.h"
#include "server/application/test_fixture.h"
#include "test/env/eventually.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Leaving out `chart` gives a source with an empty chart name, which the service treats as not
// being a chart.
v1alpha1::ApplicationSource Source(const std::string& url, const std::string& chart = "") {
  v1alpha1::ApplicationSource s;
  s.repo_url = url;
  s.chart = chart;
  return s;
}

// Which source a query names, and the refusals; the wrappings are those the methods add.
TEST(SourceSelection, ByIndexAndVersionId) {
  // The two history entries cover both ways of recording: ID 4 has only a single source, ID 7 only
  // a list. The IDs differ from the positions, so a lookup by position would fail.
  v1alpha1::Application single;
  single.spec.source = Source("https://example.com/one.git");
  single.status.history.push_back({.id = 4, .source = Source("https://example.com/old.git")});
  single.status.history.push_back(
      {.id = 7,
       .sources = {Source("https://example.com/h1.git"), Source("https://example.com/h2.git")}});
  // Has several current sources but no history, so asking it for any version reaches the
  // empty-history error.
  v1alpha1::Application three;
  three.spec.sources = {Source("https://example.com/a.git"), Source("https://example.com/b.git"),
                        Source("https://example.com/c.git")};
  v1alpha1::Application empty;

  // `app` points at the locals above, which outlive the table. An empty `index` or `version`
  // stands for a field the query leaves out.
  struct Case {
    const v1alpha1::Application* app;
    std::optional<int32_t> index, version;
    std::string want;  // a repository URL, or the error text
  };
  for (const Case& c : std::vector<Case>{
           {&single, {}, {}, "https://example.com/one.git"},
           {&three, {}, {}, "https://example.com/a.git"},
           {&three, 2, {}, "https://example.com/c.git"},
           {&single, 1, {}, "source index 1 not found because there is only 1 source"},
           {&three, 3, {}, "source index 3 not found because there are only 3 sources"},
           {&single, {}, 4, "https://example.com/old.git"},
           {&single, 1, 7, "https://example.com/h2.git"},
           {&single,
            {},
            9,
            "error getting source by version ID: revision history not found for version ID 9"},
           {&three,
            {},
            1,
            "error getting source by version ID: version ID 1 not found because the app has no "
            "history"},
           {&single, -1, {}, "source index -1 is not valid"},
           {&empty, {}, {}, "the application has no sources"},
       }) {
    SCOPED_TRACE(c.want);
    auto got = GetAppSourceBySourceIndexAndVersionId(*c.app, c.index, c.version);
    // The prefix of `want` decides which outcome is expected, so error texts in the table must not
    // begin with it.
    if (c.want.starts_with("https://")) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->repo_url, c.want);
    } else {
      ASSERT_FALSE(got);
      // The whole message is compared, so the prefix added for version lookups is checked too.
      EXPECT_EQ(got.error().message(), c.want);
      // An index the application lacks is the caller's mistake.
      EXPECT_EQ(errors::CodeOf(got.error()) == errors::Code::kInvalidArgument,
                c.want.starts_with("source index"));
    }
  }
}

class RevisionsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // The base setup runs first because the lines below already use `cp_`.
    ServiceFixture::SetUp();
    auto spec = OpenProjectSpec();
    // One listed key is enough to make the service request signature checks for applications of
    // this project.
    spec["signatureKeys"] = json::array({{{"keyID", "4AEE18F83AFDEB23"}}});
    cp_.AddProject("signed", spec);
    cp_.AddApplication("verified", "signed");
    auto chart = cp_.AddApplication("chart", "default");
    chart["spec"]["source"] = {
        {"repoURL", "https://charts.example.com"}, {"chart", "web"}, {"targetRevision", "1.2.3"}};
    cp_.api().Update(chart);
    // Waiting for the chart application merely to exist would not be enough, since it is created
    // first and given its chart by a later update. The condition therefore looks for the `chart`
    // field itself.
    ASSERT_TRUE(testenv::Eventually([&] {
      auto lister = apps_->MakeLister({"dovivudu.re", "applications"}).Namespace(cp_.ns());
      auto cached = lister.Get("chart");
      return lister.Get("verified") && cached && (**cached)["spec"]["source"].contains("chart");
    }));
  }
};

// The signature is checked exactly when the project lists a key; the revision and the
// repository reach the repository server as asked.
TEST_F(RevisionsTest, RevisionMetadataChecksSignaturesOfSignedProjects) {
  auto plain = service().RevisionMetadata(As("admin"), {.name = "guestbook", .revision = "abc"});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->message, "commit abc");
  auto signed_ = service().RevisionMetadata(As("admin"), {.name = "verified", .revision = "def"});
  ASSERT_TRUE(signed_) << signed_.error().message();
  // Requests are recorded in call order, so entry 0 belongs to `guestbook` and entry 1 to
  // `verified`. The size is asserted before either is indexed.
  const auto asked = repo_server_->Received().revision_metadata;
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].check_signature);
  EXPECT_TRUE(asked[1].check_signature);
  EXPECT_EQ(asked[1].revision, "def");
  EXPECT_EQ(asked[1].repo->repo, "https://example.com/repo.git");

  // The selection error arrives here with the prefix the service method adds, unlike in the table
  // test above.
  auto bad_index = service().RevisionMetadata(
      As("admin"), {.name = "guestbook", .revision = "x", .source_index = 1});
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().message(),
            "error getting app source by source index and version ID: source index 1 not found "
            "because there is only 1 source");
  // The access error comes back without any prefix, because the method returns it unchanged.
  auto refused = service().RevisionMetadata(As("carol"), {.name = "verified", .revision = "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "permission denied");
}

// Chart details need a chart (a Git source fails before the repository server is asked);
// OCI metadata passes the chart, possibly empty.
TEST_F(RevisionsTest, ChartDetailsAndOCIMetadata) {
  auto details =
      service().RevisionChartDetails(As("alice"), {.name = "chart", .revision = "1.2.3"});
  ASSERT_TRUE(details) << details.error().message();
  // The answer echoes the chart name and the revision, which shows that both were passed on.
  EXPECT_EQ(details->description, "chart web 1.2.3");
  auto git = service().RevisionChartDetails(As("alice"), {.name = "guestbook", .revision = "x"});
  ASSERT_FALSE(git);
  EXPECT_EQ(git.error().message(), "no chart found for application: guestbook");
  // The one recorded request is from the successful call above; the refused one added nothing.
  EXPECT_EQ(repo_server_->Received().chart_details.size(), 1u);

  // The same application that was just refused chart details is accepted here, as its missing
  // chart is no obstacle to OCI metadata.
  auto oci = service().GetOCIMetadata(As("alice"), {.name = "guestbook", .revision = "2.0.0"});
  ASSERT_TRUE(oci) << oci.error().message();
  EXPECT_EQ(oci->version, "2.0.0");
  const auto asked = repo_server_->Received().oci_metadata;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].name, "");
  EXPECT_EQ(asked[0].repo->repo, "https://example.com/repo.git");
}

}  // namespace
}  // namespace vuvedu::server::application
