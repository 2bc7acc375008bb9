// Runs the real kubectl against a fake server, for tests that check the fake (or seed it) the
// way a user would.
//
//   if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
//   auto run = fakekube::RunKubectl(server, "create secret generic s -n ns");
//   ASSERT_EQ(run.code, 0) << run.output;
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "test/fakekube/server.h"

namespace vuvedu::fakekube {

struct KubectlRun {
  int code = 0;
  std::string output;  // standard output and standard error together
};

// `args` are appended to "kubectl --kubeconfig <server's> --request-timeout=20s"; `input` is
// standard input. HOME points at the server's private directory (no shared kubectl cache).
KubectlRun RunKubectl(const Server& server, const std::string& args, const std::string& input = "");

bool HaveKubectl();

// The PATCH bodies in the log of a kubectl run with -v=8 or more, by object name (the last part
// of the request's path): what kubectl sent.
std::map<std::string, nlohmann::json> SentPatches(const std::string& log);

}  // namespace vuvedu::fakekube
