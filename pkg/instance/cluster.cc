#include "pkg/instance/cluster.h"

#include "pkg/instance/instance.h"
#include "pkg/util/util.h"

namespace vuvedu::pkg::instance {
namespace {

using api::v1alpha1::ManagedEntity;
using api::v1alpha1::TargetRef;

errors::Status Require(std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  for (const auto& [name, value] : fields) {
    if (value->empty()) return std::unexpected(Missing(name));
  }
  return {};
}

std::optional<std::string> NonEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

ManagedEntity NewManagedEntity(const std::string& name, const std::string& ns) {
  ManagedEntity me;
  me.api_version = api::v1alpha1::kAPIVersion;
  me.kind = "ManagedEntity";
  me.metadata.name = name;
  me.metadata.namespace_ = ns;
  return me;
}

ClusterByManagedEntity RowOf(const ManagedEntity& me) {
  ClusterByManagedEntity row;
  row.name = me.metadata.name;
  row.namespaces = me.spec.namespaces;
  row.project = pkg::util::StringValue(me.spec.vuvedu_project);
  row.status = me.status.phase;
  if (const auto& ref = me.spec.target_ref) {
    std::string kind = pkg::util::StringValue(ref->kind);
    if (!kind.empty()) {
      if (pkg::util::EqualFold(kind, "Cluster")) {
        row.cluster_type = kClusterTypeDQX;
      } else if (pkg::util::EqualFold(kind, "Namespace")) {
        row.cluster_type = kClusterTypeOstrelNamespace;
      } else {
        row.cluster_type = kClusterTypeOther;
      }
    }
    if (ref->namespace_) {
      row.ostrel_namespace = *ref->namespace_;
    } else if (pkg::util::EqualFold(kind, "Namespace") && ref->name) {
      row.ostrel_namespace = *ref->name;
    }
    row.qmva_project = pkg::util::StringValue(ref->project);
    if (pkg::util::EqualFold(kind, "Cluster")) row.dqx_cluster_name = pkg::util::StringValue(ref->name);
  }
  return row;
}

}  // namespace

nlohmann::ordered_json ToJSON(const ClusterByManagedEntity& row) {
  return nlohmann::ordered_json{{"clusterType", row.cluster_type},
                                {"name", row.name},
                                {"server", row.server},
                                {"namespaces", row.namespaces},
                                {"OstrelNamespace", row.ostrel_namespace},
                                {"QMVAProject", row.qmva_project},
                                {"DQXClusterName", row.dqx_cluster_name},
                                {"project", row.project},
                                {"status", row.status}};
}

errors::Status CreateManagedEntityForOstrelNamespaceOptions::Validate() const {
  return Require({{"CRName", &cr_name},
                  {"CRNamespace", &cr_namespace},
                  {"TargetOstrelNamespace", &target_ostrel_namespace},
                  {"QMVAProject", &qmva_project}});
}

errors::Status CreateManagedEntityForDQXClusterOptions::Validate() const {
  return Require({{"CRName", &cr_name},
                  {"CRNamespace", &cr_namespace},
                  {"DQXClusterName", &dqx_cluster_name},
                  {"TargetOstrelNamespace", &target_ostrel_namespace},
                  {"QMVAProject", &qmva_project}});
}

std::string GenerateManagedEntityNameForOstrelNamespace(
    const CreateManagedEntityForOstrelNamespaceOptions& options) {
  return fmt::format("{}-{}", options.target_ostrel_namespace, options.qmva_project);
}

std::string GenerateManagedEntityNameForDQX(
    const CreateManagedEntityForDQXClusterOptions& options) {
  return fmt::format("{}-{}-{}", options.target_ostrel_namespace, options.dqx_cluster_name,
                     options.qmva_project);
}

errors::Status CreateManagedEntityForOstrelNamespace(
    kubeclient::Client& client, const CreateManagedEntityForOstrelNamespaceOptions& options) {
  if (auto st = options.Validate(); !st) return st;
  ManagedEntity me = NewManagedEntity(options.cr_name, options.cr_namespace);
  me.spec.target_ref =
      TargetRef{std::string(), std::string("Namespace"), options.target_ostrel_namespace,
                std::nullopt, options.qmva_project};
  me.spec.disable_compression = options.disable_compression;
  me.spec.vuvedu_project = NonEmpty(options.vuvedu_project);
  me.spec.cluster_name = NonEmpty(options.display_name);
  me.spec.proxy = NonEmpty(options.proxy_url);
  return client.CreateResource(me, options.cr_name, options.cr_namespace);
}

errors::Status CreateManagedEntityForDQXCluster(
    kubeclient::Client& client, const CreateManagedEntityForDQXClusterOptions& options) {
  if (auto st = options.Validate(); !st) return st;
  ManagedEntity me = NewManagedEntity(options.cr_name, options.cr_namespace);
  me.spec.target_ref =
      TargetRef{std::string(api::v1alpha1::kClusterAPIGroup), std::string("Cluster"),
                options.dqx_cluster_name, options.target_ostrel_namespace, options.qmva_project};
  me.spec.disable_compression = options.disable_compression;
  me.spec.namespaces = options.vuvedu_namespaces;
  me.spec.vuvedu_project = NonEmpty(options.vuvedu_project);
  me.spec.cluster_name = NonEmpty(options.display_name);
  me.spec.proxy = NonEmpty(options.proxy_url);
  return client.CreateResource(me, options.cr_name, options.cr_namespace);
}

errors::Result<std::vector<ClusterByManagedEntity>> ListManagedEntityClusters(
    kubeclient::Client& client, const ClusterFilter& filter) {
  auto ns = client.GetCurrentNamespace();
  if (!ns) return std::unexpected(ns.error());
  api::v1alpha1::ManagedEntityList list;
  if (auto st = client.GetResourceList(list, *ns, nullptr, nullptr, {}); !st) {
    return std::unexpected(st.error());
  }
  std::vector<ClusterByManagedEntity> rows;
  for (const auto& me : list.items) {
    ClusterByManagedEntity row = RowOf(me);
    if (filter && !filter(row)) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

errors::Status GetManagedEntityCluster(kubeclient::Client& client, const std::string& name,
                                       const std::string& ns, ManagedEntity& resource) {
  if (name.empty()) return errors::Fail("name cannot be empty");
  if (auto st = client.GetResource(resource, name, ns, nullptr, nullptr); !st) return st;
  resource.api_version = api::v1alpha1::kAPIVersion;
  resource.kind = "ManagedEntity";
  resource.metadata.managed_fields = nullptr;
  return {};
}

errors::Status UpdateManagedEntityCluster(kubeclient::Client& client, const std::string& name,
                                          const std::string& ns,
                                          const UpdateManagedEntityClusterOptions& options) {
  ManagedEntity me;
  if (auto st = GetManagedEntityCluster(client, name, ns, me); !st) return st;
  if (!options.namespaces.empty() && me.spec.target_ref &&
      pkg::util::EqualFold(pkg::util::StringValue(me.spec.target_ref->kind), "Namespace")) {
    return errors::Fail("--namespace is not supported for ostrel-namespace");
  }
  me.spec.namespaces = options.namespaces;
  me.spec.disable_compression = options.disable_compression;
  me.spec.vuvedu_project = NonEmpty(options.vuvedu_project);
  me.spec.cluster_name = NonEmpty(options.display_name);
  me.spec.proxy = NonEmpty(options.proxy_url);
  return client.UpdateResource(me, me.metadata.name, me.metadata.namespace_);
}

errors::Status DeleteManagedEntity(kubeclient::Client& client, const ClusterByManagedEntity& row) {
  if (row.name.empty()) return errors::Fail("cannot get name of cluster");
  auto ns = client.GetCurrentNamespace();
  if (!ns) return std::unexpected(ns.error());
  ManagedEntity me = NewManagedEntity(row.name, *ns);
  return client.DeleteResource(me);
}

}  // namespace vuvedu::pkg::instance
