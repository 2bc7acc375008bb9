/*
 * Runs the badge handler against a fake control plane and checks the SVG it returns. A test stores
 * applications, usually switches badges on in the ConfigMap, sends a query straight to ServeHTTP
 * and reads attributes and texts back through XPath. The fixture is built anew for each test, so
 * applications do not carry over. The programs xmllint and, for the golden test, rsvg-convert have
 * to be installed.
 */
#include "server/badge/badge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "test/controlplane/controlplane.h"
#include "test/env/temp_dir.h"
#include "util/exec/exec.h"
#include "util/io/io.h"
#include "util/settings/settings.h"

namespace vuvedu::server::badge {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// The colours are written out instead of taken from StatusColor, so a changed entry in its table
// makes the tests fail.
const std::string kHealthy = "rgb(11, 97, 42)";
const std::string kProgressing = "rgb(16, 61, 102)";
const std::string kDegraded = "rgb(167, 46, 38)";
const std::string kUnknown = "rgb(115, 31, 77)";
const std::string kOutOfSync = "rgb(189, 115, 0)";
const std::string kOther = "rgb(41, 52, 61)";

// The badges drawn for applications of a fake cluster, read back with xmllint.
class BadgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = kube::DynamicClient::New(cp_.kube().RestConfig());
    ASSERT_TRUE(client);
    client_ = *client;
    mgr_ = std::make_unique<::vuvedu::settings::SettingsManager>(context::Background(), client_,
                                                                 cp_.ns());
  }

  // Reads the whole ConfigMap and writes it back, which keeps its other keys. `mgr_` was built in
  // SetUp, so the tests rely on it noticing a setting written later.
  void EnableBadges() {
    json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
    cm["data"]["statusbadge.enabled"] = "true";
    cp_.api().Update(cm);
  }

  // With the default null `operation_state` the field is not touched, and the badge then has no
  // revision to show.
  void AddApp(const std::string& name, const std::string& health, const std::string& sync,
              const std::string& project = "default", json operation_state = nullptr) {
    json app = cp_.AddApplication(name, project);
    app["status"]["health"]["status"] = health;
    app["status"]["sync"]["status"] = sync;
    if (!operation_state.is_null()) app["status"]["operationState"] = operation_state;
    cp_.api().Update(app);
  }

  // Builds a new handler for each call and skips the HTTP routing. Besides the control-plane
  // namespace, only those matching "team-*" are enabled.
  httpserver::Response Get(const std::string& query) {
    Handler handler(client_, mgr_.get(), cp_.ns(), {"team-*"});
    httpserver::Request r{
        .method = "GET", .target = "/api/badge?" + query, .path = "/api/badge", .query = query};
    httpserver::Response w;
    handler.ServeHTTP(r, w);
    return w;
  }

  // The value of an XPath expression over the badge; the badge must be well-formed XML.
  std::string X(const std::string& svg, const std::string& expr) {
    // Each call overwrites the same file. The message after EXPECT_TRUE is evaluated only on
    // failure, so error() is not called on a successful result.
    const std::string file = dir_.Write("badge.svg", svg);
    auto out = exec::Run({.program = "xmllint", .args = {"--xpath", expr, file}});
    EXPECT_TRUE(out) << expr << ": " << out.error().message() << "\n" << svg;
    return out ? *out : "";
  }
  // An absent element or attribute reads as "", which is what XPath's string() gives for an empty
  // node set. Searching by id with `*` avoids having to name the SVG namespace.
  std::string Attr(const std::string& svg, const std::string& id, const std::string& attr) {
    return X(svg, "string(//*[@id='" + id + "']/@" + attr + ")");
  }
  std::string Text(const std::string& svg, const std::string& id) {
    return X(svg, "string(//*[@id='" + id + "'])");
  }
  std::string Root(const std::string& svg, const std::string& attr) {
    return X(svg, "string(/*/@" + attr + ")");
  }

  // Declared first so that it is destroyed last, after the client and the settings manager that
  // were built on it.
  testcp::ControlPlane cp_;
  std::shared_ptr<kube::DynamicClient> client_;
  std::unique_ptr<::vuvedu::settings::SettingsManager> mgr_;
  testenv::TempDir dir_;
};

