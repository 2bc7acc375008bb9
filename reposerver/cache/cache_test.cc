/*
 * Checks how the repository server's results are keyed, hashed and stored. The ManifestKeyTest and
 * GitRefCacheItemTest cases call free functions and need no server. The RepoCacheTest cases write
 * and read through Cache objects built by NewRepoCache, then look at the raw entries with Cli,
 * where stored keys carry the suffix |1.8.3. Within a case the order of steps matters, because
 * later reads depend on entries that earlier steps wrote, moved or removed. The lock cases also
 * depend on time: their sleeps and lock timeouts are chosen so that one outcome can be told from
 * another.
 */
#include "reposerver/cache/cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/redis/client.h"
#include "test/redisserver/server.h"
#include "util/cache/redis.h"

namespace vuvedu::reposerver::cache {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInstanceLabel = "app.kubernetes.io/instance";

// Returns its two values exactly as given. The API versions keep the order of the constructor
// call, so any sorting seen in a key comes from the key functions and not from here.
class FixedCluster final : public ClusterRuntimeInfo {
 public:
  FixedCluster(std::string version, std::vector<std::string> apis)
      : version_(std::move(version)), apis_(std::move(apis)) {}
  std::vector<std::string> GetApiVersions() const override { return apis_; }
  std::string GetKubeVersion() const override { return version_; }

