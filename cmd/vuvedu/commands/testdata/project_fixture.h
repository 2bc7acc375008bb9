// A loopback API server keeping projects in memory for the project command tests, and the
// program run against it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vuvedu/commands/project.h"
#include "pkg/apiclient/project/project.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"

namespace vuvedu::commands {

namespace projsvc = ::vuvedu::apiclient::project;

// An unreadable spec fails the test without stopping it: the project is still returned, with its
// name and a default spec, so the caller needs no check of its own.
inline v1alpha1::AppProject Project(const std::string& name, const std::string& spec_json) {
  auto spec = codec::FromJSON<v1alpha1::AppProjectSpec>(spec_json);
  EXPECT_TRUE(spec) << spec_json;
  v1alpha1::AppProject p;
  p.metadata.name = name;
  p.spec = spec.value_or(v1alpha1::AppProjectSpec{});
  return p;
}

// Gives the spec alone as text, so an expectation on it is not affected by the project's metadata.
inline std::string SpecJSON(const v1alpha1::AppProject& p) { return codec::ToJSON(p.spec); }

// The handlers and the test share the maps and vectors below through `mu_`. A test usually puts
// projects in with Store, runs a command, and reads what the server recorded. Updates change the
// stored projects; creates, deletes and token calls are only recorded.
class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
    program_ = std::make_unique<e2e::Program>();
    auto& r = harness_.registry();
    r.Unary(projsvc::kGet,
            [this](grpc::ServerCall&,
                   const projsvc::ProjectQuery& q) -> errors::Result<v1alpha1::AppProject> {
              std::lock_guard lock(mu_);
              auto it = projects_.find(q.name);
              if (it == projects_.end()) {
                return std::unexpected(errors::Error(errors::Code::kNotFound,
                                                     "appprojects \"" + q.name + "\" not found"));
              }
              return it->second;
            });
    // The project has to be stored, but the repository and the cluster are fixed, so every project
    // found gets the same scoped pair.
    r.Unary(projsvc::kGetDetailedProject,
            [this](grpc::ServerCall&, const projsvc::ProjectQuery& q)
                -> errors::Result<projsvc::DetailedProjectsResponse> {
              std::lock_guard lock(mu_);
              auto it = projects_.find(q.name);
              if (it == projects_.end()) {
                return std::unexpected(errors::Error(errors::Code::kNotFound, "not found"));
              }
              projsvc::DetailedProjectsResponse resp;
              resp.project = it->second;
              resp.repositories.push_back({.repo = "https://scoped/repo"});
              v1alpha1::Cluster cluster;
              cluster.server = "https://scoped-cluster";
              resp.clusters.push_back(cluster);
              return resp;
            });
    r.Unary(projsvc::kList,
            [this](grpc::ServerCall&,
                   const projsvc::ProjectQuery&) -> errors::Result<v1alpha1::AppProjectList> {
              std::lock_guard lock(mu_);
              v1alpha1::AppProjectList list;
              // The map is ordered by name, so the list comes back sorted whatever order the
              // projects were stored in.
              for (const auto& [name, p] : projects_) list.items.push_back(p);
              return list;
            });
    r.Unary(projsvc::kUpdate,
            [this](grpc::ServerCall&,
                   const projsvc::ProjectUpdateRequest& q) -> errors::Result<v1alpha1::AppProject> {
              std::lock_guard lock(mu_);
              // The update is both recorded and stored. A second command that reads the project
              // therefore sees the first one's change, and `updates_` keeps each version in order.
              // An unknown name is added, not refused.
              updates_.push_back(*q.project);
              projects_[q.project->metadata.name] = *q.project;
              return *q.project;
            });
    r.Unary(projsvc::kCreate,
            [this](grpc::ServerCall&,
                   const projsvc::ProjectCreateRequest& q) -> errors::Result<v1alpha1::AppProject> {
              std::lock_guard lock(mu_);
              // The request is kept whole, so its other fields can be checked too. The project
              // does not go into `projects_`: a get after a create still answers kNotFound unless
              // the test stored it.
              creates_.push_back(q);
              return *q.project;
            });
    r.Unary(projsvc::kDelete,
            [this](grpc::ServerCall&,
                   const projsvc::ProjectQuery& q) -> errors::Result<projsvc::EmptyResponse> {
              std::lock_guard lock(mu_);
              // The name "locked" stands for a project the caller may not delete. The refusal
              // comes before the recording, so deleting "a", "locked" and "b" leaves just "a" and
              // "b" in `deletes_`.
              if (q.name == "locked") {
                return std::unexpected(errors::Error(errors::Code::kPermissionDenied, "denied"));
              }
              deletes_.push_back(q.name);
              return projsvc::EmptyResponse{};
            });
    r.Unary(projsvc::kCreateToken,
            [this](grpc::ServerCall&, const projsvc::ProjectTokenCreateRequest& q)
                -> errors::Result<projsvc::ProjectTokenResponse> {
              std::lock_guard lock(mu_);
              // The reply is the same fixed token whatever project, role or lifetime is asked for;
              // what was asked is checked through `token_creates_`.
              token_creates_.push_back(q);
              // {"alg":"none"} . {"sub":"proj:web:ci","iat":1700000000,"jti":"tok-1"} . sig
              return projsvc::ProjectTokenResponse{
                  .token =
                      "eyJhbGciOiJub25lIn0."
                      "eyJzdWIiOiJwcm9qOndlYjpjaSIsImlhdCI6MTcwMDAwMDAwMCwianRpIjoidG9rLTEifQ."
                      "c2ln"};
            });
    r.Unary(projsvc::kDeleteToken,
            [this](grpc::ServerCall&, const projsvc::ProjectTokenDeleteRequest& q)
                -> errors::Result<projsvc::EmptyResponse> {
              std::lock_guard lock(mu_);
              // The stored project keeps its roles and tokens, so a get after this call still
              // shows the token.
              token_deletes_.push_back(q);
              return projsvc::EmptyResponse{};
            });
    // Comes last because the handlers have to be registered before the server takes calls.
    ASSERT_TRUE(harness_.Start());
  }

  void Store(const v1alpha1::AppProject& p) {
    std::lock_guard lock(mu_);
    projects_[p.metadata.name] = p;
  }

  e2e::Result Run(std::vector<std::string> args, const std::string& input = "") {
    // The connection flags go after the caller's arguments, so a test names only the command under
    // test. `args` is taken by value because it is extended here.
    args.insert(args.end(), {"--server", harness_.address(), "--plaintext"});
    // The fixed time zone keeps printed times the same on every machine.
    return program_->Run(args, {{"TZ", "UTC"}}, input);
  }

  // Runs with the server named by the local config's current context, so that no global flag
  // is on the command line.
  e2e::Result RunWithoutGlobalFlags(const std::vector<std::string>& args) {
    // The file goes under the program's own home folder, so the config of the user running the
    // tests is not touched.
    const std::string dir = program_->home() + "/.config/vuvedu";
    std::filesystem::create_directories(dir);
    {
      // The inner block closes the stream, so the whole file is on disk before its mode is changed
      // and the program reads it.
      std::ofstream out(dir + "/config");
      out << "current-context: t\ncontexts:\n- name: t\n  server: " << harness_.address()
          << "\n  user: t\nservers:\n- server: " << harness_.address()
          << "\n  plain-text: true\nusers:\n- name: t\n";
    }
    // The default is to replace the mode, not add to it, so the file ends as 0600, readable and
    // writable by its owner alone.
    std::filesystem::permissions(
        dir + "/config", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Unlike Run, this passes no time zone and no input, so output that prints local times may
    // vary between machines.
    return program_->Run(args);
  }

  // Returns a copy taken under the lock, so the test can go through it without holding `mu_`.
  std::vector<v1alpha1::AppProject> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

  grpcharness::Harness harness_;
  std::unique_ptr<e2e::Program> program_;
  std::mutex mu_;
  std::map<std::string, v1alpha1::AppProject> projects_;
  std::vector<v1alpha1::AppProject> updates_;
  std::vector<projsvc::ProjectCreateRequest> creates_;
  std::vector<std::string> deletes_;
  std::vector<projsvc::ProjectTokenCreateRequest> token_creates_;
  std::vector<projsvc::ProjectTokenDeleteRequest> token_deletes_;
};

}  // namespace vuvedu::commands
