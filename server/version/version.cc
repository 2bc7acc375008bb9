#include "server/version/version.h"

#include "common/version.h"

namespace vuvedu::server::version {

errors::Result<versionpkg::VersionMessage> Server::Version(const context::Context&) const {
  const common::Version build = common::GetVersion();
  versionpkg::VersionMessage out;
  out.version = build.version;
  out.build_date = build.build_date;
  out.git_commit = build.git_commit;
  out.git_tag = build.git_tag;
  out.git_tree_state = build.git_tree_state;
  out.go_version = build.runtime_version;
  out.compiler = build.compiler;
  out.platform = build.platform;
  out.kubectl_version = build.kubectl_version;
  out.extra_build_info = build.extra_build_info;
  return out;
}

void Server::Register(grpc::Registry& registry) const {
  registry.Unary(versionpkg::kVersion, [this](grpc::ServerCall& call, const grpc::Empty&) {
    return Version(call.context());
  });
}

}  // namespace vuvedu::server::version
