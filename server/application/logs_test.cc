#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "server/application/pod_logs.h"
#include "server/application/test_fixture.h"
#include "test/env/eventually.h"
#include "test/grpcharness/harness.h"
#include "util/duration/rfc3339.h"
#include "util/grpc/client.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

v1alpha1::ResourceNode Node(std::string kind, std::string name, std::string uid,
                            std::vector<v1alpha1::ResourceRef> parents = {},
                            std::string ns = "default") {
  v1alpha1::ResourceNode node;
  const bool apps = kind == "Deployment" || kind == "ReplicaSet" || kind == "StatefulSet";
  node.resource_ref = {.group = apps ? "apps" : "",
                       .version = "v1",
                       .kind = std::move(kind),
                       .namespace_ = std::move(ns),
                       .name = std::move(name),
                       .uid = std::move(uid)};
  node.parent_refs = std::move(parents);
  return node;
}

v1alpha1::ResourceRef Ref(std::string kind, std::string name, std::string ns = "default") {
  return Node(std::move(kind), std::move(name), "", {}, std::move(ns)).resource_ref;
}

codec::Time At(const std::string& text) { return *duration::ParseRFC3339(text); }

// --- Pod selection -------------------------------------------------------------------------------

TEST(SelectPodsTest, ByResourceAndOwnershipChain) {
  const std::vector<v1alpha1::ResourceNode> nodes = {
      Node("Deployment", "web", "d1"),
      Node("ReplicaSet", "web-1", "r1", {Ref("Deployment", "web")}),
      Node("Pod", "web-1-a", "p1", {Ref("ReplicaSet", "web-1")}),
      Node("StatefulSet", "db", "s1"),
      Node("Pod", "db-0", "p2", {Ref("StatefulSet", "db")}),
      Node("Pod", "web-1-b", "p3", {Ref("ReplicaSet", "web-1")}),
      Node("Pod", "no-uid", ""),
      Node("Pod", "web-1-a", "p4", {}, "other"),
      // An ownership cycle: the walk up from the pod must end.
      Node("ReplicaSet", "loop-a", "r8", {Ref("ReplicaSet", "loop-b")}),
      Node("ReplicaSet", "loop-b", "r9", {Ref("ReplicaSet", "loop-a")}),
      Node("Pod", "looped", "p5", {Ref("ReplicaSet", "loop-a")}),
  };
  struct Case {
    std::string name;
    appsvc::ApplicationPodLogsQuery query;
    std::vector<std::string> want;  // namespace/name
  };
  const std::vector<Case> cases = {
      {"everything",
       {},
       {"default/web-1-a", "default/db-0", "default/web-1-b", "other/web-1-a", "default/looped"}},
      {"a deployment's pods through its replica set",
       {.kind = "Deployment", .group = "apps", .resource_name = "web"},
       {"default/web-1-a", "default/web-1-b"}},
      {"one pod by name, in every namespace",
       {.kind = "Pod", .resource_name = "web-1-a"},
       {"default/web-1-a", "other/web-1-a"}},
      {"one pod by name and namespace",
       {.namespace_ = "other", .kind = "Pod", .resource_name = "web-1-a"},
       {"other/web-1-a"}},
      {"a replica set on a cycle",
       {.kind = "ReplicaSet", .resource_name = "loop-b"},
       {"default/looped"}},
      {"nothing of that name", {.kind = "StatefulSet", .resource_name = "cache"}, {}},
      {"a wrong group", {.kind = "Deployment", .group = "extensions", .resource_name = "web"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& pod : SelectPods(nodes, c.query)) {
      got.push_back(pod.resource_ref.namespace_ + "/" + pod.resource_ref.name);
    }
    EXPECT_EQ(got, c.want);
  }
}

// --- Parsing one pod's stream --------------------------------------------------------------------

TEST(PodLogParserTest, LinesTimesAndCarriageReturns) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;  // "<time> <text>" or "error: <message>"
  };
  const std::vector<Case> cases = {
      {"a carriage return splits a line into entries of the same time",
       {"2024-05-01T12:00:00.5Z first\rsecond\n"},
       {"2024-05-01T12:00:00.5Z first", "2024-05-01T12:00:00.5Z second"}},
      {"lines across pieces, inner blanks kept, ends trimmed",
       {"2024-05-01T12:00:0", "1Z  hello   world \n2024-05-01T12:00:02+02:00 x\n"},
       {"2024-05-01T12:00:01Z  hello   world", "2024-05-01T10:00:02Z x"}},
      {"a time alone gives one empty entry", {"2024-05-01T12:00:03Z\n"}, {"2024-05-01T12:00:03Z "}},
      {"a last line without line feed",
       {"2024-05-01T12:00:04Z tail"},
       {"2024-05-01T12:00:04Z tail"}},
      {"a line without time stops the parser",
       {"not-a-time text\n2024-05-01T12:00:05Z never\n"},
       {"error: parsing time \"not-a-time\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    PodLogParser parser("web-1");
    auto emit = [&](PodLogLine e) {
      EXPECT_EQ(e.pod_name, "web-1");
      if (e.err) {
        got.push_back("error: " + e.err->message().substr(0, 30));
      } else {
        got.push_back(duration::FormatRFC3339Nano(e.time_stamp) + " " + e.line);
      }
      return true;
    };
    for (const auto& piece : c.pieces) parser.Feed(piece, emit);
    parser.Finish(emit);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], ::testing::StartsWith(c.want[i]));
  }
}

