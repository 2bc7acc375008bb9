// A loopback API server for the tests of the application read commands (get, list, wait, logs):
// it serves scripted applications, watch events and log streams and keeps the queries it
// receives; the program runs against it as a child process. Its handlers are compiled once, in
// app_commands_fixture.cc.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmd/vuvedu/commands/testdata/app_server_fixture.h"

namespace vuvedu::commands {

// The application in testdata file `file`; throws when it does not decode.
application::v1alpha1::Application AppFromFile(const std::string& file);

class AppCommandsTest : public AppServerTest {
 protected:
  using LogScript =
      std::function<errors::Status(grpc::ServerWriter<apiclient::application::LogEntry>&)>;
  using GetHandler = std::function<errors::Result<application::v1alpha1::Application>(
      grpc::ServerCall&, const apiclient::application::ApplicationQuery&)>;

  void SetUp() override;

  GetHandler get_;
  std::vector<apiclient::application::ApplicationQuery> gets_;
  std::vector<apiclient::application::ApplicationQuery> lists_;
  std::vector<application::v1alpha1::Application> list_;
  std::vector<application::v1alpha1::ApplicationWatchEvent> events_;
  std::vector<apiclient::application::ApplicationPodLogsQuery> log_queries_;
  std::vector<LogScript> log_scripts_;
  std::atomic<int> project_gets_{0};
  std::chrono::milliseconds project_delay_{0};
};

}  // namespace vuvedu::commands
