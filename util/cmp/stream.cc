/*
 * Packs a repository into an archive file, describes it in a metadata message and passes both to a
 * sender callback, the metadata first. SendRepoStream does it in one go: it starts from the
 * default chunk size, applies the caller's options in order, archives and then sends. The archive
 * belongs to the CompressedRepo, so that object has to live until the last chunk is sent.
 */
#include "util/cmp/stream.h"

#include "common/common.h"
#include "util/app/path/files.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::cmp {

SenderOption WithTarDoneChan(std::shared_ptr<context::Channel<bool>> ch) {
  // The pointer is copied, not moved out, so one option can be applied more than once.
  return [ch = std::move(ch)](SenderOptions& o) { o.tar_done = ch; };
}

errors::Result<CompressedRepo> GetCompressedRepoAndMetadata(
    const std::string& repo_path, const std::string& app_path, const std::vector<std::string>& env,
    const SenderOptions& options, const std::vector<std::string>& excluded_globs) {
  auto tgz = tgzstream::CompressFiles(repo_path, std::nullopt, excluded_globs);
  if (!tgz) return errors::Fail(gofmt::Errorf("error compressing repo files: %w", tgz.error()));
  CompressedRepo repo;
  // Ownership moves before the first check, so each early return below also deletes the archive.
  repo.file = std::move(tgz->file);
  if (tgz->count == 0) return errors::Fail(gofmt::Errorf("no files to send(%s)", repo_path));
  // A failed compression or an empty archive returns before this point, with the channel neither
  // told nor closed, so a receiver can't count on the signal when the call fails.
  if (options.tar_done) {
    options.tar_done->Send(true);
    options.tar_done->Close();
  }
  auto size = repo.file->Size();
  if (!size) return errors::Fail(gofmt::Errorf("error getting tgz stat: %w", size.error()));
  auto rel = app::path::RelativePath(app_path, repo_path);
  if (!rel) return errors::Fail(gofmt::Errorf("error building app relative path: %w", rel.error()));
  auto& meta = repo.metadata;
  {
    // Trailing slashes are dropped first: "/repo/apps/web/" gives "web". A lone "/" stays as it
    // is, and a path without a slash is its own name.
    std::string_view p = app_path;
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    size_t slash = p.rfind('/');
    meta.app_name =
        std::string(slash == std::string_view::npos || p.size() == 1 ? p : p.substr(slash + 1));
  }
  meta.app_rel_path = *rel;
  meta.checksum = tgz->checksum;
  meta.size = static_cast<int64_t>(*size);
  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    meta.env.push_back({.name = entry.substr(0, eq), .value = entry.substr(eq + 1)});
  }
  return repo;
}

errors::Status SendCompressedRepo(const context::Context& ctx, const CompressedRepo& repo,
                                  const StreamSender& sender, int64_t chunk_size) {
  pluginapi::AppStreamRequest msg;
  msg.metadata = repo.metadata;
  if (auto st = sender(msg); !st) {
    // The sender's error may be as bare as "EOF", so the context's error is added when there is
    // one.
    if (auto err = ctx.Err()) {
      return errors::Fail(gofmt::Errorf(
          "error sending generate manifest metadata to cmp-server: %w (stream ctx err: %w)",
          st.error(), *err));
    }
    return errors::Fail(
        gofmt::Errorf("error sending generate manifest metadata to cmp-server: %w", st.error()));
  }
  // One message object is reused for the whole archive. Clearing the metadata leaves only file
  // data in the later messages, and each chunk overwrites the previous one, so a sender that keeps
  // a message has to copy it.
  msg.metadata.reset();
  msg.file.emplace();
  auto st = tgzstream::SendFile(ctx, *repo.file, chunk_size, [&](std::string_view chunk) {
    msg.file->chunk.assign(chunk.begin(), chunk.end());
    return sender(msg);
  });
  if (!st)
    return errors::Fail(gofmt::Errorf("error sending tgz file to cmp-server: %w", st.error()));
  return {};
}

errors::Status SendRepoStream(const context::Context& ctx, const std::string& app_path,
                              const std::string& repo_path, const StreamSender& sender,
                              const std::vector<std::string>& env,
                              const std::vector<std::string>& excluded_globs,
                              const std::vector<SenderOption>& options) {
  SenderOptions opts{.chunk_size = common::GetCMPChunkSize()};
  for (const auto& apply : options) apply(opts);
  auto repo = GetCompressedRepoAndMetadata(repo_path, app_path, env, opts, excluded_globs);
  if (!repo) return errors::Fail(repo.error());
  return SendCompressedRepo(ctx, *repo, sender, opts.chunk_size);
}

}  // namespace vuvedu::cmp
