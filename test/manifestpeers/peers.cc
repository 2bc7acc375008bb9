/*
 * Two gRPC peers for tests: a plugin sidecar on a Unix socket and a repository server on a
 * loopback port. Their constructors register the handlers, and Start opens the server on that
 * registry. A handler records what it received under the mutex and answers from the options, from
 * a streamed archive or from real Git, depending on the call; Received returns a copy of the
 * record. Both peers check and unpack streamed archives through the same VerifyAndUnpack. The lock
 * is dropped before slow work such as running Git, so calls do not hold each other up.
 */
#include "test/manifestpeers/peers.h"

#include <fnmatch.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/exec/exec.h"
#include "util/gofmt/gofmt.h"
#include "util/io/files/tempdir.h"
#include "util/io/files/untgz.h"
#include "util/tls/tls.h"

namespace vuvedu::manifestpeers {
namespace {

namespace fs = std::filesystem;
namespace cmp = ::vuvedu::cmpserver::apiclient;
namespace repoapi = ::vuvedu::reposerver::apiclient;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Lower-case hex with two digits a byte, so 0x0a gives 0a. VerifyAndUnpack compares it as text,
// which means an upper-case checksum would not match.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  for (unsigned char b : md) hex += fmt::format("{:02x}", b);
  return hex;
}

errors::Error Invalid(std::string text) {
  return errors::Error(errors::Code::kInvalidArgument, std::move(text));
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The archive's chunks up to the end of the client's side; `chunk_of` gives a message's chunk,
// or null for a message of another kind.
template <typename Req, typename ChunkOf>
errors::Result<std::string> ReadChunks(grpc::ServerReader<Req>& in, ChunkOf chunk_of,
                                       ReceivedArchive& received) {
  std::string archive;
  while (true) {
    // Recv has three outcomes: an error, a message, or an empty value once the client has closed
    // its side, which completes the archive.
    auto next = in.Recv();
    if (!next) return errors::Fail(next.error());
    if (!*next) return archive;
    const codec::Bytes* chunk = chunk_of(**next);
    if (!chunk) return errors::Fail(Invalid("message after the metadata is no chunk"));
    // The sizes are kept next to the data so that a test can see how the sender split the archive:
    // 10 bytes sent as 4, 4 and 2 leave {4, 4, 2}.
    received.chunk_sizes.push_back(chunk->size());
    archive.append(*chunk);
  }
}

}  // namespace

// Checks the archive, unpacks it into a new temporary folder and adds the sorted relative paths of
// its files to `record`. On success the caller owns the folder and must remove it; when unpacking
// fails it is already gone.
errors::Result<std::string> VerifyAndUnpack(const std::string& archive, const std::string& checksum,
                                            int64_t size, ReceivedArchive& record) {
  // The hash covers the compressed bytes as received, so a bad archive is refused before anything
  // is written to disk.
  if (Sha256Hex(archive) != checksum) return errors::Fail(Invalid("checksum mismatch"));
  // A negative size means none was announced. With 10 announced and 8 received the text reads:
  // size mismatch: 10 announced, 8 received.
  if (size >= 0 && static_cast<int64_t>(archive.size()) != size) {
    return errors::Fail(
        Invalid(gofmt::Sprintf("size mismatch: %d announced, %d received", size, archive.size())));
  }
  auto dir = io::files::CreateTempDir("");
  if (!dir) return errors::Fail(dir.error());
  auto st = io::files::UntgzBytes(archive, *dir, {.max_total_size = 64 << 20, .max_files = 10000});
  if (!st) {
    fs::remove_all(*dir);
    return errors::Fail(Invalid(st.error().message()));
  }
  for (auto it = fs::recursive_directory_iterator(*dir); it != fs::end(it); ++it) {
    // is_regular_file follows symbolic links, so links need the second test to stay out of the
    // list.
    if (it->is_regular_file() && !it->is_symlink()) {
      record.files.push_back(fs::relative(it->path(), *dir).string());
    }
  }
  std::sort(record.files.begin(), record.files.end());
  return *dir;
}

// The handlers keep `this`, so the object must stay where it is while the server runs.
PluginSidecar::PluginSidecar(PluginOptions options) : options_(std::move(options)) {
  registry_.Unary(
      cmp::kCheckPluginConfiguration,
      [this](grpc::ServerCall&,
             const grpc::Empty&) -> errors::Result<cmp::CheckPluginConfigurationResponse> {
        std::lock_guard lock(mu_);
        ++record_.check_calls;
        return cmp::CheckPluginConfigurationResponse{
            .is_discovery_configured = options_.discovery_configured,
            .provide_git_creds = options_.provide_git_creds};
      });
  registry_.ClientStream(
      cmp::kMatchRepository,
      [this](grpc::ServerCall&, grpc::ServerReader<cmp::AppStreamRequest>& in)
          -> errors::Result<cmp::RepositoryResponse> {
        cmp::ManifestRequestMetadata meta;
        // Receive counts the call and hands over the unpacked folder, which this handler must
        // remove once it has looked inside.
        auto dir = Receive(in, meta, &PluginRecord::match_calls);
        if (!dir) return errors::Fail(dir.error());
        // Without the test for an empty name the path would be the application folder itself,
        // which exists, and every repository would match.
        bool supported = !options_.match_file.empty() &&
                         fs::exists(fs::path(*dir) / meta.app_rel_path / options_.match_file);
        fs::remove_all(*dir);
        // Called with no lock held and the folder gone, so the hook may call Received itself.
        if (options_.on_match) options_.on_match();
        return cmp::RepositoryResponse{.is_supported = supported,
                                       .is_discovery_enabled = options_.discovery_enabled};
      });
  registry_.ClientStream(cmp::kGenerateManifest,
                         [this](grpc::ServerCall&, grpc::ServerReader<cmp::AppStreamRequest>& in)
                             -> errors::Result<cmp::ManifestResponse> {
                           cmp::ManifestRequestMetadata meta;
                           auto dir = Receive(in, meta, &PluginRecord::generate_calls);
                           if (!dir) return errors::Fail(dir.error());
                           cmp::ManifestResponse out;
                           fs::path app = fs::path(*dir) / meta.app_rel_path;
                           std::vector<fs::path> yamls;
                           // Only files directly in the application folder with the exact
                           // extension .yaml count; deploy.yml and sub/a.yaml are left out.
                           for (const auto& e : fs::directory_iterator(app)) {
                             if (e.is_regular_file() && e.path().extension() == ".yaml")
                               yamls.push_back(e.path());
                           }
                           std::sort(yamls.begin(), yamls.end());
                           for (const auto& p : yamls) out.manifests.push_back(Slurp(p));
                           // One more manifest shows the test which environment reached the
                           // plugin: FOO=1 becomes the data entry FOO with value 1, and a repeated
                           // name keeps its last value.
                           nlohmann::json cm = {{"apiVersion", "v1"},
                                                {"kind", "ConfigMap"},
                                                {"metadata", {{"name", "plugin-env"}}},
                                                {"data", nlohmann::json::object()}};
                           for (const auto& e : meta.env) cm["data"][e.name] = e.value;
                           out.manifests.push_back(cm.dump());
                           fs::remove_all(*dir);
                           // Checked last, so an ordered failure still leaves the call, its
                           // metadata and its archive in the record.
                           if (!options_.generate_error.empty()) {
                             return errors::Fail(Invalid(options_.generate_error));
                           }
                           return out;
                         });
}

PluginSidecar::~PluginSidecar() {
  if (server_) server_->Shutdown();
}

errors::Status PluginSidecar::Start(const std::string& socket_path) {
  auto server = grpc::Server::Start(registry_, {.address = "unix:" + socket_path});
  if (!server) return errors::Fail(server.error());
  server_ = std::move(*server);
  return {};
}

PluginRecord PluginSidecar::Received() const {
  std::lock_guard lock(mu_);
  return record_;
}

// Reads a whole plugin stream: metadata first, then chunks. `calls` points to the counter of the
// calling method, such as match_calls. The counter rises even if the stream turns out bad, while
// metadata and archive are recorded only once everything has been accepted. The caller gets `meta`
// filled in and owns the returned folder.
errors::Result<std::string> PluginSidecar::Receive(grpc::ServerReader<cmp::AppStreamRequest>& in,
                                                   cmp::ManifestRequestMetadata& meta,
                                                   int PluginRecord::*calls) {
  {
    std::lock_guard lock(mu_);
    ++(record_.*calls);
  }
  auto first = in.Recv();
  if (!first) return errors::Fail(first.error());
  if (!*first || !(*first)->metadata) return errors::Fail(Invalid("first message is no metadata"));
  meta = *(*first)->metadata;
  ReceivedArchive received;
  auto archive = ReadChunks(
      in, [](const cmp::AppStreamRequest& m) { return m.file ? &m.file->chunk : nullptr; },
      received);
  if (!archive) return errors::Fail(archive.error());
  auto dir = VerifyAndUnpack(*archive, meta.checksum, meta.size, received);
  if (!dir) return dir;
  // Joining an absolute path replaces the base: /tmp/x joined with /etc is /etc, not /tmp/x/etc,
  // so it is refused before the folder test.
  if (meta.app_rel_path.starts_with("/") || !fs::is_directory(fs::path(*dir) / meta.app_rel_path)) {
    fs::remove_all(*dir);
    return errors::Fail(Invalid("application path not in the archive: " + meta.app_rel_path));
  }
  std::lock_guard lock(mu_);
  // Both lists grow under one lock, so entry i of each belongs to the same call.
  record_.metadata.push_back(meta);
  record_.archives.push_back(std::move(received));
  return dir;
}

// Each handler records the request before it answers, so refused requests show up too. The
// exception is GenerateManifestWithFiles, which records only after the archive has been accepted.
RepoServer::RepoServer(RepoServerOptions options) : options_(std::move(options)) {
  registry_.Unary(repoapi::kTestRepository,
                  [this](grpc::ServerCall&, const repoapi::TestRepositoryRequest& req)
                      -> errors::Result<repoapi::TestRepositoryResponse> {
                    {
                      // The braces end the lock before Git runs; a slow remote would otherwise
                      // block the other handlers and Received.
                      std::lock_guard lock(mu_);
                      record_.tested.push_back(req);
                    }
                    if (UsesGit(req.repo)) {
                      auto refs = LsRemote(*req.repo, options_.git_trust);
                      if (!refs) return errors::Fail(refs.error());
                    }
                    return repoapi::TestRepositoryResponse{.verified_repository = true};
                  });
  registry_.Unary(repoapi::kListRefs,
                  [this](grpc::ServerCall&,
                         const repoapi::ListRefsRequest& req) -> errors::Result<repoapi::Refs> {
                    {
                      std::lock_guard lock(mu_);
                      record_.list_refs.push_back(req);
                    }
                    if (UsesGit(req.repo)) return LsRemote(*req.repo, options_.git_trust);
                    return options_.refs;
                  });
  registry_.Unary(repoapi::kListOCITags,
                  [this](grpc::ServerCall&,
                         const repoapi::ListRefsRequest& req) -> errors::Result<repoapi::Refs> {
                    std::lock_guard lock(mu_);
                    record_.oci_tags.push_back(req);
                    return options_.oci_tags;
                  });
  registry_.Unary(repoapi::kListApps,
                  [this](grpc::ServerCall&,
                         const repoapi::ListAppsRequest& req) -> errors::Result<repoapi::AppList> {
                    std::lock_guard lock(mu_);
                    record_.list_apps.push_back(req);
                    return repoapi::AppList{.apps = options_.apps};
                  });
  registry_.Unary(repoapi::kGetHelmCharts,
                  [this](grpc::ServerCall&, const repoapi::HelmChartsRequest& req)
                      -> errors::Result<repoapi::HelmChartsResponse> {
                    std::lock_guard lock(mu_);
                    record_.helm_charts.push_back(req);
                    return options_.helm_charts;
                  });
  registry_.Unary(
      repoapi::kGenerateManifest,
      [this](grpc::ServerCall&,
             const repoapi::ManifestRequest& req) -> errors::Result<repoapi::ManifestResponse> {
        {
          std::lock_guard lock(mu_);
          record_.generated.push_back(req);
        }
        if (!options_.generate_error.empty()) {
          return errors::Fail(Invalid(options_.generate_error));
        }
        repoapi::ManifestResponse out;
        // Doubled braces are single ones to fmt. For the app_name web the object's metadata is
        // {"name":"web"}, so the answer shows which request it belongs to.
        out.manifests = {
            fmt::format(R"({{"apiVersion":"v1","kind":"ConfigMap","metadata":{{"name":"{}"}}}})",
                        req.app_name)};
        out.manifests.insert(out.manifests.end(), options_.extra_manifests.begin(),
                             options_.extra_manifests.end());
        out.namespace_ = req.namespace_;
        out.source_type = "Directory";
        return out;
      });
  registry_.Unary(repoapi::kGetAppDetails,
                  [this](grpc::ServerCall&, const repoapi::RepoServerAppDetailsQuery& req)
                      -> errors::Result<repoapi::RepoAppDetailsResponse> {
                    std::lock_guard lock(mu_);
                    record_.details.push_back(req);
                    if (options_.app_details) return *options_.app_details;
                    return repoapi::RepoAppDetailsResponse{.type = "Directory"};
                  });
  registry_.ClientStream(
      repoapi::kGenerateManifestWithFiles,
      [this](grpc::ServerCall&, grpc::ServerReader<repoapi::ManifestRequestWithFiles>& in)
          -> errors::Result<repoapi::ManifestResponse> {
        // The order is fixed: the request, the archive's metadata, then chunks until the client
        // closes its side. A stream that breaks it is refused and leaves no record.
        auto first = in.Recv();
        if (!first) return errors::Fail(first.error());
        if (!*first || !(*first)->request)
          return errors::Fail(Invalid("first message is no request"));
        auto second = in.Recv();
        if (!second) return errors::Fail(second.error());
        if (!*second || !(*second)->metadata) {
          return errors::Fail(Invalid("second message is no metadata"));
        }
        ReceivedArchive received;
        auto archive = ReadChunks(
            in,
            [](const repoapi::ManifestRequestWithFiles& m) {
              return m.chunk ? &m.chunk->chunk : nullptr;
            },
            received);
        if (!archive) return errors::Fail(archive.error());
        const std::string checksum = (*second)->metadata->checksum;
        // The forwarder announces the checksum only.
        auto dir = VerifyAndUnpack(*archive, checksum, -1, received);
        if (!dir) return errors::Fail(dir.error());
        fs::remove_all(*dir);
        repoapi::ManifestResponse out;
        out.manifests = received.files;
        if (options_.files_as_objects) {
          for (auto& file : out.manifests) {
            // For callers that parse manifests as objects: a/b.yaml becomes a ConfigMap whose
            // data.path is a/b.yaml.
            file = nlohmann::json{{"apiVersion", "v1"},
                                  {"kind", "ConfigMap"},
                                  {"metadata", {{"name", "file"}}},
                                  {"data", {{"path", file}}}}
                       .dump();
          }
        }
        out.manifests.insert(out.manifests.end(), options_.extra_manifests.begin(),
                             options_.extra_manifests.end());
        // Carries the name from the first message back, which shows that it arrived with the
        // archive.
        out.namespace_ = (*first)->request->app_name;
        out.source_type = "Directory";
        // Taken only for the appends, so receiving and unpacking do not hold up other calls. The
        // file list was copied above, so moving `received` leaves the answer whole.
        std::lock_guard lock(mu_);
        record_.requests.push_back(*(*first)->request);
        record_.checksums.push_back(checksum);
        record_.archives.push_back(std::move(received));
        return out;
      });
  registry_.Unary(repoapi::kGetRevisionMetadata,
                  [this](grpc::ServerCall&, const repoapi::RepoServerRevisionMetadataRequest& req)
                      -> errors::Result<v1alpha1::RevisionMetadata> {
                    {
                      std::lock_guard lock(mu_);
                      record_.revision_metadata.push_back(req);
                    }
                    if (!options_.git_dir.empty()) return GitRevisionMetadata(req.revision);
                    return v1alpha1::RevisionMetadata{.author = "test",
                                                      .message = "commit " + req.revision};
                  });
  registry_.Unary(
      repoapi::kGetRevisionChartDetails,
      [this](grpc::ServerCall&, const repoapi::RepoServerRevisionChartDetailsRequest& req)
          -> errors::Result<v1alpha1::ChartDetails> {
        std::lock_guard lock(mu_);
        record_.chart_details.push_back(req);
        return v1alpha1::ChartDetails{.description = "chart " + req.name + " " + req.revision};
      });
  registry_.Unary(
      repoapi::kGetOCIMetadata,
      [this](grpc::ServerCall&, const repoapi::RepoServerRevisionChartDetailsRequest& req)
          -> errors::Result<v1alpha1::OCIMetadata> {
        std::lock_guard lock(mu_);
        record_.oci_metadata.push_back(req);
        return v1alpha1::OCIMetadata{.version = req.revision};
      });
  registry_.Unary(repoapi::kResolveRevision,
                  [this](grpc::ServerCall&, const repoapi::ResolveRevisionRequest& req)
                      -> errors::Result<repoapi::ResolveRevisionResponse> {
                    std::lock_guard lock(mu_);
                    record_.resolved.push_back(req);
                    const std::string sha = ResolvedRevision(req.ambiguous_revision);
                    return repoapi::ResolveRevisionResponse{
                        .revision = sha,
                        .ambiguous_revision = req.ambiguous_revision + " (" + sha + ")"};
                  });
  registry_.Unary(repoapi::kGetGitDirectories,
                  [this](grpc::ServerCall&, const repoapi::GitDirectoriesRequest& req)
                      -> errors::Result<repoapi::GitDirectoriesResponse> {
                    {
                      std::lock_guard lock(mu_);
                      record_.git_directories.push_back(req);
                    }
                    auto dirs = GitTree(req.revision, /*directories=*/true);
                    if (!dirs) return errors::Fail(dirs.error());
                    return repoapi::GitDirectoriesResponse{.paths = std::move(*dirs)};
                  });
  registry_.Unary(
      repoapi::kGetGitFiles,
      [this](grpc::ServerCall&,
             const repoapi::GitFilesRequest& req) -> errors::Result<repoapi::GitFilesResponse> {
        {
          std::lock_guard lock(mu_);
          record_.git_files.push_back(req);
        }
        auto files = GitTree(req.revision, /*directories=*/false);
        if (!files) return errors::Fail(files.error());
        const int flags = req.new_git_file_globbing_enabled ? FNM_PATHNAME : 0;
        repoapi::GitFilesResponse out;
        for (const std::string& path : *files) {
          if (fnmatch(req.path.c_str(), path.c_str(), flags) != 0) continue;
          // Git reads revision:path as the file in that commit, so an uncommitted change is not
          // seen. One Git process runs for each match, and the first failure fails the whole call.
          auto content =
              exec::Run({.program = "git",
                         .args = {"-C", options_.git_dir, "show",
                                  (req.revision.empty() ? "HEAD" : req.revision) + ":" + path}});
          if (!content) return errors::Fail(content.error());
          out.map[path] = codec::Bytes(std::move(*content));
        }
        return out;
      });
}

errors::Result<std::vector<std::string>> RepoServer::GitTree(const std::string& revision,
                                                             bool directories) const {
  if (options_.git_dir.empty()) return errors::Fail(Invalid("no repository to read"));
  std::vector<std::string> args = {"-C", options_.git_dir, "ls-tree", "-r", "--name-only"};
  // -r descends into folders; -d then keeps the folders and drops the files. For a/b/c.yaml the
  // list is a and a/b instead of a/b/c.yaml.
  if (directories) args.push_back("-d");
  args.push_back(revision.empty() ? "HEAD" : revision);
  auto out = exec::Run({.program = "git", .args = std::move(args)});
  // Any failure of Git is reported as not found, an unknown revision included.
  if (!out) return errors::Fail(errors::Error(errors::Code::kNotFound, out.error().message()));
  std::vector<std::string> paths;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) paths.push_back(line);
  return paths;
}

