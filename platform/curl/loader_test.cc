/*
 * Makes real libcurl calls through the loader and checks results that would differ if an argument
 * were lost or changed on the way. The first test reads a local file through a file URL, so it
 * needs no network, and then resumes the transfer on the same handle. The second sets options on
 * share and multi handles, whose setopt functions are variadic too.
 */
#include "platform/curl/loader.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vuvedu::curl {
namespace {

// Returning fewer bytes than libcurl handed over would make the transfer fail with a write error.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Every kind of option argument (long, pointer, function, curl_off_t) and of information
// pointer crosses the loader intact: a file transfer runs as with libcurl linked directly.
TEST(LoaderTest, ForwardsEveryArgumentKind) {
  ASSERT_TRUE(Load());
  char dir_template[] = "/tmp/loader_test.XXXXXX";
  // mkdtemp writes the generated name over the X characters, so the template has to be a writable
  // array.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::filesystem::path file = std::filesystem::path(dir_template) / "body.txt";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // transfer reads it.
  std::ofstream(file) << "hello through the loader";

  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  std::string body;
  std::string url = "file://" + file.string();
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 20), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
  EXPECT_EQ(body, "hello through the loader");
  curl_off_t size = 0;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, static_cast<curl_off_t>(body.size()));

  // Resuming from an offset shows that the curl_off_t argument arrived whole.
  body.clear();
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t{6}), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
  // Offset 6 skips "hello" and the space after it.
  EXPECT_EQ(body, "through the loader");
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  curl_easy_cleanup(easy);
  std::filesystem::remove_all(dir_template);
}

TEST(LoaderTest, ForwardsShareAndMultiOptions) {
  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_USERDATA, nullptr), CURLSHE_OK);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);

  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 3L), CURLM_OK);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

}  // namespace
}  // namespace vuvedu::curl
