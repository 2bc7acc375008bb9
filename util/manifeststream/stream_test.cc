#include "util/manifeststream/stream.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace vuvedu::manifeststream {
namespace {

namespace fs = std::filesystem;
namespace appsvc = ::vuvedu::apiclient::application;

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("manifeststream-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "nested");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(dir_ / rel) << content;
  }
  fs::path dir_;
};

TEST_F(StreamTest, SendsHeaderThenArchiveInChunksOfAtMost1024Bytes) {
  // Content that does not compress well, so the archive spans several chunks.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 6000; ++i) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>('a' + (x >> 16) % 26);
  }
  Write("deploy.yaml", "kind: Deployment\n" + noise);
  Write("nested/svc.json", "{\"kind\": \"Service\"}");
  Write("notes.txt", "left out");

  std::vector<appsvc::ApplicationManifestQueryWithFilesWrapper> sent;
  auto st = SendApplicationManifestQueryWithFiles(
      context::Background(),
      [&](const appsvc::ApplicationManifestQueryWithFilesWrapper& m) -> errors::Status {
        sent.push_back(m);
        return {};
      },
      "guestbook", "team-a", dir_.string(), {"*.yaml", "*.yml", "*.json"});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_GE(sent.size(), 4u);
  ASSERT_TRUE(sent[0].query.has_value());
  EXPECT_FALSE(sent[0].chunk.has_value());
  EXPECT_EQ(sent[0].query->name, "guestbook");
  EXPECT_EQ(sent[0].query->app_namespace, "team-a");

  std::string archive;
  for (size_t i = 1; i < sent.size(); ++i) {
    ASSERT_TRUE(sent[i].chunk.has_value());
    EXPECT_FALSE(sent[i].query.has_value());
    const size_t size = sent[i].chunk->chunk.size();
    if (i + 1 < sent.size()) {
      EXPECT_EQ(size, kChunkSize);
    } else {
      EXPECT_GT(size, 0u);
      EXPECT_LE(size, kChunkSize);
    }
    archive += sent[i].chunk->chunk;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(archive.data()), archive.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(sent[0].query->checksum, hex);

  std::string tar = Gunzip(archive);
  EXPECT_NE(tar.find("deploy.yaml"), std::string::npos);
  EXPECT_NE(tar.find("nested/svc.json"), std::string::npos);
  EXPECT_NE(tar.find(noise), std::string::npos);
  EXPECT_EQ(tar.find("notes.txt"), std::string::npos);
}

TEST_F(StreamTest, FailuresNameTheirStep) {
  auto ok = [](const appsvc::ApplicationManifestQueryWithFilesWrapper&) -> errors::Status {
    return {};
  };
  Write("notes.txt", "nothing to send");
  auto none = SendApplicationManifestQueryWithFiles(context::Background(), ok, "a", "",
                                                    dir_.string(), {"*.yaml"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no files to send");

  Write("a.yaml", "kind: ConfigMap");
  auto header = SendApplicationManifestQueryWithFiles(
      context::Background(),
      [](const appsvc::ApplicationManifestQueryWithFilesWrapper&) -> errors::Status {
        return errors::Fail("stream closed");
      },
      "a", "", dir_.string(), {"*.yaml"});
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "failed to send manifest stream header: stream closed");

  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto cancelled =
      SendApplicationManifestQueryWithFiles(ctx, ok, "a", "", dir_.string(), {"*.yaml"});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "client stream context error: context canceled");
}

}  // namespace
}  // namespace vuvedu::manifeststream
