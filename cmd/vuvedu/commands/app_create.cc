/*
 * Builds applications from a manifest or from flags and arguments, and sends a create request for
 * each in turn. The flags are bound to one shared CreateFlags, which the run closure reads once
 * parsing is done. Each application is looked up before it is created, but the result serves only
 * to word the message; the create request is sent either way. An error ends the process at once,
 * so applications earlier in the same manifest stay created.
 */
#include <cstdlib>
#include <iostream>

#include "cmd/util/app_construct.h"
#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/process/exit.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace cmdutil = ::vuvedu::cmd::util;

// Holds the parsed flags for the run closure. `app_opts` is filled through AddAppFlags and read
// when the applications are built, except for `validate`, which goes into the create request.
struct CreateFlags {
  std::string app_name;
  bool upsert = false;
  std::string file_url;
  std::vector<std::string> labels;
  std::vector<std::string> annotations;
  bool set_finalizer = false;
  std::string app_namespace;
  cmdutil::AppOptions app_opts;
};

// Whether an upsert changed the existing application: spec, labels, annotations or finalizers.
bool HasAppChanged(v1alpha1::Application existing, const v1alpha1::Application& created,
                   bool upsert) {
  // Without --upsert, a create that succeeds for an application that was already there is reported
  // as unchanged, with no comparison.
  if (!upsert) return false;
  // An empty project means "default", so an existing application with "" and an answer with
  // "default" count as equal. `existing` is a copy, and the caller's value keeps its empty
  // project.
  if (existing.spec.project.empty()) existing.spec.project = "default";
  return !(existing.spec == created.spec && existing.metadata.labels == created.metadata.labels &&
           existing.metadata.annotations == created.metadata.annotations &&
           existing.metadata.finalizers == created.metadata.finalizers);
}

}  // namespace