// --- The merge -----------------------------------------------------------------------------------

PodLogLine Line(const std::string& text, const std::string& time, const std::string& pod) {
  return PodLogLine{.line = text, .time_stamp = At(time), .pod_name = pod, .err = std::nullopt};
}

std::string PopText(LogMerge& merge) {
  PodLogLine out;
  switch (merge.Pop(&out)) {
    case LogMerge::State::kEntry:
      return out.line;
    case LogMerge::State::kWaiting:
      return "<waiting>";
    case LogMerge::State::kDone:
      return "<done>";
  }
  return "";
}

// Entries leave in time order across pods, the earlier pod first on equal times, and only
// while every pod has one to compare; a quiet or ended pod holds the rest back until a window
// passed without anything leaving.
TEST(LogMergeTest, TimeOrderTiesAndTheWindow) {
  LogMerge merge(2, {.window = 100ms});
  std::atomic<int> woken = 0;
  merge.SetReady([&] { ++woken; });
  EXPECT_EQ(PopText(merge), "<waiting>");
  ASSERT_TRUE(merge.Push(0, Line("a1", "2024-05-01T12:00:01Z", "a")));
  EXPECT_EQ(woken, 1);  // the holding begins: the consumer arms its timer
  ASSERT_TRUE(merge.Push(0, Line("a3", "2024-05-01T12:00:03Z", "a")));
  EXPECT_EQ(PopText(merge), "<waiting>");  // b has nothing yet
  EXPECT_TRUE(merge.Holding());
  ASSERT_TRUE(merge.Push(1, Line("b1", "2024-05-01T12:00:01Z", "b")));
  EXPECT_EQ(woken, 2);
  ASSERT_TRUE(merge.Push(1, Line("b2", "2024-05-01T12:00:02Z", "b")));
  EXPECT_EQ(PopText(merge), "a1");
  EXPECT_EQ(PopText(merge), "b1");
  EXPECT_EQ(PopText(merge), "b2");
  EXPECT_EQ(PopText(merge), "<waiting>");
  merge.End(1);
  EXPECT_EQ(PopText(merge), "<waiting>");  // an ended pod holds back too, until the window
  EXPECT_FALSE(merge.Tick(LogMerge::Clock::now()));
  EXPECT_TRUE(merge.Tick(LogMerge::Clock::now() + 1s));
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(PopText(merge), "a3");
  EXPECT_EQ(PopText(merge), "<waiting>");
  merge.End(0);
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(PopText(merge), "<done>");
}

