/*
 * Finds out which tool handles an application folder, asking plugin sockets first and looking at
 * file names second. AppType takes the "." entry of what Discover returns; Discover asks
 * DetectConfigManagementPlugin without a name and walks the tree when no plugin is found.
 * Detection puts one socket at a time through CmpSupports, which calls MatchRepositoryCMP for
 * plugins that judge repositories. One SharedRepo per detection holds the archive those calls
 * send. Connections of rejected plugins are closed on the way, while the accepted one passes to
 * the caller, who has to close it.
 */
#include "util/app/discovery/discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "common/common.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "util/app/path/files.h"
#include "util/cmp/stream.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::app::discovery {
namespace {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace pluginapi = ::vuvedu::cmpserver::apiclient;

// The calls below use severity 2 for failures and 1 for debug messages.
log::Entry SecurityLog(int severity) {
  return log::WithFields({{"security", severity}, {"CWE", 775}});
}

// The repository archive of one detection, made when the first plugin needs it and offered
// to every plugin asked after that.
class SharedRepo {
 public:
  SharedRepo(std::string app_path, std::string repo_path, const std::vector<std::string>& env,
             const std::vector<std::string>& excluded_globs)
      : app_path_(std::move(app_path)),
        repo_path_(std::move(repo_path)),
        env_(env),
        excluded_globs_(excluded_globs) {}

  // Packs the repository on the first call and remembers the outcome, failure included: later
  // plugins get the same error without another attempt. The pointer refers to a member, so it is
  // valid only as long as this object lives.
  errors::Result<const cmp::CompressedRepo*> Get() {
    if (!made_) {
      // Set before the attempt, so that a failed one counts as made too.
      made_ = true;
      auto repo =
          cmp::GetCompressedRepoAndMetadata(repo_path_, app_path_, env_, {}, excluded_globs_);
      if (repo) {
        repo_ = std::move(*repo);
      } else {
        error_ = repo.error();
      }
    }
    if (error_) return errors::Fail(*error_);
    return &*repo_;
  }
  const std::string& repo_path() const { return repo_path_; }

