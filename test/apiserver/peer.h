// An independent gRPC client of a served API server (@grpc/grpc-js, test/node/call_peer.js),
// and the session tokens that tests hand it.
//
//   if (!testapiserver::HaveCallPeer()) GTEST_SKIP() << testapiserver::kNoCallPeer;
//   auto token = testapiserver::SignSession(cp, "viewer", {"dev-team"});
//   auto replies = testapiserver::RunCallPeer(serving.address(), {
//       testapiserver::MakeCall(projectpkg::kGet, projectpkg::ProjectQuery{.name = "p1"}, token)});
//   EXPECT_EQ(replies[0].code, 0);
//   auto project = testapiserver::DecodeAnswer<v1alpha1::AppProject>(replies[0]);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "test/controlplane/controlplane.h"
#include "util/grpc/message.h"

namespace vuvedu::testapiserver {

// One unary call of the peer: the full method name, the request's protobuf bytes and the
// session token sent as the "token" metadata (none when empty).
struct PeerCall {
  std::string method;
  std::string request;
  std::string token;
};

// What the peer saw: the status code and message, and the answer's bytes on success.
struct PeerReply {
  int code = -1;
  std::string message;
  std::string answer;
};

template <typename Req, typename Resp>
PeerCall MakeCall(const grpc::Method<Req, Resp>& method, const Req& request, std::string token) {
  return {std::string(method.full_name()), codec::ToProto(request), std::move(token)};
}

// The answer decoded (the test fails when it does not decode).
template <typename T>
T DecodeAnswer(const PeerReply& reply) {
  auto decoded = codec::FromProto<T>(reply.answer);
  EXPECT_TRUE(decoded) << decoded.error().message();
  return decoded.value_or(T{});
}

inline constexpr char kNoCallPeer[] =
    "test/node/node_modules lacks @grpc/grpc-js: run scripts/setup";
// Whether node and the peer's package are there.
bool HaveCallPeer();

// Runs the calls in order against `address` ("host:port", plaintext); one reply per call (the
// test fails, and the replies are empty, when the peer does not run).
std::vector<PeerReply> RunCallPeer(const std::string& address, const std::vector<PeerCall>& calls);

// A session token of the local account `sub` with `groups`, signed with the key the server keeps
// in the control plane's "vuvedu-secret" (a server must have started on `cp` first).
std::string SignSession(testcp::ControlPlane& cp, const std::string& sub,
                        const std::vector<std::string>& groups = {});

}  // namespace vuvedu::testapiserver
