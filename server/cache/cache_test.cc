/*
 * Exercises the server's cache view on top of an in-memory store, so the tests need no outside
 * cache. Each test builds its own view, writes or reads through it, and checks that a record
 * nobody stored comes back as a cache-miss error.
 */
#include "server/cache/cache.h"

#include <gtest/gtest.h>

#include "util/cache/cache.h"
#include "util/cache/inmemory.h"

namespace vuvedu::server::cache {
namespace {

// Stacks the store, the shared cache, the app-state cache and the server's view. Each call makes a
// new store, so records of one test cannot reach another.
std::shared_ptr<Cache> NewView() {
  auto shared = ::vuvedu::cache::NewCache(::vuvedu::cache::NewInMemoryCache(Duration(0)));
  return NewCache(::vuvedu::cache::appstate::NewCache(shared, std::chrono::hours(1)), Duration(0),
                  Duration(0));
}

TEST(Cache, RepositoryConnectionStatesArePerProjectAndAbsentOnesRemoveTheRecord) {
  auto view = NewView();
  v1alpha1::ConnectionState state{.status = "Successful", .message = "ok"};
  ASSERT_TRUE(view->SetRepoConnectionState("https://example.com/r.git", "team", &state));

  auto [found, st] = view->GetRepoConnectionState("https://example.com/r.git", "team");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(found.status, "Successful");
  EXPECT_EQ(found.message, "ok");

  // Same repository, other project: the miss must also leave the value half of the pair
  // default-constructed.
  auto [other, miss] = view->GetRepoConnectionState("https://example.com/r.git", "default");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(errors::Is(miss.error(), ErrCacheMiss()));
  EXPECT_EQ(other, v1alpha1::ConnectionState{});

  // A null state deletes the record instead of storing an empty one.
  ASSERT_TRUE(view->SetRepoConnectionState("https://example.com/r.git", "team", nullptr));
  auto [gone, gone_st] = view->GetRepoConnectionState("https://example.com/r.git", "team");
  ASSERT_FALSE(gone_st);
  EXPECT_TRUE(errors::Is(gone_st.error(), ErrCacheMiss()));
}

TEST(Cache, ATreeNoControllerWroteIsAMiss) {
  auto view = NewView();
  v1alpha1::ApplicationTree tree;
  auto st = view->GetAppResourcesTree("guestbook", &tree);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCacheMiss()));
  EXPECT_EQ(st.error().message(), "cache: key is missing");
}

}  // namespace
}  // namespace vuvedu::server::cache