// Asks Git for one commit and its tags. Needs options_.git_dir, which the calling handler has
// checked.
errors::Result<v1alpha1::RevisionMetadata> RepoServer::GitRevisionMetadata(
    const std::string& revision) const {
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", options_.git_dir});
    return exec::Run({.program = "git", .args = std::move(args)});
  };
  // Author, then the commit time in Unix seconds, then the message.
  auto log = git({"log", "-1", "--format=%an <%ae>%n%at%n%B", revision, "--"});
  if (!log) return errors::Fail(errors::Error(errors::Code::kNotFound, log.error().message()));
  std::istringstream lines(*log);
  v1alpha1::RevisionMetadata out;
  std::string seconds;
  std::getline(lines, out.author);
  std::getline(lines, seconds);
  // %at prints the author time as whole seconds, such as 86400 for one day after the epoch.
  out.date = codec::Time(std::chrono::seconds(std::stoll(seconds)));
  // The rest of the stream is the message, blank lines inside it included; the loop below cuts the
  // line ends at its end.
  out.message.assign(std::istreambuf_iterator<char>(lines), {});
  while (!out.message.empty() && out.message.back() == '\n') out.message.pop_back();
  auto tags = git({"tag", "--points-at", revision});
  if (!tags) return errors::Fail(tags.error());
  std::istringstream names(*tags);
  for (std::string tag; std::getline(names, tag);)
    if (!tag.empty()) out.tags.push_back(tag);
  return out;
}

