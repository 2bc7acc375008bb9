/*
 * Tests the sending and forwarding of manifest streams without a real API server. The fixture
 * gives each test its own source folder and its own TMPDIR, so the sender's temporary archive can
 * be observed and must be gone afterwards. The first two tests capture the sender's messages in a
 * vector, the forwarder test feeds a scripted receiver into the two server-side functions, and the
 * last one joins both halves over gRPC. In the forwarding tests the query must be read before
 * SendRepoStream runs, because both take messages from the same receiver.
 */
#include "util/manifeststream/stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "reposerver/apiclient/clientset.h"
#include "test/manifestpeers/peers.h"
#include "util/grpc/dial.h"
#include "util/grpc/server.h"
#include "util/io/files/tempdir.h"

namespace vuvedu::manifeststream {
namespace {

namespace fs = std::filesystem;
using Wrapper = appsvc::ApplicationManifestQueryWithFilesWrapper;

// Owns root_ with two folders below it: src_, which is archived, and tmp_, which TMPDIR names
// while a test runs.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created before TMPDIR is changed, so root_ itself does not end up inside tmp_ and TmpEmpty
    // sees only what the sender leaves there.
    auto dir = io::files::CreateTempDir("");
    ASSERT_TRUE(dir);
    root_ = *dir;
    // Archives are made in a temporary folder of this test's own, so that what is left behind
    // can be seen.
    tmp_ = root_ + "/tmp";
    src_ = root_ + "/src";
    fs::create_directories(tmp_);
    fs::create_directories(src_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // The variable must not outlive the folder it names, which the next line deletes.
    unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  // Writes n pseudo-random bytes. They hardly compress, so the archive grows by about one byte for
  // each byte of n, and the fixed seed makes the contents the same for the same n.
  void Noise(const std::string& name, size_t n) {
    std::mt19937 gen(7);
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    // The unnamed stream is closed at the end of this statement, so the file is complete on disk
    // before a test archives it.
    std::ofstream(src_ + "/" + name, std::ios::binary) << data;
  }
  // Runs the sender over src_ and returns the messages it handed out, including those sent before
  // a failure. On success `error` becomes empty. Each message is recorded before on_send runs, so
  // one whose callback cancels the context is still counted.
  std::vector<Wrapper> Send(const context::Context& ctx, std::string* error = nullptr,
                            const std::function<void(const Wrapper&)>& on_send = nullptr) {
    std::vector<Wrapper> sent;
    auto st = SendApplicationManifestQueryWithFiles(
        ctx,
        [&](const Wrapper& m) -> errors::Status {
          sent.push_back(m);
          if (on_send) on_send(m);
          return {};
        },
        "guestbook", "team-a", src_, std::vector<std::string>{"*.yaml"});
    if (error) *error = st ? "" : st.error().message();
    return sent;
  }
  bool TmpEmpty() const { return fs::is_empty(tmp_); }
  std::string root_, tmp_, src_;
};

TEST_F(StreamTest, HeaderThenChunksOf1024AndTheRest) {
  // Grow a file until its archive is exactly 2500 bytes long.
  std::vector<Wrapper> sent;
  // Rewrites a.yaml with n bytes, sends it and adds up the chunk sizes, which gives the archive's
  // length. Message 0 is the header and has no chunk, so the sum starts at 1.
  auto size_of = [&](size_t n) {
    Noise("a.yaml", n);
    // The same times on every entry, so that the archive's size depends on the contents alone.
    const auto t = fs::file_time_type(std::chrono::seconds(1700000000));
    fs::last_write_time(src_, t);
    fs::last_write_time(src_ + "/a.yaml", t);
    sent = Send(context::Background());
    long size = 0;
    for (size_t i = 1; i < sent.size(); ++i) size += static_cast<long>(sent[i].chunk->chunk.size());
    return size;
  };
  size_t n = 2000;
  long archive_size = size_of(n);
  for (int i = 0; i < 8 && std::abs(2500 - archive_size) > 3; ++i) {
    // Corrects n by the remaining difference; with an archive of 2210 bytes, n grows by 290. A
    // negative difference also works, since the unsigned addition wraps round to the smaller
    // value.
    n += 2500 - archive_size;
    archive_size = size_of(n);
  }
  // Deflate's block choices make the size skip a value now and then: look around.
  for (size_t m = n - 40; archive_size != 2500 && m <= n + 40; ++m) archive_size = size_of(m);
  ASSERT_EQ(archive_size, 2500);
  // The header and three chunks: 2500 = 1024 + 1024 + 452.
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_TRUE(sent[0].query && !sent[0].chunk);
  EXPECT_EQ(sent[0].query->name, "guestbook");
  EXPECT_EQ(sent[0].query->app_namespace, "team-a");
  EXPECT_EQ(sent[0].query->project, "");
  // Only the length is checked here; the end-to-end test compares the value that arrives with the
  // one sent.
  EXPECT_EQ(sent[0].query->checksum.size(), 64u);
  std::vector<size_t> sizes;
  for (size_t i = 1; i < sent.size(); ++i) {
    ASSERT_TRUE(sent[i].chunk && !sent[i].query);
    sizes.push_back(sent[i].chunk->chunk.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));
  EXPECT_TRUE(TmpEmpty()) << "the archive and its folder are removed";
}

TEST_F(StreamTest, NoFilesToSendAndACancelledContext) {
  fs::create_directories(src_ + "/only/folders");
  // The link's name matches *.yaml, yet neither a link nor a folder counts as a file to send. The
  // link can be created whether or not its target exists.
  fs::create_symlink("/etc/hostname", src_ + "/link.yaml");
  std::string error;
  auto sent = Send(context::Background(), &error);
  EXPECT_EQ(error, "no files to send");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(TmpEmpty());

  // Random bytes of this length need several chunks, so a sender that ignored the cancellation
  // would visibly send more than the header.
  Noise("a.yaml", 5000);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The context ends while the header is being sent. The chunk sender must notice that before its
  // first chunk, which leaves one message and the context error.
  sent = Send(ctx, &error, [c = cancel](const Wrapper&) { c(); });
  EXPECT_EQ(error,
            "failed to send manifest stream file: client stream context error: context canceled");
  ASSERT_EQ(sent.size(), 1u) << "only the header went out";
  EXPECT_TRUE(TmpEmpty());

  // a.yaml from the step above is still in src_; without it the call would end with "no files to
  // send" and never reach the failing sender.
  auto failing = SendApplicationManifestQueryWithFiles(
      context::Background(), [](const Wrapper&) { return errors::Status(errors::Fail("closed")); },
      "a", "", src_, std::nullopt);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "failed to send manifest stream header: closed");
}

// Query and Chunk each build a message with exactly one of the two parts set, as on the wire.
Wrapper Query() { return Wrapper{.query = appsvc::ApplicationManifestQueryWithFiles{.name = "a"}}; }
Wrapper Chunk(std::string bytes) {
  return Wrapper{.chunk = appsvc::FileChunk{.chunk = codec::Bytes(bytes.begin(), bytes.end())}};
}

TEST(Forwarder, ReceivesTheQueryAndForwardsChunksInOrder) {
  using Msg = errors::Result<std::optional<Wrapper>>;
  // Makes a receiver that plays back msgs. Passing it as an ApplicationStreamReceiver copies the
  // lambda, so the position is held in a shared_ptr: SendRepoStream then continues after the query
  // instead of reading it again.
  auto receiver = [](std::vector<Msg> msgs) {
    auto queue = std::make_shared<std::vector<Msg>>(std::move(msgs));
    auto pos = std::make_shared<size_t>(0);
    return [queue, pos]() -> Msg {
      // Past the last message the receiver reports the end of the stream, as often as it is asked.
      if (*pos >= queue->size()) return std::optional<Wrapper>();
      return (*queue)[(*pos)++];
    };
  };
  {
    auto recv = receiver({Query(), Chunk("one"), Chunk("two"), Chunk("3")});
    auto query = ReceiveApplicationManifestQueryWithFiles(recv);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->name, "a");
    std::vector<repoapi::ManifestRequestWithFiles> out;
    auto st = SendRepoStream(
        [&](const repoapi::ManifestRequestWithFiles& m) -> errors::Status {
          out.push_back(m);
          return {};
        },
        recv, repoapi::ManifestRequest{.app_name = "a"}, "sum");
    ASSERT_TRUE(st) << st.error().message();
    // The request, the metadata and three chunks; the query was consumed earlier and is not
    // forwarded.
    ASSERT_EQ(out.size(), 5u);
    ASSERT_TRUE(out[0].request && !out[0].metadata && !out[0].chunk);
    EXPECT_EQ(out[0].request->app_name, "a");
    ASSERT_TRUE(out[1].metadata && !out[1].request && !out[1].chunk);
    EXPECT_EQ(out[1].metadata->checksum, "sum");
    // The forwarder passes on the checksum only and leaves the size at zero.
    EXPECT_EQ(out[1].metadata->size, 0);
    std::string joined;
    for (size_t i = 2; i < out.size(); ++i) {
      ASSERT_TRUE(out[i].chunk && !out[i].request && !out[i].metadata);
      // The separator makes chunk boundaries visible: merging the first two chunks would give
      // "onetwo|3|".
      joined += std::string(out[i].chunk->chunk.begin(), out[i].chunk->chunk.end()) + "|";
    }
    EXPECT_EQ(joined, "one|two|3|");
  }

