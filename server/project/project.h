// The project service: the projects of the control-plane namespace.
//
//   project::Server service(app_clientset, "vorncd");
//   service.Register(registry);      // "/project.ProjectService/Get"
#pragma once

#include <memory>
#include <string>

#include "pkg/apiclient/project/project.h"
#include "platform/kube/dynamic.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::server::project {

namespace projectpkg = ::vuvedu::apiclient::project;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

class Server {
 public:
  // `appclientset` reaches the service's resources; projects live in `ns`.
  Server(std::shared_ptr<kube::DynamicClient> appclientset, std::string ns)
      : appclientset_(std::move(appclientset)), ns_(std::move(ns)) {}

  // The project, read through the API (the API's error unchanged, e.g. not found), with its
  // token lists brought into agreement in the answer only.
  errors::Result<v1alpha1::AppProject> Get(const context::Context& ctx,
                                           const projectpkg::ProjectQuery& query) const;

  void Register(grpc::Registry& registry) const;

 private:
  std::shared_ptr<kube::DynamicClient> appclientset_;
  std::string ns_;
};

}  // namespace vuvedu::server::project
