// A typed client of one service over a connection: the calls of client.h bound to a
// connection and a caller's context.
//
//   grpc::ServiceClient repo(conn);
//   auto refs = repo.Call(ctx, repository::kListRefs, repository::ListRefsRequest{...});
#pragma once

#include <memory>
#include <utility>

#include "util/context/context.h"
#include "util/grpc/client.h"
#include "util/io/io.h"

namespace vuvedu::grpc {

class ServiceClient {
 public:
  ServiceClient() = default;
  explicit ServiceClient(Connection conn) : conn_(std::move(conn)) {}

  template <Message Req, Message Resp>
  errors::Result<Resp> Call(const context::Context& ctx, const Method<Req, Resp>& method,
                            const Req& request) const {
    return Invoke(conn_, method, CallOptions{.ctx = ctx}, request);
  }
  // The answer of a unary call as its protobuf bytes, not decoded: for answers that may be too
  // long to hold decoded at once (walk a list with codec::ForEachListItem).
  template <Message Req, Message Resp>
  errors::Result<std::string> CallForBytes(const context::Context& ctx,
                                           const Method<Req, Resp>& method,
                                           const Req& request) const {
    return conn_.CallUnary(CallInfo{method.info.full_name, StreamKind::kUnary},
                           CallOptions{.ctx = ctx}, MessageTraits<Req>::Encode(request));
  }
  template <Message Req, Message Resp>
  errors::Result<StreamReader<Resp>> Stream(const context::Context& ctx,
                                            const Method<Req, Resp>& method,
                                            const Req& request) const {
    return OpenServerStream(conn_, method, CallOptions{.ctx = ctx}, request);
  }
  template <Message Req, Message Resp>
  errors::Result<StreamWriter<Req, Resp>> ClientStream(const context::Context& ctx,
                                                       const Method<Req, Resp>& method) const {
    return OpenClientStream(conn_, method, CallOptions{.ctx = ctx});
  }

  const Connection& connection() const { return conn_; }

 private:
  Connection conn_;
};

// A client over `conn` and the closer that closes `conn`, for client sets that open one
// connection per client and leave closing it to the caller.
std::pair<std::unique_ptr<io::Closer>, ServiceClient> NewClosableClient(Connection conn);

}  // namespace vuvedu::grpc