// A pod that logs faster than the merged stream is read waits in Push once it holds its bound;
// it is never buffered without limit, and closing the merge releases it.
TEST(LogMergeTest, AFastPodIsThrottledNotBuffered) {
  LogMerge merge(2, {.window = 100ms, .max_lines = 8, .max_bytes = 1 << 20});
  std::atomic<int> pushed = 0;
  std::atomic<bool> refused = false;
  std::thread fast([&] {
    for (int i = 0; i < 1000; ++i) {
      if (!merge.Push(0, Line("line " + std::to_string(i), "2024-05-01T12:00:00Z", "fast"))) {
        refused = true;
        return;
      }
      ++pushed;
    }
  });
  // The quiet pod holds everything back; the fast one stops at its bound.
  EXPECT_TRUE(testenv::Eventually([&] { return pushed >= 8; }, 60s));
  std::this_thread::sleep_for(50ms);  // time to go past the bound, if it could
  EXPECT_EQ(pushed, 8);
  EXPECT_EQ(merge.HeldNow().lines, 8u);

  // Taking entries makes room again.
  ASSERT_TRUE(merge.Tick(LogMerge::Clock::now() + 1s));
  for (int i = 0; i < 4; ++i) EXPECT_THAT(PopText(merge), HasSubstr("line "));
  EXPECT_TRUE(testenv::Eventually([&] { return pushed >= 12; }, 60s));
  EXPECT_EQ(pushed, 12);
  EXPECT_LE(merge.HeldPeak().lines, 8u);

  merge.Close();
  fast.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(PopText(merge), "<done>");
}

// A line larger than the byte bound still passes alone.
TEST(LogMergeTest, ByteBoundAdmitsOneLargeEntry) {
  LogMerge merge(1, {.window = 100ms, .max_lines = 100, .max_bytes = 256});
  ASSERT_TRUE(merge.Push(0, Line(std::string(1000, 'x'), "2024-05-01T12:00:00Z", "p")));
  EXPECT_EQ(PopText(merge).size(), 1000u);
}

// --- The service ---------------------------------------------------------------------------------

class PodLogsTest : public ServiceFixture {
 protected:
  // The merge window of the tests that do not wait for it: long, so that the order of the
  // merged lines never depends on how fast the pod streams open.
  virtual std::chrono::milliseconds Window() const { return 10s; }

  void SetUp() override {
    ServiceFixture::SetUp();
    ServerOptions options = service().options();
    options.pod_logs_merge_window = Window();
    service_.reset();
    service_ = std::make_unique<Server>(std::move(options));
    ASSERT_TRUE(
        enf_->SetUserPolicy("p, admin, applications, *, *, allow\n"
                            "p, admin, logs, get, */*, allow\n"
                            "p, carol, applications, get, default/*, allow\n"));
    harness_.registry().AddInterceptor([](grpc::ServerCall& call, const grpc::Next& next) {
      if (auto user = call.MetadataValue("user")) {
        call.set_context(context::WithValue(call.context(), ::vuvedu::session::kClaimsKey,
                                            json{{"sub", *user}, {"iss", "vuvedu"}}));
      }
      return next(call);
    });
    service().Register(harness_.registry());
    ASSERT_TRUE(harness_.Start());
    conn_.emplace(harness_.Connect());
  }
  void TearDown() override {
    harness_.Stop();
    ServiceFixture::TearDown();
  }

  // A pod in the fake cluster (namespace "default") and its tree node.
  v1alpha1::ResourceNode AddPod(const std::string& name, std::vector<v1alpha1::ResourceRef> owners,
                                std::vector<std::string> containers = {"main"}) {
    json cs = json::array();
    for (const auto& c : containers) cs.push_back({{"name", c}, {"image", "busybox"}});
    json stored = cp_.api().Create({{"apiVersion", "v1"},
                                    {"kind", "Pod"},
                                    {"metadata", {{"name", name}, {"namespace", "default"}}},
                                    {"spec", {{"containers", cs}}},
                                    {"status", {{"phase", "Running"}}}});
    return Node("Pod", name, stored["metadata"]["uid"], std::move(owners));
  }

  void PublishTree(std::vector<v1alpha1::ResourceNode> nodes) {
    v1alpha1::ApplicationTree tree{.nodes = std::move(nodes)};
    ASSERT_TRUE(app_state_->SetAppResourcesTree("guestbook", &tree));
  }

