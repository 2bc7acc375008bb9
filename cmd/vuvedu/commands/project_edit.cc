// `proj edit`: the project's spec edited as YAML in the user's editor.
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/project.h"
#include "pkg/apiclient/project/project.h"
#include "util/cli/edit.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands {
namespace {

namespace projsvc = ::vuvedu::apiclient::project;

}  // namespace

// Fetches the project, hands its spec as YAML to the interactive editor, and leaves decoding and
// sending the edited text to a callback. Failures before the edit end the process; failures inside
// the callback are returned to the editor helper as a status.
std::unique_ptr<pcli::Command> NewProjectEditCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "edit PROJECT";
  cmd->short_description = "Edit project";
  cmd->example = cli::Examples(R"(
  # Edit the information on project with name PROJECT
  vuvedu proj edit PROJECT)");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 1);
    auto ctx = c.Context();
    const std::string& name = args[0];
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, name);
    // With exceptions switched off by the last argument, bad text yields a discarded value, which
    // the next line has to test before the JSON is used.
    auto spec_json = nlohmann::json::parse(codec::ToJSON(proj.spec), nullptr, false);
    if (spec_json.is_discarded()) cli::CheckError(errors::Error("could not encode project spec"));
    std::string data = yaml::ToYAML(spec_json);
    // The callback holds ctx, name and projects by reference, so it may run only while this call
    // lasts.
    cli::InteractiveEdit(
        name + "-*-edit.yaml", data, [&](const std::string& edited) -> errors::Status {
          auto doc = yaml::ParseYAML(edited);
          if (!doc) {
            return errors::Fail(gofmt::Errorf("error converting YAML to JSON: %w", doc.error()));
          }
          v1alpha1::AppProjectSpec spec;
          // A null document skips decoding and leaves a default-constructed spec, which then
          // replaces the old one.
          if (!doc->is_null()) {
            auto decoded = codec::FromJSONValue<v1alpha1::AppProjectSpec>(*doc);
            if (!decoded) {
              return errors::Fail(gofmt::Errorf(
                  "error unmarshaling input into application spec: %w", decoded.error()));
            }
            spec = std::move(*decoded);
          }
          // Reads the project again after the edit, so that everything outside the spec is sent
          // back as it stands now and not as it was when the editor opened.
          auto fresh = projects.Call(ctx, projsvc::kGet, projsvc::ProjectQuery{.name = name});
          if (!fresh) {
            return errors::Fail(
                gofmt::Errorf("could not get project by project name: %w", fresh.error()));
          }
          fresh->spec = std::move(spec);
          auto updated = projects.Call(ctx, projsvc::kUpdate,
                                       projsvc::ProjectUpdateRequest{.project = std::move(*fresh)});
          if (!updated) {
            return errors::Fail(gofmt::Errorf("failed to update project:\n%w", updated.error()));
          }
          return {};
        });
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
