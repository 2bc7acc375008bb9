// Manifests-with-files streams: a local application folder travels as a gzip-compressed tar
// archive from the command line to the API server (GetManifestsWithFiles), which forwards it
// to the repository server (GenerateManifestWithFiles).
//
//   command line:
//     auto stream = apps.ClientStream(ctx, application::kGetManifestsWithFiles);
//     auto st = manifeststream::SendApplicationManifestQueryWithFiles(
//         ctx, [&](const auto& msg) { return stream->Send(msg); }, "guestbook", "", "./k8s",
//         std::vector<std::string>{"*.yaml", "*.yml", "*.json"});
//     auto response = stream->CloseAndRecv();
//
//   API server:
//     auto query = manifeststream::ReceiveApplicationManifestQueryWithFiles(recv);
//     ... check the caller's rights on query->name ...
//     auto st = manifeststream::SendRepoStream(send_to_repo, recv, request, query->checksum);
//
// On the wire, command line to API server: the query header, then the archive in chunks of
// kChunkSize bytes (the last holds the rest). API server to repository server: the request,
// the metadata with the checksum, then the same chunks in the same order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apiclient/application/application.h"
#include "reposerver/apiclient/repository.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::manifeststream {

inline constexpr size_t kChunkSize = 1024;

namespace appsvc = ::vuvedu::apiclient::application;
namespace repoapi = ::vuvedu::reposerver::apiclient;

// The client side of GetManifestsWithFiles.
using ApplicationStreamSender =
    std::function<errors::Status(const appsvc::ApplicationManifestQueryWithFilesWrapper&)>;
// The server side of GetManifestsWithFiles: the next message, nullopt at the end of the
// stream, or the receive error.
using ApplicationStreamReceiver = std::function<
    errors::Result<std::optional<appsvc::ApplicationManifestQueryWithFilesWrapper>>()>;
// The client side of GenerateManifestWithFiles.
using RepoStreamSender = std::function<errors::Status(const repoapi::ManifestRequestWithFiles&)>;

// Archives the files of `dir` whose base names match `inclusions` (folders always go) and
// sends the header (name, checksum, namespace) and the archive. The temporary archive is
// removed before returning. Errors: "failed to compress files: ...", "no files to send"
// (nothing is sent), "failed to send manifest stream header: ...", "failed to send manifest
// stream file: ..." around the chunk sender's errors ("client stream context error: ..." when
// `ctx` ends).
errors::Status SendApplicationManifestQueryWithFiles(
    const context::Context& ctx, const ApplicationStreamSender& sender, std::string_view name,
    std::string_view app_namespace, const std::string& dir,
    const std::optional<std::vector<std::string>>& inclusions);

// The query of the stream's first message. Errors: "failed to receive header: ...", "error
// getting stream query: query is nil" (no message, or a chunk first).
errors::Result<appsvc::ApplicationManifestQueryWithFiles> ReceiveApplicationManifestQueryWithFiles(
    const ApplicationStreamReceiver& receiver);

// Forwards the rest of the application stream (its first message already read) to the
// repository server after the request and the checksum; returns at the end of the application
// stream. Errors: "error sending request: ...", "error sending metadata: ...", "stream Recv
// error: ...", "error getting stream chunk: chunk is nil", "error sending chunk: ...".
errors::Status SendRepoStream(const RepoStreamSender& sender,
                              const ApplicationStreamReceiver& receiver,
                              const repoapi::ManifestRequest& request, std::string_view checksum);

}  // namespace vuvedu::manifeststream