  // Two pods of Deployment "web" and one of StatefulSet "db".
  void AddWorkloads() {
    nodes_ = {Node("Deployment", "web", "d1"),
              Node("ReplicaSet", "web-1", "r1", {Ref("Deployment", "web")}),
              AddPod("web-1-a", {Ref("ReplicaSet", "web-1")}),
              AddPod("web-1-b", {Ref("ReplicaSet", "web-1")}),
              Node("StatefulSet", "db", "s1"),
              AddPod("db-0", {Ref("StatefulSet", "db")})};
    PublishTree(nodes_);
  }

  struct Read {
    std::vector<appsvc::LogEntry> entries;
    std::optional<errors::Error> err;
    // "pod: content" of every entry, "<last>" for one with `last`.
    std::vector<std::string> Lines() const {
      std::vector<std::string> out;
      for (const auto& e : entries) {
        out.push_back(e.last ? "<last " + e.pod_name + e.content + ">"
                             : e.pod_name + ": " + e.content);
      }
      return out;
    }
  };

  errors::Result<grpc::StreamReader<appsvc::LogEntry>> Open(appsvc::ApplicationPodLogsQuery q,
                                                            const std::string& user = "admin") {
    if (q.name.empty()) q.name = "guestbook";
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 60s);
    cancels_.push_back(cancel);
    return grpc::OpenServerStream(*conn_, appsvc::kPodLogs,
                                  {.ctx = ctx, .metadata = {{"user", user}}}, q);
  }

  // Reads the whole stream.
  Read ReadAll(appsvc::ApplicationPodLogsQuery q, const std::string& user = "admin") {
    Read out;
    auto stream = Open(std::move(q), user);
    if (!stream) {
      out.err = stream.error();
      return out;
    }
    while (true) {
      auto got = stream->Recv();
      if (!got) {
        out.err = got.error();
        break;
      }
      if (!*got) break;
      out.entries.push_back(std::move(**got));
    }
    return out;
  }

  void SetMaxPods(const std::string& value) {
    ASSERT_TRUE(
        settings_->UpdateConfigMap([&](::vuvedu::settings::ConfigMap& cm) -> errors::Status {
          cm.data["server.maxPodLogsToRender"] = value;
          return {};
        }));
  }

  grpcharness::Harness harness_;
  std::optional<grpc::Connection> conn_;
  std::vector<context::CancelFunc> cancels_;
  std::vector<v1alpha1::ResourceNode> nodes_;
};

// The pods' lines in time order (the pod first in the tree wins a tie), each line's time as
// text with only the digits it needs, and the closing entry after them.
TEST_F(PodLogsTest, MergesThePodsInTimeOrder) {
  AddWorkloads();
  cp_.api().AppendTimedLogs("default", "web-1-a", "",
                            {{"2024-05-01T12:00:01.500000000Z", "a one\rand a half"},
                             {"2024-05-01T12:00:03Z", "a three"}});
  cp_.api().AppendTimedLogs(
      "default", "web-1-b", "",
      {{"2024-05-01T12:00:01.500Z", "b tie"}, {"2024-05-01T12:00:02Z", "b two"}});
  cp_.api().AppendTimedLogs("default", "db-0", "", {{"2024-05-01T12:00:00Z", "db zero"}});

  auto all = ReadAll({});
  ASSERT_FALSE(all.err) << all.err->message();
  EXPECT_THAT(all.Lines(),
              ElementsAre("db-0: db zero", "web-1-a: a one", "web-1-a: and a half",
                          "web-1-b: b tie", "web-1-b: b two", "web-1-a: a three", "<last >"));
  EXPECT_EQ(all.entries[1].time_stamp_str, "2024-05-01T12:00:01.5Z");
  EXPECT_EQ(all.entries[1].time_stamp, At("2024-05-01T12:00:01.5Z"));
  EXPECT_EQ(all.entries[0].time_stamp_str, "2024-05-01T12:00:00Z");
  const auto& closing = all.entries.back();
  EXPECT_TRUE(closing.last);
  EXPECT_TRUE(closing.pod_name.empty());
  EXPECT_LT(std::chrono::system_clock::now() - closing.time_stamp, 1min);
  EXPECT_EQ(closing.time_stamp_str, duration::FormatRFC3339Nano(closing.time_stamp));

  // One resource's pods; one pod by name.
  auto web = ReadAll({.kind = "Deployment", .group = "apps", .resource_name = "web"});
  EXPECT_THAT(web.Lines(), ElementsAre("web-1-a: a one", "web-1-a: and a half", "web-1-b: b tie",
                                       "web-1-b: b two", "web-1-a: a three", "<last >"));
  auto one = ReadAll({.pod_name = "db-0"});
  EXPECT_THAT(one.Lines(), ElementsAre("db-0: db zero", "<last >"));
  // What the query passes on to Kubernetes.
  EXPECT_THAT(ReadAll({.pod_name = "web-1-a", .tail_lines = 1}).Lines(),
              ElementsAre("web-1-a: a three", "<last >"));
  EXPECT_THAT(ReadAll({.pod_name = "web-1-a", .since_seconds = 3600}).Lines(),
              ElementsAre("<last >"));
}

