// Archiving and streaming a large folder: 100 MB in 20,000 files of manifest-like text, packed
// with its SHA-256 taken in the same pass and then sent in 1,024-byte chunks, beside GNU tar
// with gzip on the same tree. Rates count the folder's bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "util/io/files/tempdir.h"
#include "util/io/files/tgz.h"
#include "util/tgzstream/tgzstream.h"

namespace vuvedu::tgzstream {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20000;
constexpr int kDirs = 200;
constexpr size_t kFileSize = 5 * 1024;  // 20,000 x 5 KiB = 100 MB

// The tree, made once per process and removed at exit.
struct Tree {
  std::string root, src;
  uint64_t bytes = 0;
  Tree() {
    root = *io::files::CreateTempDir("");
    src = root + "/src";
    std::mt19937 gen(1);
    const char* words[] = {"apiVersion", "kind",   "metadata", "name",  "labels", "spec",
                           "replicas",   "image",  "nginx",    "port",  "value",  "data",
                           "containers", "volume", "config",   "front", "tier",   "web"};
    for (int d = 0; d < kDirs; ++d) fs::create_directories(src + "/d" + std::to_string(d));
    std::string text;
    for (int i = 0; i < kFiles; ++i) {
      text.clear();
      while (text.size() < kFileSize) {
        text += words[gen() % std::size(words)];
        text += gen() % 3 == 0 ? ": " : "-";
        text += std::to_string(gen() % 100000);
        text += '\n';
      }
      text.resize(kFileSize);
      std::ofstream(src + "/d" + std::to_string(i % kDirs) + "/f" + std::to_string(i) + ".yaml",
                    std::ios::binary)
          << text;
      bytes += text.size();
    }
  }
  ~Tree() { fs::remove_all(root); }
};

const Tree& GetTree() {
  static Tree tree;
  return tree;
}

// Sends the archive as the streams do, copying every chunk into a message; returns the count.
uint64_t Stream(benchmark::State& state, const ArchiveFile& file) {
  uint64_t messages = 0;
  std::string message;
  auto st = SendFile(context::Background(), file, 1024, [&](std::string_view chunk) {
    message.assign(chunk);
    ++messages;
    return errors::Status{};
  });
  if (!st) state.SkipWithError("send failed");
  return messages;
}

// The same pass as CompressFiles, at any level: the archive to a file and to SHA-256 at once.
// The second argument 1 forces zlib at that level (what the fast engine replaced at level 1 and
// at the default level).
void BM_TgzWithSha256(benchmark::State& state) {
  const Tree& tree = GetTree();
  const int level = static_cast<int>(state.range(0));
  const auto engine = state.range(1) != 0 ? gzip::Engine::kZlib : gzip::Engine::kAuto;
  const std::string out = tree.root + "/out.tgz";
  uint64_t size = 0;
  for (auto _ : state) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    size = 0;
    auto n =
        io::files::Tgz(tree.src, std::nullopt, std::nullopt,
                       {[&](std::string_view d) -> errors::Status {
                          size += d.size();
                          return ::write(fd, d.data(), d.size()) == static_cast<ssize_t>(d.size())
                                     ? errors::Status{}
                                     : errors::Fail("write failed");
                        },
                        [&](std::string_view d) -> errors::Status {
                          EVP_DigestUpdate(sha, d.data(), d.size());
                          return {};
                        }},
                       level, engine);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(sha, md, &len);
    EVP_MD_CTX_free(sha);
    ::close(fd);
    if (!n || *n != kFiles) state.SkipWithError("archive failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
  state.counters["archive_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_TgzWithSha256)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({-1, 0})
    ->Args({-1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the command line and the plugin stream do: CompressFiles (default level), then every
// chunk copied into a message as the sender would.
void BM_CompressAndStream(benchmark::State& state) {
  const Tree& tree = GetTree();
  uint64_t messages = 0, archive = 0;
  for (auto _ : state) {
    auto tgz = CompressFiles(tree.src, std::nullopt, std::nullopt);
    if (!tgz) {
      state.SkipWithError("archive failed");
      break;
    }
    messages = Stream(state, *tgz->file);
    archive = *tgz->file->Size();
    CloseAndDelete(tgz->file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["archive_MB"] = static_cast<double>(archive) / 1e6;
}
BENCHMARK(BM_CompressAndStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streaming alone: an archive made once, sent in 1,024-byte chunks.
void BM_StreamOnly(benchmark::State& state) {
  const Tree& tree = GetTree();
  auto tgz = CompressFiles(tree.src, std::nullopt, std::nullopt);
  uint64_t messages = 0;
  for (auto _ : state) {
    messages = Stream(state, *tgz->file);
  }
  const uint64_t size = *tgz->file->Size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["messages"] = static_cast<double>(messages);
  CloseAndDelete(tgz->file);
}
BENCHMARK(BM_StreamOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// GNU tar piping to gzip on the same tree: "-czf" (default level), and level 1.
void BM_GnuTar(benchmark::State& state) {
  const Tree& tree = GetTree();
  const std::string out = tree.root + "/tar.tgz";
  const std::string cmd = state.range(0) == 1
                              ? "tar -I 'gzip -1' -cf " + out + " -C " + tree.src + " ."
                              : "tar -czf " + out + " -C " + tree.src + " .";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}
BENCHMARK(BM_GnuTar)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vuvedu::tgzstream
