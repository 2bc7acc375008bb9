/*
 * Turns project flag values into parts of a project spec and builds a whole project from a
 * manifest or a bare name. AddProjFlags ties the flags to a ProjectOpts before parsing; afterwards
 * ConstructAppProj loads or names the project and hands its spec to SetProjSpecOptions, which
 * overwrites the fields whose flags were given, using the ProjectOpts getters to parse the raw
 * strings. Failures to load a manifest travel back as error values, whereas malformed
 * destinations, service accounts and key IDs end the process inside the getters through
 * ProcessFatal.
 */
#include "cmd/util/project.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "util/config/reader.h"
#include "util/gofmt/gofmt.h"
#include "util/gpg/keyid.h"
#include "util/process/exit.h"

namespace vuvedu::cmd::util {
namespace {

// Every part between separators, as many as there are separators plus one.
std::vector<std::string> SplitAll(std::string_view text, char sep) {
  // Empty parts are kept, and callers rely on that to read positions: "/Namespace/team1-*" split
  // at '/' gives "", "Namespace" and "team1-*". Empty text gives one empty part, so the result is
  // never empty.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos = text.find(sep); pos != std::string_view::npos; pos = text.find(sep, start)) {
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  // When the text ends in a separator, start equals the text's length; substr accepts that
  // position and yields the empty last part.
  parts.emplace_back(text.substr(start));
  return parts;
}

// Takes the reader's result unopened, so a read failure and a decode failure leave by the same
// route and the callers add their own prefix once. The project is assigned only after decoding
// succeeds, so on failure it keeps its old contents; on success it is replaced whole.
errors::Status DecodeProject(const errors::Result<nlohmann::json>& doc,
                             v1alpha1::AppProject& proj) {
  if (!doc) return errors::Fail(doc.error());
  auto decoded = codec::FromJSONValue<v1alpha1::AppProject>(*doc);
  if (!decoded) return errors::Fail(decoded.error());
  proj = std::move(*decoded);
  return {};
}

errors::Status ReadProjFromStdin(v1alpha1::AppProject& proj) {
  if (auto st = DecodeProject(config::UnmarshalReader(std::cin), proj); !st) {
    return errors::Fail(gofmt::Errorf("unable to read manifest from stdin: %w", st.error()));
  }
  return {};
}

errors::Status ReadProjFromURI(const std::string& location, v1alpha1::AppProject& proj) {
  // Only these two lower-case prefixes choose the remote reader; any other text is taken as a
  // local path.
  const bool remote = location.starts_with("http://") || location.starts_with("https://");
  auto doc = remote ? config::UnmarshalRemoteFile(location) : config::UnmarshalLocalFile(location);
  if (auto st = DecodeProject(doc, proj); !st) {
    return errors::Fail(gofmt::Errorf("error reading proj from uri: %w", st.error()));
  }
  return {};
}

// Sets the project field that one flag stands for; false for a flag that is not a project flag.
bool ApplyProjFlag(const std::string& name, v1alpha1::AppProjectSpec& spec,
                   const ProjectOpts& opts) {
  // The names must match those registered in AddProjFlags, since one that differs falls through to
  // the last branch and is ignored without a message. Each branch assigns rather than appends, so
  // a list loaded from a manifest is replaced, not extended. The getters run only for the flag
  // being applied, so the values of other flags are not parsed here.
  if (name == "src") {
    spec.source_repos = opts.sources;
  } else if (name == "dest") {
    spec.destinations = opts.GetDestinations();
  } else if (name == "description") {
    spec.description = opts.description;
  } else if (name == "signature-keys") {
    spec.signature_keys = opts.GetSignatureKeys();
  } else if (name == "source-namespaces") {
    spec.source_namespaces = opts.GetSourceNamespaces();
  } else if (name == "deny-cluster-resource") {
    spec.cluster_resource_blacklist = opts.GetDeniedClusterResources();
  } else if (name == "dest-service-accounts") {
    spec.destination_service_accounts = opts.GetDestinationServiceAccounts();
  } else if (name == "allow-cluster-resource") {
    spec.cluster_resource_whitelist = opts.GetAllowedClusterResources();
  } else if (name == "deny-namespaced-resource") {
    spec.namespace_resource_blacklist = opts.GetDeniedNamespacedResources();
  } else if (name == "allow-namespaced-resource") {
    spec.namespace_resource_whitelist = opts.GetAllowedNamespacedResources();
  } else {
    // The two orphaned-resources flags also end up here, because they form one setting together
    // and SetProjSpecOptions handles them after the visit.
    return false;
  }
  return true;
}

}  // namespace

void ProcessFatal(std::string_view message) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  // The format needs 19 characters for a four-digit year plus the terminating zero, so 32 leaves
  // room.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::cerr << stamp << ' ' << message << '\n';
  std::cerr.flush();
  process::Exit(1);
}

