/*
 * Carries out apply, create, replace and update of one Kubernetes object, plus a separate apply
 * for server-side dry runs. The text commands share a path: the object is written to a temporary
 * file, logged with secrets masked if verbose, announced to an optional callback, and handed to an
 * internal command that fills two output streams. Errors are cleaned of file paths and object
 * dumps before they reach the caller. An ordinary apply reconciles RBAC objects first, while
 * update skips the file and callback and talks to the API through a dynamic client. Settings are
 * fixed at construction and read by const methods.
 */
#include "engine/pkg/utils/kube/kubectl/resource_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/diff/normalize.h"
#include "engine/pkg/utils/io/io.h"
#include "engine/pkg/utils/kube/kube.h"
#include "engine/pkg/utils/kube/kubectl/commands.h"
#include "platform/kube/status.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::kubectl {

using nlohmann::json;
namespace k = vuvedu::kube;

// Loads the kubeconfig anew on each call, then lays the factory's own settings over it. The
// impersonation fields, qps and burst are assigned without a test, so empty or zero values replace
// what the file gave too.
errors::Result<k::RestConfig> CommandFactory::ToRESTConfig() const {
  auto file = k::LoadKubeConfigFile(kubeconfig_path);
  if (!file) return std::unexpected(file.error());
  auto config = k::RestConfigFromKubeConfig(*file);
  if (!config) return config;
  config->impersonate.user_name = impersonate.user_name;
  config->impersonate.uid = impersonate.uid;
  config->impersonate.groups = impersonate.groups;
  config->qps = qps;
  config->burst = burst;
  return config;
}

std::string_view DryRunModeName(DryRunMode mode) {
  switch (mode) {
    case DryRunMode::kNone:
      return "none";
    case DryRunMode::kClient:
      return "client";
    case DryRunMode::kServer:
      return "server";
  }
  // Reached for a value that none of the cases lists, such as a number cast to the enum.
  return "unknown";
}

