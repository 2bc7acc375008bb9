// The stream that hands a repository to a configuration-management plugin: one metadata
// message (application name and path, checksum, size, environment), then the repository as a
// gzip-compressed tar archive in chunks of VUVEDU_CMP_CHUNK_SIZE bytes (default 1024).
//
//   auto stream = plugin.ClientStream(ctx, cmpserver::apiclient::kGenerateManifest);
//   auto st = cmp::SendRepoStream(ctx, "/repo/apps/web", "/repo",
//                                 [&](const auto& msg) { return stream->Send(msg); }, env,
//                                 excluded_globs, {cmp::WithTarDoneChan(done)});
//   auto response = stream->CloseAndRecv();
//
// One archive may serve several streams, one after the other (a repository offered to every
// plugin during discovery): make it with GetCompressedRepoAndMetadata and send it with
// SendCompressedRepo.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmpserver/apiclient/plugin.h"
#include "util/context/channel.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/tgzstream/tgzstream.h"

namespace vuvedu::cmp {

namespace pluginapi = ::vuvedu::cmpserver::apiclient;

struct SenderOptions {
  // Bytes per file message; 0 or less falls back to 1024.
  int64_t chunk_size = 0;
  // Told true (then closed) once the archive is written, before anything is sent.
  std::shared_ptr<context::Channel<bool>> tar_done;
};
using SenderOption = std::function<void(SenderOptions&)>;

SenderOption WithTarDoneChan(std::shared_ptr<context::Channel<bool>> ch);

// The client side of the plugin's client streams.
using StreamSender = std::function<errors::Status(const pluginapi::AppStreamRequest&)>;

// A repository archive and the metadata that announces it. The archive and its folder are
// removed when this goes away.
struct CompressedRepo {
  std::unique_ptr<tgzstream::ArchiveFile> file;
  pluginapi::ManifestRequestMetadata metadata;

  CompressedRepo() = default;
  CompressedRepo(CompressedRepo&&) = default;
  CompressedRepo& operator=(CompressedRepo&&) = default;
  ~CompressedRepo() { tgzstream::CloseAndDelete(file); }
};

// Archives everything under `repo_path` but what matches `excluded_globs` and describes it:
// the base name of `app_path`, its path relative to `repo_path`, the checksum, the size and
// the environment entries (each "NAME=value" split at its first "="; entries without one are
// dropped). Errors: "error compressing repo files: ...", "no files to send(%s)", "error getting
// tgz stat: ...", "error building app relative path: ...".
errors::Result<CompressedRepo> GetCompressedRepoAndMetadata(
    const std::string& repo_path, const std::string& app_path, const std::vector<std::string>& env,
    const SenderOptions& options, const std::vector<std::string>& excluded_globs);

// Sends the metadata, then the archive. Errors: "error sending generate manifest metadata to
// cmp-server: ..." (with " (stream ctx err: ...)" when `ctx` has ended), "error sending tgz file
// to cmp-server: ..." around the chunk sender's errors.
errors::Status SendCompressedRepo(const context::Context& ctx, const CompressedRepo& repo,
                                  const StreamSender& sender, int64_t chunk_size);

// Archives the repository and sends it: GetCompressedRepoAndMetadata then SendCompressedRepo,
// the chunk size from VUVEDU_CMP_CHUNK_SIZE unless an option sets it. The archive is removed
// when this returns.
errors::Status SendRepoStream(const context::Context& ctx, const std::string& app_path,
                              const std::string& repo_path, const StreamSender& sender,
                              const std::vector<std::string>& env,
                              const std::vector<std::string>& excluded_globs,
                              const std::vector<SenderOption>& options = {});

}  // namespace vuvedu::cmp