 private:
  std::string app_path_, repo_path_;
  // These two are references to the caller's lists, which must outlive this object; the paths are
  // held as copies.
  const std::vector<std::string>& env_;
  const std::vector<std::string>& excluded_globs_;
  bool made_ = false;
  // Once Get has run, exactly one of the archive and the error is set.
  std::optional<cmp::CompressedRepo> repo_;
  std::optional<errors::Error> error_;
};

// The plugin's two answers are kept apart because a refusal means less when the plugin does not
// take part in discovery: a named plugin is then used all the same.
struct MatchAnswer {
  bool is_supported = false;
  bool is_discovery_enabled = false;
};

// Asks one plugin whether it supports the repository: opens a stream, sends the archive in chunks
// and reads a single answer. The connection stays open on failure, since closing it is left to
// CmpSupports.
errors::Result<MatchAnswer> MatchRepositoryCMP(
    const context::Context& ctx, const pluginapi::ConfigManagementPluginServiceClient& client,
    SharedRepo& repo) {
  // Client streams of plugins are never retried: the connection's retry covers unary calls only.
  auto stream = client.ClientStream(ctx, pluginapi::kMatchRepository);
  if (!stream)
    return errors::Fail(gofmt::Errorf("error getting stream client: %w", stream.error()));
  // Fetched after the stream is open, so a plugin that cannot be reached does not cause the
  // repository to be packed.
  auto archive = repo.Get();
  // A failed archive is folded into the same status as a failed send, so both reach the cancel
  // below.
  errors::Status sent =
      archive ? cmp::SendCompressedRepo(
                    ctx, **archive,
                    [&](const pluginapi::AppStreamRequest& m) { return stream->Send(m); },
                    common::GetCMPChunkSize())
              : errors::Status(errors::Fail(archive.error()));
  if (!sent) {
    // Ends the call explicitly, because the plugin has an open stream and would otherwise go on
    // expecting the rest of the archive.
    stream->Cancel();
    return errors::Fail(gofmt::Errorf("error sending stream: %w", sent.error()));
  }
  auto resp = stream->CloseAndRecv();
  if (!resp)
    return errors::Fail(gofmt::Errorf("error receiving stream response: %w", resp.error()));
  return MatchAnswer{resp->is_supported, resp->is_discovery_enabled};
}

// The plugin on `file_name` in `socket_dir` when it is to be used, nullopt when it is not.
errors::Result<std::optional<PluginClient>> CmpSupports(const context::Context& ctx,
                                                        const std::string& socket_dir, bool named,
                                                        const std::string& file_name,
                                                        SharedRepo& repo) {
  const std::string abs_dir = path::AbsPath(socket_dir);
  const std::string socket_path = abs_dir + "/" + file_name;
  // For a named plugin the file name comes from the caller, and one containing "../" could point
  // out of the folder. The check therefore stands before the connection is made.
  if (!path::Inbound(socket_path, abs_dir)) {
    log::Errorf("invalid socket file path, %v is outside plugin socket dir %v", file_name, abs_dir);
    return errors::Fail(gofmt::Errorf(
        "invalid socket file path, %q is outside plugin socket dir %q", file_name, abs_dir));
  }
  auto conn =
      pluginapi::NewConfigManagementPluginClientSet(socket_path)->NewConfigManagementPluginClient();
  if (!conn) {
    SecurityLog(2).Errorf("error dialing to cmp-server for plugin %s, %v", file_name, conn.error());
    return errors::Fail(
        gofmt::Errorf("error dialing to cmp-server for plugin %s: %w", file_name, conn.error()));
  }
  // From here on this function owns the connection: each path that does not return `plugin` closes
  // it first, and a new return must do likewise.
  PluginClient plugin{std::move(conn->first), std::move(conn->second)};
  auto config = plugin.client.Call(ctx, pluginapi::kCheckPluginConfiguration, grpc::Empty{});
  if (!config) {
    log::Errorf("error checking plugin configuration %s, %v", file_name, config.error());
    io::Close(*plugin.closer);
    return errors::Fail(
        gofmt::Errorf("error checking plugin configuration %s: %w", file_name, config.error()));
  }
  if (config->is_discovery_configured) {
    auto match = MatchRepositoryCMP(ctx, plugin.client, repo);
    if (!match) {
      SecurityLog(2).Errorf("repository %s is not the match because %v", repo.repo_path(),
                            match.error());
      io::Close(*plugin.closer);
      return errors::Fail(gofmt::Errorf("error checking repository support for plugin %s: %w",
                                        file_name, match.error()));
    }
    // An unnamed plugin needs a clear yes. A named one is also used on supported = false with
    // discovery = false, but supported = false with discovery = true is a real refusal and gives
    // nullopt.
    if (match->is_supported || (named && !match->is_discovery_enabled)) {
      return std::optional<PluginClient>(std::move(plugin));
    }
    SecurityLog(1).Debugf("Response from socket file %s does not support %v", file_name,
                          repo.repo_path());
    io::Close(*plugin.closer);
    return std::optional<PluginClient>();
  }
  // A plugin without discovery rules cannot claim a repository by itself, so it is used when asked
  // for by name and passed over in a search.
  if (named) return std::optional<PluginClient>(std::move(plugin));
  io::Close(*plugin.closer);
  return std::optional<PluginClient>();
}

}  // namespace

bool IsManifestGenerationEnabled(std::string_view source_type, const EnabledSourceTypes& enabled) {
  // The map's default ordering has no lookup by string_view, hence the temporary string. find,
  // unlike operator[], adds no entry for a missing type.
  auto it = enabled.find(std::string(source_type));
  return it == enabled.end() || it->second;
}

bool IsKustomization(std::string_view name) {
  return name == "kustomization.yaml" || name == "kustomization.yml" || name == "Kustomization";
}

// With a name, one socket is tried and the folder is not listed. Without one, the sockets are
// tried in turn until a plugin accepts, and those after it are not contacted.
errors::Result<PluginClient> DetectConfigManagementPlugin(
    const context::Context& ctx, std::string_view app_path, std::string_view repo_path,
    std::string_view plugin_name, const std::vector<std::string>& env,
    const std::vector<std::string>& excluded_globs) {
  const std::string socket_dir = common::GetPluginSockFilePath();
  SecurityLog(1).Debugf("pluginSockFilePath is: %s", socket_dir);
  SharedRepo repo(std::string(app_path), std::string(repo_path), env, excluded_globs);

  if (!plugin_name.empty()) {
    auto found = CmpSupports(ctx, socket_dir, true, gofmt::Sprintf("%v.sock", plugin_name), repo);
    // There are three outcomes: a plugin, an error, or success holding nullopt for a refusal. The
    // last two give the same message, but only an error has a cause to append.
    if (found && *found) return std::move(**found);
    if (!found) {
      return errors::Fail(gofmt::Errorf(
          "could not find cmp-server plugin with name %q supporting the given repository: %w",
          plugin_name, found.error()));
    }
    return errors::Fail(gofmt::Errorf(
        "could not find cmp-server plugin with name %q supporting the given repository",
        plugin_name));
  }

  // The names are gathered first, and the inner scope closes the folder before any plugin is
  // contacted.
  std::vector<std::string> sockets;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(socket_dir.c_str()), &::closedir);
    if (!dir) {
      return errors::Fail(
          gofmt::Errorf("failed to list all plugins in dir: %w",
                        errors::New("open {}: {}", socket_dir, io::ErrnoText(errno))));
    }
    while (struct dirent* ent = ::readdir(dir.get())) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // lstat does not follow links, so a symbolic link to a socket is skipped, as are ordinary
      // files and entries that vanished since they were listed.
      if (::lstat((socket_dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        sockets.push_back(std::move(name));
      }
    }
  }
  // readdir promises no order. Sorting makes the choice repeatable when several plugins would
  // accept: "a.sock" is asked before "b.sock".
  std::sort(sockets.begin(), sockets.end());
  std::optional<errors::Error> last;
  for (const auto& name : sockets) {
    auto found = CmpSupports(ctx, socket_dir, false, name, repo);
    if (found && *found) return std::move(**found);
    // A refusal clears an earlier error, so the cause reported is that of the last plugin asked.
    // If "a.sock" fails and "b.sock" refuses, the message has no cause; the other way round it
    // carries the failure of "b.sock".
    if (found) {
      last.reset();
    } else {
      last = found.error();
    }
  }
  if (last) {
    return errors::Fail(
        gofmt::Errorf("could not find plugin supporting the given repository: %w", *last));
  }
  // Also reached when the folder holds no sockets.
  return errors::Fail("could not find plugin supporting the given repository");
}

