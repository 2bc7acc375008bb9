// `admin settings validate`: the groups of settings checks and their verdicts.
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/admin/settings.h"
#include "pkg/apis/application/v1alpha1/repository.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/settings/settings.h"

namespace vuvedu::commands::admin {

namespace {

// Dex is looked at first: when both dex.config and the OIDC text are filled, just the Dex one is
// parsed and the summary speaks of Dex alone. A parse error keeps its cause and gains a prefix
// naming the setting at fault.
errors::Result<std::string> ValidateSSO(settings::SettingsManager& manager) {
  auto result = manager.GetSettings();
  if (!result) return errors::Fail(*result.err);
  const settings::VuveDUSettings& s = *result.settings;
  std::string summary;
  if (!s.dex_config.empty()) {
    if (auto dex = settings::UnmarshalDexConfig(s.dex_config); !dex) {
      return errors::Fail(errors::Wrap(dex.error(), "invalid dex.config"));
    }
    summary = "Dex is configured";
  } else if (!s.oidc_config_raw.empty()) {
    if (auto oidc = settings::ValidateOIDCConfig(s.oidc_config_raw); !oidc) {
      return errors::Fail(errors::Wrap(oidc.error(), "invalid oidc.config"));
    }
    summary = "OIDC is configured";
  } else {
    // This returns before the url check below, so a missing 'url' is mentioned only when a
    // provider is configured.
    return std::string("SSO is not configured");
  }
  // A missing url is a remark and not a failure. With a good Dex config and no url the group
  // passes with "Dex is configured ('url' field is missing)".
  if (s.url.empty()) summary += " ('url' field is missing)";
  return summary;
}

// A validator that only checks that a read succeeds.
template <typename Read>
settingValidator Readable(Read read) {
  // The member pointer is captured by value, so the validator can be stored and called long after
  // Readable has returned. The value read is dropped; the empty text means "passed, nothing to
  // report", which joinValidators leaves out of its summary.
  return [read](settings::SettingsManager& manager) -> errors::Result<std::string> {
    auto got = (manager.*read)();
    if (!got) return errors::Fail(got.error());
    return std::string();
  };
}

errors::Result<std::string> ValidateKustomize(settings::SettingsManager& manager) {
  auto options = manager.GetKustomizeSettings();
  if (!options) return errors::Fail(options.error());
  std::string summary = options->build_options.empty() ? "default options" : options->build_options;
  if (!options->versions.empty()) {
    // The count is added only when versions exist: no build options and two versions give "default
    // options (2 versions)", no versions just "default options".
    summary = gofmt::Sprintf("%s (%d versions)", summary, options->versions.size());
  }
  return summary;
}

errors::Result<std::string> ValidateAccounts(settings::SettingsManager& manager) {
  auto accounts = manager.GetAccounts();
  if (!accounts) return errors::Fail(accounts.error());
  // An empty set still passes and reads "0 accounts"; only a failed read fails the group.
  return gofmt::Sprintf("%d accounts", accounts->size());
}

errors::Result<std::string> ValidateResourceOverrides(settings::SettingsManager& manager) {
  auto overrides = manager.GetResourceOverrides();
  if (!overrides) return errors::Fail(overrides.error());
  return gofmt::Sprintf("%d resource overrides", overrides->size());
}

// The names come out in the map's key order, not in the order they are written down: "accounts,
// general, kustomize, resource-overrides". Both the flag's help and the unknown-group message use
// this list.
std::string GroupNames() {
  std::string out;
  for (const auto& [name, validator] : settingGroupValidators()) {
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

}  // namespace

settingValidator joinValidators(std::vector<settingValidator> validators) {
  // The closure owns the validators by move, so the caller's list need not outlive it.
  return [validators = std::move(validators)](
             settings::SettingsManager& manager) -> errors::Result<std::string> {
    std::vector<std::string> failures, summaries;
    // Each validator runs even after an earlier one has failed, so one run reports all the
    // problems of a group, in the order the validators were given.
    for (const auto& validator : validators) {
      auto result = validator(manager);
      if (!result) {
        failures.push_back(result.error().message());
      } else if (!result->empty()) {
        summaries.push_back(std::move(*result));
      }
    }
    // The separator goes in only once something has been written, so one line gets no newline and
    // an empty list gives the empty text.
    auto join = [](const std::vector<std::string>& lines) {
      std::string out;
      for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
      return out;
    };
    // One failure is enough to fail the group, and the summaries of the validators that passed are
    // then dropped. With two failures the error's message has two lines.
    if (!failures.empty()) return errors::Fail(errors::Error(join(failures)));
    return join(summaries);
  };
}

const std::map<std::string, settingValidator>& settingGroupValidators() {
  using settings::SettingsManager;
  // The map is built once, on the first call, and never freed, so the references and iterators
  // callers take from it stay valid until the process ends. A group added here also shows up in
  // the flag's help and in the default run.
  static const auto* validators = new std::map<std::string, settingValidator>{
      {"general", joinValidators({
                      ValidateSSO,
                      Readable(&SettingsManager::GetAppInstanceLabelKey),
                      Readable(&SettingsManager::GetHelp),
                      Readable(&SettingsManager::GetGoogleAnalytics),
                  })},
      {"kustomize", ValidateKustomize},
      {"accounts", ValidateAccounts},
      {"resource-overrides", ValidateResourceOverrides},
  };
  return *validators;
}

std::unique_ptr<pcli::Command> NewValidateSettingsCommand(std::shared_ptr<commandContext> cmd_ctx) {
  // The flag keeps a raw pointer into this vector and fills it after this function has returned.
  // The run closure holds a shared copy of the pointer, which keeps the vector alive for as long
  // as the command has that closure.
  auto groups = std::make_shared<std::vector<std::string>>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "validate";
  cmd->short_description = "Validate settings";
  cmd->long_description =
      "Validates settings specified in 'vorncd-cm' ConfigMap and 'vorncd-secret' Secret";
  cmd->example = cli::Examples(R"(
# Validate every group of the settings in a local file
vuvedu admin settings validate --vorncd-cm-path ./vorncd-cm.yaml

# Validate the accounts and Kustomize settings of the current kubeconfig context's cluster
vuvedu admin settings validate --group accounts --group kustomize --load-cluster-settings)");
  cmd->Flags().StringArrayVar(
      groups.get(), "group", {},
      gofmt::Sprintf("Optional list of setting groups that have to be validated ( one of: %s)",
                     GroupNames()));
  cmd->run = [cmd_ctx, groups](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto manager = cmd_ctx->createSettingsManager(c.Context());
    // A failure ends the command here, so the double dereference of manager further down has a
    // value to work on.
    cli::CheckError(manager);
    // Working on a copy leaves the flag's own list as parsed when the default names are filled in.
    // Names given by the user keep their order, and one given twice is validated twice.
    std::vector<std::string> names = *groups;
    if (names.empty()) {
      for (const auto& [name, validator] : settingGroupValidators()) names.push_back(name);
    }
    std::ostream& out = c.OutOrStdout();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      // The verdict is written to the output inside the callback, while the text collectLogs
      // returns is printed after it, so a group's logs follow its verdict.
      std::string logs = collectLogs([&] {
        auto it = settingGroupValidators().find(name);
        // An unknown name becomes a failed result like any other, so the groups after it are still
        // validated.
        auto result = it != settingGroupValidators().end()
                          ? it->second(**manager)
                          : errors::Result<std::string>(errors::Fail(
                                "unknown settings group '{}' (one of: {})", name, GroupNames()));
        if (!result) {
          out << "❌ " << name << "\n" << result.error().message() << "\n";
        } else {
          out << "✅ " << name << "\n";
          if (!result->empty()) out << *result << "\n";
        }
      });
      if (!logs.empty()) out << logs << "\n";
      // The blank line separates groups, so the last one gets none.
      if (i + 1 < names.size()) out << "\n";
    }
    out << std::flush;
    // The verdicts do not change the status returned here; a failed group shows only in the
    // printed text.
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands::admin
