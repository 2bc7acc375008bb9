// Commands on single live resources of an application, through the application service:
// `get-resource`, `patch-resource`, `delete-resource`, and the listing `resources`.
#include "cmd/vuvedu/commands/app_live.h"

#include <cstdlib>
#include <iostream>

#include "cmd/util/app_construct.h"
#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_resources.h"
#include "cmd/vuvedu/commands/args.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/tabwriter/tabwriter.h"
#include "util/vorn/names.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace cmdutil = ::vuvedu::cmd::util;
using nlohmann::json;
using Path = std::vector<std::string>;

// Shared by the `--project` flags of `patch-resource`, `delete-resource` and `resources`;
// `get-resource` has its own shorter text.
constexpr std::string_view kProjectHelp =
    "The name of the application's project - specifying this allows the command to report "
    "\"not found\" instead of \"permission denied\" if the app does not exist";

// Each dot separates, and empty segments are kept: "a..b" gives "a", "", "b", and an empty text
// gives one empty segment. The result thus has at least one segment, and a key that itself
// contains a dot cannot be named.
Path SplitPath(std::string_view text) {
  Path out;
  size_t start = 0;
  for (size_t dot; (dot = text.find('.', start)) != std::string_view::npos; start = dot + 1) {
    out.emplace_back(text.substr(start, dot - start));
  }
  out.emplace_back(text.substr(start));
  return out;
}

// The value at the first `count` segments of `path`, reached through maps only.
const json* Nested(const json& object, const Path& path, size_t count) {
  // The result points into `object` and is valid only while that is left unchanged. A `count` of
  // zero returns the object itself, and a key holding JSON null returns a pointer to that null, so
  // nullptr strictly means "not reachable".
  const json* at = &object;
  for (size_t i = 0; i < count; ++i) {
    // Lists stop the walk here, which is how the callers notice that a path leads through one.
    if (!at->is_object()) return nullptr;
    auto it = at->find(path[i]);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Sets the value at the first `count` segments, making maps on the way (a value that is not a
// map on the way is replaced).
void SetNested(json& object, const Path& path, size_t count, json value) {
  json* at = &object;
  for (size_t i = 0; i < count; ++i) {
    if (!at->is_object()) *at = json::object();
    // A missing key is inserted as null, and the next round turns that null into a map. Setting
    // status.podIP on an empty object thus gives {"status": {"podIP": value}}, while existing
    // sibling keys are kept.
    at = &(*at)[path[i]];
  }
  *at = std::move(value);
}

// `from` may equal the path's length, which gives an empty path, but must not exceed it.
Path Tail(const Path& path, size_t from) { return Path(path.begin() + from, path.end()); }

// For each map of `list` that has `rest`, a map holding only that value.
json ExtractItemsFromList(const json& list, const Path& rest) {
  // For the rest "image", the list [{"name": "a", "image": "x"}, {"name": "b"}] gives [{"image":
  // "x"}]. Elements without the value are left out, so positions in the result need not match
  // those in the source list.
  json items = json::array();
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    const json* value = Nested(element, rest, rest.size());
    if (value == nullptr) continue;
    json item = json::object();
    SetNested(item, rest, rest.size(), *value);
    items.push_back(std::move(item));
  }
  return items;
}

// The values of `path` found through the first list on the way; null when there is none.
json ExtractNestedItem(const json& object, const Path& path, size_t depth) {
  // Tries ever longer prefixes of the path until one holds a list, then collects the remainder
  // from its elements. For spec.containers.image, "spec" is a map, "spec.containers" is a list,
  // and the rest is "image", giving {"spec": {"containers": [{"image": "a"}, {"image": "b"}]}}.
  // Running out of segments means no list was met, and the result is null.
  if (depth >= path.size()) return nullptr;
  const json* value = Nested(object, path, depth + 1);
  if (value == nullptr || !value->is_array()) return ExtractNestedItem(object, path, depth + 1);
  Path rest = Tail(path, depth + 1);
  json items = ExtractItemsFromList(*value, rest);
  // No element reaches the rest through maps alone, so another list may lie in between, as in
  // spec.containers.ports.containerPort. Each element is then searched from the start of the rest.
  // An element where that finds nothing contributes a null entry.
  if (items.empty()) {
    for (const auto& element : *value) {
      if (element.is_object()) items.push_back(ExtractNestedItem(element, rest, 0));
    }
  }
  json out = json::object();
  // The list goes back under its own prefix, so the output keeps the nesting of the manifest.
  SetNested(out, path, depth + 1, std::move(items));
  return out;
}

// Follows Go's default formatting: {"a": 1, "b": ["x", "y"]} becomes map[a:1 b:[x y]], with
// strings unquoted at every depth. The table printer unfolds maps and outer lists itself, so the
// bracketed forms appear just for a list directly inside a list.
std::string ValueText(const json& value) {
  if (value.is_null()) return "<nil>";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += " ";
      out += ValueText(value[i]);
    }
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : value.items()) {
      if (!first) out += " ";
      first = false;
      out += k + ":" + ValueText(v);
    }
    return out + "]";
  }
  // Numbers and booleans are what remains here, and their JSON text is already the wanted form.
  return value.dump();
}

