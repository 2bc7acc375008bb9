// The `appset` command family: show, create, list, preview and delete application sets.
//
//   root.AddCommand(initialize::InitCommand(commands::NewAppSetCommand(opts)));
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vuvedu/commands/app.h"
#include "pkg/apiclient/apiclient.h"
#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The `appset` group; run alone it prints its help and ends with status 1.
std::unique_ptr<pcli::Command> NewAppSetCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewAppSetGetCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewAppSetCreateCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewAppSetListCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewAppSetDeleteCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewAppSetGenerateCommand(ClientOptionsPtr opts);

// The first "ResourcesUpToDate" condition has the status "True".
bool IsApplicationSetResourcesUpToDate(const v1alpha1::ApplicationSet& set);

// With `upsert`: whether spec, labels, annotations or finalizers differ; without it, false.
bool HasAppSetChanged(const v1alpha1::ApplicationSet& existing,
                      const v1alpha1::ApplicationSet& created, bool upsert);

// Follows the set through the reconnecting watch until it is up to date (no error), is deleted
// ("ApplicationSet %q was deleted before reaching ResourcesUpToDate") or the watch ends with
// `ctx` ("watch stream closed for ApplicationSet %q before reaching ResourcesUpToDate").
errors::Status WaitForApplicationSetResourcesUpToDate(const context::Context& ctx,
                                                      apiclient::Client& client,
                                                      const std::string& qualified_name);

// The summary rows ("%-20s%s"): name, project, server, namespace, health, sources, sync policy.
// Prints a set in an output format of `get` and `create` (json, yaml, wide or empty).
void PrintAppSet(const v1alpha1::ApplicationSet& set, const std::string& output);
// Prints sets in an output format of `list` (wide or empty, name, json or yaml).
void PrintAppSets(const std::vector<v1alpha1::ApplicationSet>& sets, const std::string& output);
void PrintAppSetSummaryTable(const v1alpha1::ApplicationSet& set, std::ostream& out);
// CONDITION, STATUS, MESSAGE, LAST TRANSITION; aligned and flushed.
void PrintAppSetConditions(const v1alpha1::ApplicationSet& set, std::ostream& out);
// "nil", or "&ApplicationSetSyncPolicy{PreserveResourcesOnDeletion:<b>,ApplicationsSync:<nil
// or *policy>,}".
std::string FormatAppSetSyncPolicy(const std::optional<v1alpha1::ApplicationSetSyncPolicy>& p);
// The conditions whose status is "True" as "[{type message time status reason} ...]".
std::string FormatAppSetConditions(const v1alpha1::ApplicationSet& set);
// NAME, PROJECT, SYNCPOLICY, HEALTH, CONDITIONS and, for "wide", REPO, PATH, TARGET.
void PrintApplicationSetTable(const std::vector<v1alpha1::ApplicationSet>& sets,
                              std::string_view output, std::ostream& out);
void PrintApplicationSetNames(const std::vector<v1alpha1::ApplicationSet>& sets, std::ostream& out);

// The generated applications as JSON or YAML, typed as applications, through the admin
// family's resource printer (admin::PrintResources): without their status, creation time and
// namespace; one alone as an object, none as null, more as a list.
errors::Status PrintGeneratedApplications(std::vector<v1alpha1::Application> apps,
                                          std::string_view output, std::ostream& out);

}  // namespace vuvedu::commands