TEST_F(BadgeTest, DisabledBadgesSayUnknownWhateverTheQuery) {
  AddApp("web", "Healthy", "Synced");
  // With badges on, the second and third query would answer 400, and the last would draw a badge
  // 300 wide.
  for (std::string query :
       {"name=web", "name=Not_A_Name", "namespace=BAD", "project=web&width=300"}) {
    SCOPED_TRACE(query);
    auto w = Get(query);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(Text(w.body, "leftText"), "Unknown");
    EXPECT_EQ(Text(w.body, "rightText"), "Unknown");
    EXPECT_EQ(Attr(w.body, "leftRect", "fill"), kUnknown);
    EXPECT_EQ(Attr(w.body, "rightRect", "fill"), kUnknown);
    EXPECT_EQ(Root(w.body, "width"), "131");
    EXPECT_THAT(w.header["Content-Type"], ElementsAre("image/svg+xml"));
    EXPECT_THAT(w.header["Cache-Control"], ElementsAre("private, no-store"));
    EXPECT_THAT(w.header["Access-Control-Allow-Origin"], ElementsAre("*"));
  }
}

// Every status has its colour; names that are not Kubernetes names are refused bare.
TEST_F(BadgeTest, StatusesAndColours) {
  EnableBadges();
  struct Case {
    std::string name, health, sync, left_color, right_color;
  };
  // "Missing" shares the colour of "Unknown", while "Suspended", "Odd" and "Strange" are not in
  // the table and get the fallback colour.
  const Case cases[] = {
      {"a-healthy", "Healthy", "Synced", kHealthy, kHealthy},
      {"a-progressing", "Progressing", "OutOfSync", kProgressing, kOutOfSync},
      {"a-degraded", "Degraded", "Unknown", kDegraded, kUnknown},
      {"a-missing", "Missing", "Synced", kUnknown, kHealthy},
      {"a-suspended", "Suspended", "Synced", kOther, kHealthy},
      {"a-odd", "Odd", "Strange", kOther, kOther},
  };
  for (const Case& c : cases) AddApp(c.name, c.health, c.sync);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Get("name=" + c.name);
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(Text(w.body, "leftText"), c.health);
    EXPECT_EQ(Text(w.body, "rightText"), c.sync);
    EXPECT_EQ(Attr(w.body, "leftRect", "fill"), c.left_color);
    EXPECT_EQ(Attr(w.body, "rightRect", "fill"), c.right_color);
    EXPECT_EQ(Root(w.body, "width"), "131");
    EXPECT_EQ(Attr(w.body, "revisionRect", "display"), "none");
  }
  // One bad value for each checked parameter. The project fails on its slash; upper case alone
  // would pass, since projects are lower-cased before the check.
  for (std::string query : {"name=Web_1", "namespace=Not.A.Label", "project=a/b"}) {
    SCOPED_TRACE(query);
    auto w = Get(query);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "");
  }
}