// Flattens a manifest into one row per leaf, with `prefix` carrying the path so far. {"spec":
// {"containers": [{"image": "x"}]}} gives the field spec.containers[0].image with the value x.
// Empty maps and empty lists have no leaves and so produce no row.
void PrintManifestAsTable(tabwriter::Writer& w, const std::string& name, bool show_name,
                          const json& object, const std::string& prefix) {
  // The number and order of cells must agree with the header PrintManifests writes for the same
  // `show_name`.
  auto row = [&](const std::string& field, const json& value) {
    if (show_name) {
      w.Printf("%v\t%v\t%v\n", field, name, ValueText(value));
    } else {
      w.Printf("%v\t%v\n", field, ValueText(value));
    }
  };
  for (const auto& [key, value] : object.items()) {
    std::string field = prefix + key;
    if (value.is_object()) {
      PrintManifestAsTable(w, name, show_name, value, field + ".");
    } else if (value.is_array()) {
      for (size_t i = 0; i < value.size(); ++i) {
        std::string item = gofmt::Sprintf("%s[%d]", field, i);
        if (value[i].is_object()) {
          PrintManifestAsTable(w, name, show_name, value[i], item + ".");
        } else {
          row(item, value[i]);
        }
      }
    } else {
      row(field, value);
    }
  }
}

// A missing name, or one that is not a string, gives an empty string and not an error.
std::string ObjectName(const json& object) {
  const json* name = Nested(object, {"metadata", "name"}, 2);
  return name != nullptr && name->is_string() ? name->get<std::string>() : "";
}

// Prints the objects in the chosen format and may change them on the way: in a filtered table the
// name is erased from each object, which is why the vector is not const.
void PrintManifests(std::vector<json>& objects, bool filtered, bool show_name,
                    const std::string& output) {
  // Anything but "json" and "yaml" prints as a table, including the default "wide" and unknown
  // values.
  const bool table = output != "json" && output != "yaml";
  tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
  if (table) w.Write(show_name ? "FIELD\tRESOURCE NAME\tVALUE\n" : "FIELD\tVALUE\n");
  for (size_t i = 0; i < objects.size(); ++i) {
    json& object = objects[i];
    if (output == "json") {
      std::cout << object.dump(1) << "\n";
    } else if (output == "yaml") {
      std::cout << yaml::ToYAML(object) << "\n";
    } else {
      // Read before the erase below, which would otherwise leave the resource name column empty.
      std::string name = ObjectName(object);
      // FilterFieldsFromObject puts metadata.name into its result whether or not it was asked for.
      // Dropping it here keeps an unrequested row out of the table; JSON and YAML output keep the
      // name.
      if (filtered) {
        if (auto md = object.find("metadata"); md != object.end() && md->is_object()) {
          md->erase("name");
        }
      }
      PrintManifestAsTable(w, name, show_name, object, "");
    }
    // The separator goes between documents, so a single object or the last one has none after it.
    if (!table && objects.size() > 1 && i + 1 < objects.size()) std::cout << "---\n";
  }
  if (table) w.Flush();
}

// The flags of `patch-resource` and `delete-resource`.
struct ResourceFlags {
  // `patch` and `patch_type` are registered by `patch-resource` alone, and `force` and `orphan` by
  // `delete-resource` alone. In the other command they keep their defaults.
  std::string patch;
  std::string patch_type;
  std::string resource_name;
  std::string kind;
  std::string group;
  std::string namespace_;
  bool force = false;
  bool orphan = false;
  bool all = false;
  std::string project;
};

// Registers the flags both commands share. They store pointers into `f`, so it must outlive the
// command; the callers ensure this by capturing its shared pointer in `run`. `--all` and
// `--project` are left to the callers.
void AddResourceSelectionFlags(pcli::Command& cmd, ResourceFlags& f) {
  auto& fl = cmd.Flags();
  fl.StringVar(&f.resource_name, "resource-name", "", "Name of resource");
  fl.StringVar(&f.kind, "kind", "", "Kind");
  (void)cmd.MarkFlagRequired("kind");
  fl.StringVar(&f.group, "group", "", "Group");
  fl.StringVar(&f.namespace_, "namespace", "", "Namespace");
}

