/*
 * Exercises closing, seeking, layered opening and whole-file reading. MapFS serves strings from
 * memory through ByteReadSeeker, which lets the composed file system run without a disk, while
 * ScratchDir gives the reading tests real files to open. Several failure cases compare the full
 * message text, so a change of wording in the functions under test shows up here. Some rely on
 * Linux paths such as /proc/self/mem and on the system's English error texts.
 */
#include "util/io/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "util/log/log.h"

namespace vuvedu::io {
namespace {

TEST(CloseTest, FailureIsLoggedNotReturned) {
  std::ostringstream logged;
  // The logger is given the address of a local stream, so the reset at the end of the test must
  // come before the stream is destroyed.
  log::SetOutput(&logged);
  int calls = 0;
  auto ok = NewCloser([&] {
    ++calls;
    return errors::Status();
  });
  Close(*ok);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(logged.str(), "");

  auto bad = NewCloser([] { return errors::Status(std::unexpected(errors::Error("boom"))); });
  Close(*bad);
  EXPECT_NE(logged.str().find("failed to close closer: boom"), std::string::npos) << logged.str();
  Close(NopCloser());
  log::SetOutput(nullptr);
}

TEST(ByteReadSeekerTest, ReadAndSeek) {
  ByteReadSeeker s("0123456789");
  char buf[4];
  ASSERT_EQ(*s.Read(buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(*s.Seek(-2, kSeekEnd), 8);
  ASSERT_EQ(*s.Read(buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(*s.Seek(-3, kSeekCurrent), 7);

  // The length itself is a valid target; the read after it reports the end.
  EXPECT_EQ(*s.Seek(10, kSeekStart), 10);
  auto end = s.Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), ErrEOF()));

  // The offset is 10 throughout, so -11 from it aims at -1, and 1 from the end aims at 11; both
  // fall outside 0 to 10. The last pair has an unknown whence.
  for (auto [offset, whence] : {std::pair{11, kSeekStart}, {-1, kSeekStart}, {1, kSeekEnd},
                                {-11, kSeekCurrent}, {0, 7}}) {
    SCOPED_TRACE(testing::Message() << offset << " " << whence);
    auto r = s.Seek(offset, whence);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "seek : invalid argument");
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalid()));
  }
  EXPECT_EQ(*s.Seek(0, kSeekCurrent), 10);  // failed seeks leave the offset alone
}

// Looks names up exactly and hands out files that own a copy of the content, so an open file does
// not depend on the map.
class MapFS : public FS {
 public:
  explicit MapFS(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  errors::Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    auto it = files_.find(std::string(name));
    if (it == files_.end()) {
      return errors::Fail(errors::Error::Wrap("open " + std::string(name), ErrNotExist()));
    }
    class MemFile : public File {
     public:
      explicit MemFile(std::string data) : s_(std::move(data)) {}
      errors::Result<size_t> Read(std::span<char> buf) override { return s_.Read(buf); }
      errors::Status Close() override { return {}; }
      ByteReadSeeker s_;
    };
    return std::make_unique<MemFile>(it->second);
  }

 private:
  std::map<std::string, std::string> files_;
};

// Stops on whatever error comes first, which for MemFile can be just ErrEOF. The 8-byte buffer
// makes longer content take several reads.
std::string ReadAll(File& f) {
  std::string out;
  char buf[8];
  while (auto n = f.Read(buf)) out.append(buf, *n);
  return out;
}

TEST(ComposableFSTest, FirstSystemThatOpensWins) {
  auto fs = NewComposableFS({std::make_shared<MapFS>(std::map<std::string, std::string>{{"a", "1"}}),
                             std::make_shared<MapFS>(std::map<std::string, std::string>{
                                 {"a", "2"}, {"b", "3"}})});
  // The temporary result owns the file until the full expression ends, so the file still exists
  // while ReadAll runs.
  EXPECT_EQ(ReadAll(**fs->Open("a")), "1");
  EXPECT_EQ(ReadAll(**fs->Open("b")), "3");
  auto missing = fs->Open("c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist()));
  EXPECT_EQ(missing.error().message(), "open c: file does not exist");
}

// A private folder for one test, removed at its end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "io-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, hence the writable buffer, and returns a pointer
    // into it, which is copied before the buffer goes.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReadFileTest, EveryFailureNamesTheFileAndTheCause) {
  ScratchDir dir;
  // The unnamed stream is destroyed at the end of the statement, which writes the content out
  // before it is read back.
  std::ofstream(dir.path() + "/full") << "a: 1\n";
  std::ofstream(dir.path() + "/empty");
  struct Case {
    std::string path;
    std::optional<std::string> content;  // nullopt: an error
    std::string error;
  };
  const Case cases[] = {
      {dir.path() + "/full", "a: 1\n", ""},
      {dir.path() + "/empty", "", ""},
      {dir.path() + "/none", std::nullopt,
       "open " + dir.path() + "/none: no such file or directory"},
      {dir.path(), std::nullopt, "read " + dir.path() + ": is a directory"},
      // Opening works, the first read fails: never empty content.
      {"/proc/self/mem", std::nullopt, "read /proc/self/mem: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path);
    if (c.content) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.content);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_TRUE(errors::Is(ReadFile(dir.path() + "/none").error(), ErrNotExist()));
  EXPECT_FALSE(errors::Is(ReadFile(dir.path()).error(), ErrNotExist()));
}

// A limit holds for files without end too.
TEST(ReadFileTest, UpToALimit) {
  ScratchDir dir;
  std::ofstream(dir.path() + "/four") << "abcd";
  // The limit is inclusive: four bytes arrive, then a request for one more byte returns none.
  EXPECT_EQ(ReadFileUpTo(dir.path() + "/four", 4).value(), "abcd");
  auto longer = ReadFileUpTo(dir.path() + "/four", 3);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message(), "read " + dir.path() + "/four: longer than 3 bytes");
  EXPECT_TRUE(errors::Is(longer.error(), ErrTooLarge()));
  // Ends after 1048577 bytes, one past the limit, as the device never reports an end.
  auto endless = ReadFileUpTo("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(errors::Is(endless.error(), ErrTooLarge()));
  EXPECT_TRUE(errors::Is(ReadFileUpTo(dir.path() + "/none", 10).error(), ErrNotExist()));
}

TEST(ReadFileTest, ClosedOrDirectoryInputIsAnError) {
  ScratchDir dir;
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  // Qualified because the ReadAll helper above hides the one under test from plain lookup.
  auto from_folder = io::ReadAll(folder, "standard input");
  ::close(folder);
  ASSERT_FALSE(from_folder.has_value());
  EXPECT_EQ(from_folder.error().message(), "read standard input: is a directory");

  int closed = ::open("/dev/null", O_RDONLY);
  ::close(closed);
  // No descriptor is opened in between, so the number still refers to nothing.
  auto from_closed = io::ReadAll(closed, "standard input");
  ASSERT_FALSE(from_closed.has_value());
  EXPECT_EQ(from_closed.error().message(), "read standard input: bad file descriptor");
}

}  // namespace
}  // namespace vuvedu::io