TEST_F(PodLogsTest, FilterAndUntilTime) {
  AddWorkloads();
  cp_.api().AppendTimedLogs("default", "db-0", "",
                            {{"2024-05-01T12:00:01Z", "ERROR one"},
                             {"2024-05-01T12:00:02Z", "all fine"},
                             {"2024-05-01T12:00:03Z", "an error again"},
                             {"2024-05-01T12:00:04Z", "late fine"}});
  struct Case {
    std::string name;
    appsvc::ApplicationPodLogsQuery query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"any letter case", {.filter = "error"}, {"ERROR one", "an error again", "<last>"}},
      {"matching the case", {.filter = "error", .match_case = true}, {"an error again", "<last>"}},
      {"inverted", {.filter = "!error"}, {"all fine", "late fine", "<last>"}},
      {"an empty inverted literal lets nothing through", {.filter = "!"}, {"<last>"}},
      // The first line after the time ends the stream, marked last; no closing entry follows.
      {"until a time",
       {.until_time = "2024-05-01T12:00:02.5Z"},
       {"ERROR one", "all fine", "<last an error again>"}},
      {"until a time, after filtering",
       {.until_time = "2024-05-01T12:00:02Z", .filter = "fine"},
       {"all fine", "<last late fine>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = c.query;
    q.pod_name = "db-0";
    auto got = ReadAll(q);
    ASSERT_FALSE(got.err) << got.err->message();
    std::vector<std::string> lines;
    for (const auto& e : got.entries) {
      lines.push_back(e.last ? (e.content.empty() ? "<last>" : "<last " + e.content + ">")
                             : e.content);
    }
    EXPECT_EQ(lines, c.want);
  }
}

// A pod whose stream cannot be opened shows why, as a line without pod and time, before the
// others; a query that selects nothing ends at once without any entry.
TEST_F(PodLogsTest, UnopenableStreamAndNothingSelected) {
  AddWorkloads();
  nodes_.push_back(Node("Pod", "gone", "p-gone", {Ref("StatefulSet", "db")}));
  PublishTree(nodes_);
  cp_.api().AppendTimedLogs("default", "db-0", "", {{"2024-05-01T12:00:00Z", "db zero"}});
  auto got = ReadAll({.kind = "StatefulSet", .resource_name = "db"});
  ASSERT_FALSE(got.err) << got.err->message();
  ASSERT_EQ(got.entries.size(), 3u);
  EXPECT_EQ(got.entries[0].content, R"(pods "gone" not found)");
  EXPECT_EQ(got.entries[0].pod_name, "");
  EXPECT_EQ(got.entries[0].time_stamp_str, "0001-01-01T00:00:00Z");
  EXPECT_EQ(got.entries[1].content, "db zero");
  EXPECT_TRUE(got.entries[2].last);

  auto none = ReadAll({.kind = "StatefulSet", .resource_name = "cache"});
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.entries.empty());
}

