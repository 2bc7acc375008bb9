#include "util/gzip/gzip.h"

#include <gtest/gtest.h>

namespace vuvedu::gzip {
namespace {

TEST(GzipTest, RoundTripsAndReportsBadInput) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  for (int level : {kDefaultCompression, kBestSpeed, kBestCompression, 0}) {
    std::string packed = Compress(text, level);
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    auto back = Decompress(packed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, text) << level;
  }
  EXPECT_EQ(*Decompress(Compress("")), "");

  std::string packed = Compress(text);
  struct Case {
    std::string input;
    std::string error;
  };
  std::string corrupt = packed;
  corrupt[packed.size() / 2] ^= 0x55;
  corrupt[packed.size() / 2 + 1] ^= 0x55;
  for (const auto& c :
       {Case{"not gzip at all", "gzip: invalid header"},
        Case{packed.substr(0, packed.size() / 2), "unexpected EOF"}, Case{"", "unexpected EOF"}}) {
    auto r = Decompress(c.input);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto bad = Decompress(corrupt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("gzip: ")) << bad.error().message();
}

}  // namespace
}  // namespace vuvedu::gzip
