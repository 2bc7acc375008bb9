/*
 * Stores and finds the results of repository work in a shared cache. A getter and its setter build
 * their key with the same helper, so both have to pass equal arguments to meet at one entry.
 * Entries whose key names a revision live for the repository expiration, while those keyed by URL
 * alone live for the revision expiration. Manifest entries also carry a hash of their own content,
 * written by SetManifests and checked by GetManifests. The Git references key doubles as a lock:
 * GetOrLockGitReferences puts a marker there, which SetGitReferences replaces or
 * UnlockGitReferences deletes.
 */
#include "reposerver/cache/cache.h"

#include <algorithm>
#include <thread>

#include "util/base64/base64.h"
#include "util/git/url.h"
#include "util/hash/hash.h"
#include "util/log/log.h"

namespace vuvedu::reposerver::cache {
namespace {

using sharedcache::CacheActionOpts;
using sharedcache::ErrKeyMissing;

// First word of the pair that stands under a Git references key while someone holds the lock.
// Readers tell a lock from real references by this word in the first position, so writer and
// readers must share it.
constexpr std::string_view kLockedMarker = "locked";

// Joins key parts with '|'. An empty part keeps its separator, so the parts after it stay in
// place: {"mfst", "", "app"} gives "mfst||app".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  size_t size = 0;
  for (auto part : parts) size += part.size() + 1;
  // Counts one separator too many, which avoids a special case: "ldir", "u" and "r" reserve 9
  // characters for the 8 of "ldir|u|r".
  out.reserve(size);
  // A flag is used because testing whether out is empty would drop the separator after an empty
  // first part.
  bool first = true;
  for (auto part : parts) {
    if (!first) out += '|';
    first = false;
    out += part;
  }
  return out;
}

// The leading word keeps kinds of entries apart when their other parts are equal. These texts are
// the stored form of the keys: after a change to one, existing entries are no longer found and
// stay until they expire.
std::string ListAppsKey(std::string_view repo_url, std::string_view revision) {
  return Join({"ldir", repo_url, revision});
}
std::string HelmIndexKey(std::string_view repo_url) { return Join({"helm-index", repo_url}); }
std::string OCITagsKey(std::string_view repo_url) { return Join({"oci-tags", repo_url}); }
std::string GitRefsKey(std::string_view repo_url) { return Join({"git-refs", repo_url}); }
std::string RevisionMetadataKey(std::string_view repo_url, std::string_view revision) {
  return Join({"revisionmetadata", repo_url, revision});
}
std::string ChartDetailsKey(std::string_view repo_url, std::string_view chart,
                            std::string_view revision) {
  return Join({"chartdetails", repo_url, chart, revision});
}
std::string OCIMetadataKey(std::string_view repo_url, std::string_view revision) {
  return Join({"ocimetadata", repo_url, revision});
}
std::string GitFilesKey(std::string_view repo_url, std::string_view revision,
                        std::string_view pattern) {
  return Join({"gitfiles", repo_url, revision, pattern});
}
std::string GitDirectoriesKey(std::string_view repo_url, std::string_view revision) {
  return Join({"gitdirs", repo_url, revision});
}
// The two revisions are not sorted, so (a, b) and (b, a) are different entries. Reader and writer
// must pass them in the same order.
std::string GitFilesChangesKey(std::string_view repo_url, std::string_view revision,
                               std::string_view other_revision) {
  return Join({"gitFilesChanges", repo_url, revision, other_revision});
}

// Makes an unset tracking method and an explicit "label" share entries. The result may view the
// argument's characters, so it must not outlive them.
std::string_view MethodOrLabel(std::string_view tracking_method) {
  return tracking_method.empty() ? std::string_view("label") : tracking_method;
}

std::string AppDetailsKey(std::string_view revision, const v1alpha1::ApplicationSource& source,
                          const v1alpha1::RefTargetRevisionMapping& ref_sources,
                          std::string_view tracking_method,
                          const ResolvedRevisions* ref_source_commit_shas) {
  // The views point into temporary strings, among them the one from std::to_string. Those live
  // until the end of the full expression, which is long enough because Join copies the text.
  return Join({"appdetails", revision,
               std::to_string(AppSourceKey(source, ref_sources, ref_source_commit_shas)),
               MethodOrLabel(tracking_method)});
}

// Builds the options for a SetItem call. With delete_ set, that call removes the entry instead of
// storing a value, which is how deletions are done throughout this class.
CacheActionOpts Lifetime(Duration expiration, bool delete_ = false) {
  return CacheActionOpts{.delete_ = delete_, .expiration = expiration};
}

// Flattens references to {name, value} pairs, the inverse of GitRefCacheItemToReferences. A hash
// reference main at abc becomes {"main", "abc"}, and a symbolic HEAD to main becomes {"HEAD",
// "ref: main"}.
std::vector<std::vector<std::string>> ReferencesToPairs(
    const std::vector<GitReference>& references) {
  std::vector<std::vector<std::string>> pairs;
  pairs.reserve(references.size());
  for (const auto& ref : references) {
    switch (ref.type) {
      case GitReference::Type::kHash:
        pairs.push_back({ref.name, ref.hash});
        break;
      case GitReference::Type::kSymbolic:
        pairs.push_back({ref.name, "ref: " + ref.target});
        break;
      // An empty value has no "ref: " prefix, so a named reference of this kind reads back as a
      // hash reference with an empty hash.
      case GitReference::Type::kInvalid:
        pairs.push_back({ref.name, ""});
        break;
    }
  }
  return pairs;
}

}  // namespace

