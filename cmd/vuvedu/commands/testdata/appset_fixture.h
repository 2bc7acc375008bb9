// A loopback API server for the application set command tests: it keeps the sets it is sent,
// answers generate, list and delete, and replays scripted watch events; the program runs against
// it as a child process. Its handlers are compiled once, in appset_fixture.cc.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apiclient/applicationset/applicationset.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"

namespace vuvedu::commands {

class AppSetTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes `text` to file `name` of the test's own folder and returns its path.
  std::string WriteFile(const std::string& name, std::string_view text);
  // Runs the program with `args` against the server.
  e2e::Result Run(std::vector<std::string> args);

  grpcharness::Harness harness_;
  std::unique_ptr<e2e::Program> program_;
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, application::v1alpha1::ApplicationSet> stored_;
  std::vector<application::v1alpha1::ApplicationSetCondition> conditions_;
  std::vector<application::v1alpha1::Application> generated_;
  std::vector<application::v1alpha1::ApplicationSetWatchEvent> events_;
  std::vector<apiclient::applicationset::ApplicationSetCreateRequest> creates_;
  std::vector<apiclient::applicationset::ApplicationSetListQuery> lists_;
  std::vector<apiclient::applicationset::ApplicationSetDeleteRequest> deletes_;
  std::vector<apiclient::applicationset::ApplicationSetWatchQuery> watches_;
};

}  // namespace vuvedu::commands
