/*
 * Prints the log lines of an application's pods to stdout, each as it arrives. The flags fill one
 * shared query, and a run copies it, adds the application's name and namespace, and opens a stream
 * with it. Two nested loops do the work: the inner one reads entries until the log ends, and the
 * outer one opens a new stream when the server becomes unavailable while following. Other errors
 * end the process.
 */
#include <iostream>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "util/cli/print.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {

namespace appsvc = ::vuvedu::apiclient::application;

std::unique_ptr<pcli::Command> NewApplicationLogsCommand(ClientOptionsPtr opts) {
  // The flags write into this query when the command line is parsed, after this function has
  // returned, so the command's closure shares its ownership.
  auto q = std::make_shared<appsvc::ApplicationPodLogsQuery>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "logs APPNAME";
  cmd->short_description = "Get logs of application pods";
  cmd->example = cli::Examples(R"(
  # Get logs of pods associated with the application "my-app"
  vuvedu app logs my-app

  # Get logs of pods associated with the application "my-app" in a specific resource group
  vuvedu app logs my-app --group my-group

  # Get logs of pods associated with the application "my-app" in a specific resource kind
  vuvedu app logs my-app --kind my-kind

  # Get logs of pods associated with the application "my-app" in a specific namespace
  vuvedu app logs my-app --namespace my-namespace

  # Get logs of pods associated with the application "my-app" for a specific resource name
  vuvedu app logs my-app --name my-resource

  # Stream logs in real-time for the application "my-app"
  vuvedu app logs my-app -f

  # Get the last N lines of logs for the application "my-app"
  vuvedu app logs my-app --tail 100

  # Get logs since a specified number of seconds ago
  vuvedu app logs my-app --since-seconds 3600

  # Get logs until a specified time (format: "2023-10-10T15:30:00Z")
  vuvedu app logs my-app --until-time "2023-10-10T15:30:00Z"

  # Filter logs to show only those containing a specific string
  vuvedu app logs my-app --filter "error"

  # Filter logs to show only those containing a specific string and match case
  vuvedu app logs my-app --filter "error" --match-case

  # Get logs for a specific container within the pods
  vuvedu app logs my-app -c my-container

  # Get previously terminated container logs
  vuvedu app logs my-app -p)");
  auto& fl = cmd->Flags();
  fl.StringVar(&q->group, "group", "", "Resource group");
  fl.StringVar(&q->kind, "kind", "", "Resource kind");
  fl.StringVar(&q->namespace_, "namespace", "", "Resource namespace");
  fl.StringVar(&q->resource_name, "name", "", "Resource name");
  fl.BoolVarP(&q->follow, "follow", "f", false, "Specify if the logs should be streamed");
  fl.Int64Var(&q->tail_lines, "tail", 0, "The number of lines from the end of the logs to show");
  fl.Int64Var(&q->since_seconds, "since-seconds", 0,
              "A relative time in seconds before the current time from which to show logs");
  fl.StringVar(&q->until_time, "until-time", "", "Show logs until this time");
  fl.StringVar(&q->filter, "filter", "", "Show logs contain this string");
  fl.StringVarP(&q->container, "container", "c", "", "Optional container name");
  fl.BoolVarP(&q->previous, "previous", "p", false,
              "Specify if the previously terminated container logs should be returned");
  fl.BoolVarP(&q->match_case, "match-case", "m", false,
              "Specify if the filter should be case-sensitive");
  cmd->run = [opts, q](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.empty()) {
      c.Help();
      process::Exit(1);
    }
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    // "vorn/guestbook" gives the name guestbook and the namespace vorn; a bare name leaves the
    // namespace empty.
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    // The copy is changed when reconnecting, which must not touch the values the flags are bound
    // to.
    appsvc::ApplicationPodLogsQuery query = *q;
    query.name = name;
    query.app_namespace = ns;
    for (;;) {
      auto stream = apps.Stream(c.Context(), appsvc::kPodLogs, query);
      // This also covers a reconnect: only a broken read is retried, while a stream that can't be
      // opened ends the process.
      if (!stream) log::Fatalf("failed to get pod logs: %v", stream.error());
      for (;;) {
        auto entry = stream->Recv();
        if (!entry) {
          // The break leaves the inner loop only, so the outer one opens the next stream. Without
          // --follow the same error is fatal, as the output would be cut short.
          if (query.follow && errors::HasCode(entry.error(), errors::Code::kUnavailable)) break;
          log::Fatalf("stream read failed: %v", entry.error());
        }
        // The entry marked as last only signals the end, so its content is not printed.
        if (!*entry || (*entry)->last) return {};
        std::cout << (*entry)->content << "\n";
        // Flushing after each line lets a reader behind a pipe see it at once and not when the
        // buffer fills.
        std::cout.flush();
      }
      // The server went away while following: reconnect at once, asking only for the last
      // second so that little is shown twice.
      query.since_seconds = 1;
    }
  };
  return cmd;
}

}  // namespace vuvedu::commands
