/*
 * Carries an application's files as a compressed archive over message streams.
 * SendApplicationManifestQueryWithFiles sends a header with the query and checksum, then the
 * archive in chunks. On the receiving side, ReceiveApplicationManifestQueryWithFiles takes the
 * header off the stream, and SendRepoStream forwards the chunks that follow behind a request and
 * metadata. The header has to be read first, since SendRepoStream fails on a message without a
 * chunk.
 */
#include "util/manifeststream/stream.h"

#include "util/gofmt/gofmt.h"
#include "util/tgzstream/tgzstream.h"

namespace vuvedu::manifeststream {

errors::Status SendApplicationManifestQueryWithFiles(
    const context::Context& ctx, const ApplicationStreamSender& sender, std::string_view name,
    std::string_view app_namespace, const std::string& dir,
    const std::optional<std::vector<std::string>>& inclusions) {
  auto tgz = tgzstream::CompressFiles(dir, inclusions, std::nullopt);
  if (!tgz) return errors::Fail(gofmt::Errorf("failed to compress files: %w", tgz.error()));
  // Deletes the archive on each return from here on, failed sends included. It holds a reference
  // into `tgz`, which is declared earlier and therefore destroyed later.
  struct Remove {
    std::unique_ptr<tgzstream::ArchiveFile>& file;
    ~Remove() { tgzstream::CloseAndDelete(file); }
  } remove{tgz->file};
  if (tgz->count == 0) return errors::Fail("no files to send");

  appsvc::ApplicationManifestQueryWithFilesWrapper header;
  header.query = appsvc::ApplicationManifestQueryWithFiles{
      .name = std::string(name),
      .checksum = tgz->checksum,
      .app_namespace = std::string(app_namespace),
  };
  if (auto st = sender(header); !st) {
    return errors::Fail(gofmt::Errorf("failed to send manifest stream header: %w", st.error()));
  }
  appsvc::ApplicationManifestQueryWithFilesWrapper msg;
  msg.chunk.emplace();
  auto st = tgzstream::SendFile(ctx, *tgz->file, kChunkSize, [&](std::string_view chunk) {
    // The one message is reused: assign replaces the bytes of the previous chunk, and the query
    // stays unset.
    msg.chunk->chunk.assign(chunk.begin(), chunk.end());
    return sender(msg);
  });
  if (!st)
    return errors::Fail(gofmt::Errorf("failed to send manifest stream file: %w", st.error()));
  return {};
}

errors::Result<appsvc::ApplicationManifestQueryWithFiles> ReceiveApplicationManifestQueryWithFiles(
    const ApplicationStreamReceiver& receiver) {
  auto first = receiver();
  if (!first) return errors::Fail(gofmt::Errorf("failed to receive header: %w", first.error()));
  if (!*first || !(*first)->query) {
    return errors::Fail("error getting stream query: query is nil");
  }
  return std::move(*(*first)->query);
}

errors::Status SendRepoStream(const RepoStreamSender& sender,
                              const ApplicationStreamReceiver& receiver,
                              const repoapi::ManifestRequest& request, std::string_view checksum) {
  repoapi::ManifestRequestWithFiles out;
  out.request = request;
  if (auto st = sender(out); !st) {
    return errors::Fail(gofmt::Errorf("error sending request: %w", st.error()));
  }
  // Each message carries a single part, so the previous part is cleared before the next one is
  // set.
  out.request.reset();
  out.metadata = repoapi::ManifestFileMetadata{.checksum = std::string(checksum)};
  if (auto st = sender(out); !st) {
    return errors::Fail(gofmt::Errorf("error sending metadata: %w", st.error()));
  }
  out.metadata.reset();
  out.chunk.emplace();
  while (true) {
    auto next = receiver();
    if (!next) return errors::Fail(gofmt::Errorf("stream Recv error: %w", next.error()));
    // The end of the incoming stream is the normal finish, even if no chunk came.
    if (!*next) return {};
    if (!(*next)->chunk) return errors::Fail("error getting stream chunk: chunk is nil");
    out.chunk->chunk = std::move((*next)->chunk->chunk);
    if (auto st = sender(out); !st) {
      return errors::Fail(gofmt::Errorf("error sending chunk: %w", st.error()));
    }
  }
}

}  // namespace vuvedu::manifeststream
