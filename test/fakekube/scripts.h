// Scripted behaviour of the fake cluster beyond storing objects: answers to access reviews,
// extra paths on the API server, and the controller that fills service-account token secrets.
//
//   fakekube::Server server;
//   fakekube::ScriptAccessReviews(server.api(), [](const nlohmann::json& attrs) {
//     return attrs.value("resource", "") != "rolebindings";       // deny role bindings
//   });
//   fakekube::ServePath(server.api(), "/qzw/loginbanner", 200);
//   fakekube::TokenController tokens(server.api(), std::chrono::milliseconds(300));
//
// Each helper adds a reactor (see Api::AddReactor), so its requests still show in the request
// log; ClearReactors removes them. The token controller works through the seeding calls and
// leaves no lines in the request log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "test/fakekube/api.h"

namespace vuvedu::fakekube {

// Answers every SelfSubjectAccessReview with allowed = `allow(spec.resourceAttributes)` (an
// empty object when the review has none). Without this the fake allows everything.
void ScriptAccessReviews(Api& api, std::function<bool(const nlohmann::json& attributes)> allow);

// Answers GET `path` (exactly) with `status` and a short text body, as an API server answers
// a path served by an extension.
void ServePath(Api& api, std::string path, int status);

// Fills secrets of type "kubernetes.io/service-account-token" as the cluster's token controller
// does: `delay` after the controller first sees a secret without a "token" entry it writes
// "token", "ca.crt" and "namespace" into its data; without a delay (nullopt) it never does.
// The token is an unsigned JWT with the service-account claims (TokenFor).
class TokenController {
 public:
  TokenController(Api& api, std::optional<std::chrono::milliseconds> delay);
  ~TokenController();
  TokenController(const TokenController&) = delete;
  TokenController& operator=(const TokenController&) = delete;

  // The token for a secret of account `account` (uid `uid`) in `ns`.
  static std::string TokenFor(const std::string& ns, const std::string& secret,
                              const std::string& account, const std::string& uid);

 private:
  void Tick();

  Api& api_;
  std::optional<std::chrono::milliseconds> delay_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;  // secret uid -> first seen
  std::jthread thread_;
};

}  // namespace vuvedu::fakekube
