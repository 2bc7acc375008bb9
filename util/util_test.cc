#include "util/util.h"

#include <gtest/gtest.h>

namespace vuvedu::util {
namespace {

TEST(UtilTest, GenerateCacheKeyIsSha256OfFormattedText) {
  // sha256("a|1")
  EXPECT_EQ(GenerateCacheKey("%s|%d", "a", 1),
            "df4504ce92500fe8a20fb37090e36afa9053480c3e8dde4f4ae3fab4f5d8b1d7");
  EXPECT_EQ(GenerateCacheKey("%s", ""), Sha256Hex(""));
  EXPECT_EQ(Sha256Hex("").size(), 64u);
}

TEST(UtilTest, MakeSignatureIsPaddedBase64OfRandomBytes) {
  for (size_t n : {0, 1, 32}) {
    SCOPED_TRACE(n);
    auto sig = MakeSignature(n);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->size(), 4 * ((n + 2) / 3));
    if (n == 1) {
      EXPECT_EQ(sig->substr(2), "==");
    }
  }
}

struct Node {
  int v;
  std::unique_ptr<Node> DeepCopy() const { return std::make_unique<Node>(*this); }
};

TEST(UtilTest, SliceCopyCopiesEachElement) {
  std::vector<std::unique_ptr<Node>> in;
  in.push_back(std::make_unique<Node>(Node{1}));
  auto out = SliceCopy(in);
  ASSERT_EQ(out.size(), 1u);
  out[0]->v = 2;
  EXPECT_EQ(in[0]->v, 1);
}

}  // namespace
}  // namespace vuvedu::util
