// An independent gRPC client of a served API server: the node peer test/node/call_peer.js
// (@grpc/grpc-js), which sends request bytes with the "token" metadata and reports code, message
// and answer of each call; and the session tokens such a client carries.
//
//   if (auto missing = testapiserver::CallPeerMissing()) GTEST_SKIP() << *missing;
//   auto token = testapiserver::SignLocalSession(cp, "viewer", {});
//   auto replies = testapiserver::RunCallPeer(serving.address(), {
//       testapiserver::MakeCall(projectpkg::kGet, projectpkg::ProjectQuery{.name = "p1"}, token),
//   });
//   EXPECT_EQ(replies[0].code, 0);
//   auto project = testapiserver::Decode<v1alpha1::AppProject>(replies[0]);
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "test/controlplane/controlplane.h"
#include "util/grpc/message.h"

namespace vuvedu::testapiserver {

// One call of the peer, and what it answered.
struct PeerCall {
  std::string method;   // "/pkg.Service/Method"
  std::string request;  // protobuf bytes
  std::string token;    // the "token" metadata; empty: none
};
struct PeerReply {
  int code = -1;        // the gRPC status code
  std::string message;  // the status message
  std::string answer;   // protobuf bytes, on success
};

template <typename Req, typename Resp>
PeerCall MakeCall(const grpc::Method<Req, Resp>& method, const Req& request, std::string token) {
  return {std::string(method.full_name()), codec::ToProto(request), std::move(token)};
}

// The answer of a successful call, decoded (the test fails when it does not decode).
template <typename T>
T Decode(const PeerReply& reply) {
  auto decoded = codec::FromProto<T>(reply.answer);
  EXPECT_TRUE(decoded) << decoded.error().message();
  return decoded.value_or(T{});
}

// Why the peer cannot run here (its node modules are not installed), or nothing.
std::optional<std::string> CallPeerMissing();

// Runs the calls in order against "host:port" and returns one reply per call (the test fails
// when the peer does).
std::vector<PeerReply> RunCallPeer(const std::string& address, const std::vector<PeerCall>& calls);

// A session token of the local account `sub` (with "groups" when given), signed with the control
// plane's server key, valid for an hour.
std::string SignLocalSession(testcp::ControlPlane& cp, const std::string& sub,
                             const std::vector<std::string>& groups);

}  // namespace vuvedu::testapiserver
