// Core-mode commands against a cluster that does not answer, end to end: one that takes
// connections and never answers, one that starts refusing them at a chosen request after the
// command started, one whose list of a resource fails for good, and one that does not know the
// application set resource. Every command ends within the one bound of a wait that nothing
// answers (VUVEDU_UNANSWERED_WAIT_LIMIT, set short here) or at once, and says what it waited for
// and the cluster's address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/kube/status.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"
#include "test/env/ports.h"
#include "test/fakekube/inject.h"
#include "test/manifestpeers/peers.h"
#include "test/redisserver/server.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kLimit[] = "3s";
// The program's start on a machine busy with other tests, beside the bound.
constexpr auto kStartSlack = 25s;

// `text` as a log line's quoted message shows it.
std::string InLogLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Timed {
  Result result;
  Clock::duration took;
};

Timed RunTimed(const Program& program, std::vector<std::string> args,
               const std::map<std::string, std::string>& env = {}) {
  args.push_back("--core");
  const auto start = Clock::now();
  Result r = program.Run(args, env);
  return {std::move(r), Clock::now() - start};
}

// A cluster that takes connections and never answers: every command that starts the in-process
// server gives up within the bound, at the start's first request, naming the cluster's address,
// after a line that says it waits and for how long.
TEST(CoreUnansweredE2E, ACommandAgainstASilentClusterEndsWithinTheBound) {
  testenv::SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port());
  Program vuvedu;
  const json kubeconfig = {
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"current-context", "quiet"},
      {"clusters", {{{"name", "quiet"}, {"cluster", {{"server", url}}}}}},
      {"users", {{{"name", "quiet"}, {"user", {{"token", "t"}}}}}},
      {"contexts",
       {{{"name", "quiet"},
         {"context", {{"cluster", "quiet"}, {"user", "quiet"}, {"namespace", "vorncd"}}}}}}};
  const std::string path = vuvedu.home() + "/kubeconfig";
  std::ofstream(path) << kubeconfig.dump();
  vuvedu.Setenv("KUBECONFIG", path);
  vuvedu.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  vuvedu.Setenv("VUVEDU_UNANSWERED_WAIT_LIMIT", kLimit);

  const std::vector<std::vector<std::string>> commands = {
      {"app", "list"},     {"app", "get", "web"}, {"proj", "list"},    {"app", "wait", "web"},
      {"cluster", "list"}, {"repo", "list"},      {"account", "list"}, {"appset", "list"},
  };
  // All at once: each waits out the whole bound.
  std::vector<std::future<Timed>> runs;
  for (const auto& args : commands) {
    runs.push_back(
        std::async(std::launch::async, [&vuvedu, args] { return RunTimed(vuvedu, args); }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(commands[i][0] + " " + commands[i][1]);
    auto [r, took] = runs[i].get();
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Waiting for the start of the in-process API server: the cluster "
                                 "at " +
                                 url + " does not answer; giving up after 3s without an answer\n"));
    EXPECT_THAT(r.err, HasSubstr("gave up waiting for the start of the in-process API server: the "
                                 "cluster at " +
                                 url + " has not answered for 3s"));
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 3s + kStartSlack);
  }
}

