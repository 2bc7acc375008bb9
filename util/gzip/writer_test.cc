#include "util/gzip/writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "util/gzip/gzip.h"

namespace vuvedu::gzip {
namespace {

// A folder of the test's own, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gzwriterXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// `data` compressed through a Writer, given to it in pieces of `piece` bytes.
std::string Pack(std::string_view data, int level, Engine engine, size_t piece, bool* fast) {
  std::string out;
  Writer writer(
      [&](std::string_view chunk) {
        out.append(chunk);
        return errors::Status();
      },
      level, engine);
  *fast = writer.Fast();
  for (size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE(writer.Write(data.substr(at, piece)));
  }
  EXPECT_TRUE(writer.Close());
  EXPECT_FALSE(writer.Write("late"));
  return out;
}

std::string Text(size_t size) {
  std::string out;
  std::mt19937 gen(7);
  const char* words[] = {"apiVersion: v1\n", "kind: ConfigMap\n",
                         "  name: web-",     "data:\n",
                         "  replicas: 3\n",  "image: registry.example.com/web:1."};
  while (out.size() < size) {
    out += words[gen() % std::size(words)];
    out += std::to_string(gen() % 1000);
    out += '\n';
  }
  out.resize(size);
  return out;
}

std::string Random(size_t size) {
  std::string out(size, '\0');
  std::mt19937_64 gen(11);
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// What the fast engine writes, every gzip reader at hand reads back: zlib, `gzip -d` and
// Python's gzip module.
TEST(WriterTest, FastStreamsAreReadByEveryReader) {
  if (!FastDeflateAvailable()) GTEST_SKIP() << "libisal.so.2 is not installed";
  Scratch scratch;
  struct Case {
    std::string name;
    std::string data;
    size_t piece;
  };
  const std::vector<Case> cases = {
      {"empty", "", 1},
      {"one byte", "x", 1},
      {"100 MB of text in tar-sized pieces", Text(100'000'000), 256 * 1024 + 512},
      {"incompressible, in small pieces", Random(3'000'000), 4093},
      {"incompressible, at once", Random(1'000'000), 1'000'000},
  };
  // The header zlib writes at each level: no name or time, the level's extra flags, Unix.
  const std::vector<std::pair<int, std::string>> levels = {
      {kBestSpeed, std::string("\x1f\x8b\x08\0\0\0\0\0\x04\x03", 10)},
      {kDefaultCompression, std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)},
  };
  for (const auto& [level, header] : levels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " at level " + std::to_string(level));
      bool fast = false;
      std::string packed = Pack(c.data, level, Engine::kAuto, c.piece, &fast);
      EXPECT_TRUE(fast);
      ASSERT_GE(packed.size(), 18u);
      EXPECT_EQ(packed.substr(0, 10), header);

      auto back = Decompress(packed);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == c.data) << "zlib read " << back->size() << " bytes";

      const std::string in = scratch.Path("in.gz");
      std::ofstream(in, std::ios::binary) << packed;
      ASSERT_EQ(std::system(("gzip -dc '" + in + "' > '" + scratch.Path("gzip.out") + "'").c_str()),
                0);
      EXPECT_TRUE(ReadFile(scratch.Path("gzip.out")) == c.data) << "gzip -d";
      const std::string py =
          "import gzip,sys; "
          "sys.stdout.buffer.write(gzip.decompress(open(sys.argv[1],'rb').read()))";
      ASSERT_EQ(
          std::system(("python3 -c \"" + py + "\" '" + in + "' > '" + scratch.Path("py.out") + "'")
                          .c_str()),
          0);
      EXPECT_TRUE(ReadFile(scratch.Path("py.out")) == c.data) << "python";
    }
  }
}

// The default level is the fast engine's best: smaller than its level 1 on text.
TEST(WriterTest, TheDefaultLevelCompressesMoreThanLevelOne) {
  if (!FastDeflateAvailable()) GTEST_SKIP() << "libisal.so.2 is not installed";
  const std::string text = Text(10'000'000);
  bool fast = false;
  const size_t fastest = Pack(text, kBestSpeed, Engine::kAuto, 1 << 20, &fast).size();
  const size_t standard = Pack(text, kDefaultCompression, Engine::kAuto, 1 << 20, &fast).size();
  EXPECT_LT(standard, fastest);
}

TEST(WriterTest, ZlibServesEveryOtherLevel) {
  const std::string text = Text(300'000);
  struct Case {
    int level;
    Engine engine;
  };
  for (const auto& c :
       {Case{0, Engine::kAuto}, Case{9, Engine::kAuto}, Case{kBestSpeed, Engine::kZlib},
        Case{kDefaultCompression, Engine::kZlib}}) {
    SCOPED_TRACE(c.level);
    bool fast = true;
    std::string packed = Pack(text, c.level, c.engine, 10'000, &fast);
    EXPECT_FALSE(fast);
    auto back = Decompress(packed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == text);
  }
}

TEST(WriterTest, ASinkFailureEndsTheStream) {
  for (int level : {kBestSpeed, kDefaultCompression}) {
    Writer writer([](std::string_view) { return errors::Fail("disk full"); }, level);
    auto st = writer.Close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "disk full");
  }
}

}  // namespace
}  // namespace vuvedu::gzip
