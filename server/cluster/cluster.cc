/*
 * Serves the cluster API: it finds records in the storage, checks the caller under each record's
 * own project, and answers sanitized copies filled with the connection info held in the cache.
 * Lookups of a single cluster first turn an id into a server or a name. Create, Update and
 * RotateAuth store a record after its cluster has answered a version request, then leave that
 * version in the cache. When an existing cluster cannot be found or the caller is refused, the
 * answer is built on the same permission-denied error, and details go to the log.
 */
#include "server/cluster/cluster.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "server/cache/cache.h"
#include "server/servicekit/create.h"
#include "util/base64/base64.h"
#include "util/clusterauth/clusterauth.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/log/log.h"
#include "util/rbac/rbac.h"
#include "util/vorn/record_diff.h"

namespace vuvedu::server::cluster {

using v1alpha1::Cluster;

namespace {

// The fields Update copies for each name of `updatedFields`.
using FieldCopy = std::function<void(const Cluster& from, Cluster& to)>;
// Built on first use and not destroyed, so it stays usable during program exit. "server" is not
// among the names: a field update cannot point a record at another server.
const std::map<std::string, FieldCopy, std::less<>>& UpdateFields() {
  static const auto* fields = new std::map<std::string, FieldCopy, std::less<>>{
      {"name", [](const Cluster& f, Cluster& t) { t.name = f.name; }},
      {"namespaces", [](const Cluster& f, Cluster& t) { t.namespaces = f.namespaces; }},
      {"config", [](const Cluster& f, Cluster& t) { t.config = f.config; }},
      {"shard", [](const Cluster& f, Cluster& t) { t.shard = f.shard; }},
      {"clusterResources",
       [](const Cluster& f, Cluster& t) { t.cluster_resources = f.cluster_resources; }},
      {"labels", [](const Cluster& f, Cluster& t) { t.labels = f.labels; }},
      {"annotations", [](const Cluster& f, Cluster& t) { t.annotations = f.annotations; }},
      {"project", [](const Cluster& f, Cluster& t) { t.project = f.project; }},
  };
  return *fields;
}

std::string_view TrimSlashes(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return server;
}

// For example "team%2Fprod" becomes "team/prod". An escape that cannot be decoded is an error; the
// raw text is not used as a name.
errors::Result<std::string> DecodeName(const std::string& escaped) {
  auto name = http::QueryUnescapeStrict(escaped);
  if (!name) return std::unexpected(errors::Wrap(name.error(), "failed to unescape cluster name"));
  return name;
}

// The first cluster whose field equals `value`, or none.
void KeepFirst(std::vector<Cluster>& items, const std::function<bool(const Cluster&)>& match) {
  auto it = std::find_if(items.begin(), items.end(), match);
  if (it == items.end()) {
    items.clear();
    return;
  }
  // Moved out first, because clear() destroys the element that `it` points at.
  Cluster kept = std::move(*it);
  items.clear();
  items.push_back(std::move(kept));
}

// What Create, Update and RotateAuth leave in the cache: the cluster answered with `version`.
v1alpha1::ClusterInfo ReachedInfo(const std::string& version) {
  v1alpha1::ClusterInfo info;
  info.server_version = version;
  info.connection_state.status = std::string(v1alpha1::kConnectionStatusSuccessful);
  info.connection_state.modified_at = std::chrono::system_clock::now();
  return info;
}

// Splits the outcome in two: the log gets the real reason, the caller gets the shared error, which
// does not tell a refusal from a record that could not be read.
errors::Error DeniedFor(const std::string& server, const errors::Error& refusal) {
  log::WithField("cluster", server)
      .Warnf("encountered permissions issue while processing request: %v", refusal.message());
  return servicekit::ErrPermissionDenied();
}

}  // namespace

// An id takes precedence: server and name are both cleared, then one of them is set from it. Type
// "name_escaped" with value "a%20b" leaves the name "a b" and no server. A type other than the two
// name types, an empty one included, is taken as a server. The query is changed in place, and
// callers read its name and server afterwards. Without an id it stays as it came.
errors::Status ApplyClusterID(clusterpkg::ClusterQuery& query) {
  if (!query.id) return {};
  const clusterpkg::ClusterID& id = *query.id;
  query.server.clear();
  query.name.clear();
  if (id.type == "name") {
    query.name = id.value;
  } else if (id.type == "name_escaped") {
    auto name = DecodeName(id.value);
    if (!name) return std::unexpected(name.error());
    query.name = std::move(*name);
  } else {
    query.server = id.value;
  }
  return {};
}

// `db` and `enf` are borrowed and must outlive the server, while the cache and kubectl are shared.
// The cache may be null, which the methods test for; kubectl is used without such a test.
Server::Server(db::VornDB* db, const rbac::Enforcer* enf,
               std::shared_ptr<server::cache::Cache> cache,
               std::shared_ptr<const engine::kubectl::Kubectl> kubectl)
    : db_(db), rbac_(enf), cache_(std::move(cache)), kubectl_(std::move(kubectl)) {}

namespace {

// The search: the query (after its id) names a server, or a name, or nothing (no cluster and
// no error).
errors::Result<std::optional<Cluster>> GetCluster(db::VornDB& db, const context::Context& ctx,
                                                  clusterpkg::ClusterQuery& query) {
  if (auto st = ApplyClusterID(query); !st) return std::unexpected(st.error());
  // A server decides the lookup alone: when a name is given too, it is not compared with the
  // record found.
  if (!query.server.empty()) {
    auto c = db.GetCluster(ctx, query.server);
    if (!c) return std::unexpected(errors::Wrap(c.error(), "failed to get cluster by server"));
    return std::optional<Cluster>(std::move(*c));
  }
  if (!query.name.empty()) {
    auto list = db.ListClusters(ctx);
    if (!list) return std::unexpected(errors::Wrap(list.error(), "failed to list clusters"));
    // Names can repeat, and the first match in storage order is answered. Callers that must cover
    // all clusters of a name ask for their servers separately.
    for (auto& c : list->items) {
      if (c.name == query.name) return std::optional<Cluster>(std::move(c));
    }
  }
  return std::optional<Cluster>();
}

// The search where a caller must not learn why nothing was found: any failure, and no cluster,
// answer the shared permission-denied error (the cause is logged).
errors::Result<Cluster> GetClusterWith403IfNotExist(db::VornDB& db, const context::Context& ctx,
                                                    clusterpkg::ClusterQuery& query) {
  auto found = GetCluster(db, ctx, query);
  if (!found) {
    // By now the id has been applied to the query, so the name or server logged is the one that
    // was really looked up.
    log::WithField("cluster", query.server.empty() ? query.name : query.server)
        .Warnf("failed to get cluster: %v", found.error().message());
    return std::unexpected(servicekit::ErrPermissionDenied());
  }
  if (!*found) return std::unexpected(servicekit::ErrPermissionDenied());
  // The first star opens the result, the second the optional; both were tested above.
  return std::move(**found);
}

}  // namespace

// The check uses the project and server of the stored record, not those of the request, so a
// caller cannot choose the project it is checked under. The query comes back with its id applied.
errors::Result<Cluster> Server::FindAndCheck(const context::Context& ctx,
                                             clusterpkg::ClusterQuery& query,
                                             std::string_view action) const {
  auto found = GetClusterWith403IfNotExist(*db_, ctx, query);
  if (!found) return std::unexpected(found.error());
  if (!rbac_.Enforce(ctx, rbac::kResourceClusters, action,
                     servicekit::ProjectObject(found->project, found->server))) {
    log::WithField("cluster", query.server)
        .Warnf("%s", "encountered permissions issue while processing request");
    return std::unexpected(servicekit::ErrPermissionDenied());
  }
  return found;
}

// The cached info is read into a local and taken over when the read succeeds. On a miss, or
// without a cache, `out.info` stays as Sanitized left it. The top-level connection state and
// version are copied from `out.info` either way, so they agree with it.
Cluster Server::ToAPIResponse(const Cluster& cluster) const {
  Cluster out = cluster.Sanitized();
  v1alpha1::ClusterInfo info;
  if (cache_ && cache_->GetClusterInfo(out.server, &info)) out.info = std::move(info);
  out.connection_state = out.info.connection_state;
  out.server_version = out.info.server_version;
  return out;
}

// The id, name and server filters are applied in turn, and a cluster has to pass each one given.
// Here, unlike in GetCluster, an id does not replace the other two. A filter that matches nothing
// gives an empty list, not an error.
errors::Result<v1alpha1::ClusterList> Server::List(const context::Context& ctx,
                                                   clusterpkg::ClusterQuery query) const {
  auto list = db_->ListClusters(ctx);
  if (!list) return std::unexpected(errors::Wrap(list.error(), "failed to list clusters"));
  std::vector<Cluster>& items = list->items;
  if (query.id) {
    if (query.id->type == "name" || query.id->type == "name_escaped") {
      // Decoded in a copy, so the query itself stays unchanged.
      std::string name = query.id->value;
      if (query.id->type == "name_escaped") {
        auto decoded = DecodeName(name);
        if (!decoded) {
          return std::unexpected(errors::Wrap(decoded.error(), "error filtering clusters by id"));
        }
        name = std::move(*decoded);
      }
      KeepFirst(items, [&](const Cluster& c) { return c.name == name; });
    } else {
      KeepFirst(items, [&](const Cluster& c) { return c.server == query.id->value; });
    }
  }
  if (!query.name.empty()) KeepFirst(items, [&](const Cluster& c) { return c.name == query.name; });
  if (!query.server.empty()) {
    KeepFirst(items, [&](const Cluster& c) { return c.server == query.server; });
  }

  const auto caller = rbac_.For(ctx);
  // Clusters the caller may not see are dropped from the list without an error, so a caller with
  // no rights gets an empty list.
  std::erase_if(items, [&](const Cluster& c) {
    return !caller.Enforce(rbac::kResourceClusters, rbac::kActionGet,
                           servicekit::ProjectObject(c.project, c.server));
  });

  v1alpha1::ClusterList out;
  out.metadata = std::move(list->metadata);
  // Sized before the parallel run: each task writes its own slot, which needs no lock, keeps the
  // order of `items` and avoids reallocation while tasks hold indexes.
  out.items.resize(items.size());
  auto st = engine::kubectl::RunAllAsync(
      static_cast<int>(items.size()),
      [&](int i) -> errors::Status {
        out.items[i] = ToAPIResponse(items[i]);
        return {};
      },
      kListParallelism);
  if (!st)
    return std::unexpected(errors::Wrap(st.error(), "error running async cluster responses"));
  return out;
}

errors::Result<Cluster> Server::Create(const context::Context& ctx,
                                       const clusterpkg::ClusterCreateRequest& req) const {
  const Cluster requested = req.cluster.value_or(Cluster{});
  // Checked before the version request below, so a refused caller cannot make this server connect
  // to an address of its choice.
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceClusters, rbac::kActionCreate,
                                 servicekit::ProjectObject(requested.project, requested.server));
      !st) {
    return std::unexpected(errors::Wrap(st.error(), "permission denied while creating cluster"));
  }
  auto config = requested.RESTConfig();
  if (!config) return std::unexpected(errors::Wrap(config.error(), "error getting REST config"));
  auto rest = v1alpha1::KubeRestConfig(*config);
  if (!rest) return std::unexpected(errors::Wrap(rest.error(), "error getting REST config"));
  // Doubles as a test of the settings: a cluster that does not answer is not stored.
  auto version = kubectl_->GetServerVersion(*rest);
  if (!version) {
    return std::unexpected(errors::Wrap(version.error(), "error getting server version"));
  }

  auto created = servicekit::CreateOrCompare<Cluster>({
      .kind = "cluster",
      .upsert = req.upsert,
      .create = [&]() -> errors::Result<Cluster> {
        auto c = db_->CreateCluster(ctx, requested);
        // An already-exists error passes without the "error creating cluster" text, since it is
        // not yet a failure here: the callbacks below fetch the stored record, compare it,
        // describe the difference or update it.
        if (!c && errors::CodeOf(c.error()) != errors::Code::kAlreadyExists) {
          return std::unexpected(errors::Wrap(c.error(), "error creating cluster"));
        }
        return c;
      },
      .get_existing = [&] { return db_->GetCluster(ctx, requested.server); },
      .equal = [&](const Cluster& stored) { return stored.Equals(requested); },
      .difference =
          [&](const Cluster& stored) {
            return vorn::GenerateSpecIsDifferentErrorMessage("cluster", stored, requested);
          },
      // Update's answer, checks and all: already the API form.
      .update =
          [&](const Cluster&) {
            // The request names no fields, so Update replaces the whole record. It also makes its
            // own checks: an upsert over a stored cluster needs the right to update as well as the
            // right to create.
            return Update(ctx, clusterpkg::ClusterUpdateRequest{.cluster = requested});
          },
  });
  if (!created) return std::unexpected(created.error());
  // Update has already written the version to the cache, so nothing is left to do.
  if (created->outcome == servicekit::CreateOutcome::kUpserted) return std::move(created->object);

  const auto info = ReachedInfo(*version);
  // A server may be built without the shared cache: nothing to leave the version in then.
  if (!cache_) return ToAPIResponse(created->object);
  // Written before ToAPIResponse, which reads the info back from the cache for the answer. The
  // record is already stored here, so an error from this step does not mean that the cluster is
  // missing.
  if (auto st = cache_->SetClusterInfo(requested.server, &info); !st) {
    return std::unexpected(errors::Wrap(st.error(), "error setting cluster info in cache"));
  }
  return ToAPIResponse(created->object);
}

