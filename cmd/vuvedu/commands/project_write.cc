// `proj create` and `proj set`: the commands that write a whole project built from flags or a
// file.
#include <cstdlib>

#include "cmd/util/project.h"
#include "cmd/vuvedu/commands/project.h"
#include "pkg/apiclient/project/project.h"
#include "platform/cli/flag.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/process/exit.h"

namespace vuvedu::commands {

namespace cmdutil = ::vuvedu::cmd::util;
namespace projsvc = ::vuvedu::apiclient::project;

// Builds the two commands that write a whole project. create assembles it from flags, an optional
// manifest and the arguments, and sends it without reading a stored one first; set fetches the
// stored project, applies the flags to its spec and sends it back. In both, the flag values live
// in a shared object that flag parsing fills and the run callback reads, so it must outlive the
// function that registers it.
std::unique_ptr<pcli::Command> NewProjectCreateCommand(ClientOptionsPtr opts) {
  struct Flags {
    bool upsert = false;
    std::string file;
    cmdutil::ProjectOpts proj;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "create PROJECT";
  cmd->short_description = "Create a project";
  cmd->example = cli::Examples(R"(
  # Create a new project with name PROJECT
  vuvedu proj create PROJECT

  # Create a new project with name PROJECT from a file or URL to a Kubernetes manifest
  vuvedu proj create PROJECT -f FILE|URL)");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto ctx = c.Context();
    // Built before the client is opened, so an error in the manifest or the arguments ends the
    // command without contacting the project server. The argument count is not checked here; args
    // goes to ConstructAppProj as it is.
    auto proj = cmdutil::ConstructAppProj(f->file, args, c, f->proj);
    cli::CheckError(proj);
    auto projects = OpenProjectClient(opts, c);
    cli::CheckError(
        projects.Call(ctx, projsvc::kCreate,
                      projsvc::ProjectCreateRequest{.project = *proj, .upsert = f->upsert}));
    return {};
  };
  auto& fl = cmd->Flags();
  fl.BoolVar(&f->upsert, "upsert", false,
             "Allows to override a project with the same name even if supplied project spec is "
             "different from existing spec");
  fl.StringVarP(&f->file, "file", "f", "",
                "Filename or URL to Kubernetes manifests for the project");
  // Limits shell completion of --file to these extensions. It must follow the registration of the
  // flag, as annotating an unknown flag is an error.
  if (auto st = fl.SetAnnotation("file", pcli::kBashCompFilenameExt, {"json", "yaml", "yml"});
      !st) {
    log::Fatal(st.error().message());
  }
  cmdutil::AddProjFlags(*cmd, f->proj);
  return cmd;
}

std::unique_ptr<pcli::Command> NewProjectSetCommand(ClientOptionsPtr opts) {
  auto proj_opts = std::make_shared<cmdutil::ProjectOpts>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "set PROJECT";
  cmd->short_description = "Set project parameters";
  cmd->example = cli::Examples(R"(
  # Set project parameters with some allowed cluster resources [RES1,RES2,...] for project with name PROJECT
  vuvedu proj set PROJECT --allow-cluster-resource [RES1,RES2,...]

  # Set project parameters with some denied namespaced resources [RES1,RES2,...] for project with name PROJECT
  vuvedu proj set PROJECT ---deny-namespaced-resource [RES1,RES2,...])");
  cmd->run = [opts, proj_opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, !args.empty());
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    // Edits the fetched spec in place, so the update carries the stored project with the options
    // applied. Zero means that no option was applied, and the command then ends before the update
    // is sent.
    if (cmdutil::SetProjSpecOptions(c.Flags(), proj.spec, *proj_opts) == 0) {
      log::Error("Please set at least one option to update");
      c.Help();
      process::Exit(1);
    }
    UpdateProjectOrDie(ctx, projects, proj);
    return {};
  };
  cmdutil::AddProjFlags(*cmd, *proj_opts);
  return cmd;
}

}  // namespace vuvedu::commands
