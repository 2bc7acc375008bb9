// The AWS fake (test/node/aws_peer.js) as a child of the test: STS, the Resource Groups Tagging
// API and CodeCommit on one loopback address, each request's Signature Version 4 checked by the
// npm aws4 package.
//
//   if (!fakescm::HaveAWSPeer()) GTEST_SKIP() << fakescm::kNoAWSPeer;
//   fakescm::AWSFake fake;
//   ASSERT_TRUE(fake.Start(data, dir.path())) ;   // data: the layout aws_peer.js describes
//   platform::scm::ScopedAWSEndpointOverride to(fake.url());
//   auto seen = fake.Requests();                   // [{"operation", "key", "verdict", ...}]
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "util/errors/errors.h"

namespace vuvedu::fakescm {

inline constexpr char kNoAWSPeer[] =
    "node or test/node/node_modules/aws4 missing: run scripts/setup";
bool HaveAWSPeer();

class AWSFake {
 public:
  AWSFake() = default;
  ~AWSFake();
  AWSFake(const AWSFake&) = delete;
  AWSFake& operator=(const AWSFake&) = delete;

  // Writes `data` into `dir` and starts the fake; returns once it listens.
  errors::Status Start(const nlohmann::json& data, const std::string& dir);
  // "http://127.0.0.1:<port>".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request the fake has seen, in order.
  nlohmann::json Requests() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vuvedu::fakescm