std::vector<v1alpha1::ApplicationDestination> ProjectOpts::GetDestinations() const {
  std::vector<v1alpha1::ApplicationDestination> out;
  for (const auto& value : destinations) {
    auto parts = SplitAll(value, ',');
    // Only the number of parts is checked, so "server," passes with an empty namespace, while
    // "server" (one part) and "a,b,c" (three) stop the process. ProcessFatal does not return,
    // which is what keeps the two indexes below in range.
    if (parts.size() != 2) {
      ProcessFatal(gofmt::Sprintf(
          "Expected destination of the form: server,namespace. Received: %s", value));
    }
    v1alpha1::ApplicationDestination dest;
    dest.server = parts[0];
    dest.namespace_ = parts[1];
    out.push_back(std::move(dest));
  }
  return out;
}

std::vector<v1alpha1::ApplicationDestinationServiceAccount>
ProjectOpts::GetDestinationServiceAccounts() const {
  std::vector<v1alpha1::ApplicationDestinationServiceAccount> out;
  for (const auto& value : destination_service_accounts) {
    auto parts = SplitAll(value, ',');
    // Exactly two commas are required. As in GetDestinations, the indexes below depend on
    // ProcessFatal not returning.
    if (parts.size() != 3) {
      ProcessFatal(
          gofmt::Sprintf("Expected destination service account of the form: "
                         "server,namespace, defaultServiceAccount. Received: %s",
                         value));
    }
    out.push_back(
        {.server = parts[0], .namespace_ = parts[1], .default_service_account = parts[2]});
  }
  return out;
}

std::vector<v1alpha1::SignatureKey> ProjectOpts::GetSignatureKeys() const {
  std::vector<v1alpha1::SignatureKey> out;
  for (const auto& value : signature_keys) {
    // A value needs to pass just one of the two checks. They come before KeyID so that it is
    // handed only accepted forms.
    if (!gpg::IsShortKeyID(value) && !gpg::IsLongKeyID(value)) {
      ProcessFatal(gofmt::Sprintf("'%s' is not a valid GnuPG key ID", value));
    }
    out.push_back({.key_id = gpg::KeyID(value)});
  }
  return out;
}

std::vector<v1alpha1::ClusterResourceRestrictionItem> GetClusterResourceRestrictionItemList(
    const std::vector<std::string>& values) {
  std::vector<v1alpha1::ClusterResourceRestrictionItem> out;
  for (const auto& value : values) {
    // The number of parts decides what each one means. "ClusterRole" is a kind alone,
    // "apiextensions.k8s.io/CustomResourceDefinition" is group and kind, and "/Namespace/team1-*"
    // is an empty group, a kind and a name. A name therefore needs the leading slash:
    // "Namespace/team1" would be read as group "Namespace" and kind "team1".
    auto parts = SplitAll(value, '/');
    switch (parts.size()) {
      case 3:
        out.push_back({.group = parts[0], .kind = parts[1], .name = parts[2]});
        break;
      case 2:
        out.push_back({.group = parts[0], .kind = parts[1]});
        break;
      case 1:
        out.push_back({.kind = parts[0]});
        break;
      // Reached with four or more parts, as SplitAll returns at least one. The value is skipped
      // without a message and the remaining values are still converted.
      default:
        break;
    }
  }
  return out;
}

std::vector<metav1::GroupKind> GetGroupKindList(const std::vector<std::string>& values) {
  std::vector<metav1::GroupKind> out;
  for (const auto& value : values) {
    auto parts = SplitAll(value, '/');
    // There is no place for a name here, unlike in the cluster-level list, so "a/b/c" matches
    // neither branch and adds nothing.
    if (parts.size() == 2) {
      out.push_back({.group = parts[0], .kind = parts[1]});
    } else if (parts.size() == 1) {
      // In Kubernetes the empty group is the core API group, so a bare "Pod" means the core kind.
      out.push_back({.group = "", .kind = parts[0]});
    }
  }
  return out;
}

std::vector<v1alpha1::ClusterResourceRestrictionItem> ProjectOpts::GetAllowedClusterResources()
    const {
  return GetClusterResourceRestrictionItemList(allowed_cluster_resources);
}
std::vector<v1alpha1::ClusterResourceRestrictionItem> ProjectOpts::GetDeniedClusterResources()
    const {
  return GetClusterResourceRestrictionItemList(denied_cluster_resources);
}
std::vector<metav1::GroupKind> ProjectOpts::GetAllowedNamespacedResources() const {
  return GetGroupKindList(allowed_namespaced_resources);
}
std::vector<metav1::GroupKind> ProjectOpts::GetDeniedNamespacedResources() const {
  return GetGroupKindList(denied_namespaced_resources);
}