// A missing application, or a namespace not enabled for applications, is "Not Found".
TEST_F(BadgeTest, NotFound) {
  EnableBadges();
  AddApp("web", "Healthy", "Synced");
  // "web" does exist in the control-plane namespace, so the second query shows that a namespace
  // that is not enabled does not fall back to the default one.
  for (std::string query : {"name=nope", "namespace=elsewhere&name=web"}) {
    SCOPED_TRACE(query);
    auto w = Get(query);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(Text(w.body, "leftText"), "Not Found");
    EXPECT_EQ(Text(w.body, "rightText"), "");
    EXPECT_EQ(Attr(w.body, "leftRect", "fill"), kUnknown);
    EXPECT_EQ(Attr(w.body, "rightRect", "fill"), kUnknown);
  }
  // An enabled namespace is looked in.
  cp_.api().Create(
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team-a"}}}});
  json app = cp_.AddApplication("api", "default", "team-a");
  auto w = Get("namespace=team-a&name=api");
  EXPECT_EQ(Text(w.body, "leftText"), "Healthy");
}

// Revisions and widths: a long revision is cut to 7 characters (width 192) unless kept whole
// (width 400), a short one gets width 400; "width" sets the width; "showAppName" adds a title
// row.
TEST_F(BadgeTest, RevisionsWidthsAndTitle) {
  EnableBadges();
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  AddApp("with-sha", "Healthy", "OutOfSync", "default",
         {{"phase", "Succeeded"}, {"syncResult", {{"revision", sha}}}});
  // Two entries in `revisions` take precedence over `revision`, so "v1.2" must appear and
  // "ignored" must not.
  AddApp("with-short", "Healthy", "Synced", "default",
         {{"phase", "Succeeded"},
          {"syncResult", {{"revision", "ignored"}, {"revisions", {"v1.2", "other"}}}}});
  const std::string long_name(30, 'n');
  AddApp(long_name, "Healthy", "Synced");

  struct Case {
    std::string query;
    std::string width, revision_text, revision_width, revision_x, right_width;
  };
  // The revision area gets the total less 131: 192 gives 61 and 400 gives 269. The text position
  // follows the length: 40 characters give (40 * 62 + 62) / 2 + 1310 = 2581, and the 4 of "v1.2"
  // give 1465. Without a revision, 62 and 1560 are the template's own numbers, as is 57 for the
  // right rectangle unless a width is given.
  const Case cases[] = {
      {"name=with-sha&revision=true", "192", "(0123456)", "61", "1558", "57"},
      {"name=with-sha&revision=TRUE&keepFullRevision=true", "400", "(" + sha + ")", "269", "2581",
       "57"},
      {"name=with-short&revision=true", "400", "(v1.2)", "269", "1465", "57"},
      {"name=with-sha&width=300", "300", "", "62", "1560", "223"},
      {"name=with-sha&width=wide", "131", "", "62", "1560", "57"},
      {"name=with-sha&width=77", "77", "", "62", "1560", "0"},
      {"name=with-sha&width=10000", "10000", "", "62", "1560", "9923"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = Get(c.query);
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(Root(w.body, "width"), c.width);
    EXPECT_EQ(Text(w.body, "revisionText"), c.revision_text);
    EXPECT_EQ(Attr(w.body, "revisionRect", "width"), c.revision_width);
    EXPECT_EQ(Attr(w.body, "revisionText", "x"), c.revision_x);
    EXPECT_EQ(Attr(w.body, "rightRect", "width"), c.right_width);
    const bool shown = !c.revision_text.empty();
    EXPECT_EQ(Attr(w.body, "revisionRect", "display"), shown ? "inline" : "none");
    if (shown) {
      EXPECT_EQ(Attr(w.body, "revisionRect", "fill"), Attr(w.body, "rightRect", "fill"));
    }
  }

  // Widths the badge is not drawn at, however the numbers behind them would wrap.
  for (std::string query : {"width=76", "revision=true&width=130", "width=10001", "width=-1",
                            "revision=true&width=-2147483648", "width=-2147483600",
                            "width=2147483647", "width=99999999999999999999"}) {
    // 76, 130 and 10001 lie one outside their bounds. In 32 bits, -2147483600 less 77 would wrap
    // to a large positive width, so the range has to be checked before any subtraction. The last
    // value exceeds 64 bits and is clamped, then refused, instead of being ignored like "wide".
    SCOPED_TRACE(query);
    auto refused = Get("name=with-sha&" + query);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "");
  }

  // 30 characters at 6 each give 180, more than the default 131, and the right rectangle gets 180
  // - 77 = 103.
  auto titled = Get("name=" + long_name + "&showAppName=true");
  EXPECT_EQ(Root(titled.body, "width"), "180");
  EXPECT_EQ(Root(titled.body, "height"), "40");
  EXPECT_EQ(Text(titled.body, "titleText"), long_name);
  EXPECT_EQ(Attr(titled.body, "titleRect", "width"), "180");
  EXPECT_EQ(Attr(titled.body, "rightRect", "width"), "103");
  EXPECT_EQ(Attr(titled.body, "leftRect", "y"), "20");
  EXPECT_EQ(Attr(titled.body, "leftText", "y"), "330");
  EXPECT_EQ(X(titled.body, "string(//*[local-name()='image']/@y)"), "22");
  // Without a fetched application there is no name to show, so the title row is left out and the
  // template's height stays.
  auto untitled = Get("showAppName=true");
  EXPECT_EQ(Root(untitled.body, "height"), "20");
  EXPECT_EQ(Text(untitled.body, "titleText"), "");
}

// Projects: the combined status of their applications; projects without applications change
// nothing.
TEST_F(BadgeTest, Projects) {
  EnableBadges();
  AddApp("a1", "Healthy", "Synced", "alpha");
  AddApp("b1", "Progressing", "OutOfSync", "beta");
  AddApp("g1", "Healthy", "Synced", "gamma");
  struct Case {
    std::string query, health, sync;
  };
  // b1 is only Progressing, yet anything other than Healthy turns the combined health into
  // Degraded. In the last row the named b1 first sets Progressing and OutOfSync; healthy gamma
  // then replaces the health, but OutOfSync stays.
  const Case cases[] = {
      {"project=alpha&project=beta", "Degraded", "OutOfSync"},
      {"project=alpha&project=gamma", "Healthy", "Synced"},
      {"project=empty", "Unknown", "Unknown"},
      {"name=b1&project=gamma", "Healthy", "OutOfSync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = Get(c.query);
    EXPECT_EQ(Text(w.body, "leftText"), c.health);
    EXPECT_EQ(Text(w.body, "rightText"), c.sync);
  }
}

// One badge end to end: the same bytes every time (kept in testdata), and an image that a
// real renderer draws.
TEST_F(BadgeTest, GoldenBadgeRendersAsAnImage) {
  EnableBadges();
  AddApp("guestbook", "Healthy", "Synced", "default",
         {{"phase", "Succeeded"}, {"syncResult", {{"revision", "9f8e7d6c5b4a"}}}});
  // The 12-character revision is cut to 7, which makes the badge 192 wide. The title needs only 9
  // * 6 = 54, so 192 stays the final width.
  auto w = Get("name=guestbook&revision=true&showAppName=true");
  auto golden =
      io::ReadFile(std::string(VUVEDU_SOURCE_DIR) + "/server/badge/testdata/guestbook.svg");
  ASSERT_TRUE(golden) << golden.error().message();
  // A byte comparison also fixes the spacing that the edits leave behind, so a change to the
  // template or to a rewrite needs a new golden file.
  EXPECT_EQ(w.body, *golden);

  const std::string svg = dir_.Write("guestbook.svg", w.body);
  const std::string png = dir_.Path("guestbook.png");
  auto lint = exec::Run({.program = "xmllint", .args = {"--noout", svg}});
  ASSERT_TRUE(lint) << lint.error().message();
  auto rendered = exec::Run({.program = "rsvg-convert", .args = {"-o", png, svg}});
  ASSERT_TRUE(rendered) << rendered.error().message();
  auto image = io::ReadFile(png);
  ASSERT_TRUE(image);
  // The reads below reach byte 23, so the size has to be checked before them.
  ASSERT_GT(image->size(), 24u);
  EXPECT_EQ(image->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The PNG header holds the drawn size: 192 by 40.
  auto be32 = [&](size_t at) {
    // The bytes are big-endian, and the casts stop sign extension: 192 is stored as 00 00 00 C0,
    // and C0 in a signed char would turn the result negative.
    return (static_cast<unsigned char>((*image)[at]) << 24) |
           (static_cast<unsigned char>((*image)[at + 1]) << 16) |
           (static_cast<unsigned char>((*image)[at + 2]) << 8) |
           static_cast<unsigned char>((*image)[at + 3]);
  };
  EXPECT_EQ(be32(16), 192u);
  EXPECT_EQ(be32(20), 40u);
}

}  // namespace
}  // namespace vuvedu::server::badge
