/*
 * Lets tests call an API server through a node process instead of the C++ client. Calls go to the
 * script as one JSON document on stdin, and its replies come back as a JSON array on stdout.
 * SignSession makes the tokens those calls can carry.
 */
#include "test/apiserver/peer.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmake/test_paths.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"
#include "util/session/session.h"

namespace vuvedu::testapiserver {

using nlohmann::json;

namespace {

std::filesystem::path NodeDir() {
  return std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";
}

}  // namespace

bool HaveCallPeer() {
  return std::filesystem::exists(NodeDir() / "node_modules" / "@grpc" / "grpc-js");
}

std::vector<PeerReply> RunCallPeer(const std::string& address, const std::vector<PeerCall>& calls) {
  json input = {{"address", address}, {"calls", json::array()}};
  for (const PeerCall& c : calls) {
    // Protobuf bytes need not be valid UTF-8, which JSON strings must be, hence the base64 in both
    // directions.
    input["calls"].push_back(
        {{"method", c.method}, {"request", base64::Encode(c.request)}, {"token", c.token}});
  }
  auto out = exec::Run({.program = "node",
                        .args = {(NodeDir() / "call_peer.js").string()},
                        .stdin_data = input.dump()});
  EXPECT_TRUE(out) << out.error().message();
  std::vector<PeerReply> replies;
  if (!out) return replies;
  for (const json& r : json::parse(*out)) {
    replies.push_back({r["code"].get<int>(), r.value("message", ""),
                       base64::Decode(r.value("answer", "")).value_or("")});
  }
  EXPECT_EQ(replies.size(), calls.size());
  // A short answer is padded with default replies (code -1), so a test can index a reply for each
  // call even after the count check failed.
  replies.resize(calls.size());
  return replies;
}

std::string SignSession(testcp::ControlPlane& cp, const std::string& sub,
                        const std::vector<std::string>& groups) {
  json secret = cp.api().Get("v1", "Secret", cp.ns(), "vuvedu-secret");
  const std::string key = *base64::Decode(secret["data"]["server.secretkey"].get<std::string>());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The token is valid from now for 3600 seconds, and "sub" carries a suffix: "viewer" becomes
  // "viewer:login".
  json claims = {
      {"iss", "vuvedu"}, {"sub", sub + ":login"}, {"jti", sub + "-session"}, {"iat", now},
      {"nbf", now},      {"exp", now + 3600}};
  if (!groups.empty()) claims["groups"] = groups;
  auto token = ::vuvedu::session::SignToken("HS256", claims, key);
  EXPECT_TRUE(token) << token.error().message();
  return token.value_or("");
}

}  // namespace vuvedu::testapiserver
