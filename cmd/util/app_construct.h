// Turning command-line input into applications: manifests from a file, a URL or standard input,
// or an application named on the command line and described by the application flags.
//
//   auto apps = ConstructApps(file, name, labels, annotations, args, opts, cmd.Flags());
//   if (!apps) cli::CheckError(apps.error());
//
// Manifests may hold several YAML or JSON documents; empty and "null" documents are skipped,
// and a stream that breaks off part-way yields the documents before the break. Fields an
// application does not know are ignored.
#pragma once

#include <istream>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/util/app.h"
#include "util/errors/errors.h"

namespace vuvedu::cmd::util {

// The applications to submit:
//  - `file_url` "-": the applications of standard input, unchanged (no name check, labels,
//    annotations or flags); a decoding error is "unable to read manifest from stdin: %w".
//  - `file_url` not empty: the applications of that file or http(s) URL (a status other than
//    2xx is an error), each checked against a single argument ("app name '%s' does not match
//    app spec metadata.name '%s'"), renamed by a non-empty `app_name`, required to have a
//    name ("app.Name is empty. --name argument can be used to provide app.Name"), given the
//    labels and annotations, and, unless it has several sources, the changed flags and "-p"
//    parameters.
//  - otherwise one application named by the single argument or `app_name` ("[ns/]name";
//    "--name argument '%s' does not match app name %s" when both differ), built from the flags.
// A name that is given must be a valid application name (a lowercase RFC 1123 subdomain of at
// most 253 characters), else "invalid application name %q: ..."; an empty one is the caller's
// to report. Malformed labels end the process through the shared error check.
errors::Result<std::vector<v1alpha1::Application>> ConstructApps(
    const std::string& file_url, const std::string& app_name,
    const std::vector<std::string>& labels, const std::vector<std::string>& annotations,
    const std::vector<std::string>& args, const AppOptions& opts, const pcli::FlagSet& flags);

// The same as ConstructApps with "-", reading `in` instead of standard input.
errors::Result<std::vector<v1alpha1::Application>> ReadAppsFromStream(std::istream& in);

// Decodes the applications of a manifest stream and appends them to `apps`. A document that
// does not parse, is no object, names another kind or does not decode as an application fails
// the whole stream with "document <n> (line <l>): <cause>", and nothing is appended; a stream
// without any application fails with "no Application found".
errors::Status ReadApps(std::string_view data, std::vector<v1alpha1::Application>& apps);
// Reads a local file, or fetches an http(s) URL, then ReadApps; its errors are wrapped as
// "unable to read manifest from %q: %w" (read errors come back as they are).
errors::Status ReadAppsFromURI(const std::string& file_url,
                               std::vector<v1alpha1::Application>& apps);

// Applies the changed source flags, in name order, to `src`. Returns the number of changed
// flags visited (all of them count, also those that do not concern the source).
int ConstructSource(v1alpha1::ApplicationSource& src, const AppOptions& opts,
                    const pcli::FlagSet& flags);

// Applies the changed hydrator flags to `hydrator` (made when a flag with a value needs it).
// Returns the hydrator and whether any hydrator flag was given.
std::pair<std::optional<v1alpha1::SourceHydrator>, bool> ConstructSourceHydrator(
    std::optional<v1alpha1::SourceHydrator> hydrator, const AppOptions& opts,
    const pcli::FlagSet& flags);

// Writes the parsed "key=value" labels over the application's labels; a malformed text ends the
// process through the shared error check ("labels should have key=value, but instead got: %s").
void MergeLabels(v1alpha1::Application& app, const std::vector<std::string>& labels);
// Sets each "key=value" annotation (split at the first "="; no "=" gives an empty value).
void SetAnnotations(v1alpha1::Application& app, const std::vector<std::string>& annotations);

// One live object per managed resource, in order; an empty or "null" live state gives none.
errors::Result<std::vector<std::optional<nlohmann::json>>> LiveObjects(
    const std::vector<v1alpha1::ResourceDiff>& resources);

// The live objects matching the group (only when `group_changed`), kind, namespace and name
// (empty texts match anything). Errors "no matching resource found" and, with several matches
// and `all` off, "multiple resources match inputs, use the --all flag to patch multiple
// resources". An undecodable live state ends the process through the shared error check.
errors::Result<std::vector<nlohmann::json>> FilterResources(
    bool group_changed, const std::vector<v1alpha1::ResourceDiff>& resources,
    const std::string& group, const std::string& kind, const std::string& namespace_,
    const std::string& resource_name, bool all);

}  // namespace vuvedu::cmd::util