namespace {

std::string Trim(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  // Text of nothing but whitespace ends here; going on would call substr with npos and throw.
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  // Both ends are inclusive, hence the + 1: for "  ok\n" b is 2 and e is 3, giving a length of 2.
  return std::string(text.substr(b, e - b + 1));
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The length of `"<non-space run>": ` at `pos`, or 0.
size_t QuotedPathLength(std::string_view text, size_t pos) {
  // The bounds test comes first because callers pass the position just after a phrase, which may
  // be the end of the text.
  if (pos >= text.size() || text[pos] != '"') return 0;
  size_t i = pos + 1;
  while (i < text.size() && !IsSpace(text[i]) && text[i] != '"') ++i;
  // A path holds no quote in practice; a run that reaches a quote ends there.
  if (i == pos + 1 || text.substr(i, 3) != "\": ") return 0;
  // Counts the quotes, colon and space as well: for `"/tmp/a": ` at 0, i stops at 7 and the result
  // is 10, so a caller can erase the whole piece.
  return i + 3 - pos;
}

}  // namespace

// Strips in a fixed order: file prefix, map dumps, failed patch, validation hint. A message that
// fits none of these patterns comes back merely trimmed.
std::string CleanKubectlOutput(std::string_view input) {
  std::string text = Trim(input);
  // An error prefix naming the manifest file.
  {
    size_t pos = 0;
    if (std::string_view(text).starts_with("error: ")) pos = 7;
    for (std::string_view phrase : {"error validating ", "error when creating "}) {
      if (std::string_view(text).substr(pos).starts_with(phrase)) {
        // The prefix is erased only when a quoted path follows the phrase. `error: error
        // validating "/tmp/a": bad` becomes `bad`: 7 + 17 + 10 characters go.
        size_t n = QuotedPathLength(text, pos + phrase.size());
        if (n > 0) text.erase(0, pos + phrase.size() + n);
        break;
      }
    }
  }
  // Go map dumps: from "map[" to the last "]" of the same line.
  for (size_t pos = 0; (pos = text.find("map[", pos)) != std::string::npos;) {
    size_t eol = text.find('\n', pos);
    size_t line_end = eol == std::string::npos ? text.size() : eol;
    // Taking the last bracket of the line handles nested lists: in `a map[x:[1]] b` the match runs
    // from 2 to 11 and leaves `a  b`. The backward search can run past `pos` into earlier text,
    // which the next test rejects.
    size_t close = text.rfind(']', line_end == 0 ? 0 : line_end - 1);
    if (close == std::string::npos || close < pos + 3) {
      // An unclosed "map[" is kept; stepping over its four characters keeps the loop from finding
      // it again forever.
      pos += 4;
      continue;
    }
    text.erase(pos, close - pos + 1);
  }
  // A failed patch: the patch and the object before the manifest path.
  if (std::string_view(text).starts_with("error when applying patch:")) {
    // Searches from the end, so that a similar "for: " line inside the printed patch or object
    // doesn't win over the later one. A match without a quoted path moves the search further back;
    // if none fits, the text stays whole.
    for (size_t pos = text.size(); pos > 0;) {
      size_t nl = text.rfind("\nfor: ", pos - 1);
      if (nl == std::string::npos) break;
      size_t n = QuotedPathLength(text, nl + 6);
      if (n > 0) {
        // The 6 is the length of "\nfor: ", so what remains begins right after the manifest path.
        text.erase(0, nl + 6 + n);
        break;
      }
      pos = nl;
    }
  }
  static constexpr std::string_view kHint =
      "; if you choose to ignore these errors, turn validation off with --validate=false";
  // Each pass shortens the text, so the loop ends once no copy of the hint is left.
  for (size_t pos; (pos = text.find(kHint)) != std::string::npos;) text.erase(pos, kHint.size());
  return text;
}

namespace {

using internal::Streams;

// The manifest file of one command: the object as JSON in an owner-only temporary file,
// removed when the command ends.
class ManifestFile {
 public:
  // Runs on every way out of the owning function, so a command must be finished with the path by
  // then. Don't copy this object: the copy's destructor would delete the file while the original
  // still uses it.
  ~ManifestFile() { engine::io::DeleteFile(path_); }
  errors::Status Create(const json& object) {
    std::string text = object.dump();
    auto path = engine::io::CreateTempFile();
    if (!path)
      return errors::Fail(errors::Wrap(path.error(), "failed to generate temp file for manifest"));
    // Stored before the file is opened, so the destructor removes it even if the open or a write
    // fails.
    path_ = *path;
    // The temporary file already exists, so O_CREAT isn't needed. O_CLOEXEC keeps the descriptor
    // from being inherited by programs the process starts.
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
      return errors::Fail("failed to write manifest: open {}: {}", path_, std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        // A signal may interrupt the write before any byte is taken; the same range is then tried
        // again. Short writes are handled by advancing `done`.
        if (errno == EINTR) continue;
        // Saved because close may overwrite errno before the message is built.
        int err = errno;
        ::close(fd);
        return errors::Fail("failed to write manifest: write {}: {}", path_, std::strerror(err));
      }
      done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so a failure here means the manifest
    // can't be relied on.
    if (::close(fd) != 0) return errors::Fail("failed to close manifest: {}", std::strerror(errno));
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The shared steps and settings behind both appliers. The public operations dereference
// `f_.tracer` straight away, so the fields must carry a tracer.
class Base {
 public:
  explicit Base(OperationsFields fields) : f_(std::move(fields)) {}

  using Command = std::function<errors::Status(const std::string& manifest, Streams& io)>;

  // Writes the manifest, runs the RBAC reconcile first when asked, tells the callback, runs the
  // command and gathers its output.
  errors::Result<std::string> RunResourceCommand(const json& object, DryRunMode mode,
                                                 const std::string& command_name, bool rbac_first,
                                                 const Command& command) const {
    // Declared before the command runs and destroyed on return, so the file exists for both the
    // reconcile and the command.
    ManifestFile manifest;
    if (auto st = manifest.Create(object); !st) return std::unexpected(st.error());
    // A failure to mask secrets for the log ends the command before the cluster is touched.
    if (auto st = MaybeLogManifest(object); !st) return std::unexpected(st.error());
    std::vector<std::string> output;
    // The match is on the exact group and version; an object under another version goes straight
    // to the command.
    if (rbac_first &&
        jsonread::StringView(object, "apiVersion") == "rbac.authorization.k8s.io/v1") {
      auto reconciled = RBACReconcile(object, manifest.path(), mode);
      if (!reconciled) {
        // A failed reconcile returns here, so the command itself isn't run.
        return errors::Fail(errors::Wrap(reconciled.error(), "error running rbacReconcile"));
      }
      output.push_back(*reconciled);
    }
    Streams io;
    auto st = RunWithCallback(command_name, [&] { return command(manifest.path(), io); });
    // The caller gets a new error holding just the cleaned text.
    if (!st) return errors::Fail(errors::Error(CleanKubectlOutput(st.error().message())));
    // The order is fixed: reconcile output, then stdout, then stderr. "pod/a created" with
    // "Warning: x" on stderr gives "pod/a created. Warning: x", and an empty stream leaves no
    // stray separator.
    for (const std::string* stream : {&io.out, &io.err}) {
      std::string text = Trim(*stream);
      if (!text.empty()) output.push_back(std::move(text));
    }
    std::string joined;
    for (size_t i = 0; i < output.size(); ++i) joined += (i > 0 ? ". " : "") + output[i];
    return joined;
  }

  // The callback comes before the command and can veto it by returning an error. Its cleanup runs
  // whether the command returns success or an error, and before the status goes back.
  errors::Status RunWithCallback(const std::string& name,
                                 const std::function<errors::Status()>& run) const {
    CleanupFunc cleanup = [] {};
    if (f_.on_kubectl_run) {
      auto got = f_.on_kubectl_run(name);
      if (!got)
        return errors::Fail(errors::Wrap(got.error(), "error processing kubectl run {}", name));
      // The callback may return an empty function; the default that does nothing then stays, so
      // the call below is valid.
      if (*got) cleanup = std::move(*got);
    }
    auto st = run();
    cleanup();
    return st;
  }

  // Reported to the callback as a command of its own, "auth", so an apply of an RBAC object
  // triggers the callback twice: once for this and once for the apply.
  errors::Result<std::string> RBACReconcile(const json& object, const std::string& manifest,
                                            DryRunMode mode) const {
    Streams io;
    auto st = RunWithCallback("auth", [&]() -> errors::Status {
      std::string ns = k::NamespaceOf(object);
      std::string kind = k::GroupVersionKindOf(object).kind;
      // Only a real run of a namespaced object looks up its namespace. If that is missing, the run
      // ends here with an error that names it, before the reconcile can write.
      if (mode == DryRunMode::kNone && !ns.empty() && kind != "ClusterRole" &&
          kind != "ClusterRoleBinding") {
        auto clients = internal::NewClients(f_.fact);
        if (!clients)
          return errors::Fail(errors::Wrap(clients.error(), "error creating kube client"));
        auto got = clients->dynamic->Resource(k::kNamespaces).Get(context::Background(), ns);
        if (!got) return errors::Fail(errors::Wrap(got.error(), "error getting namespace {}", ns));
      }
      // The reconcile knows just dry or not, so client and server modes both leave the cluster
      // unchanged.
      auto reconciled = internal::RunReconcile(context::Background(), f_.fact, manifest,
                                               mode != DryRunMode::kNone, io);
      if (!reconciled)
        return errors::Fail(errors::Error(CleanKubectlOutput(reconciled.error().message())));
      return {};
    });
    if (!st) return errors::Fail(errors::Wrap(st.error(), "error running kubectl auth reconcile"));
    std::vector<std::string> parts;
    for (const std::string* stream : {&io.out, &io.err}) {
      std::string text = Trim(*stream);
      if (!text.empty()) parts.push_back(std::move(text));
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i > 0 ? ". " : "") + parts[i];
    return joined;
  }

  // Logs the manifest at verbosity 1, with secret values masked.
  errors::Status MaybeLogManifest(const json& object) const {
    auto verbose = f_.log.V(1);
    // Tested first, so that the copying and masking below cost nothing when verbose logging is
    // off.
    if (!verbose.Enabled()) return {};
    // With the last argument false, bad JSON yields a discarded value instead of an exception,
    // which the next line turns into an error.
    json decoded = json::parse(object.dump(), nullptr, false);
    if (decoded.is_discarded()) return errors::Fail("failed to unmarshal object: invalid JSON");
    auto hidden = diff::HideSecretData(decoded, std::nullopt, {});
    if (!hidden) return errors::Fail(errors::Wrap(hidden.error(), "failed to hide secret data"));
    // Log `hidden`, not `decoded`, which still has the secret values in it.
    verbose.Info(hidden->first ? hidden->first->dump() : std::string("null"));
    return {};
  }

  // `message` must hold four %s in this order: kind, name, host, namespace.
  void LogApply(std::string_view message, const json& object, DryRunMode mode, bool verbose_always,
                bool server_side, const std::string& manager) const {
    // A real run logs at the normal level. Dry runs, and callers that set `verbose_always`, log at
    // verbosity 1.
    auto logger = mode == DryRunMode::kNone && !verbose_always ? f_.log : f_.log.V(1);
    logger
        .WithValues("dry-run", std::string(DryRunModeName(mode)), "manager", manager,
                    "serverSideApply", server_side)
        .Info(gofmt::Sprintf(std::string(message), k::GroupVersionKindOf(object).kind,
                             k::NameOf(object), f_.config.host, k::NamespaceOf(object)));
  }

  void Baggage(tracing::ScopedSpan& span, const json& object) const {
    span->SetBaggageItem("kind", k::GroupVersionKindOf(object).kind);
    span->SetBaggageItem("name", k::NameOf(object));
  }

  OperationsFields f_;
};

// Base is inherited privately, so users of the interface can't reach the shared steps or the
// fields.
class KubectlResourceOperations : public ResourceOperations, Base {
 public:
  using Base::Base;

  errors::Result<std::string> ApplyResource(const context::Context& ctx, const json& object,
                                            DryRunMode mode, bool force, bool validate,
                                            bool server_side, const std::string& manager,
                                            const KnownLive* known) const override {
    tracing::ScopedSpan span(*f_.tracer, "ApplyResource");
    Baggage(span, object);
    LogApply("Applying resource %s/%s in cluster: %s, namespace: %s", object, mode, false,
             server_side, manager);
    internal::ApplyOptions options;
    options.mode = mode;
    options.server_side = server_side;
    // Server-side apply refuses to change fields owned by another manager unless forced. Setting
    // this together with `server_side` makes the given manager take them over.
    options.force_conflicts = server_side;
    options.force = force;
    options.validate = validate;
    options.field_manager = manager;
    // `known` is optional; without it the option keeps its default.
    if (known != nullptr) options.known_live = known->object;
    // The `true` asks for the RBAC reconcile first. The lambda may capture locals by reference
    // because it is run before RunResourceCommand returns.
    return RunResourceCommand(object, mode, "apply", true,
                              [&](const std::string& manifest, Streams& io) {
                                return internal::RunApply(ctx, f_.fact, manifest, options, io);
                              });
  }

  errors::Result<std::string> CreateResource(const context::Context& ctx, const json& object,
                                             DryRunMode mode, bool validate) const override {
    tracing::ScopedSpan span(*f_.tracer, "CreateResource");
    Baggage(span, object);
    // Create passes false, as does replace, so neither reconciles RBAC objects beforehand.
    return RunResourceCommand(
        object, mode, "create", false, [&](const std::string& manifest, Streams& io) {
          return internal::RunCreate(ctx, f_.fact, manifest, mode, validate, io);
        });
  }

  errors::Result<std::string> ReplaceResource(const context::Context& ctx, const json& object,
                                              DryRunMode mode, bool force) const override {
    tracing::ScopedSpan span(*f_.tracer, "ReplaceResource");
    Baggage(span, object);
    f_.log.Info(gofmt::Sprintf("Replacing resource %s/%s in cluster: %s, namespace: %s",
                               k::GroupVersionKindOf(object).kind, k::NameOf(object),
                               f_.config.host, k::NamespaceOf(object)));
    return RunResourceCommand(
        object, mode, "replace", false, [&](const std::string& manifest, Streams& io) {
          return internal::RunReplace(ctx, f_.fact, manifest, mode, force, io);
        });
  }

  // Returns the object from the API's reply instead of output text. It connects with `f_.config`,
  // not the factory the other commands use, and doesn't invoke the kubectl callback.
  errors::Result<json> UpdateResource(const context::Context& ctx, const json& object,
                                      DryRunMode mode) const override {
    tracing::ScopedSpan span(*f_.tracer, "UpdateResource");
    Baggage(span, object);
    auto dynamic = k::DynamicClient::New(f_.config);
    if (!dynamic) {
      return errors::Fail(
          errors::Wrap(dynamic.error(), "error creating dynamic client for config"));
    }
    auto rest = k::RestClient::New(f_.config);
    if (!rest) {
      return errors::Fail(errors::Wrap(rest.error(), "error creating discovery client for config"));
    }
    k::Discovery discovery(*rest);
    k::GroupVersionKind gvk = k::GroupVersionKindOf(object);
    // The object gives only a kind, while API paths use a resource name, such as "deployments" for
    // Deployment, so discovery has to supply it.
    auto resource = kube::ServerResourceForGroupVersionKind(ctx, discovery, gvk, "update");
    if (!resource)
      return errors::Fail(errors::Wrap(resource.error(), "failed to get api resource"));
    auto handle = kube::ToResourceInterface(
        **dynamic, *resource, {gvk.group, gvk.version, resource->name}, k::NamespaceOf(object));
    k::WriteOptions options;
    // Client and server modes are treated alike: Update is still called, with the dry-run option
    // set.
    options.dry_run = mode != DryRunMode::kNone;
    return handle.Update(ctx, object, options);
  }
};

// Like the ordinary apply, but without the RBAC reconcile, limited to server dry runs, and
// returning stdout untouched instead of joined with other output.
class DryRunApplier : public ServerSideDiffDryRunApplier, Base {
 public:
  using Base::Base;

  errors::Result<std::string> ApplyResource(const context::Context& ctx, const json& object,
                                            DryRunMode mode, bool force, bool validate,
                                            bool server_side,
                                            const std::string& manager) const override {
    tracing::ScopedSpan span(*f_.tracer, "ApplyResource");
    Baggage(span, object);
    LogApply(
        "Running server-side diff. Dry run applying resource %s/%s in cluster: %s, "
        "namespace: %s",
        object, mode, true, server_side, manager);
    ManifestFile manifest;
    if (auto st = manifest.Create(object); !st) return std::unexpected(st.error());
    if (auto st = MaybeLogManifest(object); !st) return std::unexpected(st.error());
    Streams io;
    auto st = RunWithCallback("apply", [&]() -> errors::Status {
      internal::ApplyOptions options;
      options.mode = mode;
      options.server_side = server_side;
      // Always forced, even if `server_side` is false, unlike in the ordinary apply.
      options.force_conflicts = true;
      options.force = force;
      options.validate = validate;
      options.field_manager = manager;
      options.print_object = true;
      // Checked inside the callback's scope, so with a wrong mode the manifest has been written
      // and the callback told before the error comes back, and cleanup still follows.
      if (mode != DryRunMode::kServer) {
        return errors::Fail(
            "invalid dry run strategy passed to server-side diff dry run applier: {}, expected {}",
            static_cast<int>(mode), static_cast<int>(DryRunMode::kServer));
      }
      if (auto valid = internal::ValidateApplyOptions(options); !valid) {
        return errors::Fail(errors::Wrap(valid.error(), "error validating options"));
      }
      return internal::RunApply(ctx, f_.fact, manifest.path(), options, io);
    });
    if (!st) return errors::Fail(errors::Error(CleanKubectlOutput(st.error().message())));
    // Stderr counts as failure only when stdout is empty. With both filled, the result stands and
    // stderr is logged as a warning.
    if (!io.err.empty() && io.out.empty()) {
      auto err = errors::New("server-side dry run apply had non-empty stderr: {}", io.err);
      f_.log.Error(err, "server-side diff");
      return errors::Fail(err);
    }
    if (!io.err.empty()) {
      f_.log.Info(
          gofmt::Sprintf("Warning: Server-side dry run apply had non-empty stderr: %s", io.err));
    }
    return io.out;
  }
};

}  // namespace

// Callers get the const interface only; the settings are moved in and can't be changed through it.
std::shared_ptr<const ResourceOperations> NewResourceOperations(OperationsFields fields) {
  return std::make_shared<KubectlResourceOperations>(std::move(fields));
}

std::shared_ptr<const ServerSideDiffDryRunApplier> NewServerSideDiffDryRunApplier(
    OperationsFields fields) {
  return std::make_shared<DryRunApplier>(std::move(fields));
}

}  // namespace vuvedu::engine::kubectl
