// The commands that change applications (create, set, unset, delete), run as a child process
// against a loopback API server that keeps one application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include "cmd/vuvedu/commands/app_unset.h"
#include "cmd/vuvedu/commands/testdata/app_server_fixture.h"
#include "cmd/vuvedu/commands/testdata/testdata.h"
#include "pkg/apiclient/application/application.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using ::testing::HasSubstr;

// Turns a JSON literal of a test into a spec. value() throws when the text does not parse, so a
// mistyped literal stops the test instead of passing for an empty spec.
v1alpha1::ApplicationSpec Spec(const std::string& json) {
  return codec::FromJSON<v1alpha1::ApplicationSpec>(json).value();
}

// Holds the server's one application and the requests it got. The handlers may run on the server's
// threads, so they and the test bodies take mu_ around the shared state. A test must release mu_
// before it calls Run or Store: Store takes it again, and the child's requests would wait for it
// while the test waits for the child.
class AppWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
    program_ = std::make_unique<e2e::Program>();
    auto& r = harness_.registry();
    ServeVersion(r);
    r.Unary(appsvc::kGet,
            [this](grpc::ServerCall&,
                   const appsvc::ApplicationQuery& q) -> errors::Result<v1alpha1::Application> {
              std::lock_guard lock(mu_);
              // An error code set by a test wins over the stored application, so a look-up can
              // fail although the application is there.
              if (get_code_) return std::unexpected(errors::Error(*get_code_, "lookup refused"));
              if (!stored_ || stored_->metadata.name != q.name) {
                return std::unexpected(errors::Error(errors::Code::kNotFound, "not found"));
              }
              return *stored_;
            });
    r.Unary(
        appsvc::kCreate,
        [this](grpc::ServerCall&,
               const appsvc::ApplicationCreateRequest& q) -> errors::Result<v1alpha1::Application> {
          std::lock_guard lock(mu_);
          // The request is recorded and then stored as it came: the handler neither looks at
          // upsert nor refuses a name already taken. The words created, updated and unchanged
          // therefore come from the command's own comparison.
          creates_.push_back(q);
          stored_ = *q.application;
          return *stored_;
        });
    r.Unary(
        appsvc::kPatch,
        [this](grpc::ServerCall&,
               const appsvc::ApplicationPatchRequest& q) -> errors::Result<v1alpha1::Application> {
          std::lock_guard lock(mu_);
          if (meanwhile_) {
            // Another writer's change lands between the command's read and its patch.
            meanwhile_(stored_->spec);
            // Cleared after one use, so a command that reads again and sends a second patch meets
            // a state that holds still.
            meanwhile_ = nullptr;
            NextVersion();
          }
          // Recorded before it is applied, so patches_ counts refused attempts too, while patched_
          // below grows only on success. A patch refused once and then redone leaves two entries
          // here and one there.
          patches_.push_back(q);
          auto result = ApplyPatch(*stored_, q);
          if (!result) return result;
          patched_.push_back(result->spec);
          stored_ = *result;
          NextVersion();
          return *stored_;
        });
    r.Unary(appsvc::kDelete,
            [this](grpc::ServerCall&, const appsvc::ApplicationDeleteRequest& q)
                -> errors::Result<appsvc::ApplicationResponse> {
              std::lock_guard lock(mu_);
              deletes_.push_back(q);
              // From here on kGet answers not found. The name in the request is recorded but not
              // compared with the stored one.
              stored_.reset();
              return appsvc::ApplicationResponse{};
            });
    // No application is ever listed, so a command that picks applications by selector finds none.
    r.Unary(appsvc::kList,
            [](grpc::ServerCall&,
               const appsvc::ApplicationQuery&) -> errors::Result<v1alpha1::ApplicationList> {
              return v1alpha1::ApplicationList{};
            });
    r.ServerStream(appsvc::kWatch,
                   [](grpc::ServerCall& call, const appsvc::ApplicationQuery&,
                      grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>&) -> errors::Status {
                     // Holds the stream open until the call's context ends, which happens when the
                     // client cancels or goes away.
                     call.context().Wait();  // never reports the deletion
                     return {};
                   });
    ASSERT_TRUE(harness_.Start());
  }

  // Replaces the stored application as a whole, so nothing a former case did to it remains. The
  // version counter runs on, so two calls give different resource versions.
  void Store(const std::string& spec_json) {
    std::lock_guard lock(mu_);
    stored_.emplace();
    stored_->metadata.name = "web";
    stored_->spec = Spec(spec_json);
    NextVersion();
  }

  // Needs mu_ held and an application stored. The counter is raised first, so the first version is
  // "1".
  void NextVersion() { stored_->metadata.resource_version = std::to_string(++version_); }

  // Runs the program to its end with the harness address added after the test's own arguments;
  // `input` becomes its standard input.
  e2e::Result Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"--server", harness_.address(), "--plaintext"});
    return program_->Run(args, {}, input);
  }

  grpcharness::Harness harness_;
  // A pointer, so that the program object is made in SetUp after VUVEDU_BINARY_DIR is set and not
  // with the fixture's other members.
  std::unique_ptr<e2e::Program> program_;
  std::mutex mu_;
  std::optional<v1alpha1::Application> stored_;  // patches change it
  int version_ = 0;
  // Changes the stored spec before the next patch applies.
  std::function<void(v1alpha1::ApplicationSpec&)> meanwhile_;
  std::optional<errors::Code> get_code_;
  std::vector<appsvc::ApplicationCreateRequest> creates_;
  std::vector<appsvc::ApplicationPatchRequest> patches_;
  // The stored spec as each patch that applied made it (the stored one stays).
  std::vector<v1alpha1::ApplicationSpec> patched_;
  std::vector<appsvc::ApplicationDeleteRequest> deletes_;
};