errors::Result<Cluster> Server::Get(const context::Context& ctx,
                                    clusterpkg::ClusterQuery query) const {
  auto found = FindAndCheck(ctx, query, rbac::kActionGet);
  if (!found) {
    return std::unexpected(errors::Wrap(found.error(), "error verifying access to update cluster"));
  }
  return ToAPIResponse(*found);
}

// The cluster's server version, asked with the record's own settings: the test that a record
// reaches its cluster before it is stored.
errors::Result<std::string> Server::Reach(const Cluster& cluster) const {
  auto config = cluster.RESTConfig();
  if (!config) {
    return std::unexpected(errors::Wrap(config.error(), "failed to get REST config for cluster"));
  }
  auto rest = v1alpha1::KubeRestConfig(*config);
  if (!rest) {
    return std::unexpected(errors::Wrap(rest.error(), "failed to get REST config for cluster"));
  }
  auto version = kubectl_->GetServerVersion(*rest);
  if (!version) {
    return std::unexpected(errors::Wrap(version.error(), "failed to get server version"));
  }
  return version;
}

// Stores a record that reached its cluster and leaves the version it answered in the cache;
// `unstored` runs when the record could not be stored.
errors::Result<Cluster> Server::Store(const context::Context& ctx, const Cluster& cluster,
                                      const std::string& version,
                                      const std::function<void()>& unstored) const {
  auto stored = db_->UpdateCluster(ctx, cluster);
  if (!stored) {
    if (unstored) unstored();
    return std::unexpected(errors::Wrap(stored.error(), "failed to update cluster in database"));
  }
  const auto info = ReachedInfo(version);
  if (!cache_) return stored;
  // The record is stored from here on, so a cache failure is returned without running `unstored`.
  // RotateOne depends on this: the stored record then needs the new secret.
  if (auto st = cache_->SetClusterInfo(cluster.server, &info); !st) {
    return std::unexpected(errors::Wrap(st.error(), "failed to set cluster info in cache"));
  }
  return stored;
}

