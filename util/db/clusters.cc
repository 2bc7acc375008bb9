/*
 * Stores clusters as Kubernetes secrets and offers listing, lookup, changes and watching on top of
 * them. Writes go through ClusterToSecret to the API server, are read back with SecretToCluster,
 * and end with a resync. Single lookups use the settings informers, whereas listing, updating and
 * deleting go through the secrets by type. The local cluster is special: while in-cluster access
 * is enabled it exists even without a secret, filled in by LocalCluster, and a stored secret for
 * its address takes precedence.
 */
#include <mutex>

#include "platform/kube/discovery.h"
#include "platform/kube/informer.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "util/db/internal.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/settings/cluster_informer.h"

namespace vuvedu::db {
namespace {

using I = VornDB::Internals;
namespace v1 = application::v1alpha1;

// A dotted version in canonical form: no leading "v", at least three numeric segments (leading
// zeros dropped), then the pre-release and build parts as given.
errors::Result<std::string> CanonicalVersion(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  // Splits off the suffix first, so dots inside it are not taken for version segments.
  // "v1.28-rc.1" gives "1.28" and "-rc.1", and after padding the result is "1.28.0-rc.1".
  size_t end = v.find_first_of("-+");
  std::string_view numbers = v.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : v.substr(end);
  std::vector<uint64_t> parts;
  while (true) {
    size_t dot = numbers.find('.');
    std::string_view part = numbers.substr(0, dot);
    // An empty segment fails as well, which rejects "", "1." and "1..2".
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return errors::Fail(errors::Error(gofmt::Sprintf("Malformed version: %s", v)));
    }
    parts.push_back(std::stoull(std::string(part)));
    if (dot == std::string_view::npos) break;
    numbers.remove_prefix(dot + 1);
  }
  while (parts.size() < 3) parts.push_back(0);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ".";
    out += std::to_string(parts[i]);
  }
  return out + std::string(rest);
}

// Builds the entry for the cluster this process runs in. The server is asked for its version once
// per process, and that answer, even a failed one, is kept for all later calls.
Cluster LocalCluster(const VornDB& db) {
  static std::once_flag once;
  static Cluster local;
  std::call_once(once, [&] {
    local.server = std::string(kInClusterServerAddress);
    local.name = kInClusterName;
    kube::Discovery discovery(I::Client(db)->rest());
    auto version = discovery.ServerVersion(context::Background());
    if (version) {
      auto parsed = CanonicalVersion(jsonread::String(*version, "gitVersion"));
      if (parsed) {
        local.info.server_version = *parsed;
      } else {
        // The server did answer, so an unreadable version leaves the version unset but the
        // connection still counts as successful.
        log::Warnf("Failed to parse Kubernetes server version: %v", parsed.error().message());
      }
      local.info.connection_state.status = std::string(v1::kConnectionStatusSuccessful);
    } else {
      local.info.connection_state.status = std::string(v1::kConnectionStatusFailed);
      local.info.connection_state.message = version.error().message();
    }
  });
  // The shared object is written only inside call_once. Stamping the time on a copy keeps
  // concurrent callers from writing to it.
  Cluster copy = local;
  copy.info.connection_state.modified_at = std::chrono::system_clock::now();
  return copy;
}

errors::Result<json> GetClusterSecret(const VornDB& db, const std::string& server) {
  auto secrets = I::ListSecretsByType(db, kSecretTypeCluster);
  if (!secrets) return errors::Fail(secrets.error());
  std::string want = TrimTrailingSlashes(server);
  for (const auto& s : *secrets) {
    if (TrimTrailingSlashes(DecodeData(*s)["server"]) == want) return *s;
  }
  return errors::Fail(
      errors::Error(errors::Code::kNotFound, gofmt::Sprintf("cluster %q not found", server)));
}

}  // namespace

// Lists the stored clusters and adds the local one if it is enabled and has no secret. A secret
// that cannot be read is logged and skipped, so one bad entry does not hide the others.
errors::Result<ClusterList> VornDB::ListClusters(const context::Context& ctx) {
  auto secrets = I::ListSecretsByType(*this, kSecretTypeCluster);
  if (!secrets) return errors::Fail(secrets.error());
  bool in_cluster = I::InClusterEnabled(*this, "ListClusters");
  ClusterList list;
  list.items.reserve(secrets->size() + 1);
  bool has_in_cluster = false;
  for (const auto& s : *secrets) {
    auto cluster = SecretToCluster(*s);
    if (!cluster) {
      log::Errorf("could not unmarshal cluster secret %s", kube::NameOf(*s));
      continue;
    }
    if (cluster->server == kInClusterServerAddress) {
      // With in-cluster access disabled, even a stored secret for the local address stays out of
      // the list.
      if (!in_cluster) continue;
      has_in_cluster = true;
    }
    list.items.push_back(std::move(*cluster));
  }
  if (in_cluster && !has_in_cluster) list.items.push_back(LocalCluster(*this));
  return list;
}

