#include "server/project/project.h"

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"

namespace vuvedu::server::project {

errors::Result<v1alpha1::AppProject> Server::Get(const context::Context& ctx,
                                                 const projectpkg::ProjectQuery& query) const {
  auto object = appclientset_->Resource({"dovivudu.re", "v1alpha1", "appprojects"})
                    .Namespace(ns_)
                    .Get(ctx, query.name);
  if (!object) return std::unexpected(object.error());
  auto project = codec::FromJSONValue<v1alpha1::AppProject>(*object);
  if (!project) return std::unexpected(project.error());
  project->NormalizeJWTTokens();
  return project;
}

void Server::Register(grpc::Registry& registry) const {
  registry.Unary(projectpkg::kGet,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectQuery& query) {
                   return Get(call.context(), query);
                 });
}

}  // namespace vuvedu::server::project