// Finds the stored record, checks it, builds the record to write, tests that it reaches its
// cluster and then stores it. The body supplies the new values; the id, when given, decides which
// cluster they go to, in place of the server and name in the body.
errors::Result<Cluster> Server::Update(const context::Context& ctx,
                                       const clusterpkg::ClusterUpdateRequest& req) const {
  const Cluster requested = req.cluster.value_or(Cluster{});
  clusterpkg::ClusterQuery query{.server = requested.server, .name = requested.name, .id = req.id};
  auto found = FindAndCheck(ctx, query, rbac::kActionUpdate);
  if (!found) {
    return std::unexpected(
        errors::Wrap(found.error(), "failed to verify access for updating cluster"));
  }
  // A reference into `found`: the field copies below change this record directly.
  Cluster& stored = *found;
  const auto& fields = req.updated_fields;
  // An empty field list replaces everything, the project included. Moving a cluster from project
  // "a" to "b" therefore takes the update right under both: FindAndCheck tested "a", and this
  // tests "b".
  const bool moves =
      fields.empty() || std::find(fields.begin(), fields.end(), "project") != fields.end();
  if (moves && !rbac_.Enforce(ctx, rbac::kResourceClusters, rbac::kActionUpdate,
                              servicekit::ProjectObject(requested.project, stored.server))) {
    return std::unexpected(servicekit::ErrPermissionDenied());
  }

  Cluster to_write;
  if (!fields.empty()) {
    // Names that are not in the table are skipped. With just "labels", the stored record is
    // written back with the labels of the request and its other fields, credentials included, as
    // they were.
    for (const auto& name : fields) {
      if (auto it = UpdateFields().find(name); it != UpdateFields().end()) {
        it->second(requested, stored);
      }
    }
    to_write = std::move(stored);
  } else {
    // The storage writes a record over the one of its own server: a body naming another server
    // would replace a cluster that was never checked.
    if (TrimSlashes(requested.server) != TrimSlashes(stored.server)) {
      log::WithField("cluster", stored.server)
          .Warnf("refused to write cluster %q over the record of another server", requested.server);
      return std::unexpected(servicekit::ErrPermissionDenied());
    }
    to_write = requested;
  }
  auto version = Reach(to_write);
  if (!version) return std::unexpected(version.error());
  auto written = Store(ctx, to_write, *version);
  if (!written) return std::unexpected(written.error());
  return ToAPIResponse(*written);
}

