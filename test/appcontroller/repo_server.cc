/*
 * Answers repository server calls in tests by running the program's manifest generation on local
 * files. The constructor puts one handler per call into a registry, and Start hands that registry
 * to a gRPC server on a loopback port, so Address needs a successful Start first. Unary manifest
 * requests go through Generate, which renders the folder or passes on to GenerateFromCheckout;
 * streamed archives are unpacked and rendered in their own handler. Handlers and the test's
 * setters share the record and the configured answers under one mutex, which is released before
 * rendering starts.
 */
#include "test/appcontroller/repo_server.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fmt/format.h"
#include "reposerver/repository/generate.h"
#include "test/gitserver/gitserver.h"
#include "test/manifestpeers/peers.h"
#include "util/context/context.h"
#include "util/tls/tls.h"
#include "util/util.h"

namespace vuvedu::testappcontroller {

FolderRepoServer::FolderRepoServer(std::string root, bool tls) : root_(std::move(root)), tls_(tls) {
  registry_.Unary(repoapi::kGenerateManifest,
                  [this](grpc::ServerCall&, const repoapi::ManifestRequest& request) {
                    return Generate(request);
                  });
  registry_.Unary(repoapi::kUpdateRevisionForPaths,
                  [this](grpc::ServerCall&, const repoapi::UpdateRevisionForPathsRequest& request)
                      -> errors::Result<repoapi::UpdateRevisionForPathsResponse> {
                    std::lock_guard lock(mu_);
                    record_.update_revision_for_paths.push_back(request);
                    return update_answer_;
                  });
  // The stream has a fixed order: one request, one metadata message, then chunks up to the end of
  // the stream. Anything out of order fails the call.
  registry_.ClientStream(
      repoapi::kGenerateManifestWithFiles,
      [this](grpc::ServerCall&, grpc::ServerReader<repoapi::ManifestRequestWithFiles>& in)
          -> errors::Result<repoapi::ManifestResponse> {
        auto first = in.Recv();
        if (!first) return errors::Fail(first.error());
        if (!*first || !(*first)->request) return errors::Fail("first message is no request");
        auto second = in.Recv();
        if (!second) return errors::Fail(second.error());
        if (!*second || !(*second)->metadata) return errors::Fail("second message is no metadata");
        std::string archive;
        // Each receive has three outcomes: an error fails the call, an empty optional marks the
        // end of the stream, and a message is appended if it is a chunk. A stream without chunks
        // leaves the archive empty.
        while (true) {
          auto next = in.Recv();
          if (!next) return errors::Fail(next.error());
          if (!*next) break;
          if (!(*next)->chunk) return errors::Fail("message after the metadata is no chunk");
          archive.append((*next)->chunk->chunk);
        }
        manifestpeers::ReceivedArchive received;
        auto dir =
            manifestpeers::VerifyAndUnpack(archive, (*second)->metadata->checksum, -1, received);
        if (!dir) return errors::Fail(dir.error());
        repoapi::ManifestRequest request = std::move(*(*first)->request);
        {
          // Recording comes after the archive has been verified, so a rejected upload leaves no
          // entry in `generate_with_files`.
          std::lock_guard lock(mu_);
          record_.generate_with_files.push_back(request);
        }
        // The unpacked directory serves as both application path and repository root, so the
        // source's own path is not joined on. The revision passed in is the hash of the served
        // folder, not of the archive.
        auto rendered = reposerver::repository::GenerateManifests(
            context::Background(), *dir, *dir, ContentRevision(), request, /*is_local=*/true,
            std::make_shared<git::NoopCredsStore>(), 0, nullptr, {});
        // The unpacked files go whether or not rendering succeeded. The error code overload keeps
        // a failed removal from throwing and replacing the result.
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
        return rendered;
      });
  registry_.Unary(repoapi::kGetAppDetails,
                  [this](grpc::ServerCall&, const repoapi::RepoServerAppDetailsQuery& query)
                      -> errors::Result<repoapi::RepoAppDetailsResponse> {
                    // A query without a source is handled as a default-constructed one, whereas
                    // Generate fails such a request.
                    v1alpha1::ApplicationSource source =
                        query.source ? *query.source : v1alpha1::ApplicationSource{};
                    auto type = reposerver::repository::GetAppSourceType(
                        context::Background(), source, root_ + "/" + source.path, root_,
                        query.app_name, query.enabled_source_types, {}, {});
                    if (!type) return errors::Fail(type.error());
                    return repoapi::RepoAppDetailsResponse{.type = *type};
                  });
  registry_.Unary(repoapi::kResolveRevision,
                  [this](grpc::ServerCall&, const repoapi::ResolveRevisionRequest& request)
                      -> errors::Result<repoapi::ResolveRevisionResponse> {
                    // ContentRevision does not take `mu_`, so it can be called while this
                    // non-recursive mutex is held; adding a lock there would deadlock here.
                    std::lock_guard lock(mu_);
                    record_.resolve.push_back(request);
                    return repoapi::ResolveRevisionResponse{
                        .revision = revision_.empty() ? ContentRevision() : revision_,
                        .ambiguous_revision = request.ambiguous_revision};
                  });
}

// Shutdown is called explicitly because `server_` is declared before the mutex and the record:
// left to member destruction it would go after them, although the handlers use both. The pointer
// is null when Start was not called or failed.
FolderRepoServer::~FolderRepoServer() {
  if (server_) server_->Shutdown();
}

errors::Status FolderRepoServer::Start() {
  // Port 0 lets the system pick a free port, so several servers can run side by side; Address
  // reads the chosen port back.
  grpc::ServerOptions opts{.address = "127.0.0.1:0"};
  if (tls_) {
    // Both names go into the certificate, so a client that checks the host can connect by either
    // one.
    auto pair = tls::GenerateX509KeyPair(
        {.hosts = {"localhost", "127.0.0.1"}, .organization = "test repository server"});
    if (!pair) return std::unexpected(pair.error());
    auto [cert, key] = tls::EncodeX509KeyPair(*pair);
    certificate_pem_ = cert;
    opts.tls = grpc::ServerTLS{cert, key};
  }
  auto server = grpc::Server::Start(registry_, opts);
  if (!server) return errors::Fail(server.error());
  server_ = std::move(*server);
  return {};
}

std::string FolderRepoServer::Address() const {
  return fmt::format("127.0.0.1:{}", server_->port());
}

void FolderRepoServer::SetRevision(std::string revision) {
  std::lock_guard lock(mu_);
  revision_ = std::move(revision);
}

void FolderRepoServer::SetVerifyResult(std::string output) {
  std::lock_guard lock(mu_);
  verify_result_ = std::move(output);
}

void FolderRepoServer::SetKustomizeBinary(std::string path) {
  std::lock_guard lock(mu_);
  kustomize_binary_ = std::move(path);
}

void FolderRepoServer::SetGenerateError(std::string path, std::string text) {
  std::lock_guard lock(mu_);
  // Storing an empty text instead of erasing would change the lookup in Generate: it would stop at
  // this path's entry and hide a failure set for all paths under "".
  if (text.empty()) {
    generate_errors_.erase(path);
  } else {
    generate_errors_[std::move(path)] = std::move(text);
  }
}

void FolderRepoServer::SetUpdateRevisionForPaths(repoapi::UpdateRevisionForPathsResponse answer) {
  std::lock_guard lock(mu_);
  update_answer_ = std::move(answer);
}

// Hands out a copy, so a test can inspect it while handlers go on recording.
RepoServerRecord FolderRepoServer::Received() const {
  std::lock_guard lock(mu_);
  return record_;
}

void FolderRepoServer::ClearReceived() {
  std::lock_guard lock(mu_);
  record_ = {};
}

std::string FolderRepoServer::ContentRevision() const {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  // A missing root sets `ec` and yields no files, so the result is then the hash of an empty text.
  // An error along the way ends the walk with the files found so far.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root_).string());
  }
  // Directory iteration has no defined order; sorting makes the same content give the same
  // revision.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) {
    std::ifstream in(fs::path(root_) / f, std::ios::binary);
    // The NUL after each name and each content keeps the boundaries in the hash. File "ab" holding
    // "c" and file "a" holding "bc" would both read "abc" without them.
    text += f + '\0' + std::string(std::istreambuf_iterator<char>(in), {}) + '\0';
  }
  return util::Sha256Hex(text).substr(0, 40);
}