std::string ResolvedRevision(const std::string& ambiguous) {
  // Stable and distinct per text; not a real commit.
  const size_t h = std::hash<std::string>{}(ambiguous);
  // With a 64-bit size_t the parts are 16 + 16 + 8 = 40 hex digits, the length of a SHA-1 commit
  // name. std::hash promises equal results only within one run of the program, so a test should
  // call this function rather than store its result.
  return fmt::format("{:016x}{:016x}{:08x}", h, h ^ 0x5bd1e995u, static_cast<uint32_t>(h >> 7));
}

bool RepoServer::UsesGit(const std::optional<v1alpha1::Repository>& repo) const {
  // An empty type counts as git. Other types, a missing repository and a server without real_git
  // get the configured or fixed answer.
  return options_.real_git && repo && (repo->type.empty() || repo->type == "git");
}

RepoServer::~RepoServer() {
  if (server_) server_->Shutdown();
}

errors::Status RepoServer::Start() {
  // Port 0 lets the system choose, so servers of parallel tests do not clash; Port and Address
  // tell the result.
  grpc::ServerOptions opts{.address = "127.0.0.1:0"};
  if (options_.tls) {
    auto pair = tls::GenerateX509KeyPair(
        {.hosts = {"localhost", "127.0.0.1"}, .organization = "test repository server"});
    if (!pair) return std::unexpected(pair.error());
    auto [cert, key] = tls::EncodeX509KeyPair(*pair);
    opts.tls = grpc::ServerTLS{cert, key};
  }
  auto server = grpc::Server::Start(registry_, opts);
  if (!server) return errors::Fail(server.error());
  server_ = std::move(*server);
  return {};
}

// Only after Start has succeeded: until then server_ is empty and must not be dereferenced.
std::string RepoServer::Address() const { return fmt::format("127.0.0.1:{}", server_->port()); }

int RepoServer::Port() const { return server_->port(); }

RepoRecord RepoServer::Received() const {
  // The copy is made under the lock, so a test can read it while handlers go on recording.
  std::lock_guard lock(mu_);
  return record_;
}

}  // namespace vuvedu::manifestpeers
