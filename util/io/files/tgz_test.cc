/*
 * Packs a small folder tree and has the system's tar list and unpack the result, so the archive is
 * judged by a reader that shares no code with the writer. The fixture builds the same tree in a
 * fresh temporary folder for each test. Pack leaves the archive in a.tgz under that folder and
 * List reads it from there, so Pack has to run first. The failure and pattern tests look at
 * returned values alone.
 */
#include "util/io/files/tgz.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/io/files/tempdir.h"
#include "util/io/files/untgz.h"

namespace vuvedu::io::files {
namespace {

namespace fs = std::filesystem;

class TgzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = CreateTempDir("");
    ASSERT_TRUE(dir) << dir.error().message();
    root_ = *dir;
    src_ = root_ + "/src";
    // Makes src_ and both levels below it in one call. It comes before the writes because an
    // ofstream creates files but not folders.
    fs::create_directories(src_ + "/sub/deeper");
    Write("a.yaml", "kind: A\n");
    Write("b.json", "{}");
    Write("README.md", "read me");
    Write("sub/c.yaml", "kind: C\n");
    Write("sub/deeper/d.yaml", "kind: D\n");
    // The target need not exist on the machine: only its text is stored, so the link adds a line
    // to the listing but nothing to the count of 5 files.
    fs::create_symlink("/etc/hostname", src_ + "/outside-link");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(src_ + "/" + rel) << text;
  }
  // The archive in a file, and its listing as GNU tar reads it.
  std::string Pack(const std::optional<std::vector<std::string>>& inc,
                   const std::optional<std::vector<std::string>>& exc, int* count) {
    std::string archive;
    auto n = Tgz(src_, inc, exc, {[&](std::string_view d) -> errors::Status {
                   archive.append(d);
                   return {};
                 }});
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this
    // function returns a string.
    EXPECT_TRUE(n) << n.error().message();
    *count = n.value_or(-1);
    std::ofstream(root_ + "/a.tgz", std::ios::binary) << archive;
    return archive;
  }
  std::string List() {
    std::string cmd = "tar -tzf " + root_ + "/a.tgz";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    // Exit status 0 shows that tar accepted the whole archive, not merely that it printed some
    // names.
    EXPECT_EQ(::pclose(p), 0);
    return out;
  }
  std::string root_, src_;
};