// A query by server removes that one cluster, while a query by name removes every cluster the
// storage lists under the name. The lookup also applies the id to the query, so the name must not
// be read before it.
errors::Result<clusterpkg::ClusterResponse> Server::Delete(const context::Context& ctx,
                                                           clusterpkg::ClusterQuery query) const {
  auto found = GetClusterWith403IfNotExist(*db_, ctx, query);
  if (!found) {
    return std::unexpected(
        errors::Wrap(found.error(), "failed to get cluster with permissions check"));
  }
  // Keeps the check and the deletion on the same record, so what is deleted is what was checked.
  auto enforce_and_delete = [&](const Cluster& record) -> errors::Status {
    if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceClusters, rbac::kActionDelete,
                                   servicekit::ProjectObject(record.project, record.server));
        !st) {
      return std::unexpected(DeniedFor(record.server, st.error()));
    }
    return db_->DeleteCluster(ctx, record.server);
  };
  auto fail = [](const errors::Error& err) {
    return std::unexpected(errors::Wrap(err, "failed to enforce and delete cluster server"));
  };
  if (query.name.empty()) {
    if (auto st = enforce_and_delete(*found); !st) return fail(st.error());
    return clusterpkg::ClusterResponse{};
  }
  auto servers = db_->GetClusterServersByName(ctx, query.name);
  if (!servers) {
    log::WithField("cluster", query.name)
        .Warnf("failed to get cluster servers by name: %v", servers.error().message());
    return std::unexpected(servicekit::ErrPermissionDenied());
  }
  // Each cluster is checked just before its own deletion. A refusal at the third server ends the
  // loop with the first two already removed.
  for (const auto& server : *servers) {
    // Each server under its own record's project: the names of clusters are not unique across
    // projects.
    auto record = db_->GetCluster(ctx, server);
    if (!record) return fail(DeniedFor(server, record.error()));
    if (auto st = enforce_and_delete(*record); !st) return fail(st.error());
  }
  return clusterpkg::ClusterResponse{};
}

