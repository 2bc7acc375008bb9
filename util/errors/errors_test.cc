/*
 * Checks that wrapping an error keeps its text, sentinel identity and status code reachable from
 * the outside. The first test goes through Lookup, which fails with a wrapped sentinel; the others
 * build their chains directly. The tests share only a constant sentinel, so their order does not
 * matter.
 */
#include "util/errors/errors.h"

#include <gtest/gtest.h>

namespace vuvedu::errors {
namespace {

const Error kNotThere = Error::Sentinel(Code::kNotFound, "not there");

Result<int> Lookup(bool ok) {
  if (!ok) return Fail(Wrap(kNotThere, "failed to get repo {:?}", "r1"));
  return 42;
}

TEST(ErrorsTest, WrapKeepsChainForIsAndCode) {
  auto r = Lookup(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to get repo \"r1\": not there");
  EXPECT_TRUE(Is(r.error(), kNotThere));
  // Same text, but a new sentinel has an identity of its own.
  EXPECT_FALSE(Is(r.error(), Error::Sentinel("not there")));
  EXPECT_EQ(CodeOf(r.error()), Code::kNotFound);
  EXPECT_EQ(CodeOf(Error("plain")), Code::kUnknown);
  EXPECT_EQ(*Lookup(true), 42);
}

TEST(ErrorsTest, OuterCodeWinsAndNamesMatchTheWire) {
  // Only the outer copy gets kAborted and the cause keeps kInternal, so the check shows which is
  // found first.
  Error e = Error::Wrap("outer", Error(Code::kInternal, "inner")).WithCode(Code::kAborted);
  EXPECT_EQ(CodeOf(e), Code::kAborted);
  EXPECT_EQ(CodeName(Code::kPermissionDenied), "PermissionDenied");
  EXPECT_EQ(static_cast<int>(Code::kUnauthenticated), 16);
  EXPECT_EQ(fmt::format("{}", e), "outer: inner");
}

TEST(ErrorsTest, KindKeepsCauseMessage) {
  const Error kind = Error::Sentinel("credentials configuration error");
  Error e = Error::Wrap("", Error("no such key")).AsKind(kind);
  EXPECT_EQ(e.message(), "no such key");
  EXPECT_TRUE(Is(Error::Wrap("outer", e), kind));
  // Matches through the cause: the outer error now has an identity, which rules it out for a plain
  // target.
  EXPECT_TRUE(Is(e, Error("no such key")));
  Error c = Error::WithCause("at start (no such key) here", Error(Code::kNotFound, "no such key"));
  EXPECT_EQ(c.message(), "at start (no such key) here");
  EXPECT_EQ(CodeOf(c), Code::kNotFound);
}

}  // namespace
}  // namespace vuvedu::errors
