// The Git generator: parameter sets from one Git repository at one revision, read through the
// repository file service (applicationset/services/repo_service.h).
//
//   generators:
//   - git:
//       repoURL: https://git.example.com/apps.git
//       revision: main
//       directories:                    # one set per matching directory ...
//       - path: apps/*
//       - {path: apps/legacy, exclude: true}
//   - git:
//       repoURL: https://git.example.com/apps.git
//       revision: main
//       files: [{path: "clusters/**/config.yaml"}]   # ... or per object of matching files
//       pathParamPrefix: app
//
// Directories mode keeps a directory when an include item's pattern matches its whole path and
// no exclude item's does (PathPattern: "*" and "?" stop at "/"). Files mode asks the service for
// the files of each include pattern, removes those of each exclude pattern, and reads every file
// (sorted by path) as a YAML or JSON object or list of objects, numbers as doubles.
//
// Path parameters, for a directory P (files mode: the file's directory, "." at the root, and F
// the file's name):
//   text-template mode: "path": {"path": P, "basename", "basenameNormalized", "filename",
//                                "filenameNormalized", "segments": [every segment of P]}
//   flat mode:          "path", "path.basename", "path.basenameNormalized", "path.filename",
//                       "path.filenameNormalized", "path[i]" for each non-empty segment i
// With `pathParamPrefix` p they sit under p ("p.path..." in flat mode, {"p": {"path": ...}}).
// The filename keys are for files mode only.
#pragma once

#include <memory>
#include <string>

#include "applicationset/generators/generator.h"

namespace vuvedu::applicationset::services {
class Repos;
}

namespace vuvedu::applicationset::generators {

// A Git generator over `repos` (null: every entry fails with "no repository file service").
// Projects are read from `namespace_`, or the set's own namespace when it is empty. Errors, each
// wrapped as "error generating params from git: %w": "error getting directories from repo: %w",
// "error generating params from apps: %w", "unable to process file '%s': %w" (around "unable to
// parse file: %w", "error flattening object: %w"), "failed to append templated values: %w", and
// the service's own errors for files; "error getting project %s: %w" unwrapped. Requeue: the
// entry's `requeueAfterSeconds`, else GetDefaultRequeueAfter().
GeneratorPtr NewGitGenerator(std::shared_ptr<services::Repos> repos, std::string namespace_);

}  // namespace vuvedu::applicationset::generators