// The managed resources the flags select (errors end the process).
std::vector<json> SelectManagedResources(pcli::Command& c, const apiclient::ServiceClient& apps,
                                         const std::string& name, const std::string& ns,
                                         const ResourceFlags& f) {
  auto resources = apps.Call(c.Context(), appsvc::kManagedResources,
                             appsvc::ResourcesQuery{.application_name = name, .app_namespace = ns});
  cli::CheckError(resources);
  // An empty `f.group` may mean that the flag was left out or that the empty core group was asked
  // for. Passing on whether `--group` was given keeps the two apart.
  auto objects = cmdutil::FilterResources(c.Flags().Changed("group"), resources->items, f.group,
                                          f.kind, f.namespace_, f.resource_name, f.all);
  cli::CheckError(objects);
  return std::move(*objects);
}

}  // namespace

ObjectRef ObjectRefOf(const json& object) {
  ObjectRef out;
  std::string api_version = jsonread::String(object, "apiVersion");
  // "apps/v1" splits into group "apps" and version "v1". Core kinds have no slash: "v1" is the
  // version, and the group stays empty.
  if (size_t slash = api_version.find('/'); slash != std::string::npos) {
    out.group = api_version.substr(0, slash);
    out.version = api_version.substr(slash + 1);
  } else {
    out.version = api_version;
  }
  out.kind = jsonread::String(object, "kind");
  out.namespace_ = jsonread::String(object, {"metadata", "namespace"});
  out.name = jsonread::String(object, {"metadata", "name"});
  return out;
}

json FilterFieldsFromObject(const json& object, const std::vector<std::string>& paths) {
  json result = json::object();
  for (const auto& text : paths) {
    Path path = SplitPath(text);
    // A path that runs through maps alone is copied as it stands, whatever its value is; only when
    // this fails is the path searched for a list on the way.
    if (const json* value = Nested(object, path, path.size())) {
      SetNested(result, path, path.size(), *value);
    } else {
      result = ExtractNestedItem(object, path, 0);
      if (result.is_null()) result = json::object();
    }
  }
  // The name is set even if it was not requested, because PrintManifests and the final log line of
  // `get-resource` read it from the filtered object.
  SetNested(result, {"metadata", "name"}, 2, ObjectName(object));
  return result;
}