 private:
  std::string version_;
  std::vector<std::string> apis_;
};

// Builds a reference target for the srcRefs part of a source key. Leaving out the chart gives a
// Git style reference with an empty chart.
v1alpha1::RefTarget Ref(std::string url, std::string project, std::string revision,
                        std::string chart = "") {
  v1alpha1::RefTarget target;
  target.repo.repo = std::move(url);
  target.repo.project = std::move(project);
  target.target_revision = std::move(revision);
  target.chart = std::move(chart);
  return target;
}

// Pins exact key texts. A change to the JSON form, the member order or the hash alters these
// literals, and entries stored under the former keys would no longer be found.
TEST(ManifestKeyTest, GoldenKeyAndSourceJSON) {
  v1alpha1::ApplicationSource source{.path = "guestbook"};
  FixedCluster cluster("v1.30.2", {"v1", "apps/v1"});
  // An empty repoURL is still written, while the empty targetRevision and chart of the source are
  // left out.
  EXPECT_EQ(AppSourceKeyJSON(source, {}, nullptr),
            R"({"appSrc":{"repoURL":"","path":"guestbook"},"srcRefs":{}})");
  // The cluster lists v1 before apps/v1 and the key has them the other way round, because the
  // versions are sorted before they are joined with commas.
  EXPECT_EQ(ClusterRuntimeInfoKeyUnhashed(&cluster), "v1.30.2|apps/v1,v1");
  // The last number is the sum of the source hash and the cluster hash. The empty final argument
  // adds no further part; the Parts case shows one with inst-1 at the end.
  EXPECT_EQ(ManifestCacheKey("R", source, {}, &cluster, "default", TrackingKey(kInstanceLabel, ""),
                             "guestbook", nullptr, ""),
            "mfst|app.kubernetes.io/instance|guestbook|R|default|961739131");

  // Git sources share keys across repository URL and target revision; charts do not.
  v1alpha1::ApplicationSource other = source;
  other.repo_url = "https://github.com/org/repo";
  other.target_revision = "main";
  EXPECT_EQ(AppSourceKey(other, {}, nullptr), AppSourceKey(source, {}, nullptr));
  v1alpha1::ApplicationSource chart{
      .repo_url = "https://charts.example.com", .target_revision = "1.0.0", .chart = "nginx"};
  v1alpha1::ApplicationSource chart_elsewhere = chart;
  chart_elsewhere.repo_url = "https://mirror.example.com";
  // The two charts differ in repository URL alone, which is enough to separate their keys.
  EXPECT_NE(AppSourceKey(chart, {}, nullptr), AppSourceKey(chart_elsewhere, {}, nullptr));
  EXPECT_EQ(AppSourceKeyJSON(chart, {}, nullptr),
            R"({"appSrc":{"repoURL":"https://charts.example.com","targetRevision":"1.0.0",)"
            R"("chart":"nginx"},"srcRefs":{}})");

  // Reference targets enter with their resolved revision (looked up by normalised URL), HTML
  // characters and line separators escaped.
  v1alpha1::ApplicationSource escaped{.path = "a<b>&c\xe2\x80\xa8"};
  v1alpha1::RefTargetRevisionMapping refs = {
      {"values", Ref("git@GitHub.com:org/values.git", "proj", "main")},
      {"other", Ref("https://example.com/other", "proj", "v1", "chart")},
  };
  // The lookup key is the normalised form of the values URL: the host is in lower case, the colon
  // has become a slash and .git is gone. The JSON below still shows the URL as the reference
  // spelled it.
  ResolvedRevisions resolved = {{"git@github.com/org/values", "abc123"}};
  // The references come out sorted by name, so other precedes values. The target other asked for
  // v1 but has no entry in the resolved map, so its targetRevision is written empty; values asked
  // for main and is written as abc123. The three bytes that end the path are the UTF-8 form of
  // U+2028.
  EXPECT_EQ(AppSourceKeyJSON(escaped, refs, &resolved),
            R"({"appSrc":{"repoURL":"","path":"a\u003cb\u003e\u0026c\u2028"},)"
            R"("srcRefs":{"other":{"repoURL":"https://example.com/other","project":"proj",)"
            R"("targetRevision":"","chart":"chart"},"values":{"repoURL":)"
            R"("git@GitHub.com:org/values.git","project":"proj","targetRevision":"abc123",)"
            R"("chart":""}},"resolvedRevisions":{"git@github.com/org/values":"abc123"}})");
  // An empty map of resolved revisions must key like a null pointer, or callers passing one and
  // callers passing the other would miss each other's entries.
  ResolvedRevisions empty;
  EXPECT_EQ(AppSourceKeyJSON(source, {}, &empty), AppSourceKeyJSON(source, {}, nullptr));
}

TEST(ManifestKeyTest, Parts) {
  // Both clusters hold the same three versions in a different order, so equal keys show that the
  // order reported by a cluster does not matter.
  FixedCluster a("v1.29.0", {"v1", "apps/v1", "batch/v1"});
  FixedCluster b("v1.29.0", {"batch/v1", "v1", "apps/v1"});
  EXPECT_EQ(ClusterRuntimeInfoKey(&a), ClusterRuntimeInfoKey(&b));
  // A missing cluster adds 0 to the sum in the manifest key, so null is a valid argument.
  EXPECT_EQ(ClusterRuntimeInfoKey(nullptr), 0u);

  // An empty tracking method and label give the same key, the bare label name. The other method
  // tested here puts its own name and a colon in front, so its entries stay apart.
  EXPECT_EQ(TrackingKey(kInstanceLabel, ""), kInstanceLabel);
  EXPECT_EQ(TrackingKey(kInstanceLabel, "label"), kInstanceLabel);
  EXPECT_EQ(TrackingKey(kInstanceLabel, "annotation"), "annotation:app.kubernetes.io/instance");

  // The sum wraps at 2^32.
  EXPECT_EQ(ManifestCacheKeyFromHashes("R", 4294967295u, 2, "ns", "t", "app", ""),
            "mfst|t|app|R|ns|1");
  // Here the sum is 1 + 2 = 3, and the non-empty last argument is appended as one more part.
  EXPECT_EQ(ManifestCacheKeyFromHashes("R", 1, 2, "ns", "t", "app", "inst-1"),
            "mfst|t|app|R|ns|3|inst-1");
}

TEST(ManifestKeyTest, EntryHash) {
  EXPECT_EQ(GenerateCacheEntryHash(CachedManifestResponse{}), "uNUGgS8ITWY=");
  CachedManifestResponse entry{
      .cache_entry_hash = "ignored",
      .manifest_response = apiclient::ManifestResponse{.manifests = {R"({"kind":"<ConfigMap>"})"}}};
  // The hash leaves its own field out and covers the rest.
  CachedManifestResponse same = entry;
  same.cache_entry_hash = "other";
  EXPECT_EQ(GenerateCacheEntryHash(entry), GenerateCacheEntryHash(same));
  // With the hash field ignored, the changed counter is the one difference left, so it must alter
  // the hash.
  same.number_of_cached_responses_returned = 1;
  EXPECT_NE(GenerateCacheEntryHash(entry), GenerateCacheEntryHash(same));
  // The hashed text is the record's own JSON form with an empty hash.
  CachedManifestResponse copy = entry;
  // Clearing the field in a copy gives the same text as passing an empty hash to
  // CachedManifestResponseJSON, which is how an entry can be hashed without being changed.
  copy.cache_entry_hash.clear();
  EXPECT_EQ(CachedManifestResponseJSON(entry, ""), codec::ToJSON(copy));
}

// Two caches over one real redis-server, as two repository server processes would be.
class RepoCacheTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the bodies may use
  // server_ without a null check. Each test runs on a new fixture object with its own server, so
  // keys do not carry over between tests.
  void SetUp() override {
    auto server = testredis::Server::Start({});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // Each call makes a new client and a new cache, so two results share nothing but the data in the
  // server. The lock timeout is a parameter because the lock tests give the two sides different
  // waits.
  std::shared_ptr<Cache> NewRepoCache(Duration lock_timeout = 10s) {
    auto redis = std::make_shared<platform::redis::Client>(
        platform::redis::Options{.addr = server_->addr()});
    // Compression is off so that the tests can search, edit and compare the stored JSON as plain
    // text through Cli.
    auto shared = sharedcache::NewCache(
        sharedcache::NewRedisCache(redis, 24h, sharedcache::RedisCompressionType::kNone));
    return NewCache(shared, 24h, 3min, lock_timeout);
  }

  // True for the missing key error alone; a success or another failure gives false, so a
  // connection error cannot pass as a miss.
  static bool IsMiss(const errors::Status& st) {
    return !st && errors::Is(st.error(), sharedcache::ErrKeyMissing());
  }

  std::unique_ptr<testredis::Server> server_;
};

TEST_F(RepoCacheTest, ManifestsHitMismatchEmptyAndRename) {
  auto cache = NewRepoCache();
  v1alpha1::ApplicationSource source{.repo_url = "https://example.com/repo", .path = "app"};
  FixedCluster cluster("v1.30.2", {"v1"});
  CachedManifestResponse entry{
      .manifest_response = apiclient::ManifestResponse{.manifests = {"{}"}, .revision = "old"},
      .number_of_consecutive_failures = 2};
  ASSERT_TRUE(cache->SetManifests("rev1", source, {}, &cluster, "default", "", kInstanceLabel,
                                  "app", &entry, nullptr, ""));
  EXPECT_TRUE(entry.cache_entry_hash.empty());  // the caller's entry is not changed
  std::string key =
      ManifestCacheKey("rev1", source, {}, &cluster, "default", kInstanceLabel, "app", nullptr, "");
  // The caller's entry still has an empty hash field, but the hash ignores that field, so hashing
  // the entry here gives the value that was stored.
  EXPECT_NE(server_->Cli({"GET", key + "|1.8.3"}).find(GenerateCacheEntryHash(entry)),
            std::string::npos);

  CachedManifestResponse back;
  // Written with an empty tracking method and read with label; both lead to the same key, so this
  // is a hit.
  ASSERT_TRUE(cache->GetManifests("rev1", source, {}, &cluster, "default", "label", kInstanceLabel,
                                  "app", &back, nullptr, ""));
  // The hash is checked and then blanked, so callers do not see it.
  EXPECT_EQ(back.cache_entry_hash, "");
  // The entry was stored with revision old. A hit reports the revision that was asked for, which
  // is why moving an entry to another key needs no new hash.
  EXPECT_EQ(back.manifest_response->revision, "rev1");
  EXPECT_EQ(back.number_of_consecutive_failures, 2);

  // Moved to a new revision: the hash still holds and the hit reports the new revision.
  ASSERT_TRUE(cache->SetNewRevisionManifests("rev2", "rev1", source, {}, {}, nullptr, &cluster,
                                             "default", "", kInstanceLabel, "app", nullptr, ""));
  EXPECT_TRUE(IsMiss(cache->GetManifests("rev1", source, {}, &cluster, "default", "",
                                         kInstanceLabel, "app", &back, nullptr, "")));
  ASSERT_TRUE(cache->GetManifests("rev2", source, {}, &cluster, "default", "", kInstanceLabel,
                                  "app", &back, nullptr, ""));
  EXPECT_EQ(back.manifest_response->revision, "rev2");
  // The move above took the rev1 entry away, so a second move finds no source and reports a miss.
  EXPECT_TRUE(
      IsMiss(cache->SetNewRevisionManifests("rev3", "rev1", source, {}, {}, nullptr, &cluster,
                                            "default", "", kInstanceLabel, "app", nullptr, "")));

  // A tampered entry is deleted and reported as a miss.
  std::string key2 = ManifestCacheKey("rev2", source, {}, &cluster, "default", kInstanceLabel,
                                      "app", nullptr, "") +
                     "|1.8.3";
  std::string stored = server_->Cli({"GET", key2});
  auto at = stored.find("\"numberOfConsecutiveFailures\":2");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 31 characters long: 29 for the quoted name, one for the colon and one for
  // the digit. One digit changes while the stored hash stays, so the two no longer agree.
  stored.replace(at, 31, "\"numberOfConsecutiveFailures\":3");
  while (!stored.empty() && stored.back() == '\n') stored.pop_back();
  // A plain SET in Redis drops the key's expiry, so the absence checked below comes from the read
  // that found the mismatch and not from a timeout.
  server_->Cli({"SET", key2, stored});
  EXPECT_TRUE(IsMiss(cache->GetManifests("rev2", source, {}, &cluster, "default", "",
                                         kInstanceLabel, "app", &back, nullptr, "")));
  EXPECT_EQ(server_->Cli({"EXISTS", key2}), "0\n");

  // An entry with neither manifests nor an error is no hit either.
  CachedManifestResponse empty;
  ASSERT_TRUE(cache->SetManifests("rev4", source, {}, nullptr, "default", "", kInstanceLabel, "app",
                                  &empty, nullptr, "inst"));
  EXPECT_TRUE(IsMiss(cache->GetManifests("rev4", source, {}, nullptr, "default", "", kInstanceLabel,
                                         "app", &back, nullptr, "inst")));
  // Reading twice shows that the outcome stays a miss after the first read has dealt with the
  // entry.
  EXPECT_TRUE(IsMiss(cache->GetManifests("rev4", source, {}, nullptr, "default", "", kInstanceLabel,
                                         "app", &back, nullptr, "inst")));

  // An error entry is a hit; deleting and setting nothing remove it.
  CachedManifestResponse failed{.most_recent_error = "boom", .first_failure_timestamp = 7};
  ASSERT_TRUE(cache->SetManifests("rev5", source, {}, nullptr, "default", "", kInstanceLabel, "app",
                                  &failed, nullptr, ""));
  ASSERT_TRUE(cache->GetManifests("rev5", source, {}, nullptr, "default", "", kInstanceLabel, "app",
                                  &back, nullptr, ""));
  EXPECT_EQ(back.most_recent_error, "boom");
  // The variable back is reused from earlier hits that filled in a response, so this also shows
  // that nothing of them is left behind.
  EXPECT_FALSE(back.manifest_response);
  ASSERT_TRUE(cache->DeleteManifests("rev5", source, {}, nullptr, "default", "", kInstanceLabel,
                                     "app", nullptr, ""));
  EXPECT_TRUE(IsMiss(cache->GetManifests("rev5", source, {}, nullptr, "default", "", kInstanceLabel,
                                         "app", &back, nullptr, "")));
}

TEST_F(RepoCacheTest, TypedEntries) {
  auto cache = NewRepoCache();
  std::map<std::string, std::string> apps = {{"guestbook", "Kustomize"}};
  ASSERT_TRUE(cache->SetApps("https://r", "rev", &apps));
  EXPECT_EQ(server_->Cli({"EXISTS", "ldir|https://r|rev|1.8.3"}), "1\n");
  EXPECT_EQ(*cache->ListApps("https://r", "rev"), apps);
  // A null map removes the entry instead of storing an empty one, so the next ListApps is a miss.
  ASSERT_TRUE(cache->SetApps("https://r", "rev", nullptr));
  auto gone = cache->ListApps("https://r", "rev");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), sharedcache::ErrKeyMissing()));

  // Unlike SetApps, the setters for the Helm index and the OCI tags refuse null with an error.
  auto index_error = cache->SetHelmIndex("https://charts", nullptr);
  ASSERT_FALSE(index_error);
  EXPECT_EQ(index_error.error().message(), "helm index data is nil, skipping cache");
  EXPECT_EQ(cache->SetOCITags("oci://r", nullptr).error().message(),
            "oci index data is nil, skipping cache");
  codec::Bytes index;
  index.assign("apiVersion: v1\n");
  ASSERT_TRUE(cache->SetHelmIndex("https://charts", &index));
  codec::Bytes index_back;
  ASSERT_TRUE(cache->GetHelmIndex("https://charts", &index_back));
  EXPECT_EQ(index_back, index);

  v1alpha1::ApplicationSource source{.path = "app"};
  apiclient::RepoAppDetailsResponse details{.type = "Directory"};
  ASSERT_TRUE(cache->SetAppDetails("rev", source, {}, &details, "", nullptr));
  // The details were stored with an empty tracking method, yet the key says label. The read below
  // passes label and finds the same entry.
  EXPECT_EQ(server_->Cli({"EXISTS", "appdetails|rev|" +
                                        std::to_string(AppSourceKey(source, {}, nullptr)) +
                                        "|label|1.8.3"}),
            "1\n");
  apiclient::RepoAppDetailsResponse details_back;
  ASSERT_TRUE(cache->GetAppDetails("rev", source, {}, &details_back, "label", nullptr));
  EXPECT_EQ(details_back, details);

  // The angle brackets check that characters escaped in the stored JSON come back unchanged.
  v1alpha1::ChartDetails chart{.description = "a <chart>"};
  ASSERT_TRUE(cache->SetRevisionChartDetails("https://charts", "nginx", "1.0", chart));
  EXPECT_EQ(*cache->GetRevisionChartDetails("https://charts", "nginx", "1.0"), chart);
  ASSERT_TRUE(cache->SetGitFilesChanges("https://r", "a", "b", {"x.yaml"}));
  EXPECT_EQ(*cache->GetGitFilesChanges("https://r", "a", "b"), std::vector<std::string>{"x.yaml"});
  EXPECT_EQ(server_->Cli({"EXISTS", "gitFilesChanges|https://r|a|b|1.8.3"}), "1\n");
}

