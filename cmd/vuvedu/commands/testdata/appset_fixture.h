// A loopback API server for the application set command tests: it keeps the sets it is sent,
// answers generate, list and delete, and replays scripted watch events; the program runs against
// it as a child process. Its handlers are compiled once, in appset_fixture.cc.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vuvedu/commands/testdata/app_server_fixture.h"
#include "pkg/apiclient/applicationset/applicationset.h"

namespace vuvedu::commands {

class AppSetTest : public CommandServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes `text` to file `name` of the test's own folder and returns its path.
  std::string WriteFile(const std::string& name, std::string_view text);

  std::string dir_;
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
