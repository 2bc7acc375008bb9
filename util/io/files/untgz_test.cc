/*
 * Checks unpacking in three ways: a round trip of what Tgz writes, archives that must be refused,
 * and damaged or oversized streams. Archive builds the refused ones directly with TarWriter, since
 * Tgz takes its names from a real folder and could not produce entries such as "a/../../evil".
 * Every unpacking goes through UntgzBytes into a folder under the fixture's temporary root, so
 * anything written one level too high would still land where the test can look for it.
 */
#include "util/io/files/untgz.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/gzip/gzip.h"
#include "util/io/files/tar.h"
#include "util/io/files/tempdir.h"
#include "util/io/files/tgz.h"

namespace vuvedu::io::files {
namespace {

namespace fs = std::filesystem;

class StringSink final : public TarSink {
 public:
  errors::Status Write(std::string_view d) override {
    out.append(d);
    return {};
  }
  std::string out;
};

struct Entry {
  std::string name;
  TarType type = TarType::kFile;
  std::string data;  // contents, or the link target
};

// Writes the entries in the order given, which matters to cases where a later entry goes through
// an earlier link. Names and link targets are passed on unchecked.
std::string Archive(const std::vector<Entry>& entries) {
  StringSink sink;
  TarWriter tar(sink);
  for (const auto& e : entries) {
    TarHeader h{.name = e.name, .type = e.type, .mode = 0755};
    // The size belongs to the header, which goes out before the contents, so it has to be set
    // here.
    if (e.type == TarType::kFile) h.size = e.data.size();
    if (e.type == TarType::kSymlink || e.type == TarType::kHardLink) h.link_name = e.data;
    EXPECT_TRUE(tar.WriteHeader(h));
    if (e.type == TarType::kFile) {
      EXPECT_TRUE(tar.WriteContents(e.data));
      EXPECT_TRUE(tar.EndContents());
    }
  }
  // Close comes before the compression, so that sink.out holds the finished archive.
  EXPECT_TRUE(tar.Close());
  return gzip::Compress(sink.out);
}

class UntgzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = CreateTempDir("");
    ASSERT_TRUE(dir);
    root_ = *dir;
    dest_ = root_ + "/dest";
    // Untgz expects its target folder to exist.
    fs::create_directories(dest_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, dest_;
};

TEST_F(UntgzTest, RestoresWhatTgzWrote) {
  std::string src = root_ + "/src";
  fs::create_directories(src + "/sub");
  std::ofstream(src + "/a.yaml") << "kind: A\n";
  // 5000 is not a multiple of tar's 512-byte block: 9 blocks take 4608 bytes and the last holds
  // 392, so the padding is exercised too.
  std::ofstream(src + "/sub/b.yaml") << std::string(5000, 'b');
  fs::create_symlink("../a.yaml", src + "/sub/link");
  std::string archive;
  ASSERT_TRUE(Tgz(src, std::nullopt, std::nullopt, {[&](std::string_view d) -> errors::Status {
                    archive.append(d);
                    return {};
                  }}));
  auto st = UntgzBytes(archive, dest_, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fs::file_size(dest_ + "/sub/b.yaml"), 5000u);
  EXPECT_EQ(fs::read_symlink(dest_ + "/sub/link"), "../a.yaml");
  // Opening the link follows it to the unpacked a.yaml, which shows that the relative target works
  // in the new place.
  std::ifstream in(dest_ + "/sub/link");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "kind: A\n");
}

TEST_F(UntgzTest, HostileArchivesAreRefusedWithTheLimitHit) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    UntgzLimits limits;
    std::string error;
  };
  // Limits are hit just past the edge: 5 + 5 bytes against 8, and a third entry against 2. In
  // "write through a link" the link itself is allowed, as "d" lies inside; the file beneath it is
  // what gets refused.
  const std::vector<Case> cases = {
      {"too large",
       {{"a", TarType::kFile, "12345"}, {"b", TarType::kFile, "67890"}},
       {.max_total_size = 8},
       "archive exceeds the size limit of 8 bytes"},
      {"too many entries",
       {{"a", TarType::kDir}, {"a/b", TarType::kFile, "x"}, {"c"}},
       {.max_files = 2},
       "archive exceeds the limit of 2 entries"},
      {"dot-dot",
       {{"a/../../evil", TarType::kFile, "x"}},
       {},
       "illegal entry \"a/../../evil\": leaves the target folder"},
      {"dot-dot that stays inside is refused as well",
       {{"a/../b", TarType::kFile, "x"}},
       {},
       "illegal entry \"a/../b\": leaves the target folder"},
      {"absolute",
       {{"/etc/evil", TarType::kFile, "x"}},
       {},
       "illegal entry \"/etc/evil\": absolute name"},
      {"absolute link",
       {{"l", TarType::kSymlink, "/etc"}},
       {},
       "illegal link \"l\": target \"/etc\" leaves the target folder"},
      {"relative link out",
       {{"d", TarType::kDir}, {"d/l", TarType::kSymlink, "../../x"}},
       {},
       "illegal link \"d/l\": target \"../../x\" leaves the target folder"},
      {"write through a link",
       {{"d", TarType::kDir}, {"l", TarType::kSymlink, "d"}, {"l/f", TarType::kFile, "x"}},
       {},
       "illegal entry \"l/f\": passes through a symbolic link"},
      {"chain of links that each look inside",
       {{"x", TarType::kDir}, {"x/a", TarType::kSymlink, ".."}, {"b", TarType::kSymlink, "x/a/.."}},
       {},
       "illegal link \"b\": target \"x/a/..\" leaves the target folder"},
      {"hard link",
       {{"h", TarType::kHardLink, "/etc/passwd"}},
       {},
       "unsupported entry \"h\" of type \"1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Named after the case's index, so what one refused archive leaves behind cannot affect the
    // next. The subtraction needs `c` to be a reference into the vector.
    std::string dest = root_ + "/" + std::to_string(&c - cases.data());
    fs::create_directories(dest);
    auto st = UntgzBytes(Archive(c.entries), dest, c.limits);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // From a case's folder, "a/../../evil" would land in root_/evil, and the link "d/l" points at
  // root_/x.
  EXPECT_FALSE(fs::exists(root_ + "/evil"));
  EXPECT_FALSE(fs::exists(root_ + "/x"));
}

TEST_F(UntgzTest, CorruptAndCutArchivesFail) {
  std::string good = Archive({{"a", TarType::kFile, std::string(3000, 'a')}});
  // Half of the compressed bytes end in mid-stream, so the input runs out before the data does.
  EXPECT_FALSE(UntgzBytes(good.substr(0, good.size() / 2), dest_, {}));
  EXPECT_FALSE(UntgzBytes("not a gzip stream", dest_, {}));
  // A compressed bomb: small on the wire, far above the limit once inflated.
  std::string bomb = Archive({{"zeros", TarType::kFile, std::string(16 << 20, '\0')}});
  EXPECT_LT(bomb.size(), 1u << 20);
  // The header alone decides: it declares 16777216 bytes against a limit of 1048576, so the
  // refusal comes before the file is created.
  auto st = UntgzBytes(bomb, dest_, {.max_total_size = 1 << 20});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "archive exceeds the size limit of 1048576 bytes");
}

}  // namespace
}  // namespace vuvedu::io::files
