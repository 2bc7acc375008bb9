// The cluster service: the destination clusters the storage keeps, over the API. It lists,
// registers, reads, changes and removes them, renews the bearer token of a cluster's manager
// service account, and asks for a cluster's cache to be refreshed.
//
//   cluster::Server service(&db, &enforcer, server_cache, kubectl);
//   service.Register(registry);      // "/cluster.ClusterService/List", ...
//
// A cluster is named by a ClusterQuery: its `id` (type "name", "name_escaped" for a URL-query
// escaped name, anything else for a server URL) takes the place of `server` and `name`; then
// `server` wins over `name`, and a name names the first cluster that has it.
//
// Rights: resource "clusters", actions "get", "create", "update" and "delete", on the object
// "<project>/<server>" (the server alone for a cluster without project). A caller who may not
// see a cluster, and a caller asking for one that does not exist or that cannot be looked up,
// get the same answer: servicekit::ErrPermissionDenied(), wrapped by the method's context text
// (the server's error step answers the inner status alone, so clients never see the text).
//
// Registering, changing and re-authenticating ask the cluster for its server version first and
// store nothing for a cluster that does not answer; the version is left in the server's cache of
// cluster information, from which the API form of a cluster takes its connection state and
// version. The API form never carries credentials (v1alpha1::Cluster::Sanitized).
//
// The object holds no state of its own; every method may run on many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/apiclient/cluster/cluster.h"
#include "server/servicekit/rbac.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::rbac {
class Enforcer;
}
namespace vuvedu::engine::kubectl {
class Kubectl;
}
namespace vuvedu::server::cache {
class Cache;
}

namespace vuvedu::server::cluster {

namespace clusterpkg = ::vuvedu::apiclient::cluster;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// How many clusters List turns into their API form at once.
inline constexpr int kListParallelism = 8;

class Server {
 public:
  // `db` and `enf` must outlive the server; `cache` holds the cluster information by server
  // URL (may be null: nothing is cached or read from it then); `kubectl` reaches the clusters
  // themselves.
  Server(db::VornDB* db, const rbac::Enforcer* enf, std::shared_ptr<server::cache::Cache> cache,
         std::shared_ptr<const engine::kubectl::Kubectl> kubectl);

  // The clusters the caller may see ("get"), narrowed by the query's `id`, `name` and `server`
  // (each keeps the first cluster that matches, or none), in storage order.
  errors::Result<v1alpha1::ClusterList> List(const context::Context& ctx,
                                             clusterpkg::ClusterQuery query) const;
  // Registers a reachable cluster ("create" under its own project). A cluster stored under the
  // same server is the answer when equal; when different the request is refused
  // (InvalidArgument, naming the differing keys) unless `upsert` asks for Update's path.
  errors::Result<v1alpha1::Cluster> Create(const context::Context& ctx,
                                           const clusterpkg::ClusterCreateRequest& req) const;
  errors::Result<v1alpha1::Cluster> Get(const context::Context& ctx,
                                        clusterpkg::ClusterQuery query) const;
  // With `updatedFields`, copies only those fields ("name", "namespaces", "config", "shard",
  // "clusterResources", "labels", "annotations", "project"; others are ignored) onto the
  // stored cluster; without, writes the requested cluster whole, which must then keep the
  // found cluster's server. A move to another project needs "update" under both projects.
  errors::Result<v1alpha1::Cluster> Update(const context::Context& ctx,
                                           const clusterpkg::ClusterUpdateRequest& req) const;
  // Removes the cluster; a name removes every server of that name, each checked ("delete")
  // under its own project, stopping at the first refusal.
  errors::Result<clusterpkg::ClusterResponse> Delete(const context::Context& ctx,
                                                     clusterpkg::ClusterQuery query) const;
  // Gives each named server's manager service account a new token secret: every server is
  // checked ("update", under its own project) before any is touched; the new token is tested
  // against the cluster and stored before the old secret is removed. Clusters without bearer
  // token authentication: InvalidArgument.
  errors::Result<clusterpkg::ClusterResponse> RotateAuth(const context::Context& ctx,
                                                         clusterpkg::ClusterQuery query) const;
  // Stamps the cluster's `refreshRequestedAt` with now ("update").
  errors::Result<v1alpha1::Cluster> InvalidateCache(const context::Context& ctx,
                                                    clusterpkg::ClusterQuery query) const;

  void Register(grpc::Registry& registry) const;

  // The cluster as the API shows it: sanitised, with the cached information of its server
  // (a miss keeps the record's own) and connection state and version taken from it.
  v1alpha1::Cluster ToAPIResponse(const v1alpha1::Cluster& cluster) const;

 private:
  errors::Result<v1alpha1::Cluster> FindAndCheck(const context::Context& ctx,
                                                 clusterpkg::ClusterQuery& query,
                                                 std::string_view action) const;
  errors::Result<std::string> Reach(const v1alpha1::Cluster& cluster) const;
  errors::Result<v1alpha1::Cluster> Store(const context::Context& ctx,
                                          const v1alpha1::Cluster& cluster,
                                          const std::string& version,
                                          const std::function<void()>& unstored = {}) const;
  errors::Status RotateOne(const context::Context& ctx, v1alpha1::Cluster cluster) const;

  db::VornDB* db_;
  servicekit::RBAC rbac_;
  std::shared_ptr<server::cache::Cache> cache_;
  std::shared_ptr<const engine::kubectl::Kubectl> kubectl_;
};

// The query with its `id` in the place of `server` and `name`: type "name" sets the name,
// "name_escaped" the name decoded as a URL query component ("failed to unescape cluster name:
// invalid URL escape ..." when it does not decode), any other type the server.
errors::Status ApplyClusterID(clusterpkg::ClusterQuery& query);

}  // namespace vuvedu::server::cluster