// The run closure is set before the flags are registered. That order works because the closure
// reads the fields of `f` only when the command runs, and it shares ownership of them.
std::unique_ptr<pcli::Command> NewApplicationCreateCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<CreateFlags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "create APPNAME";
  cmd->short_description = "Create an application";
  cmd->example = cli::Examples(R"(
  # Create a directory app
  vuvedu app create guestbook --repo https://github.com/vorncd/vorncd-example-apps.git --path guestbook --dest-namespace default --dest-server https://kubernetes.default.svc --directory-recurse

  # Create a Jsonnet app
  vuvedu app create jsonnet-guestbook --repo https://github.com/vorncd/vorncd-example-apps.git --path jsonnet-guestbook --dest-namespace default --dest-server https://kubernetes.default.svc --jsonnet-ext-var-str replicas=2

  # Create a Helm app
  vuvedu app create helm-guestbook --repo https://github.com/vorncd/vorncd-example-apps.git --path helm-guestbook --dest-namespace default --dest-server https://kubernetes.default.svc --helm-set replicaCount=2

  # Create a Helm app from a Helm repo
  vuvedu app create nginx-ingress --repo https://charts.helm.sh/stable --helm-chart nginx-ingress --revision 1.24.3 --dest-namespace default --dest-server https://kubernetes.default.svc

  # Create a Kustomize app
  vuvedu app create kustomize-guestbook --repo https://github.com/vorncd/vorncd-example-apps.git --path kustomize-guestbook --dest-namespace default --dest-server https://kubernetes.default.svc --kustomize-image quay.io/vorncd/guestbook:v1.0

  # Create a MultiSource app while yaml file contains an application with multiple sources
  vuvedu app create guestbook --file <path-to-yaml-file>

  # Create a app using a custom tool:
  vuvedu app create kasane --repo https://github.com/vorncd/vorncd-example-apps.git --path plugins/kasane --dest-namespace default --dest-server https://kubernetes.default.svc --config-management-plugin kasane)");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    // One manifest can yield several applications, hence the loop below; flags and arguments are
    // passed along with it.
    auto apps = cmdutil::ConstructApps(f->file_url, f->app_name, f->labels, f->annotations, args,
                                       f->app_opts, c.Flags());
    cli::CheckError(apps);
    for (auto& app : *apps) {
      // Checked per application and before its requests. In a manifest where the second
      // application lacks a name, the first has already been created when the command stops here.
      if (app.metadata.name.empty()) {
        // Three cases get their own wording: no argument at all, an empty argument, and one such
        // as "team/" that has a namespace but no name after it. The last is quoted in the message
        // to show what was typed.
        std::cerr << (args.empty()      ? std::string("Error: an application name is required\n\n")
                      : args[0].empty() ? std::string("Error: the application name is empty\n\n")
                                        : gofmt::Sprintf("Error: %q names no application: the name "
                                                         "after the namespace is empty\n\n",
                                                         args[0]));
        std::cerr.flush();
        c.Help();
        process::Exit(1);
      }
      // Overrides the namespace from the manifest, for every application in it. It has to happen
      // before the lookup, so that the lookup and the create request concern the same namespace.
      if (!f->app_namespace.empty()) app.metadata.namespace_ = f->app_namespace;
      // Appends to the finalizers that the manifest brought, and does not replace them.
      if (f->set_finalizer) app.metadata.finalizers.emplace_back(v1alpha1::kResourcesFinalizerName);
      auto app_client = client->NewApplicationClientOrDie();
      auto existing =
          app_client.Call(ctx, appsvc::kGet,
                          appsvc::ApplicationQuery{.name = app.metadata.name,
                                                   .app_namespace = app.metadata.namespace_});
      if (!existing) {
        auto code = errors::CodeOf(existing.error());
        // Neither of these codes rules out a create: NotFound is the normal case for a new
        // application, and a user denied the read may still be allowed to create. The create
        // request's own answer then decides. Other errors end the command before anything is sent
        // for this application.
        if (code != errors::Code::kNotFound && code != errors::Code::kPermissionDenied) {
          cli::CheckError(existing.error());
        }
      }
      auto created = app_client.Call(ctx, appsvc::kCreate,
                                     appsvc::ApplicationCreateRequest{
                                         .application = app,
                                         .upsert = f->upsert,
                                         .validate = f->app_opts.validate,
                                     });
      // Does not return on an error, so `created` can be dereferenced below.
      cli::CheckError(created);
      std::string action = "created";
      // Compares the application as it was before the request with the server's answer, not with
      // what was sent, so fields that the server filled in count as well.
      if (existing)
        action = HasAppChanged(*existing, *created, f->upsert) ? "updated" : "unchanged";
      std::cout << gofmt::Sprintf("application '%s' %s\n", created->metadata.name, action);
    }
    return {};
  };
  auto& fl = cmd->Flags();
  fl.StringVar(&f->app_name, "name", "",
               "A name for the app, ignored if a file is set (DEPRECATED)");
  fl.BoolVar(&f->upsert, "upsert", false,
             "Allows to override application with the same name even if supplied application "
             "spec is different from existing spec");
  fl.StringVarP(&f->file_url, "file", "f", "",
                "Filename or URL to Kubernetes manifests for the app");
  fl.StringArrayVarP(&f->labels, "label", "l", {}, "Labels to apply to the app");
  fl.StringArrayVar(&f->annotations, "annotations", {},
                    "Set metadata annotations (e.g. example=value)");
  fl.BoolVar(&f->set_finalizer, "set-finalizer", false,
             "Sets deletion finalizer on the application, application resources will be cascaded "
             "on deletion");
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "",
                "Namespace where the application will be created in");
  // Has to follow the registration of --file, the flag it annotates with the extensions that shell
  // completion offers. It runs while the command is being built, so a failure ends the process
  // before `run` is ever called.
  if (auto st =
          fl.SetAnnotation("file", platform::cli::kBashCompFilenameExt, {"json", "yaml", "yml"});
      !st) {
    log::Fatalf("%s", st.error().message());
  }
  // Adds the remaining application flags to the same command and binds them to `app_opts`, which
  // lives inside the shared `f` and so stays valid for as long as the run closure does.
  cmdutil::AddAppFlags(*cmd, f->app_opts);
  return cmd;
}

}  // namespace vuvedu::commands
