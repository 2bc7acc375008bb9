// The repository cache: what the repository server learns about repositories and renders from
// them, kept in the shared cache store (Redis or memory) under keys that every repository
// server process of the installation reads and writes.
//
//   auto repo_cache = reposerver::cache::NewCache(shared_cache, /*repo=*/24h,
//                                                 /*revision=*/3min, /*lock timeout=*/10s);
//   CachedManifestResponse entry{.manifest_response = response};
//   repo_cache->SetManifests(rev, source, refs, &cluster, "default", "", kInstanceLabel, "app",
//                            &entry, nullptr, "");
//   CachedManifestResponse back;
//   auto st = repo_cache->GetManifests(rev, source, refs, &cluster, "default", "",
//                                      kInstanceLabel, "app", &back, nullptr, "");
//   if (!st && errors::Is(st.error(), sharedcache::ErrKeyMissing())) ...   // a miss
//
// Keys ("mfst|<tracking key>|<app>|<revision>|<namespace>|<hash>", "git-refs|<repo>", ...)
// and value forms are shared with the other processes and must not change. Manifest entries
// carry a hash of their content; an entry whose hash does not match, or that holds neither
// manifests nor an error, is deleted and reported as a miss.
//
// Git reference listings are guarded across processes by a lock marker in the store:
//
//   std::vector<GitReference> refs;
//   auto owner = repo_cache->GetOrLockGitReferences(repo, my_id, &refs);
//   if (owner && owner->empty())  ...use refs (a hit)
//   if (owner && *owner == my_id) ...list them, then SetGitReferences (or UnlockGitReferences)
//
// The cache holds no state of its own: any number of threads and processes may use it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "pkg/apis/application/v1alpha1/repository.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "pkg/codec/codec.h"
#include "reposerver/apiclient/repository.h"
#include "util/cache/cache.h"
#include "util/errors/errors.h"

namespace vuvedu::reposerver::cache {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace sharedcache = ::vuvedu::cache;
using Duration = std::chrono::nanoseconds;

// A stored manifest generation: the manifests, or the bookkeeping of failed generations.
struct CachedManifestResponse {
  std::string cache_entry_hash;
  std::optional<apiclient::ManifestResponse> manifest_response;
  std::string most_recent_error;
  int64_t first_failure_timestamp = 0;
  int64_t number_of_consecutive_failures = 0;
  int64_t number_of_cached_responses_returned = 0;

  bool operator==(const CachedManifestResponse&) const = default;
  static const codec::Table<CachedManifestResponse>& CodecTable();
};

// What a destination cluster serves; v1alpha1::ClusterInfo provides it (ClusterInfoRuntime).
class ClusterRuntimeInfo {
 public:
  virtual ~ClusterRuntimeInfo() = default;
  virtual std::vector<std::string> GetApiVersions() const = 0;
  virtual std::string GetKubeVersion() const = 0;
};

// A ClusterInfo seen as ClusterRuntimeInfo; it must outlive this view.
class ClusterInfoRuntime final : public ClusterRuntimeInfo {
 public:
  explicit ClusterInfoRuntime(const v1alpha1::ClusterInfo& info) : info_(info) {}
  std::vector<std::string> GetApiVersions() const override { return info_.GetApiVersions(); }
  std::string GetKubeVersion() const override { return info_.GetKubeVersion(); }

 private:
  const v1alpha1::ClusterInfo& info_;
};

// Normalised repository URL -> the commit a referenced source's revision resolved to.
using ResolvedRevisions = std::map<std::string, std::string>;

// A Git reference: a name pointing at a commit or, symbolically, at another reference.
struct GitReference {
  enum class Type { kInvalid, kHash, kSymbolic };
  Type type = Type::kInvalid;
  std::string name;
  std::string hash;    // kHash: 40 lower-case hexadecimal digits
  std::string target;  // kSymbolic: the name pointed at

