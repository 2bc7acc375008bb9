#include "util/notification/expression.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/apis/application/v1alpha1/application.h"
#include "platform/template/dates.h"
#include "util/notification/fake_service_test.h"

namespace vuvedu::notification {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

errors::Result<json> Call(const notifications::Vars& vars, const std::string& name,
                          std::vector<json> args = {}) {
  auto it = vars.funcs.find(name);
  if (it == vars.funcs.end()) return errors::Fail("no function {}", name);
  return it->second(args);
}

json App(const std::string& name, json spec) {
  return {{"apiVersion", "dovivudu.re/v1alpha1"},
          {"kind", "Application"},
          {"metadata", {{"name", name}, {"namespace", "vorncd"}}},
          {"spec", std::move(spec)}};
}

TEST(RepoNamespace, URLs) {
  auto vars = Spawn(json::object(), std::make_shared<FakeService>(), json::object());
  struct Case {
    std::string url, https, full_name;
  } cases[] = {
      {"git@github.com:org/repo.git", "https://github.com/org/repo.git", "org/repo"},
      {"http://user:secret@git.example.com:8080/org/repo", "https://git.example.com:8080/org/repo",
       "org/repo"},
      {"ssh://git@host/org/sub/repo", "https://host/org/sub/repo", "org/sub"},
      {"https://host/repo.git", "https://host/repo.git", "/repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(*Call(vars, "repo.RepoURLToHTTPS", {c.url}), c.https);
    EXPECT_EQ(*Call(vars, "repo.FullNameByRepoURL", {c.url}), c.full_name);
  }
  EXPECT_FALSE(Call(vars, "repo.RepoURLToHTTPS", {"https://host:port/x"}).has_value());
  EXPECT_EQ(*Call(vars, "repo.QueryEscape", {"a b&c=d/é"}), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(Call(vars, "repo.QueryEscape", {}).error().message(),
            "QueryEscape: expected 1 argument, got 0");
}

TEST(StringsNamespace, Functions) {
  auto vars = Spawn(json::object(), std::make_shared<FakeService>(), json::object());
  struct Case {
    std::string fn;
    std::vector<json> args;
    json want;
  } cases[] = {
      {"strings.ReplaceAll", {"a-b-c", "-", "+"}, "a+b+c"},
      {"strings.ReplaceAll", {"aaa", "aa", "b"}, "ba"},
      {"strings.ReplaceAll", {"hé", "", "."}, ".h.é."},
      {"strings.ToUpper", {"straße ÿ ǆ"}, "STRAßE Ÿ Ǆ"},  // one code point each
      {"strings.ToLower", {"ÀÉ Ω"}, "àé ω"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn + " " + json(c.args).dump());
    auto got = Call(vars, c.fn, c.args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(Call(vars, "strings.ToUpper", {1}).error().message(),
            "ToUpper: argument 1 must be a text, not number");
}

// Every layout at one instant (with a fraction whose trailing zeros some layouts drop), in UTC
// and in a zone that prints an abbreviation.
TEST(TimeNamespace, LayoutGoldens) {
  const auto& time = Registry().at("time").values;
  const tmpl::TimePoint at =
      std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 7h + 8min + 9s + 12'340'000ns;
  struct Case {
    std::string layout, utc, new_york;
  } cases[] = {
      {"Layout", "03/05 07:08:09AM '24 +0000", "03/05 02:08:09AM '24 -0500"},
      {"ANSIC", "Tue Mar  5 07:08:09 2024", "Tue Mar  5 02:08:09 2024"},
      {"UnixDate", "Tue Mar  5 07:08:09 UTC 2024", "Tue Mar  5 02:08:09 EST 2024"},
      {"RubyDate", "Tue Mar 05 07:08:09 +0000 2024", "Tue Mar 05 02:08:09 -0500 2024"},
      {"RFC822", "05 Mar 24 07:08 UTC", "05 Mar 24 02:08 EST"},
      {"RFC822Z", "05 Mar 24 07:08 +0000", "05 Mar 24 02:08 -0500"},
      {"RFC850", "Tuesday, 05-Mar-24 07:08:09 UTC", "Tuesday, 05-Mar-24 02:08:09 EST"},
      {"RFC1123", "Tue, 05 Mar 2024 07:08:09 UTC", "Tue, 05 Mar 2024 02:08:09 EST"},
      {"RFC1123Z", "Tue, 05 Mar 2024 07:08:09 +0000", "Tue, 05 Mar 2024 02:08:09 -0500"},
      {"RFC3339", "2024-03-05T07:08:09Z", "2024-03-05T02:08:09-05:00"},
      {"RFC3339Nano", "2024-03-05T07:08:09.01234Z", "2024-03-05T02:08:09.01234-05:00"},
      {"Kitchen", "7:08AM", "2:08AM"},
      {"Stamp", "Mar  5 07:08:09", "Mar  5 02:08:09"},
      {"StampMilli", "Mar  5 07:08:09.012", "Mar  5 02:08:09.012"},
      {"StampMicro", "Mar  5 07:08:09.012340", "Mar  5 02:08:09.012340"},
      {"StampNano", "Mar  5 07:08:09.012340000", "Mar  5 02:08:09.012340000"},
  };
  ASSERT_EQ(time.size(), std::size(cases) + 6);  // and the six durations
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    const std::string layout = time.at(c.layout).get<std::string>();
    EXPECT_EQ(*tmpl::FormatTimeLayout(at, layout), c.utc);
    EXPECT_EQ(*tmpl::FormatTimeLayout(at, layout, "America/New_York"), c.new_york);
  }
  EXPECT_EQ(time["Hour"], 3'600'000'000'000);
  EXPECT_EQ(time["Microsecond"], 1'000);

  auto vars = Spawn(json::object(), std::make_shared<FakeService>(), json::object());
  EXPECT_EQ(*Call(vars, "time.Parse", {"2024-03-05T02:08:09.5-05:00"}), "2024-03-05T07:08:09.5Z");
  EXPECT_FALSE(Call(vars, "time.Parse", {"2024-03-05 02:08:09"}).has_value());
  auto now = Call(vars, "time.Now");
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(tmpl::ParseTimeLayout("2006-01-02T15:04:05Z07:00", now->get<std::string>()));
}

TEST(Spawn, NamespacesReplaceVariablesAndLeaveTheGivenOnesAlone) {
  const json given = {{"time", "a variable"}, {"app", {{"x", 1}}}, {"other", 2}};
  auto vars = Spawn(given["app"], std::make_shared<FakeService>(), given);
  EXPECT_EQ(given["time"], "a variable");
  EXPECT_EQ(vars.values["time"]["RFC3339"], "2006-01-02T15:04:05Z07:00");
  EXPECT_EQ(vars.values["other"], 2);
  EXPECT_EQ(vars.values["repo"], json::object());
  for (const char* fn : {"repo.GetAppDetails", "repo.GetCommitMetadata", "strings.ToUpper",
                         "time.Now", "time.Parse"})
    EXPECT_TRUE(vars.funcs.contains(fn)) << fn;
}

TEST(RepoNamespace, CommitMetadataOfTheBoundApplication) {
  auto service = std::make_shared<FakeService>();
  service->commit = CommitMetadata{.message = "Fix it",
                                   .author = "Ann <ann@example.com>",
                                   .date = codec::Time(std::chrono::seconds(1700000000)),
                                   .tags = {"v1"}};
  auto app = App("guestbook", {{"project", "web"}, {"source", {{"repoURL", "https://r/x.git"}}}});
  auto vars = Spawn(app, service, json{{"app", app}});
  auto got = Call(vars, "repo.GetCommitMetadata", {"abc"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, json::parse(R"({"Message":"Fix it","Author":"Ann <ann@example.com>",
                                  "Date":"2023-11-14T22:13:20Z","Tags":["v1"]})"));
  ASSERT_EQ(service->commit_calls.size(), 1u);
  EXPECT_EQ(service->commit_calls[0], (std::vector<std::string>{"https://r/x.git", "abc", "web"}));

  struct Case {
    json spec;
    std::string want;
  } failing[] = {
      {{{"project", "web"}, {"sources", {{{"repoURL", "https://r/x.git"}}}}},
       "failed to get application source repo URL"},
      {{{"source", {{"repoURL", "https://r/x.git"}}}}, "failed to get application project"},
      {{{"project", "web"}, {"source", {{"repoURL", 5}}}},
       ".spec.source.repoURL accessor error: 5 is of the type number, expected string"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.want);
    auto other = App("other", c.spec);
    auto v = Spawn(other, service, json::object());
    EXPECT_EQ(Call(v, "repo.GetCommitMetadata", {"abc"}).error().message(), c.want);
  }
}

// The application is decoded once per notification however often its templates ask, and a
// repository server that does not answer ends the call at the time limit.
TEST(RepoNamespace, AppDetailsDecodeOnceAndStallsEndAtTheTimeLimit) {
  auto service = std::make_shared<FakeService>();
  auto app = App("guestbook", {{"project", "web"},
                               {"source", {{"repoURL", "https://r/x.git"}, {"path", "chart"}}}});
  auto vars = Spawn(app, service, json::object());
  for (int i = 0; i < 3; ++i) {
    auto got = Call(vars, "repo.GetAppDetails");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ((*got)["Type"], "Helm");
  }
  ASSERT_EQ(service->details_calls.size(), 3u);
  EXPECT_EQ(service->details_calls[0].metadata.name, "guestbook");
  EXPECT_EQ(service->details_calls[0].spec.GetSource().path, "chart");

  auto stalled = std::make_shared<FakeService>();
  stalled->stall = true;
  auto slow = Spawn(app, stalled, json::object(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  auto details = Call(slow, "repo.GetAppDetails");
  auto commit = Call(slow, "repo.GetCommitMetadata", {"abc"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(details.has_value());
  ASSERT_FALSE(commit.has_value());
  EXPECT_NE(details.error().message().find("deadline"), std::string::npos)
      << details.error().message();
}

TEST(CustomHelmAppSpec, ParameterPrecedence) {
  CustomHelmAppSpec helm;
  helm.spec.parameters = {{"image.tag", "chart-default"}, {"replicas", "1"}};
  helm.spec.file_parameters = {{"config", "files/a.yaml"}, {"config", "files/b.yaml"}};
  helm.helm_parameter_overrides = {{"image.tag", "v2"}};
  EXPECT_EQ(helm.GetParameterValueByName("image.tag"), "v2");
  EXPECT_EQ(helm.GetParameterValueByName("replicas"), "1");
  EXPECT_EQ(helm.GetParameterValueByName("missing"), "");
  EXPECT_EQ(helm.GetFileParameterPathByName("config"), "files/a.yaml");
  EXPECT_EQ(helm.GetFileParameterPathByName("missing"), "");
}

}  // namespace
}  // namespace vuvedu::notification