TEST_F(RepoCacheTest, GitReferencesAndTheLockProtocol) {
  auto owner = NewRepoCache(3s);
  auto waiter = NewRepoCache(3s);
  const std::string repo = "https://example.com/repo.git";
  std::vector<GitReference> refs;

  // The first caller gets the lock; the second sees the owner.
  auto got = owner->GetOrLockGitReferences(repo, "owner-1", &refs);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "owner-1");
  // TryLockGitRefCache does not wait. Its result has three forms: the caller's own id when it took
  // the lock, another id when someone else holds it, and an empty string when references are
  // present.
  got = waiter->TryLockGitRefCache(repo, "waiter-1", &refs);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "owner-1");
  EXPECT_TRUE(refs.empty());

  // Only the owner may unlock.
  EXPECT_TRUE(waiter->UnlockGitReferences(repo, "waiter-1"));
  // The refused unlock reports success, so the marker has to be read back to see that owner-1
  // still holds it.
  EXPECT_EQ(*waiter->GetGitReferences(repo, &refs), "owner-1");

  // The waiter polls until the owner stores the references.
  std::vector<GitReference> stored = {
      GitReference::Hash("refs/heads/main", std::string(40, 'a')),
      GitReference::Symbolic("HEAD", "refs/heads/main"),
  };
  // The write comes after 1.5 seconds, inside the 3 seconds of both the marker and the waiter. The
  // waiter therefore ends by finding references; an expired marker would have given waiter-1
  // instead of an empty string. The thread is declared after owner and stored, so an early return
  // joins it before they are destroyed.
  std::jthread writer([&] {
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(owner->SetGitReferences(repo, stored));
  });
  got = waiter->GetOrLockGitReferences(repo, "waiter-1", &refs);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_EQ(refs, stored);
  EXPECT_EQ(
      server_->Cli({"GET", "git-refs|" + repo + "|1.8.3"}),
      R"([["refs/heads/main","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],["HEAD","ref: refs/heads/main"]])"
      "\n\n");  // the stored JSON ends in a line break

  // References are kept by a lock attempt and not removed by an unlock.
  refs.clear();
  EXPECT_EQ(*waiter->TryLockGitRefCache(repo, "waiter-2", &refs), "");
  EXPECT_EQ(refs, stored);
  EXPECT_TRUE(waiter->UnlockGitReferences(repo, "waiter-2"));
  // Unlocking a key that does not exist is a miss, unlike unlocking one held by another owner,
  // which succeeds without effect.
  EXPECT_TRUE(IsMiss(owner->UnlockGitReferences("https://example.com/none", "owner-1")));

  // The owner unlocks; the key is gone.
  const std::string repo2 = "https://example.com/repo2.git";
  ASSERT_EQ(*owner->TryLockGitRefCache(repo2, "owner-2", &refs), "owner-2");
  EXPECT_TRUE(owner->UnlockGitReferences(repo2, "owner-2"));
  EXPECT_EQ(server_->Cli({"EXISTS", "git-refs|" + repo2 + "|1.8.3"}), "0\n");
}

