/*
 * Answers version requests from common::GetVersion and the callbacks in Options. Register binds
 * the RPC to Version, which first settles how much the caller may see: a short answer leaves
 * before any tool is asked, a full one goes on to the tool versions cached under mu_.
 * AuthFuncOverride always reports success, so that choice rests on full_info and logged_in alone.
 */
#include "server/version/version.h"

#include "common/version.h"

namespace vuvedu::server::version {

namespace {

std::string TextOf(const std::function<errors::Result<std::string>()>& query) {
  if (!query) return "";
  auto version = query();
  return version ? *version : version.error().message();
}

}  // namespace

errors::Result<versionpkg::VersionMessage> Server::Version(const context::Context& ctx) const {
  const common::Version build = common::GetVersion();
  bool full = false;
  if (options_.full_info) {
    auto answer = options_.full_info();
    // Ends the call even for a logged-in caller, since logged_in is consulted only after this test
    // has answered.
    if (!answer) return std::unexpected(answer.error());
    full = *answer;
  }
  versionpkg::VersionMessage out;
  out.version = build.version;
  if (!full && !(options_.logged_in && options_.logged_in(ctx))) return out;

  {
    std::lock_guard lock(mu_);
    if (!tools_filled_) {
      kustomize_version_ = TextOf(options_.kustomize_version);
      helm_version_ = TextOf(options_.helm_version);
      // Set last: should a query throw, the flag stays false and the next full request asks again.
      tools_filled_ = true;
    }
    out.kustomize_version = kustomize_version_;
    out.helm_version = helm_version_;
  }
  out.jsonnet_version = options_.jsonnet_version ? options_.jsonnet_version() : "";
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

errors::Status Server::AuthFuncOverride(grpc::ServerCall& call,
                                        const AuthenticateFunc& authenticate) const {
  if (authenticate) (void)authenticate(call);
  return {};
}

void Server::Register(grpc::Registry& registry) const {
  // The handler keeps a bare this, so the Server must outlive its use by the registry.
  registry.Unary(versionpkg::kVersion, [this](grpc::ServerCall& call, const grpc::Empty&) {
    return Version(call.context());
  });
}

}  // namespace vuvedu::server::version