// The order keeps the cluster reachable: create a new token secret, test its token, store it in
// the record, and then deal with the old secrets. A failure before the record is stored leaves the
// old token in use. `cluster` is taken by value because it is edited into the new record before it
// is known to work.
errors::Status Server::RotateOne(const context::Context& ctx, Cluster cluster) const {
  const std::string server = cluster.server;
  log::WithField("cluster", server).Info("Rotating auth");
  auto config = cluster.RESTConfig();
  if (!config) {
    return std::unexpected(errors::Wrap(config.error(), "failed to get REST config for cluster"));
  }
  // Refused before anything is created in the cluster, as there is no token to replace.
  if (config->bearer_token.empty()) {
    return std::unexpected(errors::Error(
        errors::Code::kInvalidArgument,
        gofmt::Sprintf("Cluster '%s' does not use bearer token authentication", server)));
  }
  // Already "failed to parse service account token: ..." when it fails.
  auto claims = clusterauth::ParseServiceAccountToken(config->bearer_token);
  if (!claims) return std::unexpected(claims.error());
  auto rest = v1alpha1::KubeRestConfig(*config);
  if (!rest) {
    return std::unexpected(errors::Wrap(rest.error(), "failed to create Kubernetes clientset"));
  }
  // Built from the settings as they were before the edits below, so it works with the old token.
  // The same client creates the new secret, removes it on failure and does the final rotation.
  auto client = kubectl_->NewDynamicClient(*rest);
  if (!client) {
    return std::unexpected(errors::Wrap(client.error(), "failed to create Kubernetes clientset"));
  }
  auto new_secret = clusterauth::GenerateNewClusterManagerSecret(ctx, **client, *claims);
  if (!new_secret) {
    return std::unexpected(
        errors::Wrap(new_secret.error(), "failed to generate new cluster manager secret"));
  }
  // The defaults give an empty name when the metadata or the name is absent, where plain lookups
  // could throw.
  const std::string new_name =
      new_secret->value("metadata", nlohmann::json::object()).value("name", "");
  // A token secret that no stored record holds is a live credential nobody can see: it goes
  // again when the new token fails its test or cannot be stored.
  auto drop_new_secret = [&] {
    // Also when the request's context has ended: under a time limit of its own.
    auto [cleanup, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
    auto st = (*client)
                  ->Resource(kube::kSecrets)
                  .Namespace(claims->namespace_)
                  .Delete(cleanup, new_name, {});
    cancel();
    if (!st) {
      log::WithField("cluster", server)
          .Warnf("failed to delete unused token secret %s: %v", new_name, st.error().message());
    }
  };
  std::string token;
  // Kubernetes carries secret data as base64. Text that does not decode becomes an empty token,
  // which the next test treats like a missing one.
  if (const auto& data = (*new_secret)["data"]; data.is_object() && data.contains("token")) {
    token = base64::Decode(data["token"].get<std::string>()).value_or("");
  }
  if (token.empty()) {
    drop_new_secret();
    return std::unexpected(errors::Error(gofmt::Sprintf(
        "failed to generate new cluster manager secret: secret %s holds no token", new_name)));
  }
  // With the client certificate still in place, the version request could succeed through it and
  // prove nothing about the new token.
  cluster.config.tls_client_config.cert_data.clear();
  cluster.config.tls_client_config.key_data.clear();
  cluster.config.bearer_token = token;

  auto version = Reach(cluster);
  if (!version) {
    drop_new_secret();
    return std::unexpected(version.error());
  }
  // Once stored, the record holds the new token: the new secret stays whatever follows.
  if (auto stored = Store(ctx, cluster, *version, drop_new_secret); !stored) {
    return std::unexpected(stored.error());
  }
  // Comes last, when the record no longer needs the old token. An error here is reported although
  // the new token is already stored and in the cache's version record no change is undone.
  if (auto st = clusterauth::RotateServiceAccountSecrets(ctx, **client, *claims, *new_secret);
      !st) {
    return std::unexpected(errors::Wrap(st.error(), "failed to rotate service account secrets"));
  }
  log::WithField("cluster", server)
      .Infof("Rotated auth (old: %s, new: %s)", claims->secret_name, new_name);
  return {};
}

// Works in three passes: collect the records, check them all, then rotate. Delete checks and acts
// one cluster at a time instead. A query by name covers all clusters of that name, so the record
// found first serves to prove that the name exists and is read again with the others.
errors::Result<clusterpkg::ClusterResponse> Server::RotateAuth(
    const context::Context& ctx, clusterpkg::ClusterQuery query) const {
  auto found = GetClusterWith403IfNotExist(*db_, ctx, query);
  if (!found) {
    return std::unexpected(
        errors::Wrap(found.error(), "failed to get cluster with permissions check"));
  }
  // Every server's own record, each checked under its own project, before any is rotated.
  std::vector<Cluster> records;
  if (!query.name.empty()) {
    auto servers = db_->GetClusterServersByName(ctx, query.name);
    if (!servers) {
      log::WithField("cluster", query.name)
          .Warnf("failed to get cluster servers by name: %v", servers.error().message());
      return std::unexpected(servicekit::ErrPermissionDenied());
    }
    for (const auto& server : *servers) {
      auto record = db_->GetCluster(ctx, server);
      if (!record) return std::unexpected(DeniedFor(server, record.error()));
      records.push_back(std::move(*record));
    }
  } else {
    records.push_back(std::move(*found));
  }
  for (const auto& record : records) {
    if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceClusters, rbac::kActionUpdate,
                                   servicekit::ProjectObject(record.project, record.server));
        !st) {
      return std::unexpected(DeniedFor(record.server, st.error()));
    }
  }
  // Stops at the first failure. With three clusters and an error at the second, the first keeps
  // its new token and the third is not touched.
  for (auto& record : records) {
    if (auto st = RotateOne(ctx, std::move(record)); !st) return std::unexpected(st.error());
  }
  return clusterpkg::ClusterResponse{};
}