void FolderRepoServer::ServeGitCheckouts() {
  std::lock_guard lock(mu_);
  git_checkouts_ = true;
}

errors::Result<repoapi::ManifestResponse> FolderRepoServer::GenerateFromCheckout(
    repoapi::ManifestRequest& request) {
  if (!request.application_source) return errors::Fail("request without a source");
  const auto& source = *request.application_source;
  std::string dir;
  {
    // The counter gives each request its own folder, "checkout-0", then "checkout-1", so
    // simultaneous requests do not clone into the same place. The lock covers only the numbering,
    // not the slow git work.
    std::lock_guard lock(mu_);
    dir = root_ + "/checkout-" + std::to_string(checkouts_++);
  }
  // Removes the checkout on every return below, including after a failed clone or checkout.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  // The git command runs in the root, which a test that only serves checkouts may not have
  // created.
  std::filesystem::create_directories(root_);
  if (auto cloned = testgit::Git(root_, {"clone", "--quiet", source.repo_url, dir}, {}); !cloned) {
    return errors::Fail(cloned.error());
  }
  const std::string target = source.target_revision.empty() ? "HEAD" : source.target_revision;
  if (auto checked = testgit::Git(dir, {"checkout", "--quiet", target}, {}); !checked) {
    return errors::Fail(checked.error());
  }
  auto commit = testgit::Git(dir, {"rev-parse", "HEAD"}, {});
  if (!commit) return errors::Fail(commit.error());
  std::string revision = *commit;
  // Git ends its output with a newline, which must not become part of the revision. The cast is
  // needed because `isspace` is undefined for negative char values.
  while (!revision.empty() && std::isspace(static_cast<unsigned char>(revision.back()))) {
    revision.pop_back();
  }
  // Normalising drops "." parts: "/r/checkout-0" joined with "./web" becomes "/r/checkout-0/web".
  const std::string path = (std::filesystem::path(dir) / source.path).lexically_normal().string();
  auto rendered = reposerver::repository::GenerateManifests(
      context::Background(), path, dir, revision, request, /*is_local=*/true,
      std::make_shared<git::NoopCredsStore>(), 0, nullptr, {});
  if (!rendered) return errors::Fail(rendered.error());
  rendered->revision = revision;
  return rendered;
}