// A control plane and the program pointed at it, with the bound set short.
struct Cluster {
  Cluster() {
    cp.AddApplication("guestbook");
    vuvedu.Setenv("KUBECONFIG", cp.KubeconfigPath());
    vuvedu.Setenv("ASAN_OPTIONS", "detect_leaks=0");
    vuvedu.Setenv("VUVEDU_UNANSWERED_WAIT_LIMIT", kLimit);
  }
  std::string ListPath(const std::string& resource) const {
    return "/apis/dovivudu.re/v1alpha1/namespaces/" + cp.ns() + "/" + resource;
  }
  // The cluster refuses connections from the first list of the applications on, that list
  // included. The in-process server's one-off read at its start (the RBAC config map) has been
  // answered by then, and the start has ended: the point of refusal is the list, not whichever
  // request the threads of the start happen to send next.
  void RefuseFromTheFirstListOfApplications() {
    const std::string list = ListPath("applications");
    const std::string rbac = "/api/v1/namespaces/" + cp.ns() + "/configmaps/vuvedu-rbac-cm";
    cp.kube().OnRequest([this, list, rbac](const fakekube::Request& r) {
      if (r.method != "GET" || r.path != list || r.query.count("watch") > 0) return;
      for (int i = 0; i < 6000 && cp.api().CountRequests("GET", rbac) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      cp.kube().SetReachability(fakekube::Reachability::kRefuses);
    });
  }
  // The project cache's lists (the informer's, in pages) fail as an API server that is not
  // ready fails them; the server's one-off list of the projects at its start is answered.
  void FailTheProjectCachesLists() {
    auto fail =
        fakekube::FailRequests("GET", ListPath("appprojects"), kube::reason::kServiceUnavailable);
    cp.api().AddReactor([fail](const fakekube::Request& r) -> std::optional<fakekube::Response> {
      if (r.query.count("limit") == 0) return std::nullopt;
      return fail(r);
    });
  }

  testcp::ControlPlane cp;
  Program vuvedu;
};

// The cluster starts refusing connections once the command runs: a read that waits for the
// application cache's first list ends within the bound, names the cluster and what it waited
// for, and says so after a moment. The start's wait for the project cache, whose list keeps
// failing, ends the same way.
TEST(CoreRefusingClusterE2E, AWaitForAFirstListEndsWithinTheBound) {
  struct Case {
    std::string name;
    std::function<void(Cluster&)> break_cluster;
    std::vector<std::string> args;
    int status;
    std::string what;
    std::string prefix;
    std::string cause;
  };
  const Case cases[] = {
      {"the application cache",
       &Cluster::RefuseFromTheFirstListOfApplications,
       {"app", "list"},
       20,
       "applications",
       "error listing apps with selectors: ",
       "Couldn't connect to server"},
      {"the start's project cache",
       &Cluster::FailTheProjectCachesLists,
       {"proj", "list"},
       1,
       "projects",
       "Timed out waiting for project cache to sync: ",
       "ServiceUnavailable injected for GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster cluster;  // refusing is for good: a cluster of the case's own
    c.break_cluster(cluster);
    const std::string where = "the cluster at " + cluster.cp.kube().URL();
    const std::string what = "the list of " + c.what + " in namespace \"" + cluster.cp.ns() + "\"";
    auto [r, took] = RunTimed(cluster.vuvedu, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Waiting for " + what + ": " + where + " does not answer ("));
    EXPECT_THAT(r.err, HasSubstr(InLogLine(c.prefix + "gave up waiting for " + what + ": " + where +
                                           " has not answered for 3s: ")));
    EXPECT_THAT(r.err, HasSubstr(c.cause));
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 3s + kStartSlack);
  }
}

// Wherever the cluster starts refusing (the count of requests it answered first sets the
// point: its start's reads and writes, the server's, the command's list), the command ends
// within the bound: with what it read when the point comes after it, else with an error that
// names the cluster.
TEST(CoreRefusingClusterE2E, ACommandEndsWhereverTheClusterStartsRefusing) {
  for (int answered = 0; answered <= 30; answered += 3) {
    SCOPED_TRACE("refusing after " + std::to_string(answered) + " requests");
    Cluster cluster;
    auto seen = std::make_shared<std::atomic<int>>(0);
    cluster.cp.kube().OnRequest([&cluster, seen, answered](const fakekube::Request&) {
      if ((*seen)++ == answered)
        cluster.cp.kube().SetReachability(fakekube::Reachability::kRefuses);
    });
    auto [r, took] = RunTimed(cluster.vuvedu, {"app", "list"});
    if (r.status != 0) {
      EXPECT_EQ(r.status, 20) << r.err;
      EXPECT_THAT(r.err, HasSubstr(cluster.cp.kube().URL()));
    }
    EXPECT_LT(took, 3s + kStartSlack) << r.err;
  }
}

// A first list that fails in a way waiting does not mend ends the read at once, with the
// cluster's own answer, however long the bound.
TEST(CoreRefusingClusterE2E, AListTheUserMayNotMakeEndsTheReadAtOnce) {
  Cluster cluster;
  cluster.cp.api().AddReactor(
      fakekube::FailRequests("GET", cluster.ListPath("applications"), kube::reason::kForbidden));
  auto [r, took] =
      RunTimed(cluster.vuvedu, {"app", "list"}, {{"VUVEDU_UNANSWERED_WAIT_LIMIT", "10m"}});
  EXPECT_EQ(r.status, 20) << r.err;
  EXPECT_THAT(r.err, HasSubstr("error listing apps with selectors: "));
  EXPECT_THAT(r.err, HasSubstr("code = PermissionDenied"));
  EXPECT_THAT(r.err, Not(HasSubstr("Waiting for")));
  EXPECT_LT(took, kStartSlack);
}

// Calls that reach the repository server through a port forward over a cluster that goes
// silent end within the bound (the forward's connections share it, however often the call is
// tried), saying that the silent cluster is the cause; a call to the cluster's Redis that is
// gone says that the cache at its address does not answer.
TEST(CoreUnansweredE2E, ServersBehindPortForwardsThatDoNotAnswerSaySo) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"repo add", {"repo", "add", "https://example.com/other.git"}},
      {"app set", {"app", "set", "guestbook", "--revision", "v2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster cluster;
    manifestpeers::RepoServer repo({.tls = true});
    ASSERT_TRUE(repo.Start());
    cluster.cp.AddReadyPod("vuvedu-repo-server-0",
                           {{"app.kubernetes.io/name", "vuvedu-repo-server"}}, 8081, repo.Port());
    auto redis = StartClusterRedis(cluster.cp);
    ASSERT_TRUE(redis);
    cluster.cp.kube().OnRequest([&cluster](const fakekube::Request& r) {
      if (r.path.ends_with("/pods/vuvedu-repo-server-0/portforward")) {
        cluster.cp.kube().SetReachability(fakekube::Reachability::kSilent);
      }
    });
    auto [r, took] = RunTimed(cluster.vuvedu, c.args);
    cluster.cp.kube().SetReachability(fakekube::Reachability::kAnswers);
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_THAT(r.err, HasSubstr("gave up waiting for the repository server: the cluster at " +
                                 cluster.cp.kube().URL() + " has not answered for "));
    EXPECT_THAT(r.err, Not(HasSubstr("Handshake read failed")));
    EXPECT_TRUE(repo.Received().tested.empty());
    EXPECT_LT(took, 3s + kStartSlack);
  }

  Cluster cluster;
  auto redis = StartClusterRedis(cluster.cp);
  ASSERT_TRUE(redis);
  redis.reset();
  auto [r, took] = RunTimed(cluster.vuvedu, {"app", "resources", "guestbook"});
  EXPECT_EQ(r.status, 20) << r.err;
  EXPECT_THAT(r.err, HasSubstr("error getting cached app resource tree: the cache at localhost:"));
  EXPECT_THAT(r.err, HasSubstr(InLogLine(" (the Redis of namespace \"" + cluster.cp.ns() +
                                         "\", through a port forward over the cluster at " +
                                         cluster.cp.kube().URL() + ") does not answer: EOF")));
}

// A cluster without the application set resource has no application sets: appset list answers
// an empty list at once, as before, and appset get says the set is not found.
TEST(CoreUnansweredE2E, AClusterWithoutApplicationSetsListsNoneAtOnce) {
  testcp::ControlPlane bare("vorncd", /*application_sets=*/false);
  Program vuvedu;
  vuvedu.Setenv("KUBECONFIG", bare.KubeconfigPath());
  vuvedu.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  vuvedu.Setenv("VUVEDU_UNANSWERED_WAIT_LIMIT", "10m");
  auto [list, listed_in] = RunTimed(vuvedu, {"appset", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "NAME  PROJECT  SYNCPOLICY  HEALTH  CONDITIONS  REPO  PATH  TARGET\n");
  EXPECT_LT(listed_in, kStartSlack);
  auto [get, got_in] = RunTimed(vuvedu, {"appset", "get", "nope"});
  EXPECT_EQ(get.status, 20) << get.err;
  EXPECT_THAT(get.err, HasSubstr("error getting ApplicationSet: "));
  EXPECT_THAT(get.err, HasSubstr("code = NotFound"));
  EXPECT_LT(got_in, kStartSlack);
}

}  // namespace
}  // namespace vuvedu::e2e
