// The application set service over a fake control plane, with the real RBAC enforcer and a
// real gRPC server for the watch.
#include "server/applicationset/applicationset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/keylock/keylock.h"
#include "platform/kube/status.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/fakekube/inject.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/yaml/yaml.h"

namespace vuvedu::server::applicationset {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Users: "admin" may do anything with application sets; "alice" may get and create those of
// project "default"; "carol" may also update and delete them; anyone else nothing.
class AppSetServiceTest : public ::testing::Test {
 protected:
  // The parts are built from the bottom up: the fake cluster's project, a client, a synced
  // informer, the enforcer, and last the service that is given all of them.
  void SetUp() override {
    // The only project the fixture adds. Tests name "ghost" when they need one that does not
    // exist.
    cp_.AddProject("default", json::parse(R"({"sourceRepos":["*"],
        "destinations":[{"server":"*","namespace":"*"}]})"));
    client_ = *kube::DynamicClient::New(cp_.kube().RestConfig());
    informer_ = std::make_unique<kube::SharedIndexInformer>(
        kube::NewListWatch(client_->Resource(kApplicationSetsResource)),
        std::chrono::nanoseconds(0));
    // Run blocks, so it gets its own thread. The lambda takes no stop token, so only cancelling
    // ctx_ ends it, which TearDown does before the thread is joined.
    runner_ = std::jthread([this] { informer_->Run(ctx_); });
    // The service reads from this informer's cache, so no test may begin before the first list is
    // in.
    ASSERT_TRUE(kube::WaitForCacheSync(ctx_, {informer_.get()}));
    enf_ = rbac::NewEnforcer(nullptr, cp_.ns(), rbac::kConfigMapName);
    // The gap between alice and carol carries several tests: alice has no update or delete right,
    // so an upsert or delete by her must fail on RBAC alone. "nobody" has no line and is refused
    // everything.
    ASSERT_TRUE(enf_->SetUserPolicy(
        "p, admin, applicationsets, *, *, allow\n"
        "p, alice, applicationsets, get, default/*, allow\n"
        "p, alice, applicationsets, create, default/*, allow\n"
        "p, carol, applicationsets, *, default/*, allow\n"));
    claims_ = rbac::NewRBACPolicyEnforcer(enf_.get(), nullptr);
    enf_->SetClaimsEnforcerFunc(claims_->Func());
    // Kept by the fixture so that a test can hold the write side, as the project service does
    // while it changes a project.
    lock_ = std::make_shared<keylock::KeyLock>();
    // `db` and `repo_clientset` stay null because the list and matrix generators used here read no
    // repository. "team-*" makes team-a a served namespace while "other" and "elsewhere" are not,
    // and "all" lets the audit event of a delete be recorded.
    service_ = std::make_unique<Server>(ServerOptions{
        .ns = cp_.ns(),
        .enf = enf_.get(),
        .k8s_client = client_,
        .dynamic_client = client_,
        .client = client_,
        .appclientset = client_,
        .appset_informer = informer_.get(),
        .appset_lister = informer_->MakeLister({"dovivudu.re", "applicationsets"}),
        .project_lock = lock_,
        .enabled_namespaces = {"team-*"},
        .enabled_event_reasons = {"all"}});
  }

  // The order matters. The gRPC server stops first, so no call is still using the service; the
  // service goes next and removes its handler from an informer that still exists; cancelling last
  // ends Run, so that runner_ can be joined.
  void TearDown() override {
    harness_.Stop();
    service_.reset();
    cancel_();
  }

  // Derived from ctx_, so the cancel in TearDown also ends whatever still runs under a user's
  // context.
  context::Context As(const std::string& sub) const {
    return context::WithValue(ctx_, ::vuvedu::session::kClaimsKey,
                              json{{"sub", sub}, {"iss", "vuvedu"}});
  }

