/*
 * Removes chosen overrides from one source of an application and sends the changed spec to the
 * server. The command reads the application, applies the removal to a copy, asks for confirmation
 * and then hands the new spec to SendSpecChange together with a callback that can repeat the
 * removal on another copy. Unset does the editing in place and reports whether anything changed
 * and whether the options fitted the source at all. The flags live in one shared struct that the
 * flag parser fills before the command body reads it.
 */
#include "cmd/vuvedu/commands/app_unset.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_source.h"
#include "cmd/vuvedu/commands/app_change.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/collections/vectors.h"
#include "util/process/exit.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;

// Reports true only when text was really removed, so asking to clear an empty field does not count
// as a change and causes no request on its own.
bool ClearText(std::string& field, bool asked) {
  if (!asked || field.empty()) return false;
  field.clear();
  return true;
}

// Follows the same rule as ClearText: an option that is already off is no change.
bool SwitchOff(bool& field, bool asked) {
  if (!asked || !field) return false;
  field = false;
  return true;
}

// Shared by the flag definitions and the run function. A position of -1 stands for "not given", as
// positions count from 1.
struct UnsetFlags {
  std::string app_namespace;
  int source_position = -1;
  std::string source_name;
  UnsetOpts opts;
};

}  // namespace

// Serves two decisions: whether a source with a Kustomize block was given anything to remove, and
// whether that block may be dropped once it is empty. A new Kustomize option has to be added here
// as well, or Unset would return before reaching it.
bool UnsetOpts::KustomizeIsZero() const {
  return !name_prefix && !name_suffix && !kustomize_version && !kustomize_namespace &&
         kustomize_images.empty() && kustomize_replicas.empty() && !ignore_missing_components;
}

// Blocks are handled in a fixed order, and the first one without an option of its own ends the
// function, so later blocks are then left alone. Example: on a Helm source with a ref, --ref alone
// gives {true, false}; with no option at all the result is {false, true}.
UnsetResult Unset(v1alpha1::ApplicationSource& src, const UnsetOpts& o) {
  bool updated = false;
  bool ref_cleared = false;
  if (o.ref && !src.ref.empty()) {
    src.ref.clear();
    // A removed ref counts as a valid request by itself, so the early returns below do not report
    // that there was nothing to unset.
    updated = ref_cleared = true;
  }
  if (src.kustomize) {
    if (o.KustomizeIsZero()) return {updated, !ref_cleared};
    auto& k = *src.kustomize;
    // The |= form evaluates its right side even when updated is already true. Rewriting it with ||
    // would skip the remaining removals after the first success.
    updated |= ClearText(k.name_prefix, o.name_prefix);
    updated |= ClearText(k.name_suffix, o.name_suffix);
    updated |= ClearText(k.version, o.kustomize_version);
    updated |= ClearText(k.namespace_, o.kustomize_namespace);
    updated |= SwitchOff(k.ignore_missing_components, o.ignore_missing_components);
    for (const auto& name : o.kustomize_images) {
      auto before = k.images.size();
      // Every entry that matches the name is erased, unlike replicas, parameters and values files,
      // where one entry goes per given name. The size before and after tells whether anything
      // matched.
      std::erase_if(k.images, [&](const std::string& image) {
        return v1alpha1::KustomizeImageMatch(name, image);
      });
      updated |= k.images.size() != before;
    }
    for (const auto& name : o.kustomize_replicas) {
      updated |= collections::EraseFirst(k.replicas, [&](const auto& r) { return r.name == name; });
    }
  }
  if (src.helm) {
    if (o.parameters.empty() && o.values_files.empty() && !o.values_literal &&
        !o.ignore_missing_value_files && !o.pass_credentials) {
      return {updated, !ref_cleared};
    }
    auto& h = *src.helm;
    for (const auto& name : o.parameters) {
      updated |=
          collections::EraseFirst(h.parameters, [&](const auto& p) { return p.name == name; });
    }
    // Values that are already empty are skipped, so they are not reported as a change.
    if (o.values_literal && !h.ValuesIsEmpty()) {
      if (h.SetValuesString("")) updated = true;
    }
    for (const auto& file : o.values_files) {
      updated |= collections::EraseFirst(h.value_files, [&](const auto& v) { return v == file; });
    }
    updated |= SwitchOff(h.ignore_missing_value_files, o.ignore_missing_value_files);
    updated |= SwitchOff(h.pass_credentials, o.pass_credentials);
  }
  if (src.plugin) {
    if (o.plugin_envs.empty()) return {updated, !ref_cleared};
    for (const auto& name : o.plugin_envs) {
      if (src.plugin->RemoveEnvEntry(name)) updated = true;
    }
  }
  // Also reached by a source without any of the three blocks; updated is then true only if a ref
  // was removed.
  return {updated, false};
}

