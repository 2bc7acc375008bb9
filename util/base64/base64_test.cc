/*
 * Checks both encoders and the decoder against fixed texts. The first test takes data of each tail
 * length there and back, the second varies the options over malformed or loosely written text.
 */
#include "util/base64/base64.h"

#include <gtest/gtest.h>

namespace vuvedu::base64 {
namespace {

TEST(Base64Test, EncodesEveryTailLength) {
  struct Case {
    std::string data, std, raw_url;
  };
  // The explicit length matters where the data holds a zero byte, at which a plain literal would
  // end. The bytes fb ff bf split into sextets 62, 63, 62, 63, the two places where the alphabets
  // differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\xff", 2), "AP8=", "AP8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Encode(c.data), c.std);
    EXPECT_EQ(EncodeRawURL(c.data), c.raw_url);
    EXPECT_EQ(Decode(c.std), c.data);
    // Raw URL text has no fill, so the default options would refuse its short tails.
    EXPECT_EQ(Decode(c.raw_url, {.padded = false, .url_alphabet = true}), c.data);
  }
}

TEST(Base64Test, DecodeRulesFollowTheOptions) {
  const DecodeOptions kDefault;
  const DecodeOptions kStrict{.strict = true};
  const DecodeOptions kURL{.padded = false, .url_alphabet = true, .ignore = ""};
  struct Case {
    std::string text;
    DecodeOptions options;
    std::optional<std::string> want;
  };
  // Under kLenient "Zg=A" still fails: missing fill is accepted, data after fill is not.
  const Case cases[] = {
      {"Zm9v\r\nYmE=", kDefault, "fooba"},
      {"Zm9vYmE", kDefault, std::nullopt},    // fill missing
      {"Zm9vYm===", kDefault, std::nullopt},  // three "=" never stand in a group
      {"Zg==Zg==", kDefault, std::nullopt},   // data after fill
      {"Zm 9v", kDefault, std::nullopt},      // spaces count only when ignored
      {"-_-_", kDefault, std::nullopt},       // URL alphabet not asked for
      {"Zh==", kDefault, "f"},                // unused bits set: accepted unless strict
      {"Zh==", kStrict, std::nullopt},
      {"Zm8=", kStrict, "fo"},
      {"Zm 9\tv Zg", kLenient, "foof"},
      {"Zg= =\n", kLenient, "f"},
      {"Zg=A", kLenient, std::nullopt},
      {"-_+/", kURL, std::string("\xfb\xff\xbf", 3)},
      {"Zg==", kURL, "f"},
      {"Zg\n", kURL, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Decode(c.text, c.options), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::base64