// Describes how an entry is decoded. SetManifests stores text written by hand in
// CachedManifestResponseJSON, so the names here must match the keys there; a field added on one
// side has to be added on the other.
const codec::Table<CachedManifestResponse>& CachedManifestResponse::CodecTable() {
  using C = CachedManifestResponse;
  // A function-local static is built once, on the first call, and its initialisation is
  // thread-safe in C++. The returned reference stays valid after the call.
  static const codec::Table<C> table(
      "CachedManifestResponse",
      {
          codec::Field("cacheEntryHash", 1, &C::cache_entry_hash).Always(),
          codec::Field("manifestResponse", 2, &C::manifest_response).Always(),
          codec::Field("mostRecentError", 3, &C::most_recent_error).Always(),
          codec::Field("firstFailureTimestamp", 4, &C::first_failure_timestamp).Always(),
          codec::Field("numberOfConsecutiveFailures", 5, &C::number_of_consecutive_failures)
              .Always(),
          codec::Field("numberOfCachedResponsesReturned", 6,
                       &C::number_of_cached_responses_returned)
              .Always(),
      });
  return table;
}

std::vector<GitReference> GitRefCacheItemToReferences(
    const std::vector<std::vector<std::string>>& pairs) {
  std::vector<GitReference> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) {
    // Cached data may hold short pairs, so a missing position becomes an empty string and is not
    // read out of bounds.
    std::string name = pair.size() > 0 ? pair[0] : "";
    std::string value = pair.size() > 1 ? pair[1] : "";
    // Drops a pair that says nothing. A pair with just a name or just a value is kept.
    if (name.empty() && value.empty()) continue;
    // The prefix is five characters long, hence substr(5): "ref: main" gives the target "main".
    // Text without the prefix is taken as a hash.
    if (value.starts_with("ref: ")) {
      out.push_back(GitReference::Symbolic(std::move(name), value.substr(5)));
    } else {
      out.push_back(GitReference::Hash(std::move(name), std::move(value)));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Keys

std::string AppSourceKeyJSON(const v1alpha1::ApplicationSource& source,
                             const v1alpha1::RefTargetRevisionMapping& ref_sources,
                             const ResolvedRevisions* ref_source_commit_shas) {
  std::string out;
  // This text is hashed into cache keys, so the escaping option, the key names and their order are
  // part of the key format. Changing one of them makes existing entries unreachable.
  codec::JSONWriter w(&out, {.escape_html = true});
  w.BeginObject();
  w.Key("appSrc");
  // A Helm source is written whole, so two Helm sources that differ just in target revision get
  // different keys even for the same resolved revision.
  if (source.IsHelm()) {
    w.Record(source);
  } else {
    // The repository and revision of a Git source are in the key's other parts (the revision
    // resolved); leaving them out lets revisions share entries.
    v1alpha1::ApplicationSource copy = source;
    copy.repo_url.clear();
    copy.target_revision.clear();
    w.Record(copy);
  }
  w.Key("srcRefs");
  w.BeginObject();
  for (const auto& [name, target] : ref_sources) {
    std::string resolved;
    if (ref_source_commit_shas != nullptr) {
      // The lookup uses the normalised URL, so the map's keys have to be normalised in the same
      // way. The URL written below stays as given, so two spellings of one repository still
      // produce different keys.
      auto it = ref_source_commit_shas->find(git::NormalizeGitURL(target.repo.repo));
      if (it != ref_source_commit_shas->end()) resolved = it->second;
    }
    w.Key(name);
    w.BeginObject();
    w.Key("repoURL");
    w.String(target.repo.repo);
    w.Key("project");
    w.String(target.repo.project);
    w.Key("targetRevision");
    // Writes the resolved commit under the name targetRevision, so a branch that moves to a new
    // commit changes the key. Without a map or a matching URL the text is empty.
    w.String(resolved);
    w.Key("chart");
    w.String(target.chart);
    w.EndObject();
  }
  w.EndObject();
  // Skipping an empty map makes it equal to a null pointer: both give the same text and so the
  // same key. A filled map is written whole, including URLs that no ref source names.
  if (ref_source_commit_shas != nullptr && !ref_source_commit_shas->empty()) {
    w.Key("resolvedRevisions");
    w.BeginObject();
    for (const auto& [url, revision] : *ref_source_commit_shas) {
      w.Key(url);
      w.String(revision);
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

// Shrinks the source description to 32 bits, which keeps keys short.
// LogDebugManifestCacheKeyFields logs the unhashed text, where a difference between two sources
// can be seen.
uint32_t AppSourceKey(const v1alpha1::ApplicationSource& source,
                      const v1alpha1::RefTargetRevisionMapping& ref_sources,
                      const ResolvedRevisions* ref_source_commit_shas) {
  return hash::FNVa(AppSourceKeyJSON(source, ref_sources, ref_source_commit_shas));
}

std::string ClusterRuntimeInfoKeyUnhashed(const ClusterRuntimeInfo* info) {
  if (info == nullptr) return "";
  // Works on a local copy, so sorting leaves the cluster info as it was. Sorting makes the key
  // independent of the order in which the cluster lists its versions: for Kubernetes version K,
  // both {v1, apps/v1} and {apps/v1, v1} give "K|apps/v1,v1".
  auto versions = info->GetApiVersions();
  std::sort(versions.begin(), versions.end());
  std::string out = info->GetKubeVersion() + "|";
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) out += ',';
    out += versions[i];
  }
  return out;
}

uint32_t ClusterRuntimeInfoKey(const ClusterRuntimeInfo* info) {
  // No cluster info counts as 0, so it adds nothing to the sum in ManifestCacheKeyFromHashes.
  // Hashing the empty text instead would bring in whatever the hash gives for no input.
  if (info == nullptr) return 0;
  return hash::FNVa(ClusterRuntimeInfoKeyUnhashed(info));
}

// Label tracking yields the bare label key and other methods get a prefix: for the key "app", an
// empty method gives "app" and "annotation" gives "annotation:app".
std::string TrackingKey(std::string_view app_label_key, std::string_view tracking_method) {
  std::string_view method = MethodOrLabel(tracking_method);
  if (method == "label") return std::string(app_label_key);
  return std::string(method) + ":" + std::string(app_label_key);
}

std::string ManifestCacheKeyFromHashes(std::string_view revision, uint32_t source_key,
                                       uint32_t cluster_key, std::string_view namespace_,
                                       std::string_view tracking_key, std::string_view app_name,
                                       std::string_view installation_id) {
  // Unsigned arithmetic: the sum wraps at 2^32.
  uint32_t sum = source_key + cluster_key;
  // The two hashes enter as one decimal number. With 4294967295 and 2 the sum wraps to 1, and the
  // key ends in "|1". The wrap is harmless as long as it is the same when reading and writing.
  std::string key =
      Join({"mfst", tracking_key, app_name, revision, namespace_, std::to_string(sum)});
  // Appended by hand and not passed to Join, because Join would leave a trailing '|' for an empty
  // id. Without an id the key simply ends after the sum.
  if (!installation_id.empty()) {
    key += '|';
    key += installation_id;
  }
  return key;
}

// Hashes the source and the cluster info and places them with the other parts. The tracking key
// must already come from TrackingKey; passing the raw tracking method would compile but lead to
// another entry.
std::string ManifestCacheKey(std::string_view revision, const v1alpha1::ApplicationSource& source,
                             const v1alpha1::RefTargetRevisionMapping& ref_sources,
                             const ClusterRuntimeInfo* cluster_info, std::string_view namespace_,
                             std::string_view tracking_key, std::string_view app_name,
                             const ResolvedRevisions* ref_source_commit_shas,
                             std::string_view installation_id) {
  return ManifestCacheKeyFromHashes(
      revision, AppSourceKey(source, ref_sources, ref_source_commit_shas),
      ClusterRuntimeInfoKey(cluster_info), namespace_, tracking_key, app_name, installation_id);
}

// Writes the entry with the hash passed in and ignores the entry's own cache_entry_hash. The hash
// field has to stay first, since SetManifests inserts the hash at a fixed offset from the start of
// the text.
std::string CachedManifestResponseJSON(const CachedManifestResponse& entry, std::string_view hash) {
  std::string out;
  codec::JSONWriter w(&out, {.escape_html = true});
  w.BeginObject();
  w.Key("cacheEntryHash");
  w.String(hash);
  w.Key("manifestResponse");
  if (entry.manifest_response) {
    w.Record(*entry.manifest_response);
  } else {
    // A missing response is written as null and not left out, so an entry that records just an
    // error has the same six keys as one with manifests.
    w.Null();
  }
  w.Key("mostRecentError");
  w.String(entry.most_recent_error);
  w.Key("firstFailureTimestamp");
  w.Int(entry.first_failure_timestamp);
  w.Key("numberOfConsecutiveFailures");
  w.Int(entry.number_of_consecutive_failures);
  w.Key("numberOfCachedResponsesReturned");
  w.Int(entry.number_of_cached_responses_returned);
  w.EndObject();
  return out;
}

namespace {

// The entry hash of an entry's JSON text written with an empty hash field.
std::string EntryHashOfJSON(std::string_view json) {
  uint64_t sum = hash::FNVa64(json);
  char bytes[8];
  // Stores the sum with its highest byte first, independent of the machine's byte order: the shift
  // is 56 for i = 0 and 0 for i = 7. The 8 bytes become 12 Base64 characters, the last of them
  // '='.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(sum >> (56 - 8 * i));
  // URL-safe alphabet, with padding.
  std::string text = base64::Encode(std::string_view(bytes, 8));
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// Where the hash's text goes in an entry's JSON: after {"cacheEntryHash":".
constexpr size_t kHashOffset = std::string_view(R"({"cacheEntryHash":")").size();

}  // namespace

// Since the entry's own hash field does not count, GetManifests can call this on an entry that
// still holds its stored hash and compare the two.
std::string GenerateCacheEntryHash(const CachedManifestResponse& entry) {
  // The hash covers a copy of the entry with an empty hash field; writing that copy's JSON
  // directly spares copying the manifests.
  return EntryHashOfJSON(CachedManifestResponseJSON(entry, ""));
}

// ---------------------------------------------------------------------------------------------
// Cache

std::shared_ptr<Cache> NewCache(std::shared_ptr<sharedcache::Cache> cache,
                                Duration repo_cache_expiration, Duration revision_cache_expiration,
                                Duration revision_cache_lock_timeout) {
  // The three durations have the same type, so a swapped pair would compile and quietly change
  // lifetimes.
  return std::make_shared<Cache>(std::move(cache), repo_cache_expiration, revision_cache_expiration,
                                 revision_cache_lock_timeout);
}

errors::Result<std::map<std::string, std::string>> Cache::ListApps(std::string_view repo_url,
                                                                   std::string_view revision) {
  std::map<std::string, std::string> apps;
  auto st = cache_->GetItem(ListAppsKey(repo_url, revision), &apps);
  if (!st) return std::unexpected(st.error());
  return apps;
}

errors::Status Cache::SetApps(std::string_view repo_url, std::string_view revision,
                              const std::map<std::string, std::string>* apps) {
  // A null pointer deletes the listing. An empty map is stored as a listing without applications.
  auto opts = Lifetime(repo_cache_expiration_, apps == nullptr);
  return cache_->SetItem(ListAppsKey(repo_url, revision), apps, &opts);
}

errors::Status Cache::GetHelmIndex(std::string_view repo_url, codec::Bytes* index) {
  return cache_->GetItem(HelmIndexKey(repo_url), index);
}

errors::Status Cache::SetHelmIndex(std::string_view repo_url, const codec::Bytes* index) {
  // Null is an error here and does not delete the entry, unlike in SetApps.
  if (index == nullptr) return errors::Fail("helm index data is nil, skipping cache");
  // The key holds the URL but no revision, so the content under it can go out of date. It
  // therefore gets the revision expiration, as the OCI tags and Git references do.
  auto opts = Lifetime(revision_cache_expiration_);
  return cache_->SetItem(HelmIndexKey(repo_url), *index, &opts);
}

errors::Status Cache::GetOCITags(std::string_view repo_url, codec::Bytes* tags) {
  return cache_->GetItem(OCITagsKey(repo_url), tags);
}

errors::Status Cache::SetOCITags(std::string_view repo_url, const codec::Bytes* tags) {
  if (tags == nullptr) return errors::Fail("oci index data is nil, skipping cache");
  auto opts = Lifetime(revision_cache_expiration_);
  return cache_->SetItem(OCITagsKey(repo_url), *tags, &opts);
}

// ---------------------------------------------------------------------------------------------
// Git references

errors::Status Cache::SetGitReferences(std::string_view repo_url,
                                       const std::vector<GitReference>& references) {
  auto opts = Lifetime(revision_cache_expiration_);
  // Goes under the key that also holds the lock marker, so storing the references replaces the
  // marker. An empty list is stored too, but GetGitReferences reports it as nothing cached.
  return cache_->SetItem(GitRefsKey(repo_url), ReferencesToPairs(references), &opts);
}

// The outcome lies in the result and the out parameter together. A non-empty string is the id of
// the lock's holder; an empty string with references filled in is a cache hit; an empty string
// with references untouched means nothing is cached. Other failures come back as errors.
errors::Result<std::string> Cache::GetGitReferences(std::string_view repo_url,
                                                    std::vector<GitReference>* references) {
  std::vector<std::vector<std::string>> pairs;
  auto st = cache_->GetItem(GitRefsKey(repo_url), &pairs);
  if (!st) {
    // A missing key is the normal start and not a failure, so the caller can go on to take the
    // lock.
    if (errors::Is(st.error(), ErrKeyMissing())) return std::string();
    log::Errorf("Error attempting to retrieve git references from cache: %v", st.error());
    return std::unexpected(st.error());
  }
  if (pairs.empty()) return std::string();
  // Has to come before the conversion below, which would turn the marker into a reference named
  // "locked". A marker without an id yields an empty string, as if nothing were cached.
  if (!pairs[0].empty() && pairs[0][0] == kLockedMarker) {
    return pairs[0].size() > 1 ? pairs[0][1] : std::string();
  }
  *references = GitRefCacheItemToReferences(pairs);
  return std::string();
}

errors::Result<std::string> Cache::TryLockGitRefCache(std::string_view repo_url,
                                                      std::string_view lock_id,
                                                      std::vector<GitReference>* references) {
  std::vector<std::vector<std::string>> marker = {
      {std::string(kLockedMarker), std::string(lock_id)}};
  // With disable_overwrite, a marker or references already in place are kept, so of several
  // callers the first one wins. The expiration frees the lock if its holder stops without
  // unlocking.
  CacheActionOpts opts{.disable_overwrite = true, .expiration = revision_cache_lock_timeout_};
  if (auto st = cache_->SetItem(GitRefsKey(repo_url), marker, &opts); !st) {
    // The error is logged but not returned, because the read below decides the outcome. If caller
    // B comes after A, that read gives B the id of A.
    log::Errorf("Error attempting to acquire git references cache lock: %v", st.error());
  }
  return GetGitReferences(repo_url, references);
}

// Waits until there are references to use, an error, or a reason for the caller to fetch them
// itself. A result equal to lock_id means the caller should fetch and then call SetGitReferences
// or UnlockGitReferences. The id must not be empty, since an empty owner means nothing cached and
// would compare equal to it. The references vector must be empty on entry, or the first read would
// count as a hit.
errors::Result<std::string> Cache::GetOrLockGitReferences(std::string_view repo_url,
                                                          std::string_view lock_id,
                                                          std::vector<GitReference>* references) {
  // The steady clock keeps the wait unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + revision_cache_lock_timeout_;
  auto done = [&](const errors::Result<std::string>& owner) {
    return !owner || *owner == lock_id || !references->empty();
  };
  // A round reads first, then tries to lock, then sleeps a second. With a timeout of 10 seconds
  // that makes about ten rounds at most. With a timeout of zero the loop does not run, and the
  // caller gets its own id back without the cache being read.
  while (std::chrono::steady_clock::now() < deadline) {
    auto owner = GetGitReferences(repo_url, references);
    if (done(owner)) return owner;
    owner = TryLockGitRefCache(repo_url, lock_id, references);
    if (done(owner)) return owner;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (revision_cache_lock_timeout_ > Duration::zero()) {
    log::Debug("Repository cache was unable to acquire lock or valid data within timeout");
  }
  // After the timeout the caller is told to go ahead although it may not hold the lock. A stuck
  // holder thus costs time and possibly a repeated fetch, but does not block the caller for good.
  return std::string(lock_id);
}

errors::Status Cache::UnlockGitReferences(std::string_view repo_url, std::string_view lock_id) {
  std::vector<std::vector<std::string>> pairs;
  std::string key = GitRefsKey(repo_url);
  auto st = cache_->GetItem(key, &pairs);
  // Deletes the entry just if it is still this caller's marker. Once references have been stored,
  // or another id holds the lock, the entry stays and the successful read status is returned. The
  // size test comes first so that the indexing stays in bounds.
  if (st && !pairs.empty() && pairs[0].size() > 1 && pairs[0][0] == kLockedMarker &&
      pairs[0][1] == lock_id) {
    auto opts = Lifetime(Duration::zero(), /*delete_=*/true);
    return cache_->SetItem(key, pairs, &opts);
  }
  return st;
}

// ---------------------------------------------------------------------------------------------
// Manifests

errors::Status Cache::GetManifests(
    std::string_view revision, const v1alpha1::ApplicationSource& source,
    const v1alpha1::RefTargetRevisionMapping& ref_sources, const ClusterRuntimeInfo* cluster_info,
    std::string_view namespace_, std::string_view tracking_method, std::string_view app_label_key,
    std::string_view app_name, CachedManifestResponse* entry,
    const ResolvedRevisions* ref_source_commit_shas, std::string_view installation_id) {
  // The key covers each argument here except the out parameter, so the call must repeat what
  // SetManifests was given; one differing value leads to a miss.
  std::string key = ManifestCacheKey(revision, source, ref_sources, cluster_info, namespace_,
                                     TrackingKey(app_label_key, tracking_method), app_name,
                                     ref_source_commit_shas, installation_id);
  if (auto st = cache_->GetItem(key, entry); !st) return st;
  // Recomputed from the decoded entry, so damaged content shows up, as does a field that was
  // stored but no longer decodes to the same value.
  std::string hash = GenerateCacheEntryHash(*entry);
  if (hash == entry->cache_entry_hash &&
      (entry->manifest_response || !entry->most_recent_error.empty())) {
    // The hash matters just for storage. SetManifests computes a new one and ignores this field,
    // so the caller can change the entry and store it again.
    entry->cache_entry_hash.clear();
    // An entry moved by SetNewRevisionManifests still names its former revision inside, so the one
    // asked for is put in.
    if (entry->manifest_response) entry->manifest_response->revision = std::string(revision);
    return {};
  }
  log::Warnf(
      "Manifest hash did not match expected value or cached manifests response is empty, "
      "treating as a cache miss: %s",
      app_name);
  LogDebugManifestCacheKeyFields("deleting manifests cache",
                                 "manifest hash did not match or cached response is empty",
                                 revision, source, ref_sources, cluster_info, namespace_,
                                 tracking_method, app_label_key, app_name, ref_source_commit_shas);
  // Removes the unusable entry so that later reads do not run into it again. If the removal fails,
  // the caller gets that error and not a miss.
  auto opts = Lifetime(Duration::zero(), /*delete_=*/true);
  if (auto st = cache_->SetItem(key, entry, &opts); !st) {
    return errors::Fail(errors::Wrap(st.error(), "unable to delete manifest after hash mismatch"));
  }
  // Reported like an absent key, so callers need no separate case. The entry argument still holds
  // the rejected data and must not be used.
  return errors::Fail(ErrKeyMissing());
}

errors::Status Cache::SetManifests(
    std::string_view revision, const v1alpha1::ApplicationSource& source,
    const v1alpha1::RefTargetRevisionMapping& ref_sources, const ClusterRuntimeInfo* cluster_info,
    std::string_view namespace_, std::string_view tracking_method, std::string_view app_label_key,
    std::string_view app_name, const CachedManifestResponse* entry,
    const ResolvedRevisions* ref_source_commit_shas, std::string_view installation_id) {
  std::string key = ManifestCacheKey(revision, source, ref_sources, cluster_info, namespace_,
                                     TrackingKey(app_label_key, tracking_method), app_name,
                                     ref_source_commit_shas, installation_id);
  // Null means deletion, with the same effect on the key as DeleteManifests.
  if (entry == nullptr) {
    auto opts = Lifetime(repo_cache_expiration_, /*delete_=*/true);
    return cache_->SetItem(key, entry, &opts);
  }
  // The stored form is the entry with its hash filled in (the caller's entry stays as it is):
  // the hashed text with the hash put in place, so the entry is encoded once.
  codec::RawJSON stored;
  std::string& text = stored;
  text = CachedManifestResponseJSON(*entry, "");
  // The text starts with {"cacheEntryHash":"", and the offset is 19, the place between the two
  // empty quotes. The hash is computed before the insertion changes the text. Its URL-safe Base64
  // characters need no JSON escaping, so they can go in as they are.
  text.insert(kHashOffset, EntryHashOfJSON(text));
  auto opts = Lifetime(repo_cache_expiration_);
  return cache_->SetItem(key, stored, &opts);
}

errors::Status Cache::DeleteManifests(std::string_view revision,
                                      const v1alpha1::ApplicationSource& source,
                                      const v1alpha1::RefTargetRevisionMapping& ref_sources,
                                      const ClusterRuntimeInfo* cluster_info,
                                      std::string_view namespace_, std::string_view tracking_method,
                                      std::string_view app_label_key, std::string_view app_name,
                                      const ResolvedRevisions* ref_source_commit_shas,
                                      std::string_view installation_id) {
  std::string key = ManifestCacheKey(revision, source, ref_sources, cluster_info, namespace_,
                                     TrackingKey(app_label_key, tracking_method), app_name,
                                     ref_source_commit_shas, installation_id);
  auto opts = Lifetime(Duration::zero(), /*delete_=*/true);
  // The cast gives the null pointer the entry's type, matching the null case of SetManifests.
  return cache_->SetItem(key, static_cast<const CachedManifestResponse*>(nullptr), &opts);
}

// Moves an entry to another revision's key, which spares rendering manifests that are known not to
// change. The content hash stays valid because it does not cover the key. The new revision comes
// before the old one, and both are string views, so a swapped call would compile.
errors::Status Cache::SetNewRevisionManifests(
    std::string_view new_revision, std::string_view revision,
    const v1alpha1::ApplicationSource& source,
    const v1alpha1::RefTargetRevisionMapping& ref_sources,
    const v1alpha1::RefTargetRevisionMapping& new_ref_sources,
    const ResolvedRevisions* ref_source_commit_shas, const ClusterRuntimeInfo* cluster_info,
    std::string_view namespace_, std::string_view tracking_method, std::string_view app_label_key,
    std::string_view app_name, const ResolvedRevisions* new_ref_source_commit_shas,
    std::string_view installation_id) {
  std::string tracking = TrackingKey(app_label_key, tracking_method);
  std::string old_key =
      ManifestCacheKey(revision, source, ref_sources, cluster_info, namespace_, tracking, app_name,
                       ref_source_commit_shas, installation_id);
  // The source, cluster info, namespace, tracking key, application name and installation id are
  // shared by both keys. What changes is the revision, the ref sources and their resolved commits.
  std::string new_key =
      ManifestCacheKey(new_revision, source, new_ref_sources, cluster_info, namespace_, tracking,
                       app_name, new_ref_source_commit_shas, installation_id);
  // The entry gets the repository expiration at its new key, the same lifetime SetManifests gives.
  return cache_->RenameItem(old_key, new_key, repo_cache_expiration_);
}

void Cache::LogDebugManifestCacheKeyFields(
    std::string_view message, std::string_view reason, std::string_view revision,
    const v1alpha1::ApplicationSource& source,
    const v1alpha1::RefTargetRevisionMapping& ref_sources, const ClusterRuntimeInfo* cluster_info,
    std::string_view namespace_, std::string_view tracking_method, std::string_view app_label_key,
    std::string_view app_name, const ResolvedRevisions* ref_source_commit_shas) {
  // Leaves early because the arguments below are costly: they encode the source as JSON and sort
  // the API versions.
  if (!log::IsLevelEnabled(log::Level::kDebug)) return;
  log::WithFields({
                      {"revision", std::string(revision)},
                      {"appSrc", AppSourceKeyJSON(source, ref_sources, ref_source_commit_shas)},
                      {"namespace", std::string(namespace_)},
                      {"trackingKey", TrackingKey(app_label_key, tracking_method)},
                      {"appName", std::string(app_name)},
                      {"clusterInfo", ClusterRuntimeInfoKeyUnhashed(cluster_info)},
                      {"reason", std::string(reason)},
                  })
      .Debug(message);
}

// ---------------------------------------------------------------------------------------------
// Application details and per-revision data

errors::Status Cache::GetAppDetails(std::string_view revision,
                                    const v1alpha1::ApplicationSource& source,
                                    const v1alpha1::RefTargetRevisionMapping& ref_sources,
                                    apiclient::RepoAppDetailsResponse* details,
                                    std::string_view tracking_method,
                                    const ResolvedRevisions* ref_source_commit_shas) {
  // Tracking method and resolved commits are part of the key, so the values given to SetAppDetails
  // must be repeated here.
  return cache_->GetItem(
      AppDetailsKey(revision, source, ref_sources, tracking_method, ref_source_commit_shas),
      details);
}

errors::Status Cache::SetAppDetails(std::string_view revision,
                                    const v1alpha1::ApplicationSource& source,
                                    const v1alpha1::RefTargetRevisionMapping& ref_sources,
                                    const apiclient::RepoAppDetailsResponse* details,
                                    std::string_view tracking_method,
                                    const ResolvedRevisions* ref_source_commit_shas) {
  // Null deletes the entry, as in SetApps.
  auto opts = Lifetime(repo_cache_expiration_, details == nullptr);
  return cache_->SetItem(
      AppDetailsKey(revision, source, ref_sources, tracking_method, ref_source_commit_shas),
      details, &opts);
}

errors::Result<v1alpha1::RevisionMetadata> Cache::GetRevisionMetadata(std::string_view repo_url,
                                                                      std::string_view revision) {
  // Filled locally and returned just on success, so a failed read hands out the error and no
  // half-filled record. The getters below work the same way.
  v1alpha1::RevisionMetadata metadata;
  auto st = cache_->GetItem(RevisionMetadataKey(repo_url, revision), &metadata);
  if (!st) return std::unexpected(st.error());
  return metadata;
}

errors::Status Cache::SetRevisionMetadata(std::string_view repo_url, std::string_view revision,
                                          const v1alpha1::RevisionMetadata& metadata) {
  auto opts = Lifetime(repo_cache_expiration_);
  return cache_->SetItem(RevisionMetadataKey(repo_url, revision), metadata, &opts);
}

errors::Result<v1alpha1::ChartDetails> Cache::GetRevisionChartDetails(std::string_view repo_url,
                                                                      std::string_view chart,
                                                                      std::string_view revision) {
  v1alpha1::ChartDetails details;
  // One repository can hold many charts with the same version, so the chart name is part of the
  // key.
  auto st = cache_->GetItem(ChartDetailsKey(repo_url, chart, revision), &details);
  if (!st) return std::unexpected(st.error());
  return details;
}

errors::Status Cache::SetRevisionChartDetails(std::string_view repo_url, std::string_view chart,
                                              std::string_view revision,
                                              const v1alpha1::ChartDetails& details) {
  auto opts = Lifetime(repo_cache_expiration_);
  return cache_->SetItem(ChartDetailsKey(repo_url, chart, revision), details, &opts);
}

errors::Result<v1alpha1::OCIMetadata> Cache::GetOCIMetadata(std::string_view repo_url,
                                                            std::string_view revision) {
  v1alpha1::OCIMetadata metadata;
  auto st = cache_->GetItem(OCIMetadataKey(repo_url, revision), &metadata);
  if (!st) return std::unexpected(st.error());
  return metadata;
}

errors::Status Cache::SetOCIMetadata(std::string_view repo_url, std::string_view revision,
                                     const v1alpha1::OCIMetadata& metadata) {
  auto opts = Lifetime(repo_cache_expiration_);
  return cache_->SetItem(OCIMetadataKey(repo_url, revision), metadata, &opts);
}

errors::Result<std::map<std::string, codec::Bytes>> Cache::GetGitFiles(std::string_view repo_url,
                                                                       std::string_view revision,
                                                                       std::string_view pattern) {
  std::map<std::string, codec::Bytes> files;
  // The pattern enters the key as plain text, so two patterns that match the same files still have
  // separate entries.
  auto st = cache_->GetItem(GitFilesKey(repo_url, revision, pattern), &files);
  if (!st) return std::unexpected(st.error());
  return files;
}

errors::Status Cache::SetGitFiles(std::string_view repo_url, std::string_view revision,
                                  std::string_view pattern,
                                  const std::map<std::string, codec::Bytes>& files) {
  auto opts = Lifetime(repo_cache_expiration_);
  return cache_->SetItem(GitFilesKey(repo_url, revision, pattern), files, &opts);
}

errors::Result<std::vector<std::string>> Cache::GetGitDirectories(std::string_view repo_url,
                                                                  std::string_view revision) {
  std::vector<std::string> directories;
  auto st = cache_->GetItem(GitDirectoriesKey(repo_url, revision), &directories);
  if (!st) return std::unexpected(st.error());
  return directories;
}

errors::Status Cache::SetGitDirectories(std::string_view repo_url, std::string_view revision,
                                        const std::vector<std::string>& directories) {
  // An empty list is stored as a real answer. GetGitDirectories then succeeds with no paths, which
  // differs from the error it returns for an absent entry.
  auto opts = Lifetime(repo_cache_expiration_);
  return cache_->SetItem(GitDirectoriesKey(repo_url, revision), directories, &opts);
}

errors::Result<std::vector<std::string>> Cache::GetGitFilesChanges(
    std::string_view repo_url, std::string_view revision, std::string_view other_revision) {
  std::vector<std::string> files;
  auto st = cache_->GetItem(GitFilesChangesKey(repo_url, revision, other_revision), &files);
  if (!st) return std::unexpected(st.error());
  return files;
}

errors::Status Cache::SetGitFilesChanges(std::string_view repo_url, std::string_view revision,
                                         std::string_view other_revision,
                                         const std::vector<std::string>& files) {
  // Storing an empty list records that nothing changed between the two revisions, so the
  // comparison need not be repeated while the entry lives.
  auto opts = Lifetime(repo_cache_expiration_);
  return cache_->SetItem(GitFilesChangesKey(repo_url, revision, other_revision), files, &opts);
}

}  // namespace vuvedu::reposerver::cache
