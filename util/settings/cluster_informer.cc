/*
 * Keeps cluster secrets in an informer cache in converted form and answers lookups from that
 * cache. A label selector limits what is listed and watched, Transform turns an arriving secret
 * into a JSON envelope around its cluster record, and the index functions read the server and name
 * out of the envelope. Lookups by URL or name go through those indexes, and FromCache rebuilds a
 * Cluster from the envelope. A secret that fails to convert keeps its own kind, which is how the
 * index functions and lookups tell it apart. Lookups find nothing until the informer has been run
 * and has filled its cache.
 */
#include "util/settings/cluster_informer.h"

#include "pkg/codec/codec.h"
#include "platform/kube/object.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/settings/cluster_secret.h"
#include "util/settings/internal.h"

namespace vuvedu::settings {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Marks the envelopes Transform builds. A secret has a different kind, so this string alone
// separates converted entries from unconverted ones.
constexpr char kClusterKind[] = "VornCluster";

// The cache holds the transformed clusters and, where a secret did not convert, the secret as the
// cluster gave it: read both without trusting their types.
bool IsCluster(const json& o) { return jsonread::StringView(o, "kind") == kClusterKind; }

std::string TypeName(const json& o) {
  return IsCluster(o) ? "*appv1.Cluster" : "*v1." + jsonread::String(o, "kind", "Unknown");
}

errors::Result<Cluster> FromCache(const json& o) {
  auto cluster = codec::FromJSONValue<Cluster>(jsonread::Object(o, "cluster"));
  if (!cluster) return errors::Fail(cluster.error());
  cluster->id = jsonread::String(o, "id");
  cluster->meta.name = kube::NameOf(o);
  cluster->meta.namespace_ = kube::NamespaceOf(o);
  return cluster;
}

kube::Indexers ClusterIndexers() {
  return {
      {kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc},
      {kByClusterURLIndex,
       [](const json& o) -> std::vector<std::string> {
         // An unconverted secret gets no key, so it stays in the cache but a lookup by URL cannot
         // reach it.
         if (!IsCluster(o)) return {};
         std::string server = jsonread::String(o, {"cluster", "server"});
         while (server.ends_with('/')) server.pop_back();
         return {server};
       }},
      {kByClusterNameIndex,
       [](const json& o) -> std::vector<std::string> {
         if (!IsCluster(o)) return {};
         std::string name = jsonread::String(o, {"cluster", "name"});
         // Unnamed clusters get no key; otherwise a lookup of the empty name would return them all
         // together.
         if (name.empty()) return {};
         return {name};
       }},
  };
}

}  // namespace

errors::Result<json> ClusterInformer::Transform(json object) {
  if (!IsSecretOfType(object, kSecretTypeCluster)) return object;
  auto cluster = SecretToCluster(object);
  if (!cluster) {
    log::Warnf("Failed to convert secret %s to cluster: %v", kube::NameOf(object),
               cluster.error().message());
    // Handing back the secret rather than an error keeps it in the cache, where ListClusters
    // reports it.
    return object;
  }
  log::Debugf("Transformed cluster secret %s -> cluster %s (%s)", kube::NameOf(object),
              cluster->name, cluster->server);
  json out = {{"kind", kClusterKind},
              {"metadata",
               {{"name", kube::NameOf(object)},
                {"namespace", kube::NamespaceOf(object)},
                {"resourceVersion", kube::ResourceVersionOf(object)}}},
              {"id", cluster->id},
              {"cluster", codec::ToJSONValue(*cluster)}};
  return out;
}

ClusterInformer::ClusterInformer(std::shared_ptr<kube::DynamicClient> client,
                                 const std::string& namespace_) {
  // Captured by value below, so the callback does not depend on this local once the constructor
  // returns.
  std::string selector = std::string(kSecretTypeLabel) + "=" + kSecretTypeCluster;
  informer_ = std::make_shared<kube::SharedIndexInformer>(
      kube::NewListWatch(client->Resource(kube::kSecrets).Namespace(namespace_),
                         [selector](kube::ListOptions& o) { o.label_selector = selector; }),
      3min, ClusterIndexers());
}

errors::Result<std::unique_ptr<ClusterInformer>> NewClusterInformer(
    std::shared_ptr<kube::DynamicClient> client, const std::string& namespace_) {
  auto informer = std::make_unique<ClusterInformer>(std::move(client), namespace_);
  // The constructor does not install the transform. It is set here, before the caller can start
  // the informer, so that no secret enters the cache unconverted merely because it arrived early.
  if (auto st = informer->Informer().SetTransform(&ClusterInformer::Transform); !st) {
    return errors::Fail(errors::Wrap(st.error(), "failed to set transform on cluster informer"));
  }
  return informer;
}

errors::Result<Cluster> ClusterInformer::GetClusterByURL(const std::string& server) const {
  std::string url = server;
  while (url.ends_with('/')) url.pop_back();
  auto objects = informer_->GetIndexer()->ByIndex(kByClusterURLIndex, url);
  if (!objects) {
    return errors::Fail(errors::Wrap(objects.error(), "failed to query cluster cache by URL"));
  }
  if (objects->empty()) {
    return errors::Fail(errors::Error(gofmt::Sprintf("cluster %q not found in cache", url)));
  }
  // If several secrets name the same server, the first one the index returns is used.
  const json& first = *objects->front();
  if (!IsCluster(first)) {
    return errors::Fail(errors::Error(gofmt::Sprintf(
        "expected *appv1.Cluster, got %s (transform may have failed)", TypeName(first))));
  }
  return FromCache(first);
}

errors::Result<std::vector<std::string>> ClusterInformer::GetClusterServersByName(
    const std::string& name) const {
  auto objects = informer_->GetIndexer()->ByIndex(kByClusterNameIndex, name);
  if (!objects) {
    return errors::Fail(errors::Wrap(objects.error(), "failed to query cluster cache by name"));
  }
  std::vector<std::string> servers;
  for (const auto& o : *objects) {
    if (!IsCluster(*o)) {
      log::Warnf("Expected *appv1.Cluster in cache, got %s (skipping)", TypeName(*o));
      continue;
    }
    // Names need not be unique: two clusters called "same" give two servers here.
    servers.push_back(jsonread::String(*o, {"cluster", "server"}));
  }
  return servers;
}

errors::Result<std::vector<Cluster>> ClusterInformer::ListClusters() const {
  std::vector<Cluster> out;
  for (const auto& o : informer_->GetIndexer()->List()) {
    if (!IsCluster(*o)) {
      // One unconverted secret fails the whole call, so a caller never takes a partial list for
      // the complete one.
      return errors::Fail(errors::Error(gofmt::Sprintf(
          "cluster cache contains unexpected type %s instead of *Cluster, secret conversion "
          "failure",
          TypeName(*o))));
    }
    auto c = FromCache(*o);
    if (!c) return errors::Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace vuvedu::settings
