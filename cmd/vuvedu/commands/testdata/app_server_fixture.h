// What the command fixtures share: a loopback API server that answers the version call, and the
// program run against it as a child process; the application fixtures also serve one
// application. A fixture's own SetUp calls its base's, registers its handlers and starts
// `harness_`.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/vuvedu/commands/testdata/testdata.h"
#include "pkg/apiclient/application/application.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"

namespace vuvedu::commands {

namespace appsvc = ::vuvedu::apiclient::application;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// `app` with the patch of `req` applied ("json" or empty: a JSON patch; "merge": a merge
// patch), as the application service makes it; a failed op or another type is an error.
errors::Result<v1alpha1::Application> ApplyPatch(const v1alpha1::Application& app,
                                                 const appsvc::ApplicationPatchRequest& req);

class CommandServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs the program with `args` against the server.
  e2e::Result Run(std::vector<std::string> args, const std::string& input = "");

  grpcharness::Harness harness_;
  std::unique_ptr<e2e::Program> program_;
  std::mutex mu_;
};

class AppServerTest : public CommandServerTest {
 protected:
  using json = nlohmann::json;

  // Serves testdata/guestbook.json.
  void SetUp() override;
  // Serves testdata/guestbook.json with `patch` merged in (a JSON merge patch).
  void ServeApp(const json& patch);

  v1alpha1::Application app_;
};

}  // namespace vuvedu::commands