TEST_F(RepoCacheTest, LockExpiryAndEmptyEntries) {
  auto owner = NewRepoCache(1s);
  auto waiter = NewRepoCache(5s);
  std::vector<GitReference> refs;
  // The owner's marker lives one second; the waiter's own marker then gets in.
  ASSERT_EQ(*owner->TryLockGitRefCache("https://r", "owner", &refs), "owner");
  auto start = std::chrono::steady_clock::now();
  auto got = waiter->GetOrLockGitReferences("https://r", "waiter", &refs);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "waiter");
  // Running out of time also returns the caller's own id, as the zero timeout below shows. The
  // bound of 4 seconds, under the waiter's 5, proves that it got in because the marker expired
  // after one second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  // An entry with no pairs reads as nothing; a poller waits it out and proceeds as owner.
  ASSERT_TRUE(owner->SetGitReferences("https://empty", {}));
  EXPECT_EQ(*owner->GetGitReferences("https://empty", &refs), "");
  EXPECT_TRUE(refs.empty());
  got = owner->GetOrLockGitReferences("https://empty", "poller", &refs);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "poller");

  // With a zero timeout the caller is told to go ahead under its own id, but no marker is written,
  // so nobody else is held back.
  auto no_wait = NewRepoCache(0s);
  EXPECT_EQ(*no_wait->GetOrLockGitReferences("https://x", "me", &refs), "me");
  EXPECT_EQ(server_->Cli({"EXISTS", "git-refs|https://x|1.8.3"}), "0\n");
}

TEST(GitRefCacheItemTest, PairsToReferences) {
  // The pair of empty strings is dropped, the order of the others is kept, and a value starting
  // with "ref: " becomes a symbolic reference without that prefix.
  auto refs = GitRefCacheItemToReferences(
      {{"", ""}, {"refs/tags/v1", std::string(40, 'b')}, {"HEAD", "ref: refs/heads/main"}});
  EXPECT_EQ(refs,
            (std::vector<GitReference>{GitReference::Hash("refs/tags/v1", std::string(40, 'b')),
                                       GitReference::Symbolic("HEAD", "refs/heads/main")}));
}

}  // namespace
}  // namespace vuvedu::reposerver::cache