  static GitReference Hash(std::string name, std::string hash) {
    return {.type = Type::kHash, .name = std::move(name), .hash = std::move(hash)};
  }
  static GitReference Symbolic(std::string name, std::string target) {
    return {.type = Type::kSymbolic, .name = std::move(name), .target = std::move(target)};
  }
  bool operator==(const GitReference&) const = default;
};

// Stored pairs back to references: empty pairs are skipped, "ref: X" is symbolic.
std::vector<GitReference> GitRefCacheItemToReferences(
    const std::vector<std::vector<std::string>>& pairs);

class Cache {
 public:
  Cache(std::shared_ptr<sharedcache::Cache> cache, Duration repo_cache_expiration,
        Duration revision_cache_expiration, Duration revision_cache_lock_timeout)
      : cache_(std::move(cache)),
        repo_cache_expiration_(repo_cache_expiration),
        revision_cache_expiration_(revision_cache_expiration),
        revision_cache_lock_timeout_(revision_cache_lock_timeout) {}

  // Application listings: application path -> source type. The map is empty, never absent,
  // when nothing was read. Setting no map (nullptr) deletes the key.
  errors::Result<std::map<std::string, std::string>> ListApps(std::string_view repo_url,
                                                              std::string_view revision);
  errors::Status SetApps(std::string_view repo_url, std::string_view revision,
                         const std::map<std::string, std::string>* apps);

  // Helm repository indexes and OCI tag lists. Absent data (nullptr) is refused: "helm index
  // data is nil, skipping cache" / "oci index data is nil, skipping cache".
  errors::Status GetHelmIndex(std::string_view repo_url, codec::Bytes* index);
  errors::Status SetHelmIndex(std::string_view repo_url, const codec::Bytes* index);
  errors::Status GetOCITags(std::string_view repo_url, codec::Bytes* tags);
  errors::Status SetOCITags(std::string_view repo_url, const codec::Bytes* tags);

  // Git references, replacing whatever is stored (a lock marker included).
  errors::Status SetGitReferences(std::string_view repo_url,
                                  const std::vector<GitReference>& references);
  // Reads the stored references into `references` and returns "" as owner, or returns the
  // owner of a lock marker and leaves `references` alone. Missing or empty: "", no references.
  errors::Result<std::string> GetGitReferences(std::string_view repo_url,
                                               std::vector<GitReference>* references);
  // Stores a lock marker for `lock_id` unless the key holds something, then reads as
  // GetGitReferences: the caller holds the lock when the owner is its own id.
  errors::Result<std::string> TryLockGitRefCache(std::string_view repo_url,
                                                 std::string_view lock_id,
                                                 std::vector<GitReference>* references);
  // Polls (once a second) until references are stored, the caller holds the lock, or the lock
  // time-out passes (then the caller's id is returned as if it held the lock).
  errors::Result<std::string> GetOrLockGitReferences(std::string_view repo_url,
                                                     std::string_view lock_id,
                                                     std::vector<GitReference>* references);
  // Deletes the key only when it holds `lock_id`'s marker; otherwise returns the read's result
  // (success for another owner or for references, the miss for a missing key).
  errors::Status UnlockGitReferences(std::string_view repo_url, std::string_view lock_id);

