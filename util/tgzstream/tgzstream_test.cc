/*
 * Runs real archives of noise files through CompressFiles, SendFile and CloseAndDelete. The first
 * test compares the checksum with one computed from the file on disk and checks that file and
 * folder vanish on closing. The second streams one archive with several chunk sizes, then makes
 * the stream stop through a failing receiver and through a cancelled context.
 */
#include "util/tgzstream/tgzstream.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "util/io/files/tempdir.h"

namespace vuvedu::tgzstream {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh source folder in src_, which is removed afterwards with all it holds.
class TgzStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = io::files::CreateTempDir("");
    ASSERT_TRUE(dir);
    src_ = *dir;
  }
  void TearDown() override { fs::remove_all(src_); }
  // A file of `n` bytes that gzip cannot shrink.
  void Noise(const std::string& name, size_t n) {
    // The fixed seed gives the same bytes on every run.
    std::mt19937 gen(42);
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(src_ + "/" + name, std::ios::binary) << data;
  }
  // Hashes the whole string in one call, apart from the running digest that CompressFiles uses.
  static std::string Sha(const std::string& d) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), md);
    std::string hex;
    for (unsigned char b : md) hex += fmt::format("{:02x}", b);
    return hex;
  }
  std::string src_;
};

TEST_F(TgzStreamTest, ArchiveChecksumAndCleanUp) {
  Noise("a.bin", 3000);
  auto tgz = CompressFiles(src_, std::nullopt, std::nullopt);
  ASSERT_TRUE(tgz) << tgz.error().message();
  EXPECT_EQ(tgz->count, 1);
  // Both paths are copied out now because CloseAndDelete destroys the object that holds the name.
  const std::string name = tgz->file->Name();
  const std::string dir = fs::path(name).parent_path().string();
  // rfind with position 0 can match only at the start, so this tests that the archive's name
  // begins with the source folder's.
  EXPECT_EQ(fs::path(name).filename().string().rfind(fs::path(src_).filename().string(), 0), 0u);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));

  // The checksum taken while writing equals the one of the file afterwards.
  std::ifstream in(name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(tgz->checksum, Sha(bytes));
  EXPECT_EQ(tgz->checksum.size(), 64u);
  EXPECT_EQ(*tgz->file->Size(), bytes.size());

  // Closing removes the file and the folder made for it.
  CloseAndDelete(tgz->file);
  EXPECT_EQ(tgz->file, nullptr);
  EXPECT_FALSE(fs::exists(name));
  EXPECT_FALSE(fs::exists(dir));
  CloseAndDelete(tgz->file);  // nothing to do

  // Also when the archive fails half-way.
  auto bad = CompressFiles(src_, std::vector<std::string>{"["}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "error creating app tgz file: error verifying inclusion pattern \"[\": syntax error "
            "in pattern");
}

TEST_F(TgzStreamTest, SendFileChunksReusesTheArchiveAndStopsOnErrors) {
  Noise("a.bin", 2000);
  auto tgz = CompressFiles(src_, std::nullopt, std::nullopt);
  ASSERT_TRUE(tgz);
  const uint64_t size = *tgz->file->Size();
  // 0 and -5 must act as 1,024, and 1 << 20 is larger than the archive, which then arrives as one
  // chunk.
  for (int64_t chunk : {int64_t{1024}, int64_t{0}, int64_t{-5}, int64_t{700}, int64_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    std::vector<size_t> sizes;
    std::string joined;
    auto st = SendFile(context::Background(), *tgz->file, chunk, [&](std::string_view c) {
      sizes.push_back(c.size());
      joined.append(c);
      return errors::Status{};
    });
    ASSERT_TRUE(st) << st.error().message();
    const size_t want = chunk <= 0 ? 1024 : static_cast<size_t>(chunk);
    // The division rounds up: 2,100 bytes in chunks of 700 give 2,799 / 700 = 3, and 2,101 bytes
    // give 2,800 / 700 = 4.
    ASSERT_EQ(sizes.size(), (size + want - 1) / want);
    // The bound i + 1 leaves out the last chunk, which may be shorter.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], want);
    EXPECT_EQ(Sha(joined), tgz->checksum);
  }

  auto failing = SendFile(context::Background(), *tgz->file, 1024,
                          [](std::string_view) { return errors::Status(errors::Fail("gone")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "error sending stream: gone");

  auto [ctx, cancel] = context::WithCancel(context::Background());
  int sent = 0;
  // The receiver cancels during the first chunk and still returns success, so it is the context
  // check before the next read that stops the stream. The 2,000 noise bytes make the archive
  // longer than one chunk, so there is a next read.
  auto cancelled = SendFile(ctx, *tgz->file, 1024, [&, c = cancel](std::string_view) {
    ++sent;
    c();
    return errors::Status{};
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(cancelled.error().message(), "client stream context error: context canceled");
}

}  // namespace
}  // namespace vuvedu::tgzstream