// server.maxPodLogsToRender bounds the pods of one call: exactly the maximum passes.
TEST_F(PodLogsTest, MaxPodsBoundary) {
  AddWorkloads();
  SetMaxPods("2");
  auto two = ReadAll({.kind = "Deployment", .resource_name = "web"});
  EXPECT_FALSE(two.err);
  EXPECT_THAT(two.Lines(), ElementsAre("<last >"));
  auto three = ReadAll({});
  ASSERT_TRUE(three.err);
  EXPECT_EQ(errors::CodeOf(*three.err), errors::Code::kInvalidArgument);
  EXPECT_THAT(three.err->message(),
              HasSubstr("max pods to view logs are reached. Please provide more granular query"));
  SetMaxPods("ten");
  auto broken = ReadAll({});
  ASSERT_TRUE(broken.err);
  EXPECT_THAT(broken.err->message(), HasSubstr("error getting MaxPodLogsToRender config: "));
}

TEST_F(PodLogsTest, RefusalsAndBadRequests) {
  AddWorkloads();
  auto no_logs_right = ReadAll({}, "carol");
  ASSERT_TRUE(no_logs_right.err);
  EXPECT_EQ(errors::CodeOf(*no_logs_right.err), errors::Code::kPermissionDenied);
  EXPECT_THAT(no_logs_right.err->message(),
              HasSubstr("permission denied: logs, get, default/guestbook"));
  auto stranger = ReadAll({}, "mallory");
  ASSERT_TRUE(stranger.err);
  EXPECT_EQ(errors::CodeOf(*stranger.err), errors::Code::kPermissionDenied);
  auto bad_time = ReadAll({.until_time = "yesterday"});
  ASSERT_TRUE(bad_time.err);
  EXPECT_THAT(bad_time.err->message(),
              HasSubstr("invalid untilTime parameter value: parsing time"));
  // A line without time ends the call with the parse error, after the lines before it.
  cp_.api().AppendTimedLogs("default", "db-0", "",
                            {{"2024-05-01T12:00:00Z", "fine"}, {"garbage", "x"}});
  auto broken = ReadAll({.pod_name = "db-0"});
  ASSERT_TRUE(broken.err);
  EXPECT_THAT(broken.err->message(), HasSubstr("parsing time \"garbage\""));
  EXPECT_THAT(broken.Lines(), ElementsAre("db-0: fine"));
}

class FollowedPodLogsTest : public PodLogsTest {
 protected:
  std::chrono::milliseconds Window() const override { return 100ms; }
};

// Followed streams deliver lines as the pods write them (a quiet pod holds the others back for
// the window only), end with the closing entry once every pod's stream has ended, and end when
// the client goes away.
TEST_F(FollowedPodLogsTest, UntilThePodsEndOrTheClientLeaves) {
  AddWorkloads();
  auto stream = Open({.follow = true, .kind = "Deployment", .resource_name = "web"});
  ASSERT_TRUE(stream) << stream.error().message();
  cp_.api().AppendLogs("default", "web-1-a", "", {"first"});
  // The other pod is quiet: the window lets the line through.
  auto first = stream->Recv();
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().message());
  EXPECT_EQ((*first)->content, "first");
  EXPECT_EQ((*first)->pod_name, "web-1-a");
  cp_.api().AppendLogs("default", "web-1-b", "", {"second"});
  auto second = stream->Recv();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->content, "second");
  cp_.api().EndLogs("default", "web-1-a");
  cp_.api().EndLogs("default", "web-1-b");
  auto closing = stream->Recv();
  ASSERT_TRUE(closing && *closing);
  EXPECT_TRUE((*closing)->last);
  auto end = stream->Recv();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // A client that goes away ends the call and its pod streams.
  auto left = Open({.pod_name = "db-0", .follow = true});
  ASSERT_TRUE(left);
  cp_.api().AppendLogs("default", "db-0", "", {"hello"});
  auto hello = left->Recv();
  ASSERT_TRUE(hello && *hello);
  left->Cancel();
  cp_.api().AppendLogs("default", "db-0", "", {"nobody reads this"});
}

}  // namespace
}  // namespace vuvedu::server::application