errors::Result<std::map<std::string, std::string>> Discover(
    const context::Context& ctx, std::string_view app_path, std::string_view repo_path,
    const EnabledSourceTypes& enabled, const std::vector<std::string>& excluded_globs,
    const std::vector<std::string>& env) {
  // Any failure counts as no plugin here, a missing socket folder included, and the walk below
  // goes ahead.
  if (auto plugin =
          DetectConfigManagementPlugin(ctx, app_path, repo_path, "", env, excluded_globs)) {
    // Only the fact that a plugin accepted matters here, so its connection is not kept.
    io::Close(*plugin->closer);
    return std::map<std::string, std::string>{
        {".", std::string(v1alpha1::kApplicationSourceTypePlugin)}};
  }
  const bool helm = IsManifestGenerationEnabled(v1alpha1::kApplicationSourceTypeHelm, enabled);
  const bool kustomize =
      IsManifestGenerationEnabled(v1alpha1::kApplicationSourceTypeKustomize, enabled);
  std::map<std::string, std::string> types;
  const std::string root(app_path);
  auto st = path::Walk(root, [&](const path::WalkEntry& entry) -> errors::Result<path::WalkAction> {
    if (entry.IsDir()) return path::WalkAction::kContinue;
    // Cutting off the file name leaves the folder: "/app/sub/Chart.yaml" has 19 characters and its
    // name 10, which leaves "/app/sub/", listed under "sub" for the root "/app". A path without a
    // folder part leaves "", replaced by "." below.
    std::string dir = entry.path.substr(0, entry.path.size() - entry.name.size());
    auto key = path::RelativePath(dir.empty() ? "." : dir, root);
    if (!key) return errors::Fail(key.error());
    // This is a suffix test, so "MyChart.yaml" marks its folder as well.
    if (helm && entry.name.ends_with("Chart.yaml")) {
      // A Kustomize file of the same folder keeps precedence whichever comes first.
      types.try_emplace(*key, v1alpha1::kApplicationSourceTypeHelm);
    }
    // Assignment replaces a Helm entry, while try_emplace above leaves an existing entry alone, so
    // both visiting orders end in Kustomize. With Kustomize switched off, a folder holding both
    // files stays Helm.
    if (kustomize && IsKustomization(entry.name)) {
      types[*key] = std::string(v1alpha1::kApplicationSourceTypeKustomize);
    }
    return path::WalkAction::kContinue;
  });
  // A walk error discards the types collected so far.
  if (!st) return errors::Fail(st.error());
  return types;
}

// The whole tree is walked although one entry is used, so a walk error in a subfolder fails the
// call too.
errors::Result<std::string> AppType(const context::Context& ctx, std::string_view app_path,
                                    std::string_view repo_path, const EnabledSourceTypes& enabled,
                                    const std::vector<std::string>& excluded_globs,
                                    const std::vector<std::string>& env) {
  auto types = Discover(ctx, app_path, repo_path, enabled, excluded_globs, env);
  if (!types) return errors::Fail(types.error());
  auto it = types->find(".");
  // A chart in a subfolder alone does not count: {"sub": "Helm"} has no "." entry and gives the
  // directory type.
  if (it == types->end()) return std::string(v1alpha1::kApplicationSourceTypeDirectory);
  return it->second;
}

}  // namespace vuvedu::app::discovery