errors::Result<Cluster> VornDB::CreateCluster(const context::Context& ctx, const Cluster& cluster) {
  if (cluster.server == kInClusterServerAddress && !I::InClusterEnabled(*this, "CreateCluster")) {
    return errors::Fail(errors::Error(errors::Code::kInvalidArgument,
                                      "cannot register cluster: in-cluster has been disabled"));
  }
  // The secret's name is derived from the server URL, so a second create for the same URL meets
  // the existing object. The API server's conflict thus serves as the duplicate check, with no
  // lookup beforehand.
  auto name = URIToSecretName("cluster", cluster.server);
  if (!name) return errors::Fail(name.error());
  json secret = NewSecret(*name, ns_);
  if (auto st = ClusterToSecret(cluster, secret); !st) return errors::Fail(st.error());
  auto created = I::CreateSecret(*this, ctx, secret);
  if (!created) {
    if (kube::IsAlreadyExists(created.error())) {
      // Names the cluster instead of the secret, since callers know only the URL.
      return errors::Fail(
          errors::Error(errors::Code::kAlreadyExists,
                        gofmt::Sprintf("cluster %q already exists", cluster.server)));
    }
    return errors::Fail(created.error());
  }
  // The caller gets the cluster as the API server returned it, not the input.
  auto stored = SecretToCluster(*created);
  if (!stored) {
    return errors::Fail(
        errors::Error(errors::Code::kInvalidArgument,
                      gofmt::Sprintf("could not unmarshal cluster secret %s", *name)));
  }
  // The secret is already written at this point, so an error from the resync does not mean that
  // nothing was stored.
  auto st = I::Resync(*this);
  if (!st) return errors::Fail(st.error());
  return stored;
}

errors::Result<Cluster> VornDB::GetCluster(const context::Context& ctx, const std::string& server) {
  auto informer = settings_->GetClusterInformer();
  if (!informer) {
    return errors::Fail(errors::Wrap(informer.error(), "failed to get cluster informer"));
  }
  if (server == kInClusterServerAddress) {
    if (!I::InClusterEnabled(*this, "GetCluster")) {
      return errors::Fail(
          errors::Error(errors::Code::kNotFound, gofmt::Sprintf("cluster %q is disabled", server)));
    }
    auto stored = (*informer)->GetClusterByURL(server);
    // Any failed lookup of the local address falls back to the built-in entry, so a missing secret
    // is no error here.
    if (stored) return stored;
    return LocalCluster(*this);
  }
  auto stored = (*informer)->GetClusterByURL(server);
  if (!stored) {
    return errors::Fail(
        errors::Error(errors::Code::kNotFound, gofmt::Sprintf("cluster %q not found", server)));
  }
  return stored;
}

// Finds the clusters that belong to a project through an index of the secrets informer, without
// scanning all secrets. Unlike ListClusters, it fails as a whole if one secret cannot be
// converted.
errors::Result<std::vector<Cluster>> VornDB::GetProjectClusters(const context::Context& ctx,
                                                                const std::string& project) {
  auto informer = settings_->GetSecretsInformer();
  if (!informer) {
    return errors::Fail(errors::Wrap(informer.error(), "failed to get secrets informer"));
  }
  auto secrets = (*informer)->GetIndexer()->ByIndex(settings::kByProjectClusterIndex, project);
  if (!secrets) {
    return errors::Fail(
        errors::Wrap(secrets.error(),
                     "failed to get index by project cluster indexer for project \"{}\"", project));
  }
  std::vector<Cluster> out;
  for (const auto& s : *secrets) {
    auto c = SecretToCluster(*s);
    if (!c) return errors::Fail(errors::Wrap(c.error(), "failed to convert secret to cluster"));
    out.push_back(std::move(*c));
  }
  return out;
}

// Resolves a cluster name to server URLs, of which there may be several. The in-cluster setting
// matters only if the name is the built-in one or a match has the local address; other results
// return unchanged.
errors::Result<std::vector<std::string>> VornDB::GetClusterServersByName(
    const context::Context& ctx, const std::string& name) {
  auto informer = settings_->GetClusterInformer();
  if (!informer) {
    return errors::Fail(errors::Wrap(informer.error(), "failed to get cluster informer"));
  }
  auto found = (*informer)->GetClusterServersByName(name);
  if (!found) return errors::Fail(found.error());
  std::vector<std::string> servers = std::move(*found);
  bool has_local =
      std::find(servers.begin(), servers.end(), kInClusterServerAddress) != servers.end();
  if (name != kInClusterName && !has_local) return servers;
  if (I::InClusterEnabled(*this, "GetClusterServersByName")) {
    // No secret carries the built-in name, so the local address stands in for it. If secrets do
    // carry that name, their servers are returned instead.
    if (servers.empty() && name == kInClusterName) {
      return std::vector<std::string>{std::string(kInClusterServerAddress)};
    }
    return servers;
  }
  // In-cluster access is disabled, so the local address is removed and other servers with the same
  // name remain. The result can be empty, which is not an error.
  std::vector<std::string> out;
  for (auto& s : servers) {
    if (s != kInClusterServerAddress) out.push_back(std::move(s));
  }
  return out;
}