TEST_F(TgzTest, InclusionAndExclusionDecideEntriesAndTheCount) {
  using Patterns = std::optional<std::vector<std::string>>;
  struct Case {
    std::string name;
    Patterns inc, exc;
    std::string listing;
    int count;
  };
  // In the last case "*" stops at "/", so "*.yaml" drops a.yaml but not sub/c.yaml or
  // sub/deeper/d.yaml, which leaves 4 of the 5 files.
  const std::vector<Case> cases = {
      {"everything", std::nullopt, std::nullopt,
       ".\nREADME.md\na.yaml\nb.json\noutside-link\nsub\nsub/c.yaml\nsub/deeper\n"
       "sub/deeper/d.yaml\n",
       5},
      {"folders are never held back by inclusions", std::vector<std::string>{"*.yaml", "*.json"},
       std::nullopt, ".\na.yaml\nb.json\nsub\nsub/c.yaml\nsub/deeper\nsub/deeper/d.yaml\n", 4},
      {"inclusions see only base names", std::vector<std::string>{"sub/*.yaml"}, std::nullopt,
       ".\nsub\nsub/deeper\n", 0},
      {"an empty inclusion list keeps only folders", std::vector<std::string>{}, std::nullopt,
       ".\nsub\nsub/deeper\n", 0},
      {"an excluded folder goes whole", std::nullopt, std::vector<std::string>{"sub"},
       ".\nREADME.md\na.yaml\nb.json\noutside-link\n", 3},
      {"exclusions see the relative path", std::nullopt, std::vector<std::string>{"*.yaml"},
       ".\nREADME.md\nb.json\noutside-link\nsub\nsub/c.yaml\nsub/deeper\nsub/deeper/d.yaml\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int count = 0;
    Pack(c.inc, c.exc, &count);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(List(), c.listing);
  }
}

TEST_F(TgzTest, LinksAreStoredAsLinksAndLongNamesSurvive) {
  // The relative name of the file is 90 + 1 + 65 = 156 bytes, more than the 100-byte name field of
  // a tar header holds.
  std::string long_dir = src_ + "/" + std::string(90, 'x');
  fs::create_directories(long_dir);
  std::ofstream(long_dir + "/" + std::string(60, 'y') + ".yaml") << "kind: Long\n";
  // Sockets are left out without a word.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::string sock = src_ + "/s.sock";
  // sun_path has a fixed size and must also take the closing zero byte. Under a longer temporary
  // path no socket is made and the rest of the test still runs.
  if (sock.size() < sizeof(addr.sun_path)) {
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  int count = 0;
  std::string archive = Pack(std::nullopt, std::nullopt, &count);
  ::close(s);
  // The fixture's 5 files and the long-named one; the link and the socket do not count.
  EXPECT_EQ(count, 6);
  EXPECT_EQ(List().find("s.sock"), std::string::npos);

  std::string out = root_ + "/out";
  fs::create_directories(out);
  ASSERT_EQ(std::system(("tar -xzf " + root_ + "/a.tgz -C " + out).c_str()), 0);
  EXPECT_EQ(fs::read_symlink(out + "/outside-link"), "/etc/hostname");
  std::ifstream in(out + "/" + std::string(90, 'x') + "/" + std::string(60, 'y') + ".yaml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "kind: Long\n");
}

TEST_F(TgzTest, FailuresNameTheirCause) {
  std::vector<WriteFunc> sink = {[](std::string_view) -> errors::Status { return {}; }};
  auto missing = Tgz(root_ + "/nope", std::nullopt, std::nullopt, sink);
  ASSERT_FALSE(missing);
  // rfind from position 0 tests for a prefix, as the text after it comes from the system.
  EXPECT_EQ(missing.error().message().rfind("error inspecting srcPath \"" + root_ + "/nope\": ", 0),
            0u)
      << missing.error().message();

  auto bad_inc = Tgz(src_, std::vector<std::string>{"[a-"}, std::nullopt, sink);
  ASSERT_FALSE(bad_inc);
  EXPECT_EQ(bad_inc.error().message(),
            "error verifying inclusion pattern \"[a-\": syntax error in pattern");
  // The pattern is a single backslash with nothing after it to quote; %q doubles it in the
  // message.
  auto bad_exc = Tgz(src_, std::nullopt, std::vector<std::string>{"\\"}, sink);
  ASSERT_FALSE(bad_exc);
  EXPECT_EQ(bad_exc.error().message(),
            "error verifying exclusion pattern \"\\\\\": syntax error in pattern");

  auto broken = Tgz(src_, std::nullopt, std::nullopt,
                    {[](std::string_view) -> errors::Status { return errors::Fail("disk full"); }});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "error writing header: disk full");
}

TEST(MatchFileName, ShellPatterns) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*.yaml", "a.yaml", true},
      {"*.yaml", "a.yml", false},
      {"*.yaml", "sub/a.yaml", false},
      {"*/*.yaml", "sub/a.yaml", true},
      {"?.json", "b.json", true},
      {"?.json", "bb.json", false},
      {"[a-c]*", "b", true},
      {"[^a-c]*", "b", false},
      {"[^a-c]*", "d", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"sub", "sub", true},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
  };
  for (const auto& c : cases) {
    auto m = MatchFileName(c.pattern, c.name);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " " << c.name;
  }
  // An error is expected here, not a plain mismatch. In "[]]" the first "]" is not taken as a
  // member of the class, and "[z-]" is a range without an end.
  for (std::string bad : {"[", "[a-", "[]", "[]]", "a\\", "[z-]"}) {
    EXPECT_FALSE(MatchFileName(bad, "anything")) << bad;
  }
}

}  // namespace
}  // namespace vuvedu::io::files