// Reads the resource tree, fetches the live manifest of each matching node with a call of its own,
// trims it, and prints all of them together at the end. As errors end the process inside the loop,
// one failing fetch means that no manifest is printed.
std::unique_ptr<pcli::Command> NewApplicationGetResourceCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string resource_name;
    std::string kind;
    std::string group;
    std::string project;
    std::vector<std::string> filter_fields;
    bool show_managed_fields = false;
    std::string output;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "get-resource APPNAME";
  cmd->short_description =
      "Get details about the live Kubernetes manifests of a resource in an application. The "
      "filter-fields flag can be used to only display fields you want to see.";
  cmd->example = cli::Examples(R"(
  # Get a specific resource, Pod my-app-pod, in 'my-app' by name in wide format
  vuvedu app get-resource my-app --kind Pod --resource-name my-app-pod

  # Get a specific resource, Pod my-app-pod, in 'my-app' by name in yaml format
  vuvedu app get-resource my-app --kind Pod --resource-name my-app-pod -o yaml

  # Get a specific resource, Pod my-app-pod, in 'my-app' by name in json format
  vuvedu app get-resource my-app --kind Pod --resource-name my-app-pod -o json

  # Get details about all Pods in the application
  vuvedu app get-resource my-app --kind Pod

  # Get a specific resource with managed fields, Pod my-app-pod, in 'my-app' by name in wide format
  vuvedu app get-resource my-app --kind Pod --resource-name my-app-pod --show-managed-fields

  # Get the details of a specific field in a resource in 'my-app' in the wide format
  vuvedu app get-resource my-app --kind Pod --filter-fields status.podIP

  # Get the details of multiple specific fields in a specific resource in 'my-app' in the wide format
  vuvedu app get-resource my-app --kind Pod --resource-name my-app-pod --filter-fields status.podIP,status.hostIP)");
  auto& fl = cmd->Flags();
  fl.StringVar(&f->resource_name, "resource-name", "",
               "Name of resource, if none is included will output details of all resources with "
               "specified kind");
  fl.StringVar(&f->kind, "kind", "", "Kind of resource [REQUIRED]");
  (void)cmd->MarkFlagRequired("kind");
  fl.StringVar(&f->group, "group", "", "Group");
  fl.StringVar(&f->project, "project", "", "Project of resource");
  fl.StringSliceVar(&f->filter_fields, "filter-fields", {},
                    "A comma separated list of fields to display, if not provided will output "
                    "the entire manifest");
  fl.BoolVar(&f->show_managed_fields, "show-managed-fields", false,
             "Show managed fields in the output manifest");
  fl.StringVarP(&f->output, "output", "o", "wide", "Format of the output, wide, yaml, or json");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Must come first, since `args[0]` is read right after it. A qualified name such as
    // vorn/guestbook is split into the name guestbook and the namespace vorn.
    RequireOneArg(c, args);
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto tree = apps.Call(ctx, appsvc::kResourceTree,
                          appsvc::ResourcesQuery{.application_name = name, .app_namespace = ns});
    cli::CheckError(tree);
    std::vector<json> objects;
    std::vector<std::string> names;
    for (const auto& node : tree->nodes) {
      const auto& ref = node.resource_ref;
      // An empty name or group matches any node, but the kind is compared every time and must
      // match exactly, including case.
      if (!f->resource_name.empty() && ref.name != f->resource_name) continue;
      if (!f->group.empty() && ref.group != f->group) continue;
      if (ref.kind != f->kind) continue;
      // The request is filled from the node and not from the flags, so it carries the namespace
      // and version that the user never typed.
      auto res = apps.Call(ctx, appsvc::kGetResource,
                           appsvc::ApplicationResourceRequest{.name = name,
                                                              .namespace_ = ref.namespace_,
                                                              .resource_name = ref.name,
                                                              .version = ref.version,
                                                              .group = ref.group,
                                                              .kind = ref.kind,
                                                              .app_namespace = ns,
                                                              .project = f->project});
      cli::CheckError(res);
      auto parsed = jsonread::Parse(res->manifest);
      if (!parsed) {
        cli::CheckError(gofmt::Errorf("failed to decode the manifest of %s/%s: %w", ref.kind,
                                      ref.name, parsed.error()));
      }
      json object = std::move(*parsed);
      // A manifest that is valid JSON but not a map, such as null, is treated as an empty one, so
      // that the steps below can rely on having a map.
      if (!object.is_object()) object = json::object();
      // Done before the field filter, so asking for metadata.managedFields finds nothing unless
      // `--show-managed-fields` is set too.
      if (!f->show_managed_fields) {
        if (auto md = object.find("metadata"); md != object.end() && md->is_object()) {
          md->erase("managedFields");
        }
      }
      if (!f->filter_fields.empty()) object = FilterFieldsFromObject(object, f->filter_fields);
      // Has to precede the move on the next line, which empties `object`.
      names.push_back(ObjectName(object));
      objects.push_back(std::move(object));
    }
    // The resource name column appears when no `--resource-name` was given, as rows of several
    // resources may then be mixed. If no node matched, the table is just its header, and JSON or
    // YAML print nothing.
    PrintManifests(objects, !f->filter_fields.empty(), f->resource_name.empty(), f->output);
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i > 0 ? ", " : "") + names[i];
    log::Infof("Resources '%s' fetched", joined);
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewApplicationPatchResourceCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<ResourceFlags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "patch-resource APPNAME";
  cmd->short_description = "Patch resource in an application";
  auto& fl = cmd->Flags();
  fl.StringVar(&f->patch, "patch", "", "Patch");
  (void)cmd->MarkFlagRequired("patch");
  fl.StringVar(&f->patch_type, "patch-type", "application/merge-patch+json",
               "Which Patching strategy to use: 'application/json-patch+json', "
               "'application/merge-patch+json', or 'application/strategic-merge-patch+json'. "
               "Defaults to 'application/merge-patch+json'");
  AddResourceSelectionFlags(*cmd, *f);
  fl.BoolVar(&f->all, "all", false, "Indicates whether to patch multiple matching of resources");
  fl.StringVar(&f->project, "project", "", kProjectHelp);
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireOneArg(c, args);
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    // The same patch is sent to each selected resource in turn. A failure ends the process at that
    // point, and resources patched before it stay patched.
    for (const auto& object : SelectManagedResources(c, apps, name, ns, *f)) {
      ObjectRef gvk = ObjectRefOf(object);
      // Refers into `gvk`, so it is valid for this round of the loop only.
      const std::string& object_name = gvk.name;
      cli::CheckError(apps.Call(c.Context(), appsvc::kPatchResource,
                                appsvc::ApplicationResourcePatchRequest{
                                    .name = name,
                                    .namespace_ = gvk.namespace_,
                                    .resource_name = object_name,
                                    .version = gvk.version,
                                    .group = gvk.group,
                                    .kind = gvk.kind,
                                    .patch = f->patch,
                                    .patch_type = f->patch_type,
                                    .app_namespace = ns,
                                    .project = f->project}));
      log::Infof("Resource '%s' patched", object_name);
    }
    return {};
  };
  return cmd;
}

