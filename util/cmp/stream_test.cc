/*
 * Checks the sending side on a temporary repository, first with sender callbacks that record or
 * refuse messages, then with a plugin sidecar on a Unix socket. The fixture gives each test a
 * fresh tree and the default chunk size. How an archive splits into chunks depends on its
 * compressed size, so the chunk test first searches for file contents that compress to exactly
 * 2500 bytes and then compares message counts and lengths.
 */
#include "util/cmp/stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "cmpserver/apiclient/clientset.h"
#include "test/manifestpeers/peers.h"
#include "util/io/files/tempdir.h"

namespace vuvedu::cmp {
namespace {

namespace fs = std::filesystem;

class CmpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = io::files::CreateTempDir("");
    ASSERT_TRUE(dir);
    root_ = *dir;
    repo_ = root_ + "/repo";
    fs::create_directories(repo_ + "/apps/web");
    // The variable belongs to the whole process and one test leaves it at 2000, so it is cleared
    // before each test.
    unsetenv("VUVEDU_CMP_CHUNK_SIZE");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Noise(const std::string& rel, size_t n, unsigned seed = 3) {
    // Random bytes hardly compress, so the archive grows almost one for one with n, and a fixed
    // seed gives the same bytes on each run.
    std::mt19937 gen(seed);
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(repo_ + "/" + rel, std::ios::binary) << data;
  }
  std::vector<pluginapi::AppStreamRequest> Send(const std::vector<std::string>& env,
                                                const std::vector<std::string>& excluded,
                                                std::string* error,
                                                const std::vector<SenderOption>& options = {}) {
    std::vector<pluginapi::AppStreamRequest> sent;
    auto st = SendRepoStream(
        context::Background(), repo_ + "/apps/web", repo_,
        [&](const pluginapi::AppStreamRequest& m) -> errors::Status {
          // The sender reuses one message object, so a copy is kept; a pointer would show the last
          // chunk in every entry.
          sent.push_back(m);
          return {};
        },
        env, excluded, options);
    *error = st ? "" : st.error().message();
    return sent;
  }
  std::string root_, repo_;
};

// The same times on every entry, so that an archive's size depends on the contents alone.
void PinTimes(const std::string& dir) {
  const auto t = fs::file_time_type(std::chrono::seconds(1700000000));
  fs::last_write_time(dir, t);
  // Setting an entry's time does not touch the time of its folder, so the folders keep the pinned
  // value too.
  for (const auto& e : fs::recursive_directory_iterator(dir)) fs::last_write_time(e.path(), t);
}

TEST_F(CmpStreamTest, MetadataThenChunksOfTheConfiguredSize) {
  std::vector<pluginapi::AppStreamRequest> sent;
  std::string error;
  // Each try overwrites the same file and the recorded messages. The search stops right at a hit,
  // so "sent" and the file on disk both belong to the 2500-byte archive that the checks below use.
  auto size_of = [&](size_t n, unsigned seed) -> int64_t {
    Noise("apps/web/a.yaml", n, seed);
    PinTimes(repo_);
    sent = Send({"A=1", "B=x=y", "broken"}, {}, &error);
    return sent.empty() ? 0 : sent[0].metadata->size;
  };
  // Deflate's block choices make the size skip values, more or fewer with each compressor and
  // content: look around the estimate, with other contents when it is not found.
  int64_t size = 0;
  for (unsigned seed = 3; seed < 23 && size != 2500; ++seed) {
    size_t n = 2000;
    size = size_of(n, seed);
    for (int i = 0; i < 8 && std::abs(2500 - size) > 3; ++i) {
      // The difference is added to the length and may be negative: a size of 2540 at n = 2340
      // leads to n = 2300 for the next try.
      n += 2500 - size;
      size = size_of(n, seed);
    }
    // Once the estimate is close, up to 81 neighbouring lengths are tried one by one, from n - 40
    // to n + 40.
    for (size_t m = n - 40; size != 2500 && m <= n + 40; ++m) size = size_of(m, seed);
  }
  ASSERT_EQ(error, "");
  ASSERT_EQ(size, 2500);
  // One metadata message and three chunks: 1024 + 1024 + 452 = 2500.
  ASSERT_EQ(sent.size(), 4u);
  const auto& meta = *sent[0].metadata;
  EXPECT_EQ(meta.app_name, "web");
  EXPECT_EQ(meta.app_rel_path, "apps/web");
  EXPECT_EQ(meta.checksum.size(), 64u);
  EXPECT_EQ(meta.env, (std::vector<pluginapi::EnvEntry>{{"A", "1"}, {"B", "x=y"}}));
  std::vector<size_t> sizes;
  for (size_t i = 1; i < sent.size(); ++i) {
    ASSERT_TRUE(sent[i].file && !sent[i].metadata);
    sizes.push_back(sent[i].file->chunk.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));

  // A chunk size that cannot carry data falls back to 1024 rather than never sending.
  for (const char* value : {"0", "-3"}) {
    setenv("VUVEDU_CMP_CHUNK_SIZE", value, 1);
    // The file is still the one found above and the environment is not part of the archive, so
    // four messages again mean chunks of 1024.
    EXPECT_EQ(Send({}, {}, &error).size(), 4u) << value;
  }
  setenv("VUVEDU_CMP_CHUNK_SIZE", "2000", 1);
  sent = Send({}, {}, &error);
  // The metadata, a chunk of 2000 bytes and the remaining 500.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].file->chunk.size(), 2000u);
}

TEST_F(CmpStreamTest, TarDoneIsToldBeforeSendingAndNothingIsLeftBehind) {
  Noise("apps/web/a.yaml", 100);
  auto done = std::make_shared<context::Channel<bool>>();
  std::string error;
  size_t received_at = 0;
  std::vector<pluginapi::AppStreamRequest> sent;
  auto st = SendRepoStream(context::Background(), repo_ + "/apps/web", repo_,
                           [&](const pluginapi::AppStreamRequest& m) -> errors::Status {
                             // Nothing is recorded yet at the first call, so a signal received
                             // here came before any message. The signal is sent and received on
                             // the same thread, so sending it must not wait for a receiver.
                             if (sent.empty()) {
                               auto v = done->Recv(context::Background());
                               EXPECT_TRUE(v && *v);
                               received_at = sent.size();
                               EXPECT_FALSE(done->Recv(context::Background()))
                                   << "closed after the one signal";
                             }
                             sent.push_back(m);
                             return {};
                           },
                           {}, {}, {WithTarDoneChan(done)});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(received_at, 0u);

  // The patterns cover the whole content of the repository, and the error comes before the first
  // message, so nothing is recorded.
  auto none = Send({}, {"apps", "*.yaml"}, &error);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(error, "no files to send(" + repo_ + ")");

  // The folder lies beside the repository. The archive is made before the path is compared, so
  // this failure comes from a repository that does have files to send.
  auto outside =
      SendRepoStream(context::Background(), root_ + "/elsewhere", repo_,
                     [](const pluginapi::AppStreamRequest&) { return errors::Status{}; }, {}, {});
  ASSERT_FALSE(outside);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(outside.error().message().rfind("error building app relative path: ", 0), 0u);

  // The context has ended before the call, but archiving takes no context, so the failure comes
  // from the first message and carries both errors.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto refused = SendRepoStream(
      ctx, repo_ + "/apps/web", repo_,
      [](const pluginapi::AppStreamRequest&) { return errors::Status(errors::Fail("EOF")); }, {},
      {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "error sending generate manifest metadata to cmp-server: EOF (stream ctx err: context "
            "canceled)");
}

// A real plugin sidecar on a Unix socket receives the stream and checks it.
TEST_F(CmpStreamTest, APluginSidecarAcceptsTheStream) {
  // 5000 bytes of noise need several chunks of the default size, so the plugin has to put the
  // archive together again.
  Noise("apps/web/a.yaml", 5000);
  std::ofstream(repo_ + "/apps/web/b.yaml") << "kind: B\n";
  manifestpeers::PluginSidecar plugin({});
  const std::string sock = root_ + "/p.sock";
  ASSERT_TRUE(plugin.Start(sock));
  auto client = cmpserver::apiclient::NewConfigManagementPluginClientSet(sock)
                    ->NewConfigManagementPluginClient();
  ASSERT_TRUE(client) << client.error().message();
  auto stream = client->second.ClientStream(context::Background(), pluginapi::kGenerateManifest);
  ASSERT_TRUE(stream);
  auto st = SendRepoStream(context::Background(), repo_ + "/apps/web", repo_,
                           [&](const pluginapi::AppStreamRequest& m) { return stream->Send(m); },
                           {"X=1"}, {});
  ASSERT_TRUE(st) << st.error().message();
  // The plugin's answer is read only after the sending side is closed, which marks the end of the
  // archive.
  auto resp = stream->CloseAndRecv();
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->manifests.size(), 3u);
  EXPECT_EQ(resp->manifests[1], "kind: B\n");
  auto got = plugin.Received();
  ASSERT_EQ(got.archives.size(), 1u);
  // The names are relative to the repository, not to the application folder.
  EXPECT_EQ(got.archives[0].files,
            (std::vector<std::string>{"apps/web/a.yaml", "apps/web/b.yaml"}));
  EXPECT_EQ(got.metadata[0].env, (std::vector<pluginapi::EnvEntry>{{"X", "1"}}));
  io::Close(*client->first);
}

}  // namespace
}  // namespace vuvedu::cmp