// The runs build on each other: the first finds nothing stored, the next two send what is stored
// already, and the fourth changes the path and adds a finalizer. The order of the runs therefore
// matters.
TEST_F(AppWriteTest, CreateReportsCreatedUpdatedOrUnchanged) {
  const std::vector<std::string> create = {"app",    "create", "web",       "--repo", "r",
                                           "--path", "p",      "--project", "default"};
  auto first = Run(create);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "application 'web' created\n");

  auto again = Run(create);
  EXPECT_EQ(again.out, "application 'web' unchanged\n") << again.err;
  auto upsert_same = Run(
      {"app", "create", "web", "--repo", "r", "--path", "p", "--project", "default", "--upsert"});
  EXPECT_EQ(upsert_same.out, "application 'web' unchanged\n") << upsert_same.err;
  auto upsert_changed = Run({"app", "create", "web", "--repo", "r", "--path", "other", "--upsert",
                             "--validate=false", "--set-finalizer"});
  EXPECT_EQ(upsert_changed.out, "application 'web' updated\n") << upsert_changed.err;
  {
    std::lock_guard lock(mu_);
    // The runs reported as unchanged sent a create request too, which makes four; index 3 is the
    // one with the changed path.
    ASSERT_EQ(creates_.size(), 4u);
    EXPECT_EQ(creates_[3].upsert, true);
    EXPECT_EQ(creates_[3].validate, false);
    EXPECT_EQ(creates_[3].application->metadata.finalizers,
              std::vector<std::string>{"resources-finalizer.zuzure.redodire.re"});
    // A refused look-up gives the command no earlier application to compare with, so it goes on
    // and reports "created" although 'web' is still stored.
    get_code_ = errors::Code::kPermissionDenied;
  }
  auto hidden = Run(create);
  EXPECT_EQ(hidden.out, "application 'web' created\n") << hidden.err;
  {
    std::lock_guard lock(mu_);
    // An internal error is not taken for a missing application: the command ends with status 20.
    get_code_ = errors::Code::kInternal;
  }
  EXPECT_EQ(Run(create).status, 20);
}