  // Generated manifests. GetManifests fills `entry` on a hit (hash emptied, the response's
  // revision set to `revision`) and returns the miss error otherwise. SetManifests with no
  // entry (nullptr) deletes the key; the caller's entry is never changed.
  errors::Status GetManifests(std::string_view revision, const v1alpha1::ApplicationSource& source,
                              const v1alpha1::RefTargetRevisionMapping& ref_sources,
                              const ClusterRuntimeInfo* cluster_info, std::string_view namespace_,
                              std::string_view tracking_method, std::string_view app_label_key,
                              std::string_view app_name, CachedManifestResponse* entry,
                              const ResolvedRevisions* ref_source_commit_shas,
                              std::string_view installation_id);
  errors::Status SetManifests(std::string_view revision, const v1alpha1::ApplicationSource& source,
                              const v1alpha1::RefTargetRevisionMapping& ref_sources,
                              const ClusterRuntimeInfo* cluster_info, std::string_view namespace_,
                              std::string_view tracking_method, std::string_view app_label_key,
                              std::string_view app_name, const CachedManifestResponse* entry,
                              const ResolvedRevisions* ref_source_commit_shas,
                              std::string_view installation_id);
  errors::Status DeleteManifests(std::string_view revision,
                                 const v1alpha1::ApplicationSource& source,
                                 const v1alpha1::RefTargetRevisionMapping& ref_sources,
                                 const ClusterRuntimeInfo* cluster_info,
                                 std::string_view namespace_, std::string_view tracking_method,
                                 std::string_view app_label_key, std::string_view app_name,
                                 const ResolvedRevisions* ref_source_commit_shas,
                                 std::string_view installation_id);
  // Moves the entry of the old revision's key to the new revision's key (the miss error when
  // there is none).
  errors::Status SetNewRevisionManifests(std::string_view new_revision, std::string_view revision,
                                         const v1alpha1::ApplicationSource& source,
                                         const v1alpha1::RefTargetRevisionMapping& ref_sources,
                                         const v1alpha1::RefTargetRevisionMapping& new_ref_sources,
                                         const ResolvedRevisions* ref_source_commit_shas,
                                         const ClusterRuntimeInfo* cluster_info,
                                         std::string_view namespace_,
                                         std::string_view tracking_method,
                                         std::string_view app_label_key, std::string_view app_name,
                                         const ResolvedRevisions* new_ref_source_commit_shas,
                                         std::string_view installation_id);

  errors::Status GetAppDetails(std::string_view revision, const v1alpha1::ApplicationSource& source,
                               const v1alpha1::RefTargetRevisionMapping& ref_sources,
                               apiclient::RepoAppDetailsResponse* details,
                               std::string_view tracking_method,
                               const ResolvedRevisions* ref_source_commit_shas);
  // No response (nullptr) deletes the key.
  errors::Status SetAppDetails(std::string_view revision, const v1alpha1::ApplicationSource& source,
                               const v1alpha1::RefTargetRevisionMapping& ref_sources,
                               const apiclient::RepoAppDetailsResponse* details,
                               std::string_view tracking_method,
                               const ResolvedRevisions* ref_source_commit_shas);

  errors::Result<v1alpha1::RevisionMetadata> GetRevisionMetadata(std::string_view repo_url,
                                                                 std::string_view revision);
  errors::Status SetRevisionMetadata(std::string_view repo_url, std::string_view revision,
                                     const v1alpha1::RevisionMetadata& metadata);
  errors::Result<v1alpha1::ChartDetails> GetRevisionChartDetails(std::string_view repo_url,
                                                                 std::string_view chart,
                                                                 std::string_view revision);
  errors::Status SetRevisionChartDetails(std::string_view repo_url, std::string_view chart,
                                         std::string_view revision,
                                         const v1alpha1::ChartDetails& details);
  errors::Result<v1alpha1::OCIMetadata> GetOCIMetadata(std::string_view repo_url,
                                                       std::string_view revision);
  errors::Status SetOCIMetadata(std::string_view repo_url, std::string_view revision,
                                const v1alpha1::OCIMetadata& metadata);
  errors::Result<std::map<std::string, codec::Bytes>> GetGitFiles(std::string_view repo_url,
                                                                  std::string_view revision,
                                                                  std::string_view pattern);
  errors::Status SetGitFiles(std::string_view repo_url, std::string_view revision,
                             std::string_view pattern,
                             const std::map<std::string, codec::Bytes>& files);
  errors::Result<std::vector<std::string>> GetGitDirectories(std::string_view repo_url,
                                                             std::string_view revision);
  errors::Status SetGitDirectories(std::string_view repo_url, std::string_view revision,
                                   const std::vector<std::string>& directories);
  errors::Result<std::vector<std::string>> GetGitFilesChanges(std::string_view repo_url,
                                                              std::string_view revision,
                                                              std::string_view other_revision);
  errors::Status SetGitFilesChanges(std::string_view repo_url, std::string_view revision,
                                    std::string_view other_revision,
                                    const std::vector<std::string>& files);

