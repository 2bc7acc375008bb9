// The troubleshooting commands.
#include "platform/notifications/commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>

#include "platform/cli/args.h"
#include "platform/cli/command.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/status.h"
#include "util/io/io.h"
#include "util/yaml/yaml.h"

namespace vuvedu::notifications {

using nlohmann::json;
namespace cli = ::vuvedu::platform::cli;

namespace {

// Recipient service handled by the notify command itself, which prints the rendering instead of
// calling Send.
constexpr std::string_view kConsole = "console";
// Value of --secret that means "use no secret"; an empty value means "read it from the cluster".
constexpr std::string_view kNoSecret = ":empty";
// The longest preview of a message in the template table.
constexpr std::size_t kPreviewWidth = 50;

// Shared by the whole command tree. The flags write into it while the command line is parsed and
// the run functions read it afterwards, so they must hold the shared_ptr and not copies of the
// fields.
struct State {
  CommandOptions options;
  Connection connection;
  std::string config_map_file;
  std::string secret_file;
};

// `client` is null when both objects came without the cluster and the caller did not ask for one.
struct Loaded {
  std::shared_ptr<const API> api;
  std::shared_ptr<kube::DynamicClient> client;
  std::string ns;
};

errors::Result<json> ReadObjectFile(const std::string& path) {
  auto text = io::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto doc = yaml::ParseYAML(*text);
  if (!doc) return errors::Fail(errors::Wrap(doc.error(), "failed to read {}", path));
  if (!doc->is_object()) return errors::Fail("{}: expected a Kubernetes object", path);
  return doc;
}

// The configuration and, when `need_client` or the configuration is not given as files, a
// client of the cluster.
errors::Result<Loaded> Load(State& s, const context::Context& ctx, bool need_client) {
  // Runs before the namespace and the REST configuration are asked for, and its error ends the
  // command.
  if (s.options.on_connection) {
    if (auto st = s.options.on_connection(s.connection); !st) return std::unexpected(st.error());
  }
  Loaded out;
  if (s.connection.namespace_) {
    auto ns = s.connection.namespace_();
    if (!ns) return std::unexpected(ns.error());
    out.ns = std::move(*ns);
  }
  // The connection's namespace wins, then the settings' default, then "default".
  if (out.ns.empty()) out.ns = s.options.settings.default_namespace;
  if (out.ns.empty()) out.ns = "default";

  const bool cluster_secret = s.secret_file.empty();
  // With --config-map cm.yaml and --secret :empty, `template get` needs no cluster and builds no
  // client. Leaving out either flag makes this condition true, which is what lets the cluster
  // branches below use out.client without a check.
  if (need_client || s.config_map_file.empty() || cluster_secret) {
    if (!s.connection.rest_config) return errors::Fail("no connection to a cluster is configured");
    auto rest = s.connection.rest_config();
    if (!rest) return std::unexpected(rest.error());
    auto client = kube::DynamicClient::New(*rest);
    if (!client) return std::unexpected(client.error());
    out.client = std::move(*client);
  }

  // The secret starts as an empty object, which is what NewAPI receives when there is none.
  json cm, secret = json::object();
  if (!s.config_map_file.empty()) {
    auto read = ReadObjectFile(s.config_map_file);
    if (!read) return std::unexpected(read.error());
    cm = std::move(*read);
  } else {
    auto got = out.client->Resource(kube::kConfigMaps)
                   .Namespace(out.ns)
                   .Get(ctx, s.options.settings.config_map_name);
    if (!got) return std::unexpected(got.error());
    cm = std::move(*got);
  }
  // Must be tested before the file branch, which would otherwise try to open a file called
  // ":empty".
  if (s.secret_file == kNoSecret) {
    // none
  } else if (!s.secret_file.empty()) {
    auto read = ReadObjectFile(s.secret_file);
    if (!read) return std::unexpected(read.error());
    secret = std::move(*read);
  } else {
    auto got = out.client->Resource(kube::kSecrets)
                   .Namespace(out.ns)
                   .Get(ctx, s.options.settings.secret_name);
    if (got) {
      // Only a missing secret is tolerated, matching Factory::GetAPI. Other errors, such as a
      // refused request, end the command, and a missing config map does so as well.
      secret = std::move(*got);
    } else if (!kube::IsNotFound(got.error())) {
      return std::unexpected(got.error());
    }
  }
  auto api = NewAPI(s.options.settings, cm, secret);
  if (!api) return std::unexpected(api.error());
  out.api = std::move(*api);
  return out;
}

// Uses the client unchecked, so `l` must come from a Load call with `need_client` set.
errors::Result<json> GetObject(const State& s, const Loaded& l, const context::Context& ctx,
                               const std::string& name) {
  return l.client->Resource(s.options.resource).Namespace(l.ns).Get(ctx, name);
}

// Rows padded to the widest cell of each column, two blanks apart.
void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; the list of widths grows to the longest and new columns start at
    // 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell of a row is not padded, so lines carry no trailing blanks.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }
}

std::string FirstLine(const std::string& text) {
  // Without a line break find gives npos, and substr then takes the whole text.
  std::string line = text.substr(0, text.find('\n'));
  // The dots count towards the limit: a line of 60 bytes becomes 47 bytes and "...", 50 in all,
  // while one of exactly 50 is left whole.
  if (line.size() > kPreviewWidth) line = line.substr(0, kPreviewWidth - 3) + "...";
  return line;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// Handles the two formats every command shares. "wide" and "name" must be dealt with by the caller
// beforehand; a name that reaches this point unhandled is an error, as "name" is for `trigger
// run`.
errors::Status PrintStructured(std::ostream& out, const std::string& format, const json& value) {
  if (format == "json") {
    out << value.dump(2) << "\n";
  } else if (format == "yaml") {
    out << yaml::ToYAML(value);
  } else {
    return errors::Fail("unknown output format: {}", format);
  }
  return {};
}

json ConditionsJSON(const std::vector<Condition>& conditions) {
  // Made an array explicitly so that a trigger without conditions prints as [] and not null.
  json out = json::array();
  for (const auto& c : conditions)
    out.push_back({{"when", c.when}, {"send", c.send}, {"description", c.description}});
  return out;
}

using Unusable = std::map<std::string, errors::Error, std::less<>>;

// "get [NAME]": one part of the configuration (the templates or the triggers) as a table,
// names, JSON or YAML. `unusable` (may be empty) gives the part's entries that cannot be used:
// naming one fails with why, and a listing warns of each on standard error.
template <typename Item>
std::unique_ptr<cli::Command> GetCommand(
    const std::shared_ptr<State>& s, std::string what, std::string description, std::string example,
    const std::map<std::string, Item> Config::*part, std::function<json(const Item&)> to_json,
    std::function<std::vector<std::string>(const std::string&, const Item&)> row,
    std::vector<std::string> header, std::function<const Unusable&(const API&)> unusable) {
  auto get = std::make_unique<cli::Command>();
  // The flag writes through a raw pointer to this string. The run function holds the shared_ptr,
  // which keeps the string alive after GetCommand returns.
  auto format = std::make_shared<std::string>();
  get->use = "get [NAME]";
  get->short_description = std::move(description);
  get->example = std::move(example);
  get->args = cli::MaximumNArgs(1);
  get->Flags().StringVarP(format.get(), "output", "o", "wide",
                          "Output format: wide, name, json or yaml");
  // Captures by copy, because the command runs long after the parameters of GetCommand are gone.
  get->run = [=](cli::Command& cmd, const cli::Args& args) -> errors::Status {
    auto loaded = Load(*s, cmd.Context(), false);
    if (!loaded) return std::unexpected(loaded.error());
    // `items`, `broken` and the pointers in `chosen` all refer into the loaded API, so `loaded`
    // has to outlive them; it lives until the function returns.
    const auto& items = loaded->api->GetConfig().*part;
    static const Unusable kNone;
    // Both branches are lvalues of the same type, so this binds to the API's own map without a
    // copy. `unusable` must therefore return a reference to something the API owns. It is null for
    // triggers, whose compile errors already make Load fail.
    const Unusable& broken = unusable ? unusable(*loaded->api) : kNone;
    std::vector<std::pair<std::string, const Item*>> chosen;
    if (args.empty()) {
      // A template that failed to compile is still in the configuration, so it is listed here as
      // well as warned about below.
      for (const auto& [name, item] : items) chosen.emplace_back(name, &item);
      for (const auto& [name, error] : broken) {
        // Goes to standard error so that JSON or YAML on standard output can still be piped to
        // another program.
        cmd.ErrOrStderr() << "warning: " << error.message() << "\n";
      }
    } else if (auto unusable_one = broken.find(args[0]); unusable_one != broken.end()) {
      // Tested before `items`, which may hold the same name; the user then sees why the template
      // cannot be used rather than its text.
      return errors::Fail(unusable_one->second);
    } else {
      auto it = items.find(args[0]);
      if (it == items.end()) return errors::Fail("{} {:?} is not configured", what, args[0]);
      chosen.emplace_back(it->first, &it->second);
    }
    std::ostream& out = cmd.OutOrStdout();
    if (*format == "name") {
      for (const auto& [name, item] : chosen) out << name << "\n";
      return {};
    }
    if (*format == "wide") {
      std::vector<std::vector<std::string>> rows{header};
      for (const auto& [name, item] : chosen) rows.push_back(row(name, *item));
      PrintTable(out, rows);
      return {};
    }
    // An object from the start, so an empty listing prints {} and not null.
    json value = json::object();
    for (const auto& [name, item] : chosen) value[name] = to_json(*item);
    // A listing is keyed by name, while a single entry is printed bare: `get a -o json` gives a's
    // own value, not {"a": ...}.
    return PrintStructured(out, *format, args.empty() ? value : value[args[0]]);
  };
  return get;
}

std::unique_ptr<cli::Command> TemplateCommand(const std::shared_ptr<State>& s) {
  auto group = std::make_unique<cli::Command>();
  group->use = "template";
  group->short_description = "Show, render and send notification templates";

  group->AddCommand(GetCommand<Template>(
      s, "template", "Show the configured templates",
      fmt::format("  # Every template, with the first line of its message\n"
                  "  {0} template get\n"
                  "  # One template as YAML\n"
                  "  {0} template get app-deployed -o yaml",
                  s->options.cli_name),
      &Config::templates, [](const Template& t) { return t.ToJSON(); },
      [](const std::string& name, const Template& t) {
        return std::vector<std::string>{name, FirstLine(t.message)};
      },
      {"NAME", "PREVIEW"}, [](const API& api) -> const Unusable& { return api.TemplateErrors(); }));

  auto notify = std::make_unique<cli::Command>();
  // Shared with the run function for the same reason as the output format in GetCommand: the flag
  // keeps only a raw pointer.
  auto recipients = std::make_shared<std::vector<std::string>>();
  notify->use = "notify NAME RESOURCE_NAME";
  notify->short_description = "Render a template for one object and send it to recipients";
  notify->example = fmt::format(
      "  # Print what the template gives for the object guestbook\n"
      "  {0} template notify app-deployed guestbook\n"
      "  # Send it through the configured service \"hooks\"\n"
      "  {0} template notify app-deployed guestbook --recipient hooks",
      s->options.cli_name);
  notify->args = cli::ExactArgs(2);
  notify->Flags().StringArrayVar(recipients.get(), "recipient", {std::string(kConsole)},
                                 "List of recipients (SERVICE[:RECIPIENT]); \"console\" prints "
                                 "the notification instead of sending it");
  notify->run = [s, recipients](cli::Command& cmd, const cli::Args& args) -> errors::Status {
    const context::Context ctx = cmd.Context();
    // A client is needed even when the configuration comes from files, because the object itself
    // is read from the cluster.
    auto loaded = Load(*s, ctx, true);
    if (!loaded) return std::unexpected(loaded.error());
    auto object = GetObject(*s, *loaded, ctx, args[1]);
    if (!object) return std::unexpected(object.error());
    // Recipients are served in order and the first failure ends the command, so those before it
    // have already been notified. The variables are built anew each time because they depend on
    // the destination.
    for (std::size_t i = 0; i < recipients->size(); ++i) {
      auto dest = Destination::Parse((*recipients)[i]);
      if (!dest) return std::unexpected(dest.error());
      // The last recipient takes the object itself, the others a copy each.
      Vars vars = loaded->api->GetVars(
          i + 1 == recipients->size() ? std::move(*object) : json(*object), *dest);
      // Decided before Send is called, so "console" needs no entry among the configured services.
      if (dest->service == kConsole) {
        auto rendered = loaded->api->Render(args[0], vars);
        if (!rendered) return std::unexpected(rendered.error());
        json doc = rendered->sections;
        // The message is added beside the sections under the key "message". If the sections are
        // null, this assignment turns the document into an object.
        if (!rendered->message.empty()) doc["message"] = rendered->message;
        cmd.OutOrStdout() << yaml::ToYAML(doc);
        continue;
      }
      if (auto st = loaded->api->Send(ctx, vars, {args[0]}, *dest); !st)
        return errors::Fail(errors::Wrap(st.error(), "failed to notify {}", dest->String()));
    }
    return {};
  };
  group->AddCommand(std::move(notify));
  return group;
}

std::unique_ptr<cli::Command> TriggerCommand(const std::shared_ptr<State>& s) {
  auto group = std::make_unique<cli::Command>();
  group->use = "trigger";
  group->short_description = "Show triggers and evaluate their conditions";

  group->AddCommand(GetCommand<std::vector<Condition>>(
      s, "trigger", "Show the configured triggers",
      fmt::format("  # Every trigger, with its first condition\n"
                  "  {0} trigger get\n"
                  "  # One trigger's conditions as JSON\n"
                  "  {0} trigger get on-deployed -o json",
                  s->options.cli_name),
      &Config::triggers, [](const std::vector<Condition>& c) { return ConditionsJSON(c); },
      [](const std::string& name, const std::vector<Condition>& c) {
        // The table shows the first condition only, with its templates joined by commas; a trigger
        // without conditions gets two blank cells. The JSON and YAML formats show every condition.
        return std::vector<std::string>{name, c.empty() ? "" : Joined(c[0].send),
                                        c.empty() ? "" : c[0].when};
      },
      {"NAME", "TEMPLATE", "CONDITION"}, nullptr));

  auto run = std::make_unique<cli::Command>();
  auto run_output = std::make_shared<std::string>();
  run->use = "run NAME RESOURCE_NAME";
  run->short_description = "Evaluate a trigger's conditions for one object";
  run->example = fmt::format(
      "  # Which conditions of on-deployed hold for the object guestbook\n"
      "  {0} trigger run on-deployed guestbook\n"
      "  # The same with a configuration being written, not yet applied\n"
      "  {0} trigger run on-deployed guestbook --config-map ./notifications-cm.yaml",
      s->options.cli_name);
  run->args = cli::ExactArgs(2);
  run->Flags().StringVarP(run_output.get(), "output", "o", "wide",
                          "Output format: wide, json or yaml");
  run->run = [s, run_output](cli::Command& cmd, const cli::Args& args) -> errors::Status {
    const context::Context ctx = cmd.Context();
    auto loaded = Load(*s, ctx, true);
    if (!loaded) return std::unexpected(loaded.error());
    auto object = GetObject(*s, *loaded, ctx, args[1]);
    if (!object) return std::unexpected(object.error());
    // Conditions are evaluated for no particular recipient, hence the empty destination.
    Vars vars = loaded->api->GetVars(std::move(*object), Destination{});
    // Fails only when the trigger is unknown. Conditions that could not be evaluated show up in
    // the output, and the command still succeeds.
    auto results = loaded->api->RunTrigger(args[0], vars);
    if (!results) return std::unexpected(results.error());
    if (*run_output == "wide") {
      std::vector<std::vector<std::string>> rows{{"CONDITION", "RESULT"}};
      for (const auto& r : *results) {
        // The error is looked at first, since a condition that failed has no meaningful true or
        // false.
        rows.push_back({r.when, !r.error.empty() ? "failed: " + r.error
                                : r.triggered    ? "true"
                                                 : "false"});
      }
      PrintTable(cmd.OutOrStdout(), rows);
      return {};
    }
    json value = json::array();
    for (const auto& r : *results) {
      json one = {{"when", r.when},
                  {"description", r.description},
                  {"send", r.templates},
                  {"triggered", r.triggered}};
      // The key is present only for conditions that failed, so a script can test for its
      // existence.
      if (!r.error.empty()) one["error"] = r.error;
      value.push_back(std::move(one));
    }
    return PrintStructured(cmd.OutOrStdout(), *run_output, value);
  };
  group->AddCommand(std::move(run));
  return group;
}

}  // namespace

std::unique_ptr<cli::Command> NewToolsCommand(CommandOptions options) {
  // The run functions of the subcommands keep copies of this pointer, so the state lives as long
  // as the command tree does.
  auto s = std::make_shared<State>();
  // Has to come before the subcommands are built, because their example texts read cli_name at
  // that moment.
  s->options = std::move(options);
  auto root = std::make_unique<cli::Command>();
  root->use = s->options.name;
  root->short_description = "Show, render and send notifications, and check their triggers";
  // Persistent flags, so that every subcommand accepts them. They write straight into the shared
  // state, where Load finds them.
  root->PersistentFlags().StringVar(&s->config_map_file, "config-map", "",
                                    fmt::format("{} file path (read from the cluster when empty)",
                                                s->options.settings.config_map_name));
  root->PersistentFlags().StringVar(
      &s->secret_file, "secret", "",
      fmt::format("{} file path (read from the cluster when empty; \"{}\" for none)",
                  s->options.settings.secret_name, kNoSecret));
  // The callbacks stored here are called by Load, after the command line is parsed, so they can
  // depend on the flags registered now. Without this hook the connection stays empty, and a
  // command that needs the cluster fails with "no connection to a cluster is configured".
  if (s->options.add_connection_flags) s->connection = s->options.add_connection_flags(*root);
  root->AddCommand(TemplateCommand(s));
  root->AddCommand(TriggerCommand(s));
  return root;
}

}  // namespace vuvedu::notifications
