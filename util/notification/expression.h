// The functions and values that notification conditions and templates call besides their
// variables, grouped in namespaces:
//
//   repo     RepoURLToHTTPS(url), FullNameByRepoURL(url), QueryEscape(text),
//            GetCommitMetadata(sha), GetAppDetails(): bound to the one application a
//            notification is about
//   strings  ReplaceAll(text, old, new), ToUpper(text), ToLower(text)
//   time     Parse(text), Now(); the durations Nanosecond ... Hour (in nanoseconds); the layouts
//            Layout, ANSIC, UnixDate, ... StampNano (for the templates' "date" functions)
//
// Conditions call functions as "repo.FullNameByRepoURL(app.spec.source.repoURL)" and read
// values as "time.Hour"; templates as "{{ call .repo.GetAppDetails }}" and "{{ .time.RFC3339 }}".
// Times are RFC 3339 texts in UTC, as the templates' date functions take them.
//
//   notifications::Vars vars = notification::Spawn(app, service, std::move(variables));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/notifications/notifications.h"

namespace vuvedu::notification {

class Service;

// One namespace: values, and functions by their short names.
struct Namespace {
  nlohmann::json values = nlohmann::json::object();
  notifications::FuncMap funcs;
};

// The namespaces every notification gets: "time" and "strings". Filled once, read-only.
const std::map<std::string, Namespace>& Registry();

// The "repo" namespace bound to `app` (a generic object) and `service`. Its repository-server
// calls run under `timeout`, so that a stalled repository server ends the render with an error.
Namespace RepoNamespace(const nlohmann::json& app, std::shared_ptr<Service> service,
                        std::chrono::milliseconds timeout);

// How long one repository-server call of a template may take.
inline constexpr std::chrono::milliseconds kRepoCallTimeout{std::chrono::minutes(1)};

// The variables of one notification: `vars` with every registry namespace put in (a namespace
// replaces a variable of the same name), then "repo" bound to `app` and `service`. Functions go
// to the result's `funcs` as "<namespace>.<name>", values to its `values` under the namespace's
// name. `app` may be an entry of `vars`.
notifications::Vars Spawn(const nlohmann::json& app, std::shared_ptr<Service> service,
                          nlohmann::json vars,
                          std::chrono::milliseconds repo_timeout = kRepoCallTimeout);

}  // namespace vuvedu::notification