  // One failing exchange: the messages received, the send that is refused and the full error text
  // expected.
  struct Case {
    std::string name;
    std::vector<Msg> msgs;
    // Counted from 0 in the order of sending: 0 is the request, 1 the metadata and 2 the first
    // chunk.
    int fail_send_at;  // -1: never
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a chunk first", {Chunk("x")}, -1, "error getting stream query: query is nil"},
      {"nothing at all", {}, -1, "error getting stream query: query is nil"},
      {"receive error first", {errors::Fail("broken")}, -1, "failed to receive header: broken"},
      {"a query later",
       {Query(), Chunk("x"), Query()},
       -1,
       "error getting stream chunk: chunk is nil"},
      {"receive error later", {Query(), errors::Fail("reset")}, -1, "stream Recv error: reset"},
      {"request refused", {Query(), Chunk("x")}, 0, "error sending request: down"},
      {"metadata refused", {Query(), Chunk("x")}, 1, "error sending metadata: down"},
      {"chunk refused", {Query(), Chunk("x")}, 2, "error sending chunk: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recv = receiver(c.msgs);
    auto query = ReceiveApplicationManifestQueryWithFiles(recv);
    errors::Status st;
    if (!query) {
      // Without a query nothing is forwarded, so the receive error is the result of the whole
      // exchange.
      st = errors::Fail(query.error());
    } else {
      int sends = 0;
      st = SendRepoStream(
          [&](const repoapi::ManifestRequestWithFiles&) -> errors::Status {
            // Compares the index before raising it, so the first send is 0 and -1 never matches.
            if (sends++ == c.fail_send_at) return errors::Fail("down");
            return {};
          },
          recv, {}, "sum");
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

// The command line streams to an API server stand-in over gRPC, which forwards to the test
// repository server; that one checks the checksum and unpacks the archive within bounds.
TEST_F(StreamTest, EndToEndThroughTheForwarderToARepositoryServer) {
  // The 4000 random bytes make the archive span several chunks, sub/b.yaml needs a descent into a
  // folder, and notes.txt does not match *.yaml and must not arrive.
  Noise("a.yaml", 4000);
  fs::create_directories(src_ + "/sub");
  Noise("sub/b.yaml", 100);
  Noise("notes.txt", 100);
  manifestpeers::RepoServer repo;
  ASSERT_TRUE(repo.Start());
  auto set =
      reposerver::apiclient::NewRepoServerClientset(repo.Address(), 0, {.disable_tls = true});

  grpc::Registry registry;
  registry.ClientStream(
      appsvc::kGetManifestsWithFiles,
      [&](grpc::ServerCall& call,
          grpc::ServerReader<Wrapper>& in) -> errors::Result<repoapi::ManifestResponse> {
        ApplicationStreamReceiver recv = [&] { return in.Recv(); };
        auto query = ReceiveApplicationManifestQueryWithFiles(recv);
        if (!query) return errors::Fail(query.error());
        auto client = set->NewRepoServerClient();
        if (!client) return errors::Fail(client.error());
        // The onward stream runs under the incoming call's context, which ties it to the command
        // line's call.
        auto stream =
            client->second.ClientStream(call.context(), repoapi::kGenerateManifestWithFiles);
        if (!stream) return errors::Fail(stream.error());
        auto st =
            SendRepoStream([&](const auto& m) { return stream->Send(m); }, recv,
                           repoapi::ManifestRequest{.app_name = query->name}, query->checksum);
        if (!st) return errors::Fail(st.error());
        // Called once SendRepoStream has seen the end of the incoming stream, so all chunks are
        // out before the answer is awaited.
        auto resp = stream->CloseAndRecv();
        io::Close(*client->first);
        return resp;
      });
  auto server = grpc::Server::Start(registry, {});
  ASSERT_TRUE(server);
  auto conn =
      grpc::BlockingNewClient(context::Background(), "tcp",
                              fmt::format("127.0.0.1:{}", (*server)->port()), std::nullopt, {});
  ASSERT_TRUE(conn) << conn.error().message();
  auto stream = grpc::OpenClientStream(*conn, appsvc::kGetManifestsWithFiles,
                                       grpc::CallOptions{.ctx = context::Background()});
  ASSERT_TRUE(stream);
  std::vector<size_t> sent_sizes;
  std::string checksum;
  auto st = SendApplicationManifestQueryWithFiles(
      context::Background(),
      [&](const Wrapper& m) {
        if (m.chunk) sent_sizes.push_back(m.chunk->chunk.size());
        if (m.query) checksum = m.query->checksum;
        return stream->Send(m);
      },
      "guestbook", "", src_, std::vector<std::string>{"*.yaml"});
  ASSERT_TRUE(st) << st.error().message();
  auto resp = stream->CloseAndRecv();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->manifests, (std::vector<std::string>{"a.yaml", "sub/b.yaml"}));
  // "guestbook" entered only as the query's name, so seeing it here shows that the name passed
  // through both hops.
  EXPECT_EQ(resp->namespace_, "guestbook");

  auto got = repo.Received();
  ASSERT_EQ(got.requests.size(), 1u);
  EXPECT_EQ(got.checksums[0], checksum);
  // Equal lists mean that the forwarder neither merged nor split chunks.
  EXPECT_EQ(got.archives[0].chunk_sizes, sent_sizes);
  (*server)->Shutdown();
}

}  // namespace
}  // namespace vuvedu::manifeststream