// Replaces the stored cluster with the same server URL, or creates it if there is none. Starting
// from the existing secret keeps its name, so the update reaches the same object.
errors::Result<Cluster> VornDB::UpdateCluster(const context::Context& ctx, const Cluster& cluster) {
  auto secret = GetClusterSecret(*this, cluster.server);
  if (!secret) {
    if (errors::CodeOf(secret.error()) == errors::Code::kNotFound) {
      return CreateCluster(ctx, cluster);
    }
    return errors::Fail(secret.error());
  }
  if (auto st = ClusterToSecret(cluster, *secret); !st) return errors::Fail(st.error());
  auto updated = I::UpdateSecret(*this, ctx, *secret);
  if (!updated) return errors::Fail(updated.error());
  auto stored = SecretToCluster(*updated);
  if (!stored) {
    log::Errorf("could not unmarshal cluster secret %s", kube::NameOf(*updated));
    return errors::Fail(stored.error());
  }
  auto st = I::Resync(*this);
  if (!st) return errors::Fail(st.error());
  return stored;
}

errors::Status VornDB::DeleteCluster(const context::Context& ctx, const std::string& server) {
  // The lookup ignores trailing slashes, but the test for the local cluster below needs the exact
  // address.
  auto secret = GetClusterSecret(*this, server);
  if (!secret && errors::CodeOf(secret.error()) == errors::Code::kNotFound &&
      server == kInClusterServerAddress && I::InClusterEnabled(*this, "DeleteCluster")) {
    // The local cluster is listed and shown without a secret of its own: "not found" would
    // contradict what the caller has just seen.
    return errors::Fail(errors::Error(
        errors::Code::kFailedPrecondition,
        gofmt::Sprintf("cluster %q is the local cluster, which has no stored credentials to "
                       "remove; set \"cluster.inClusterEnabled\" to \"false\" in %s to stop "
                       "using it",
                       server, settings::kConfigMapName)));
  }
  if (!secret) return errors::Fail(secret.error());
  if (auto st = I::DeleteSecret(*this, ctx, *secret); !st) return st;
  return I::Resync(*this);
}

// Reports cluster changes to the handlers, any of which may be unset. The local cluster is
// announced first if enabled, and afterwards its secret coming or going is reported as a
// modification. The three callbacks share `local`, the last known state of that cluster, by
// reference, so they must not outlive this call.
errors::Status VornDB::WatchClusters(const context::Context& ctx, const ClusterHandlers& handlers) {
  bool in_cluster = I::InClusterEnabled(*this, "WatchClusters");
  Cluster local = LocalCluster(*this);
  if (in_cluster) {
    auto got = GetCluster(ctx, std::string(kInClusterServerAddress));
    if (!got) return errors::Fail(errors::Wrap(got.error(), "could not get local cluster"));
    local = std::move(*got);
    if (handlers.on_add) handlers.on_add(local);
  }
  I::WatchSecrets(
      *this, ctx, kSecretTypeCluster,
      [&](const json& secret) {
        auto cluster = SecretToCluster(secret);
        if (!cluster) {
          log::Errorf("could not unmarshal cluster secret %s", kube::NameOf(secret));
          return;
        }
        if (cluster->server == kInClusterServerAddress) {
          if (in_cluster) {
            // The local cluster was already announced, so its secret is reported as a change from
            // the last known state. The handler has to run before `local` is overwritten.
            if (handlers.on_modify) handlers.on_modify(local, *cluster);
            local = std::move(*cluster);
          }
          return;
        }
        if (handlers.on_add) handlers.on_add(*cluster);
      },
      [&](const json& old_secret, const json& new_secret) {
        auto old_cluster = SecretToCluster(old_secret);
        if (!old_cluster) {
          log::Errorf("could not unmarshal cluster secret %s", kube::NameOf(old_secret));
          return;
        }
        auto new_cluster = SecretToCluster(new_secret);
        if (!new_cluster) {
          log::Errorf("could not unmarshal cluster secret %s", kube::NameOf(new_secret));
          return;
        }
        // Keeps the last known state current, so that a later delete reports the right old
        // cluster.
        if (new_cluster->server == kInClusterServerAddress) local = *new_cluster;
        if (handlers.on_modify) handlers.on_modify(*old_cluster, *new_cluster);
      },
      [&](const json& secret) {
        // Only the URL is needed here, so a deletion is reported even if the secret could not be
        // converted to a cluster.
        std::string server = DecodeData(secret)["server"];
        if (server == kInClusterServerAddress && in_cluster) {
          // Without its secret the local cluster falls back to the built-in entry. If it was
          // stored as "own", handlers see a change from "own" to "in-cluster" and no deletion.
          Cluster fresh = LocalCluster(*this);
          if (handlers.on_modify) handlers.on_modify(local, fresh);
          local = std::move(fresh);
          return;
        }
        if (handlers.on_delete) handlers.on_delete(server);
      });
  return {};
}

}  // namespace vuvedu::db