// The flags are bound to fields of opts, so opts has to stay alive until the command line has been
// parsed and its values used. The names given here are matched again as plain strings in
// ApplyProjFlag and SetProjSpecOptions, so a rename has to be made in those places too.
void AddProjFlags(pcli::Command& cmd, ProjectOpts& opts) {
  auto& f = cmd.Flags();
  f.StringVar(&opts.description, "description", "", "Project description");
  // Each value carries its own comma, which GetDestinations splits on, so it has to arrive there
  // in one piece.
  f.StringArrayVarP(&opts.destinations, "dest", "d", {},
                    "Permitted destination server and namespace (e.g. "
                    "https://192.168.99.100:8443,default)");
  f.StringArrayVarP(&opts.sources, "src", "s", {}, "Permitted source repository URL");
  f.StringSliceVar(&opts.signature_keys, "signature-keys", {},
                   "GnuPG public key IDs for commit signature verification");
  f.BoolVar(&opts.orphaned_resources_enabled, "orphaned-resources", false,
            "Enables orphaned resources monitoring");
  f.BoolVar(&opts.orphaned_resources_warn, "orphaned-resources-warn", false,
            "Specifies if applications should have a warning condition when orphaned resources "
            "detected");
  f.StringArrayVar(&opts.allowed_cluster_resources, "allow-cluster-resource", {},
                   "List of allowed cluster level resources, optionally with group and name (e.g. "
                   "ClusterRole, apiextensions.k8s.io/CustomResourceDefinition, "
                   "/Namespace/team1-*)");
  f.StringArrayVar(&opts.denied_cluster_resources, "deny-cluster-resource", {},
                   "List of denied cluster level resources, optionally with group and name (e.g. "
                   "ClusterRole, apiextensions.k8s.io/CustomResourceDefinition, "
                   "/Namespace/kube-*)");
  f.StringArrayVar(&opts.allowed_namespaced_resources, "allow-namespaced-resource", {},
                   "List of allowed namespaced resources");
  f.StringArrayVar(&opts.denied_namespaced_resources, "deny-namespaced-resource", {},
                   "List of denied namespaced resources");
  f.StringSliceVar(&opts.source_namespaces, "source-namespaces", {},
                   "List of source namespaces for applications");
  f.StringArrayVar(&opts.destination_service_accounts, "dest-service-accounts", {},
                   "Destination server, namespace and target service account (e.g. "
                   "https://192.168.99.100:8443,default,default-sa)");
}

std::optional<v1alpha1::OrphanedResourcesMonitorSettings> GetOrphanedResourcesSettings(
    const pcli::FlagSet& flags, const ProjectOpts& opts) {
  // The bound bool is false both when the flag is absent and when it is given as false; only
  // Changed tells these apart.
  const bool warn_given = flags.Changed("orphaned-resources-warn");
  // Giving the warn flag is enough to produce settings, even with monitoring left off. With
  // --orphaned-resources=false alone the result is nullopt, and SetProjSpecOptions stores that,
  // clearing any settings the project had.
  if (!opts.orphaned_resources_enabled && !warn_given) return std::nullopt;
  v1alpha1::OrphanedResourcesMonitorSettings settings;
  // With --orphaned-resources alone, warn stays unset, which is kept distinct from an explicit
  // false.
  if (warn_given) settings.warn = opts.orphaned_resources_warn;
  return settings;
}

int SetProjSpecOptions(const pcli::FlagSet& flags, v1alpha1::AppProjectSpec& spec,
                       const ProjectOpts& opts) {
  // Only the project's own flags count: a global one (core mode, the server, logging) asks
  // nothing of the project, and counted it would have `proj set` write the project back unasked.
  int applied = 0;
  flags.Visit([&](pcli::Flag& flag) {
    if (ApplyProjFlag(flag.name, spec, opts)) ++applied;
  });
  // The pair is applied once, after the visit, because the result depends on both values. Giving
  // --src and both orphaned flags therefore returns 2, not 3.
  if (flags.Changed("orphaned-resources") || flags.Changed("orphaned-resources-warn")) {
    spec.orphaned_resources = GetOrphanedResourcesSettings(flags, opts);
    ++applied;
  }
  return applied;
}

errors::Result<v1alpha1::AppProject> ConstructAppProj(const std::string& file_url,
                                                      const std::vector<std::string>& args,
                                                      pcli::Command& cmd, ProjectOpts opts) {
  v1alpha1::AppProject proj;
  // These two values serve the project built from a bare name. A manifest replaces the whole
  // object when it is decoded, and these with it.
  proj.kind = "AppProject";
  proj.api_version = "dovivudu.re/v1alpha1";
  if (file_url == "-") {
    if (auto st = ReadProjFromStdin(proj); !st) return std::unexpected(st.error());
  } else if (!file_url.empty()) {
    if (auto st = ReadProjFromURI(file_url, proj); !st) return std::unexpected(st.error());
    // The name argument is optional beside a manifest: with none, the manifest's own name stands,
    // and with one, the two must be equal.
    if (args.size() == 1 && args[0] != proj.metadata.name) {
      return std::unexpected(
          gofmt::Errorf("project name '%s' does not match project spec metadata.name '%s'", args[0],
                        proj.metadata.name));
    }
  } else {
    if (args.empty()) {
      cmd.Help();
      // Exit must not return, since args is empty and the line after this block reads its first
      // element.
      process::Exit(1);
    }
    proj.metadata.name = args[0];
  }
  // Runs last so that flags win over the manifest: a given --description replaces the one that was
  // loaded. The count is ignored because a project can be created without any of these flags.
  SetProjSpecOptions(cmd.Flags(), proj.spec, opts);
  return proj;
}

}  // namespace vuvedu::cmd::util