  // At debug level only: the message with the fields of a manifest key.
  void LogDebugManifestCacheKeyFields(std::string_view message, std::string_view reason,
                                      std::string_view revision,
                                      const v1alpha1::ApplicationSource& source,
                                      const v1alpha1::RefTargetRevisionMapping& ref_sources,
                                      const ClusterRuntimeInfo* cluster_info,
                                      std::string_view namespace_, std::string_view tracking_method,
                                      std::string_view app_label_key, std::string_view app_name,
                                      const ResolvedRevisions* ref_source_commit_shas);

 private:
  std::shared_ptr<sharedcache::Cache> cache_;
  Duration repo_cache_expiration_;
  Duration revision_cache_expiration_;
  Duration revision_cache_lock_timeout_;
};

std::shared_ptr<Cache> NewCache(std::shared_ptr<sharedcache::Cache> cache,
                                Duration repo_cache_expiration, Duration revision_cache_expiration,
                                Duration revision_cache_lock_timeout);

// Key parts, exposed for the key tests and the benchmark.

// The JSON text hashed into a source key (compact, sorted maps, HTML-safe strings).
std::string AppSourceKeyJSON(const v1alpha1::ApplicationSource& source,
                             const v1alpha1::RefTargetRevisionMapping& ref_sources,
                             const ResolvedRevisions* ref_source_commit_shas);
// The 32-bit FNV-1a hash of AppSourceKeyJSON.
uint32_t AppSourceKey(const v1alpha1::ApplicationSource& source,
                      const v1alpha1::RefTargetRevisionMapping& ref_sources,
                      const ResolvedRevisions* ref_source_commit_shas);
// "<kube version>|<sorted API versions joined by ,>", "" for no information.
std::string ClusterRuntimeInfoKeyUnhashed(const ClusterRuntimeInfo* info);
// Its 32-bit FNV-1a hash; 0 for no information.
uint32_t ClusterRuntimeInfoKey(const ClusterRuntimeInfo* info);
// "label" tracking: the label key; otherwise "<method>:<label key>".
std::string TrackingKey(std::string_view app_label_key, std::string_view tracking_method);
// The manifest key without the shared cache's version suffix; the number is the two hashes'
// sum in 32-bit unsigned arithmetic.
std::string ManifestCacheKeyFromHashes(std::string_view revision, uint32_t source_key,
                                       uint32_t cluster_key, std::string_view namespace_,
                                       std::string_view tracking_key, std::string_view app_name,
                                       std::string_view installation_id);
std::string ManifestCacheKey(std::string_view revision, const v1alpha1::ApplicationSource& source,
                             const v1alpha1::RefTargetRevisionMapping& ref_sources,
                             const ClusterRuntimeInfo* cluster_info, std::string_view namespace_,
                             std::string_view tracking_key, std::string_view app_name,
                             const ResolvedRevisions* ref_source_commit_shas,
                             std::string_view installation_id);
// The entry's integrity hash: URL-safe Base64 of the big-endian 64-bit FNV-1a hash of its JSON
// with an empty hash field (12 characters).
std::string GenerateCacheEntryHash(const CachedManifestResponse& entry);
// The entry's JSON with `hash` in place of its own.
std::string CachedManifestResponseJSON(const CachedManifestResponse& entry, std::string_view hash);

}  // namespace vuvedu::reposerver::cache