// Takes the request by value because the kustomize program may be filled in below. That happens
// after recording, so the record holds the request as the client sent it.
errors::Result<repoapi::ManifestResponse> FolderRepoServer::Generate(
    repoapi::ManifestRequest request) {
  std::string revision, verify_result, failure;
  bool git_checkouts = false;
  {
    std::lock_guard lock(mu_);
    record_.generate.push_back(request);
    git_checkouts = git_checkouts_;
    revision = revision_;
    verify_result = verify_result_;
    const std::string path = request.application_source ? request.application_source->path : "";
    // The entry for the exact path wins over the one for all paths. With "web" set to "boom" and
    // "" set to "down", a source at "web" fails with "boom" and one at "api" with "down".
    for (const auto& key : {path, std::string()}) {
      if (auto it = generate_errors_.find(key); it != generate_errors_.end()) {
        failure = it->second;
        break;
      }
    }
    if (!kustomize_binary_.empty()) {
      if (!request.kustomize_options) request.kustomize_options.emplace();
      if (request.kustomize_options->binary_path.empty()) {
        request.kustomize_options->binary_path = kustomize_binary_;
      }
    }
  }
  // The request is already recorded at this point, so calls made to fail still show up in
  // Received.
  if (!failure.empty()) return errors::Fail(errors::Error(errors::Code::kUnknown, failure));
  if (git_checkouts) {
    auto rendered = GenerateFromCheckout(request);
    // On this branch the answer keeps the commit that was checked out; a revision fixed with
    // SetRevision is not used.
    if (rendered) rendered->verify_result = verify_result;
    return rendered;
  }
  // Hashing reads every file under the root, so it runs after the lock is released.
  if (revision.empty()) revision = ContentRevision();
  if (!request.application_source) return errors::Fail("request without a source");
  const std::string path =
      (std::filesystem::path(root_) / request.application_source->path).lexically_normal().string();
  auto rendered = reposerver::repository::GenerateManifests(
      context::Background(), path, root_, revision, request, /*is_local=*/true,
      std::make_shared<git::NoopCredsStore>(), 0, nullptr, {});
  if (!rendered) return errors::Fail(rendered.error());
  rendered->revision = revision;
  rendered->verify_result = verify_result;
  return rendered;
}

}  // namespace vuvedu::testappcontroller