  // A set named `name` with one List entry of `elements`, in project `project`.
  static v1alpha1::ApplicationSet Set(const std::string& name, const std::string& project = "default",
                                      const std::string& ns = "") {
    // The two list elements give exactly two applications, "a-app" and "b-app", which the
    // generation tests expect. The project is missing from the text because it is a parameter, set
    // below.
    auto parsed = yaml::ParseYAML(R"(
spec:
  generators:
  - list: {elements: [{name: a}, {name: b}]}
  template:
    metadata: {name: '{{name}}-app'}
    spec:
      source: {repoURL: https://example.com/repo.git, path: '{{name}}'}
      destination: {server: https://kubernetes.default.svc, namespace: ns})");
    auto set = codec::FromJSONValue<v1alpha1::ApplicationSet>(*parsed);
    set->metadata.name = name;
    // Left empty by default, so that the service, or Store, has to fill in the control-plane
    // namespace.
    set->metadata.namespace_ = ns;
    set->spec.template_.spec.project = project;
    return *set;
  }

  // Stores a set through the fake (as the cluster would have it) and waits for the cache.
  std::string Store(v1alpha1::ApplicationSet set) {
    // The text in Set has neither field, and an object sent straight to the API has to say what it
    // is.
    set.api_version = "dovivudu.re/v1alpha1";
    set.kind = "ApplicationSet";
    if (set.metadata.namespace_.empty()) set.metadata.namespace_ = cp_.ns();
    // Goes around the service, so its checks do not apply. This is how a set can be stored in a
    // namespace that is not served, or under project "team", which was never added.
    json stored = cp_.api().Create(codec::ToJSONValue(set));
    const std::string version = stored["metadata"]["resourceVersion"];
    // Reads are answered from the cache, so without this wait a test could ask for a set the
    // informer has not yet delivered.
    WaitCached(set.metadata.namespace_, set.metadata.name, version);
    return version;
  }
  // Waits for exactly this version. If another write to the same set overtakes it, the cache may
  // move past the version and the wait runs out, so call it before changing the set again. The 60
  // seconds are an upper bound, not a delay.
  void WaitCached(const std::string& ns, const std::string& name, const std::string& version) {
    auto lister = informer_->MakeLister({"dovivudu.re", "applicationsets"}).Namespace(ns);
    EXPECT_TRUE(testenv::Eventually(
        [&] {
          auto cached = lister.Get(name);
          return cached && (**cached)["metadata"]["resourceVersion"] == version;
        },
        60s))
        << "the informer did not see " << name;
  }
  // Changes a label of a stored set; returns the new resource version.
  std::string Touch(const std::string& name, const std::string& ns = "") {
    // Reads the current object first, so that the update carries its latest resource version.
    // Unlike Store it does not wait for the cache: the watch tests see the change arrive as an
    // event.
    const std::string in = ns.empty() ? cp_.ns() : ns;
    json set = cp_.api().Get("dovivudu.re/v1alpha1", "ApplicationSet", in, name);
    // The counter gives the label a new value on each call, so every touch is a real change.
    // Indexing creates the labels object when the set has none.
    set["metadata"]["labels"]["touched"] = std::to_string(++touches_);
    json updated = cp_.api().Update(set);
    return updated["metadata"]["resourceVersion"];
  }

  size_t Requests(const std::string& method, const std::string& path) {
    // The log covers the whole life of the fixture and the path is matched anywhere in the line,
    // so "/applicationsets" also counts requests for single sets. Compare with an earlier count
    // where previous requests could match.
    size_t n = 0;
    for (const auto& line : cp_.api().RequestLog()) {
      if (line.starts_with(method + " ") && line.find(path) != std::string::npos) ++n;
    }
    return n;
  }

  testcp::ControlPlane cp_;
  // Must be declared before ctx_: the initializer of ctx_ assigns it, and in the other order it
  // would write to a member not yet constructed.
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
  std::shared_ptr<kube::DynamicClient> client_;
  std::unique_ptr<kube::SharedIndexInformer> informer_;
  // Declared after informer_ and ctx_, so it is destroyed, and thereby joined, while both still
  // exist.
  std::jthread runner_;
  std::shared_ptr<rbac::Enforcer> enf_;
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims_;
  std::shared_ptr<keylock::KeyLock> lock_;
  std::unique_ptr<Server> service_;
  grpcharness::Harness harness_;
  int touches_ = 0;
};

TEST_F(AppSetServiceTest, CreateIdenticalChangedAndUpserted) {
  auto set = Set("web");
  set.metadata.labels = {{"a", "1"}};
  set.metadata.finalizers = {"f1"};
  auto created = service_->Create(As("alice"), {.applicationset = set});
  ASSERT_TRUE(created) << created.error().message();
  // The request named no namespace, so this one was filled in by the service.
  EXPECT_EQ(created->metadata.namespace_, cp_.ns());
  // Identical: the stored set is the answer, even with upsert, without an update right.
  const size_t puts = Requests("PUT", "/applicationsets/web");
  // Alice may not update, so success shows that an identical set is recognised before the update
  // right is asked for.
  auto same = service_->Create(As("alice"), {.applicationset = set, .upsert = true});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->metadata.resource_version, created->metadata.resource_version);
  EXPECT_EQ(Requests("PUT", "/applicationsets/web"), puts);

  // Each change tests a different rule. The label has a new key, so merging can be told from
  // replacing; the finalizer has a new value; and go_template changes the spec itself.
  auto changed = set;
  changed.metadata.labels = {{"b", "2"}};
  changed.metadata.annotations = {{"note", "x"}};
  changed.metadata.finalizers = {"f2"};
  changed.spec.go_template = true;
  // Carol has every right in the project, so the refusal can come only from the missing upsert
  // flag.
  auto refused = service_->Create(As("carol"), {.applicationset = changed});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(refused.error().message(),
            "existing ApplicationSet spec is different, use upsert flag to force update");
  // The same request with the flag set: alice passes the create check and is stopped at the update
  // right.
  auto no_right = service_->Create(As("alice"), {.applicationset = changed, .upsert = true});
  ASSERT_FALSE(no_right);
  EXPECT_EQ(errors::CodeOf(no_right.error()), errors::Code::kPermissionDenied);
  auto upserted = service_->Create(As("carol"), {.applicationset = changed, .upsert = true});
  ASSERT_TRUE(upserted) << upserted.error().message();
  // {"a": "1"} from the stored set and {"b": "2"} from the request are both kept. Finalizers are
  // not merged: "f2" takes the place of "f1".
  EXPECT_EQ(upserted->metadata.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(upserted->metadata.annotations.at("note"), "x");
  EXPECT_THAT(upserted->metadata.finalizers, ElementsAre("f2"));
  EXPECT_TRUE(upserted->spec.go_template);
  // The write is in the cache when the call answers.
  auto got = service_->Get(As("alice"), {.name = "web"});
  ASSERT_TRUE(got) << got.error().message();
  // Equal versions show that the cache held the upsert's own result, not the set from the first
  // create.
  EXPECT_EQ(got->metadata.resource_version, upserted->metadata.resource_version);
}

TEST_F(AppSetServiceTest, DryRunStoresNothingAndTakesNoLock) {
  // Held until the test ends. A create that took the read side of this project's lock would block
  // on it.
  auto writing = lock_->Lock("default");  // the project service changing the project
  // Runs on another thread so that the wait below can put a limit on a call that blocks.
  auto dry = std::async(std::launch::async, [&] {
    return service_->Create(As("alice"), {.applicationset = Set("preview"), .dry_run = true});
  });
  ASSERT_EQ(dry.wait_for(20s), std::future_status::ready);
  auto out = dry.get();
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> names;
  for (const auto& r : out->status.resources) {
    names.push_back(r.name);
    EXPECT_EQ(r.namespace_, cp_.ns());
  }
  // Generation order, which follows the list elements: "a" through '{{name}}-app' gives "a-app",
  // then "b" gives "b-app".
  EXPECT_THAT(names, ElementsAre("a-app", "b-app"));
  EXPECT_EQ(Requests("POST", "/applicationsets"), 0u);
  // A dry run still needs the create right and an existing project.
  auto denied = service_->Create(As("nobody"), {.applicationset = Set("x"), .dry_run = true});
  ASSERT_FALSE(denied);
  EXPECT_EQ(errors::CodeOf(denied.error()), errors::Code::kPermissionDenied);
  // Admin has rights on sets of any project, so the call gets past RBAC and fails on the project
  // that does not exist.
  auto no_project =
      service_->Create(As("admin"), {.applicationset = Set("x", "ghost"), .dry_run = true});
  ASSERT_FALSE(no_project);
  EXPECT_EQ(errors::CodeOf(no_project.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(no_project.error().message(),
            "error checking create permissions for ApplicationSets x : ApplicationSet references "
            "project ghost which does not exist");
}

TEST_F(AppSetServiceTest, ProjectRules) {
  // A templated project is refused before any check, whoever asks.
  for (auto* call : {+[](Server& s, const context::Context& c, const v1alpha1::ApplicationSet& a) {
                       return s.Create(c, {.applicationset = a}).error();
                     },
                     +[](Server& s, const context::Context& c, const v1alpha1::ApplicationSet& a) {
                       return s.Generate(c, {.application_set = a}).error();
                     }}) {
    // "nobody" would be refused by RBAC, so seeing the validation error proves that validation
    // comes first.
    auto err = call(*service_, As("nobody"), Set("t", "{{name}}"));
    EXPECT_EQ(err.message(),
              "error validating ApplicationSets: the Vorn CD API does not currently support "
              "creating ApplicationSets with templated `project` fields");
  }
  // An empty project is checked as "default" and looked up by its empty name.
  auto empty = service_->Create(As("alice"), {.applicationset = Set("e", "")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "error checking create permissions for ApplicationSets e : error getting "
            "ApplicationSet's project \"\": resource name may not be empty");
  auto refused = service_->Create(As("nobody"), {.applicationset = Set("e", "")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kPermissionDenied);
  // The denial names "default/e", the object that the enforcer was asked about for a set with no
  // project.
  EXPECT_THAT(refused.error().message(), HasSubstr("applicationsets, create, default/e"));
  // Namespaces outside the enabled ones are refused before anything else happens.
  auto elsewhere = service_->Create(As("admin"), {.applicationset = Set("x", "default", "other")});
  // Admin and project "default" would pass the later checks, which leaves the namespace as the
  // only reason to refuse.
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "namespace 'other' is not permitted");
}

TEST_F(AppSetServiceTest, GenerateFailsWithItsBoundedLog) {
  auto set = Set("broken");
  set.spec.go_template = true;
  // The name is rendered for each set of parameters, so every element fails on it. go_template has
  // to be on for "{{ .name" to be parsed as a Go template.
  set.spec.template_.metadata.name = "{{ .name";  // no end tag
  auto small = service_->Generate(As("alice"), {.application_set = set});
  ASSERT_FALSE(small);
  const std::string& text = small.error().message();
  EXPECT_THAT(text, StartsWith("unable to generate Applications of ApplicationSet: error "
                               "generating applications: failed to parse template {{ .name: "));
  // The newline parts the error from the log text that follows it.
  EXPECT_THAT(text, HasSubstr("\ntime="));
  EXPECT_THAT(text, HasSubstr("level=error msg=\"error generating application from params\" "
                              "applicationset=broken"));
  EXPECT_THAT(text, HasSubstr("level=info msg=\"generated 0 applications\""));

  // 10,000 failing sets: whole lines up to the limit, then the count of the rest.
  std::string elements;
  // 100 elements for the first list. The comma after the last one is allowed in a YAML flow
  // sequence.
  for (int i = 0; i < 100; ++i) elements += "{name: '" + std::to_string(i) + "'},";
  auto matrix = codec::FromJSONValue<v1alpha1::ApplicationSetGenerator>(*yaml::ParseYAML(
      "matrix: {generators: [{list: {elements: [" + elements + "]}}, {list: {elements: [{x: y}]}}]}"));
  // The second list already holds {x: y}; 99 more make 100, and 100 times 100 gives the 10,000
  // parameter sets.
  for (int i = 0; i < 99; ++i) {
    auto& second = matrix->matrix->generators[1].list->elements;
    second.push_back(codec::RawJSON("{\"x\":\"" + std::to_string(i) + "\"}"));
  }
  set.spec.generators = {*matrix};
  const auto started = std::chrono::steady_clock::now();
  auto big = service_->Generate(As("alice"), {.application_set = set});
  // Lines beyond the limit are to be counted without being formatted; this bound would show a run
  // that does the full work for each of them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_FALSE(big);
  const std::string& answer = big.error().message();
  // The kept log may take 4096 bytes. The other 1024 leave room for the error text before it and
  // the note on dropped lines after it.
  EXPECT_LT(answer.size(), kGenerateLogLimit + 1024);
  // The log begins after the first newline. The note is searched from the end, so that dots inside
  // a log line are not taken for it.
  const std::size_t log_start = answer.find('\n') + 1;
  const std::size_t note = answer.rfind("... ");
  ASSERT_NE(note, std::string::npos) << answer;
  EXPECT_THAT(answer.substr(note),
              ::testing::MatchesRegex("\\.\\.\\. [0-9]+ more log lines dropped \\(the log is kept "
                                      "up to 4096 bytes\\)\n"));
  // Only the part between the error text and the note, that is, the kept log lines themselves.
  std::istringstream kept(answer.substr(log_start, note - log_start));
  for (std::string line; std::getline(kept, line);) {
    EXPECT_THAT(line, StartsWith("time=")) << "a line cut short";
  }

  auto fine = service_->Generate(As("alice"), {.application_set = Set("fine")});
  ASSERT_TRUE(fine) << fine.error().message();
  ASSERT_EQ(fine->applications.size(), 2u);
  EXPECT_EQ(fine->applications[0].metadata.name, "a-app");
  EXPECT_EQ(fine->applications[0].metadata.namespace_, cp_.ns());
}

TEST_F(AppSetServiceTest, ReadsListAndDelete) {
  // The four sets differ in what decides whether they are seen: project "default", no project,
  // another project in a served namespace, and a namespace that is not served.
  Store(Set("zeta"));
  Store(Set("alpha", ""));
  Store(Set("team-set", "team", "team-a"));
  Store(Set("hidden", "default", "elsewhere"));
  auto missing = service_->Get(As("admin"), {.name = "nothere"});
  ASSERT_FALSE(missing);
  // The prefix is added by wrapping, so the code of the underlying error must still be found.
  EXPECT_EQ(errors::CodeOf(missing.error()), errors::Code::kNotFound);
  EXPECT_THAT(missing.error().message(), StartsWith("error getting ApplicationSet: "));
  // The set is stored and admin may read it, so only the namespace check can refuse here.
  EXPECT_EQ(service_->Get(As("admin"), {.name = "hidden", .appset_namespace = "elsewhere"})
                .error()
                .message(),
            "namespace 'elsewhere' is not permitted");

  // Returns qualified names, so that the expectations show both the namespace and the order.
  auto names = [&](const std::string& user, setsvc::ApplicationSetListQuery q) {
    std::vector<std::string> out;
    auto list = service_->List(As(user), q);
    EXPECT_TRUE(list) << list.error().message();
    if (list) {
      for (const auto& s : list->items) out.push_back(s.QualifiedName());
    }
    return out;
  };
  // Sorted by bare name, which is why team-a stands between two vorncd entries. "hidden" is
  // missing even for admin, since its namespace is not served.
  EXPECT_THAT(names("admin", {}), ElementsAre("vorncd/alpha", "team-a/team-set", "vorncd/zeta"));
  // "alpha" has no project and is checked as "default", so alice sees it; "team-set" belongs to
  // "team", so she does not.
  EXPECT_THAT(names("alice", {}), ElementsAre("vorncd/alpha", "vorncd/zeta"));
  EXPECT_THAT(names("admin", {.projects = {"default"}}), ElementsAre("vorncd/alpha", "vorncd/zeta"));
  EXPECT_THAT(names("admin", {.appset_namespace = "team-a"}), ElementsAre("team-a/team-set"));

  auto tree = service_->ResourceTree(As("alice"), {.name = "zeta"});
  ASSERT_TRUE(tree) << tree.error().message();
  // No controller runs in this test, so the status of the stored set lists no resources.
  EXPECT_TRUE(tree->nodes.empty());

  // Delete does not consult the enabled namespaces; RBAC decides.
  auto denied = service_->Delete(As("alice"), {.name = "zeta"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(errors::CodeOf(denied.error()), errors::Code::kPermissionDenied);
  ASSERT_TRUE(service_->Delete(As("carol"), {.name = "zeta"}));
  ASSERT_TRUE(service_->Delete(As("admin"), {.name = "hidden", .appset_namespace = "elsewhere"}));
  // Four sets were stored and two deleted, which leaves "alpha" and "team-set".
  EXPECT_EQ(cp_.api().Count("applicationsets.dovivudu.re"), 2u);
  auto gone = service_->Delete(As("admin"), {.name = "zeta"});
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), StartsWith("error getting ApplicationSets: "));
  // The audit events name the user and the action.
  bool audited = false;
  // `value` falls back to "" for an event without a message, so such events are passed over.
  for (const auto& event : cp_.api().List("events")) {
    audited = audited || event.value("message", "") == "carol deleted ApplicationSets";
  }
  EXPECT_TRUE(audited);
}

TEST_F(AppSetServiceTest, TenConflictsEndWithInternal) {
  Store(Set("web"));
  // Only PUTs to this set are answered with Conflict. Reads still work, so the service can fetch
  // the set again between attempts.
  cp_.api().AddReactor(fakekube::FailRequests(
      "PUT", "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/applicationsets/web",
      kube::reason::kConflict));
  // The label makes the request differ from the stored set; an identical one would be answered
  // without any PUT.
  auto changed = Set("web");
  changed.metadata.labels = {{"x", "y"}};
  auto out = service_->Create(As("admin"), {.applicationset = changed, .upsert = true});
  ASSERT_FALSE(out);
  EXPECT_EQ(errors::CodeOf(out.error()), errors::Code::kInternal);
  EXPECT_EQ(out.error().message(),
            "error updating ApplicationSets: Failed to update ApplicationSets. Too many conflicts");
  // The refused attempts are in the request log too, so this is the number of tries before the
  // service gave up.
  EXPECT_EQ(Requests("PUT", "/applicationsets/web"), 10u);
}

// --- Watch ------------------------------------------------------------------------------------

class AppSetWatchTest : public AppSetServiceTest {
 protected:
  void SetUp() override {
    AppSetServiceTest::SetUp();
    // A context value does not cross the connection, so the user travels as "user" metadata and is
    // turned here into the same claims that As() makes. A call without it goes on with no claims.
    harness_.registry().AddInterceptor([](grpc::ServerCall& call, const grpc::Next& next) {
      if (auto user = call.MetadataValue("user")) {
        call.set_context(context::WithValue(call.context(), ::vuvedu::session::kClaimsKey,
                                            json{{"sub", *user}, {"iss", "vuvedu"}}));
      }
      return next(call);
    });
    // The interceptor and the service are both in the registry before the harness starts serving.
    service_->Register(harness_.registry());
    ASSERT_TRUE(harness_.Start());
    conn_.emplace(harness_.Connect());
  }

  struct Watching {
    context::CancelFunc cancel;
    std::optional<grpc::StreamReader<v1alpha1::ApplicationSetWatchEvent>> stream;
    // "TYPE namespace/name" of the next event; "" when the stream ends.
    std::string Next() {
      // A broken stream and a finished one both give "", so an expectation on the next event fails
      // instead of reading a missing value.
      auto got = stream->Recv();
      if (!got || !*got) return "";
      return (*got)->type + " " + (*got)->application_set.QualifiedName();
    }
  };

  Watching Watch(const std::string& user, setsvc::ApplicationSetWatchQuery query,
                 size_t open_after) {
    Watching w;
    // The deadline covers the whole stream, so an event that never comes ends in "" after at most
    // 60 seconds rather than in a hang.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 60s);
    w.cancel = cancel;
    auto stream = grpc::OpenServerStream(*conn_, setsvc::kWatch,
                                         {.ctx = ctx, .metadata = {{"user", user}}}, query);
    EXPECT_TRUE(stream) << stream.error().message();
    if (stream) w.stream.emplace(std::move(*stream));
    // `open_after` is the number of open watches including this one. Waiting for it makes sure
    // that a change made after this call meets a registered watch.
    EXPECT_TRUE(WaitForWatches(open_after));
    return w;
  }

  bool WaitForWatches(size_t n) {
    return testenv::Eventually([&] { return service_->OpenWatches() == n; }, 60s);
  }

  // Returns once the service has relayed all that the informer reported so far (the adds of
  // sets stored just before included): a probe watch sees the change made to `name` now.
  // Watches opened afterwards meet only what comes later.
  void Settle(const std::string& name) {
    // The probe has no name in its query, so it gets no initial sets, only what the informer
    // reports.
    auto probe = Watch("admin", {}, service_->OpenWatches() + 1);
    Touch(name);
    // Late "ADDED" events of sets stored just before may come first and are skipped. The check for
    // "" ends the loop if the stream breaks off.
    for (std::string e = probe.Next(); e != "MODIFIED vorncd/" + name; e = probe.Next()) {
      ASSERT_NE(e, "") << "the probe watch ended";
    }
    probe.cancel();
    // Waits for zero watches, so call Settle only while no other watch is open.
    ASSERT_TRUE(WaitForWatches(0));
  }

  std::optional<grpc::Connection> conn_;
};

TEST_F(AppSetWatchTest, InitialSetsByNameAndFilters) {
  // Two sets share a name across namespaces, one has no project and one belongs to "team", so that
  // each filter below has something to let through and something to hold back.
  Store(Set("same"));
  Store(Set("same", "default", "team-a"));
  Store(Set("empty", ""));
  Store(Set("other", "team"));
  Settle("other");

  // With a name: the matching sets first, in qualified-name order.
  auto by_name = Watch("admin", {.name = "same"}, 1);
  // "team-a/same" sorts before "vorncd/same", although it was stored second.
  EXPECT_EQ(by_name.Next(), "ADDED team-a/same");
  EXPECT_EQ(by_name.Next(), "ADDED vorncd/same");
  // Without one: no initial sets, only changes.
  auto all = Watch("admin", {}, 2);
  auto projects = Watch("admin", {.projects = {"default"}}, 3);
  auto alice = Watch("alice", {}, 4);
  // The sets' versions are still below 500 here, so this watch stays silent through the three
  // touches below.
  auto recent = Watch("admin", {.resource_version = "500"}, 5);
  // A version that is not a number does not filter: this watch receives the very first change.
  auto not_a_number = Watch("admin", {.resource_version = "soon"}, 6);

  Touch("other");  // project "team": alice may not see it
  Touch("empty");  // project "": not "default" to a watch
  Touch("same");
  EXPECT_EQ(all.Next(), "MODIFIED vorncd/other");
  EXPECT_EQ(all.Next(), "MODIFIED vorncd/empty");
  EXPECT_EQ(all.Next(), "MODIFIED vorncd/same");
  // Touch("same") changes the set in the control-plane namespace only, so team-a/same gives no
  // event.
  EXPECT_EQ(by_name.Next(), "MODIFIED vorncd/same");
  EXPECT_EQ(projects.Next(), "MODIFIED vorncd/same");
  // RBAC reads the empty project as "default", so alice sees this change, while the watch filtered
  // on "default" compares the project as written and does not.
  EXPECT_EQ(alice.Next(), "MODIFIED vorncd/empty");
  EXPECT_EQ(alice.Next(), "MODIFIED vorncd/same");
  EXPECT_EQ(not_a_number.Next(), "MODIFIED vorncd/other");

  // Versions below 500 never reach the watch that asked for 500 and later.
  json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
  while (cp_.api().ResourceVersion() < 500) cm = cp_.api().Update(cm);
  Touch("same");
  // The first event this watch receives, which shows that the earlier changes were held back, not
  // just delayed.
  EXPECT_EQ(recent.Next(), "MODIFIED vorncd/same");

  // The client going away ends the watch on the server.
  for (auto* w : {&by_name, &all, &projects, &alice, &recent, &not_a_number}) w->cancel();
  EXPECT_TRUE(WaitForWatches(0));
}

}  // namespace
}  // namespace vuvedu::server::applicationset