// Leaves the cache itself alone: it stamps the stored record with the time of the request and
// writes it back. The answer can therefore still show the info cached before. The connection
// settings do not change, so the cluster is not contacted.
errors::Result<Cluster> Server::InvalidateCache(const context::Context& ctx,
                                                clusterpkg::ClusterQuery query) const {
  auto found = FindAndCheck(ctx, query, rbac::kActionUpdate);
  if (!found) {
    return std::unexpected(errors::Wrap(found.error(), "failed to verify access for cluster"));
  }
  found->refresh_requested_at = std::chrono::system_clock::now();
  auto stored = db_->UpdateCluster(ctx, *found);
  if (!stored) {
    return std::unexpected(errors::Wrap(stored.error(), "failed to update cluster in database"));
  }
  return ToAPIResponse(*stored);
}

// The handlers receive a const query, and the methods that take one do so by value, so applying an
// id changes a copy that belongs to one call. Capturing `this` requires the server to outlive the
// registry's calls.
void Server::Register(grpc::Registry& registry) const {
  registry.Unary(clusterpkg::kList,
                 [this](grpc::ServerCall& call, const clusterpkg::ClusterQuery& q) {
                   return List(call.context(), q);
                 });
  registry.Unary(clusterpkg::kCreate,
                 [this](grpc::ServerCall& call, const clusterpkg::ClusterCreateRequest& r) {
                   return Create(call.context(), r);
                 });
  registry.Unary(clusterpkg::kGet,
                 [this](grpc::ServerCall& call, const clusterpkg::ClusterQuery& q) {
                   return Get(call.context(), q);
                 });
  registry.Unary(clusterpkg::kUpdate,
                 [this](grpc::ServerCall& call, const clusterpkg::ClusterUpdateRequest& r) {
                   return Update(call.context(), r);
                 });
  registry.Unary(clusterpkg::kDelete,
                 [this](grpc::ServerCall& call, const clusterpkg::ClusterQuery& q) {
                   return Delete(call.context(), q);
                 });
  registry.Unary(clusterpkg::kRotateAuth,
                 [this](grpc::ServerCall& call, const clusterpkg::ClusterQuery& q) {
                   return RotateAuth(call.context(), q);
                 });
  registry.Unary(clusterpkg::kInvalidateCache,
                 [this](grpc::ServerCall& call, const clusterpkg::ClusterQuery& q) {
                   return InvalidateCache(call.context(), q);
                 });
}

}  // namespace vuvedu::server::cluster