std::unique_ptr<pcli::Command> NewApplicationUnsetCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<UnsetFlags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "unset APPNAME parameters";
  cmd->short_description = "Unset application parameters";
  cmd->example = cli::Examples(R"(
  # Unset kustomize override kustomize image
  vuvedu app unset my-app --kustomize-image=alpine

  # Unset kustomize override suffix
  vuvedu app unset my-app --namesuffix

  # Unset kustomize override suffix for source at position 1 under spec.sources of app my-app. source-position starts at 1.
  vuvedu app unset my-app --source-position 1 --namesuffix

  # Unset kustomize override suffix for source named "test" under spec.sources of app my-app.
  vuvedu app unset my-app --source-name test --namesuffix

  # Unset parameter override
  vuvedu app unset my-app -p COMPONENT=PARAM)");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto ctx = c.Context();
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    CheckSourceSelectors(f->source_name, f->source_position);
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], f->app_namespace);
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto app =
        apps.Call(ctx, appsvc::kGet, appsvc::ApplicationQuery{.name = name, .app_namespace = ns});
    cli::CheckError(app);
    // The removal on `a`; false when there is nothing to send. The first time, a kind block
    // without an option for it is the caller's mistake.
    auto change = [&](v1alpha1::Application& a, bool first) {
      // The position is worked out on the application passed in and not remembered from the first
      // pass, so a source chosen by name is found wherever that application has it.
      int position = SelectSourcePosition(a, f->source_name, f->source_position);
      auto src = a.spec.GetSourcePtrByPosition(position);
      if (!src) return false;  // no source, nothing to unset
      UnsetOpts copy = f->opts;
      auto [updated, nothing_to_unset] = Unset(*src, copy);
      // Only the first pass runs on the user's direct request and may end the process with the
      // help text; a repeated pass just reports that there is nothing to send.
      if (nothing_to_unset && first) {
        c.Help();
        process::Exit(1);
      }
      if (nothing_to_unset || !updated) return false;
      const auto& o = f->opts;
      // Removing the last setting can leave an empty Helm block, which is dropped from the spec.
      // This is tried only when a values file or the missing-files option was named, not after
      // removing parameters.
      if ((!o.values_files.empty() || o.ignore_missing_value_files) &&
          v1alpha1::IsZero(src->helm)) {
        src->helm.reset();
      }
      if (!o.KustomizeIsZero() && v1alpha1::IsZero(src->kustomize)) src->kustomize.reset();
      return true;
    };
    // The removal works on a copy, because SendSpecChange needs the application as it was read
    // next to the new spec.
    v1alpha1::Application changed = *app;
    // Runs before the prompt, so the user is not asked to confirm a removal that would change
    // nothing.
    if (!change(changed, true)) return {};

    if (!cli::NewPrompt(opts->prompts_enabled)
             .Confirm("Are you sure you want to unset the parameters? [y/n]")) {
      std::cout << "The command to unset the parameters has been cancelled.\n";
      // Declining is a normal end, so the command still reports success.
      return {};
    }
    cli::CheckError(SendSpecChange(ctx, apps, *app, changed.spec, /*validate=*/false, ns,
                                   [&](v1alpha1::Application& a) { return change(a, false); }));
    return {};
  };
  auto& fl = cmd->Flags();
  // The flags write straight into this struct. The run function holds a shared pointer to it,
  // which keeps these addresses valid for as long as the command exists.
  auto& o = f->opts;
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "",
                "Unset application parameters in namespace");
  fl.StringArrayVarP(&o.parameters, "parameter", "p", {},
                     "Unset a parameter override (e.g. -p guestbook=image)");
  fl.StringArrayVar(&o.values_files, "values", {}, "Unset one or more Helm values files");
  fl.BoolVar(&o.values_literal, "values-literal", false, "Unset literal Helm values block");
  fl.BoolVar(&o.ignore_missing_value_files, "ignore-missing-value-files", false,
             "Unset the helm ignore-missing-value-files option (revert to false)");
  fl.BoolVar(&o.name_suffix, "namesuffix", false, "Kustomize namesuffix");
  fl.BoolVar(&o.name_prefix, "nameprefix", false, "Kustomize nameprefix");
  fl.BoolVar(&o.kustomize_version, "kustomize-version", false, "Kustomize version");
  fl.BoolVar(&o.kustomize_namespace, "kustomize-namespace", false, "Kustomize namespace");
  fl.StringArrayVar(&o.kustomize_images, "kustomize-image", {},
                    "Kustomize images name (e.g. --kustomize-image node --kustomize-image mysql)");
  fl.StringArrayVar(&o.kustomize_replicas, "kustomize-replica", {},
                    "Kustomize replicas name (e.g. --kustomize-replica my-deployment "
                    "--kustomize-replica my-statefulset)");
  fl.BoolVar(&o.ignore_missing_components, "ignore-missing-components", false,
             "Unset the kustomize ignore-missing-components option (revert to false)");
  fl.StringArrayVar(&o.plugin_envs, "plugin-env", {},
                    "Unset plugin env variables (e.g --plugin-env name)");
  fl.BoolVar(&o.pass_credentials, "pass-credentials", false, "Unset passCredentials");
  fl.BoolVar(&o.ref, "ref", false, "Unset ref on the source");
  fl.IntVar(&f->source_position, "source-position", -1,
            "Position of the source from the list of sources of the app. Counting starts at 1.");
  fl.StringVar(&f->source_name, "source-name", "",
               "Name of the source from the list of sources of the app.");
  return cmd;
}

}  // namespace vuvedu::commands