TEST_F(AppWriteTest, CreateAndSetRejectBadInput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The `set` cases need an application to find; otherwise they could fail on the look-up and not
  // on their options.
  Store(R"({"source":{"repoURL":"r"}})");
  const Case cases[] = {
      {{"app", "create", "x", "--sync-policy", "sometimes"}, 1, "Invalid sync-policy: sometimes"},
      {{"app", "create", "x", "--sync-retry-limit", "-2"}, 1, "Invalid sync-retry-limit [-2]"},
      {{"app", "create", "x", "--label", "a=b=c"}, 20, "labels should have key=value"},
      {{"app", "create", "x", "-f", "/nonexistent/app.yaml"}, 20, "/nonexistent/app.yaml"},
      {{"app", "create", "--repo", "r"}, 1, "Usage:"},
      {{"app", "set", "web"}, 1, "Please set at least one option to update"},
      {{"app", "set", "web", "--values-literal-file", "/nonexistent/v.yaml"}, 20, "v.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    // Both streams are searched, because a usage text and an error message need not go to the same
    // one.
    EXPECT_THAT(run.err + run.out, HasSubstr(c.message));
  }
  // Bad input has to be caught before a write is sent, so neither list may have grown.
  std::lock_guard lock(mu_);
  EXPECT_TRUE(creates_.empty());
  EXPECT_TRUE(patches_.empty());
}

// Two changes travel in one patch. `--sync-policy none` removes the automated block, and with
// nothing else in it the whole syncPolicy goes; the parameter lands in the helm block that was
// empty before.
TEST_F(AppWriteTest, SetSendsTheChangedSpec) {
  Store(R"({"source":{"repoURL":"r","helm":{}},"syncPolicy":{"automated":{"prune":true}}})");
  auto run = Run({"app", "set", "web", "--sync-policy", "none", "-p", "image.tag=v2"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::lock_guard lock(mu_);
  ASSERT_EQ(patched_.size(), 1u);
  EXPECT_FALSE(patched_[0].sync_policy.has_value());
  EXPECT_EQ(patched_[0].source->helm->parameters.at(0).value, "v2");
  // No --validate was given, so this is the default of `app set`; UnsetEdgeCases expects false
  // from `app unset`.
  EXPECT_EQ(patches_[0].validate, true);
}

TEST_F(AppWriteTest, UnsetEdgeCases) {
  struct Case {
    std::string name;
    std::string spec;
    std::vector<std::string> flags;
    int status;
    std::optional<std::string> sent;  // the application spec sent, when one is
  };
  // A block is dropped with its last field: without namePrefix the first kustomize block is empty
  // and goes, while the source named web keeps its block because namePrefix "p" is still in it.
  // The source named api must come through untouched.
  const Case cases[] = {
      {"empty kustomize block is dropped",
       R"({"source":{"repoURL":"r","kustomize":{"namePrefix":"p-"}}})",
       {"--nameprefix"},
       0,
       R"({"source":{"repoURL":"r"}})"},
      {"missing parameter changes nothing",
       R"({"source":{"repoURL":"r","helm":{"parameters":[{"name":"a","value":"1"}]}}})",
       {"-p", "image.tag"},
       0,
       std::nullopt},
      {"kustomize option on a helm source",
       R"({"source":{"repoURL":"r","helm":{"releaseName":"x"}}})",
       {"--nameprefix"},
       1,
       std::nullopt},
      {"named source of several",
       R"({"sources":[{"repoURL":"a","name":"api","kustomize":{"nameSuffix":"-a"}},{"repoURL":"b","name":"web","kustomize":{"nameSuffix":"-b","namePrefix":"p"}}]})",
       {"--source-name", "web", "--namesuffix"},
       0,
       R"({"sources":[{"repoURL":"a","name":"api","kustomize":{"nameSuffix":"-a"}},{"repoURL":"b","name":"web","kustomize":{"namePrefix":"p"}}]})"},
      {"ref on a plugin source",
       R"({"source":{"repoURL":"r","ref":"vals","plugin":{"name":"p"}}})",
       {"--ref"},
       0,
       R"({"source":{"repoURL":"r","plugin":{"name":"p"}}})"},
      {"several sources need a position",
       R"({"sources":[{"repoURL":"a"},{"repoURL":"b"}]})",
       {"--ref"},
       20,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.spec);
    {
      std::lock_guard lock(mu_);
      // All cases share one fixture, so the records of the case before have to go for index 0 and
      // the sizes below to mean this case.
      patches_.clear();
      patched_.clear();
    }
    std::vector<std::string> args = {"app", "unset", "web"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    std::lock_guard lock(mu_);
    // Without an expected spec no patch may have been applied, whether the command succeeded with
    // nothing to do or failed.
    ASSERT_EQ(patched_.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // Both sides are compared as parsed specs, so the order of keys in the literal does not
      // matter.
      EXPECT_EQ(patched_[0], Spec(*c.sent));
      EXPECT_EQ(patches_[0].validate, false);
    }
  }
}

// Another user changes the application between the command's read and its patch: the command
// keeps that change. Where its patch no longer applies it reads the application again and
// makes its change anew; where the other user added the same new parameter, its own value stays.
TEST_F(AppWriteTest, ChangesOfAnotherWriterStay) {
  using Params = std::vector<v1alpha1::HelmParameter>;
  // Two builders for the same parameter: p makes the typed value the other writer inserts, j the
  // JSON object expected in the stored application.
  auto p = [](const std::string& name, const std::string& value) {
    return v1alpha1::HelmParameter{.name = name, .value = value};
  };
  auto j = [](const std::string& name, const std::string& value) {
    return nlohmann::json{{"name", name}, {"value", value}};
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(Params&)> meanwhile;
    nlohmann::json want;  // the stored parameters
    // Attempts received, refused ones included: 2 means that the first patch no longer applied and
    // the command made its change again.
    size_t patches;
  };
  // Take the removal of c from a, b, c, where it sits at index 2. The other writer removes a
  // first, so c is now at index 1 and the first patch fails; the command reads b, c, removes c
  // there and leaves b, with two patches. When the other writer has removed c itself, one patch is
  // sent and no second follows, as there is nothing left to remove.
  const Case cases[] = {
      {"a parameter appended beside another's",
       {"app", "set", "web", "-p", "y=1"},
       [&](Params& ps) { ps.push_back(p("x", "1")); },
       nlohmann::json::array({j("a", "1"), j("b", "2"), j("c", "3"), j("x", "1"), j("y", "1")}),
       1},
      {"the same new parameter: the later value",
       {"app", "set", "web", "-p", "x=mine"},
       [&](Params& ps) { ps.push_back(p("x", "theirs")); },
       nlohmann::json::array({j("a", "1"), j("b", "2"), j("c", "3"), j("x", "mine")}),
       2},
      {"a removal whose position moved",
       {"app", "unset", "web", "-p", "c"},
       [](Params& ps) { ps.erase(ps.begin()); },
       nlohmann::json::array({j("b", "2")}),
       2},
      {"a change of a parameter whose position moved",
       {"app", "set", "web", "-p", "c=9"},
       [](Params& ps) { ps.erase(ps.begin()); },
       nlohmann::json::array({j("b", "2"), j("c", "9")}),
       2},
      {"a removal of what the other removed",
       {"app", "unset", "web", "-p", "c"},
       [](Params& ps) { ps.pop_back(); },
       nlohmann::json::array({j("a", "1"), j("b", "2")}),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(R"({"source":{"repoURL":"r","helm":{"parameters":[{"name":"a","value":"1"},)"
          R"({"name":"b","value":"2"},{"name":"c","value":"3"}]}}})");
    {
      std::lock_guard lock(mu_);
      patches_.clear();
      // Set under mu_ because the patch handler reads it. It refers to `c`, which outlives the
      // run; each case sends at least one patch, so the handler has used and cleared it before the
      // next case.
      meanwhile_ = [&](v1alpha1::ApplicationSpec& spec) {
        c.meanwhile(spec.source->helm->parameters);
      };
    }
    auto run = Run(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::lock_guard lock(mu_);
    // The whole array is compared, order included: x, which the other writer added first, must
    // stand before y.
    EXPECT_EQ(codec::ToJSONValue(*stored_->spec.source->helm).at("parameters"), c.want);
    EXPECT_EQ(patches_.size(), c.patches);
  }
}

TEST_F(AppWriteTest, UnsetPromptCanBeDeclined) {
  Store(R"({"source":{"repoURL":"r","kustomize":{"namePrefix":"p-"}}})");
  // The child's output is a pipe here, so --prompts-enabled asks for the question outright. The
  // answer arrives on standard input and is not echoed, which is why the two texts stand on one
  // line in the expected output.
  auto run = Run({"app", "unset", "web", "--nameprefix", "--prompts-enabled"}, "n\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Are you sure you want to unset the parameters? [y/n]"
            "The command to unset the parameters has been cancelled.\n");
  std::lock_guard lock(mu_);
  EXPECT_TRUE(patches_.empty());
}

TEST_F(AppWriteTest, DeleteRequests) {
  Store("{}");
  auto run = Run({"app", "delete", "web", "-y"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "application 'web' deleted\n");
  // The namespace in the qualified name wins over -N: the request carries "other" and not "ns".
  // The application is gone by now, but the delete handler accepts the request all the same.
  auto other =
      Run({"app", "delete", "other/web", "-N", "ns", "--cascade=false", "-p", "background"});
  EXPECT_EQ(other.status, 0) << other.err;
  // The list handler returns nothing, so the selector matches no application and the command fails
  // although a name is given as well.
  auto none = Run({"app", "delete", "-l", "team=x", "web"});
  EXPECT_EQ(none.status, 20);
  EXPECT_THAT(none.err, HasSubstr("no apps match selector team=x"));
  EXPECT_EQ(Run({"app", "delete"}).status, 1);
  std::lock_guard lock(mu_);
  // The two failing runs sent no delete. A run without --cascade leaves the field unset, so the
  // server can tell it from an explicit false.
  ASSERT_EQ(deletes_.size(), 2u);
  EXPECT_FALSE(deletes_[0].cascade.has_value());
  EXPECT_EQ(deletes_[0].propagation_policy, "");
  EXPECT_EQ(deletes_[1].app_namespace, "other");
  EXPECT_EQ(deletes_[1].cascade, false);
  EXPECT_EQ(deletes_[1].propagation_policy, "background");
}

// The watch handler stays silent about the deletion, so this run can end only if the command finds
// out in another way, such as a look-up that answers not found.
TEST_F(AppWriteTest, DeleteWaitEndsWhenTheAppIsAlreadyGone) {
  Store("{}");
  auto run = Run({"app", "delete", "web", "--wait"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "application 'web' deleted\n");
}

// Standard output on a pseudo-terminal (through script(1)) turns the confirmation on.
TEST_F(AppWriteTest, DeleteOnATerminalAsksFirst) {
  Store("{}");
  // The sleeps hold the answer back until the question should be on the screen and then keep the
  // input open a while longer. HOME is passed by hand because this run does not go through Run.
  const std::string command = "(sleep 1; printf 'n\\n'; sleep 1) | HOME=" + program_->home() +
                              " script -qec '" APPTOOL_DIR "/vuvedu app delete web --server " +
                              harness_.address() + " --plaintext' /dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  // Substrings are enough and needed here: the terminal echoes the answer and changes line ends,
  // so the output is not the bare text of the command.
  EXPECT_THAT(out,
              HasSubstr("Are you sure you want to delete 'web' and all its resources? [y/n] "));
  EXPECT_THAT(out, HasSubstr("The command to delete 'web' was cancelled."));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(deletes_.empty());
}

// Calls Unset directly, with no server or child process. The name is what stands before ":" or
// "=", so "nginx" removes both "nginx:1.2" and "nginx=other:3" and leaves redis; the source is
// changed in place.
TEST(UnsetTest, KustomizeImagesMatchByName) {
  v1alpha1::ApplicationSource src;
  src.kustomize.emplace().images = {"nginx:1.2", "nginx=other:3", "redis:7"};
  auto result = Unset(src, UnsetOpts{.kustomize_images = {"nginx"}});
  EXPECT_TRUE(result.updated);
  EXPECT_EQ(src.kustomize->images, v1alpha1::KustomizeImages{"redis:7"});
}

}  // namespace
}  // namespace vuvedu::commands