// Selects resources in the same way as `patch-resource`, but asks for confirmation before each
// deletion. The selection is complete before the first question, so deletions made along the way
// do not affect which resources are offered.
std::unique_ptr<pcli::Command> NewApplicationDeleteResourceCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<ResourceFlags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "delete-resource APPNAME";
  cmd->short_description = "Delete resource in an application";
  AddResourceSelectionFlags(*cmd, *f);
  auto& fl = cmd->Flags();
  fl.BoolVar(&f->force, "force", false, "Indicates whether to force delete the resource");
  fl.BoolVar(&f->orphan, "orphan", false,
             "Indicates whether to orphan the dependents of the deleted resource");
  fl.BoolVar(&f->all, "all", false, "Indicates whether to patch multiple matching of resources");
  fl.StringVar(&f->project, "project", "", kProjectHelp);
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireOneArg(c, args);
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto objects = SelectManagedResources(c, apps, name, ns, *f);
    // Created once, outside the loop, so that one prompt object handles the questions for all
    // resources.
    cli::Prompt prompt = cli::NewPrompt(opts->prompts_enabled);
    for (const auto& object : objects) {
      ObjectRef gvk = ObjectRefOf(object);
      const std::string& object_name = gvk.name;
      const std::string& object_ns = gvk.namespace_;
      if (!prompt.Confirm(gofmt::Sprintf("Are you sure you want to delete %s/%s %s/%s ? [y/n]",
                                         gvk.group, gvk.kind, object_ns, object_name))) {
        std::cout << gofmt::Sprintf("The command to delete %s/%s %s/%s was cancelled.\n",
                                    gvk.group, gvk.kind, object_ns, object_name);
        // Declining skips this resource alone; the loop goes on to the next one, and the command
        // still ends with success.
        continue;
      }
      // Deletions happen one by one, so an error here leaves those already made in place and the
      // remaining resources untouched.
      cli::CheckError(apps.Call(c.Context(), appsvc::kDeleteResource,
                                appsvc::ApplicationResourceDeleteRequest{
                                    .name = name,
                                    .namespace_ = object_ns,
                                    .resource_name = object_name,
                                    .version = gvk.version,
                                    .group = gvk.group,
                                    .kind = gvk.kind,
                                    .force = f->force,
                                    .orphan = f->orphan,
                                    .app_namespace = ns,
                                    .project = f->project}));
      log::Infof("Resource '%s' deleted", object_name);
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewApplicationListResourcesCommand(ClientOptionsPtr opts) {
  struct Flags {
    bool orphaned = false;
    std::string output;
    std::string project;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "resources APPNAME";
  cmd->short_description = "List resources of application";
  cmd->example = cli::Examples(R"(
  # First-level resources of an application
  vuvedu app resources my-app

  # Only the orphaned resources of an application
  vuvedu app resources my-app --orphaned

  # The resources of an application as a hierarchy
  vuvedu app resources my-app --output tree

  # The hierarchy with the age, health and reason of each resource
  vuvedu app resources my-app --output tree=detailed)");
  auto& fl = cmd->Flags();
  fl.BoolVar(&f->orphaned, "orphaned", false, "Lists only orphaned resources");
  fl.StringVar(&f->output, "output", "",
               "Output format. One of: tree|tree=detailed. \n  tree: Shows resource hierarchy "
               "with parent-child relationships\n  tree=detailed: Same as tree, but includes AGE, "
               "HEALTH, and REASON columns");
  fl.StringVar(&f->project, "project", "", kProjectHelp);
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireOneArg(c, args);
    // Depends on whether the flag was given, not on its value. Without it, PrintResources gets
    // list_all true and orphaned false; `--orphaned` gives false and true; `--orphaned=false`
    // gives false and false, which is a different request from leaving the flag out.
    const bool list_all = !c.Flags().Changed("orphaned");
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto tree = apps.Call(c.Context(), appsvc::kResourceTree,
                          appsvc::ResourcesQuery{.application_name = name,
                                                 .app_namespace = ns,
                                                 .project = f->project});
    cli::CheckError(tree);
    // The output format is passed on unchecked, so how an unknown value is handled is up to
    // PrintResources.
    PrintResources(list_all, f->orphaned, *tree, f->output, std::cout);
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
