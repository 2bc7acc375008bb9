// A Jsonnet evaluator whose imports cannot leave a folder.
//
//   auto vm = JsonnetVM::New(repo_root, {app_path, lib_dir});
//   if (!vm) return Fail(vm.error());
//   (*vm)->TopLevelArgument("env", "prod", /*code=*/false);
//   (*vm)->ExternalVariable("replicas", "3", /*code=*/true);
//   auto json = (*vm)->Evaluate(path, content);   // JSON text, or the evaluator's message
//
// The Jsonnet library (libjsonnet.so.0) is opened when the first evaluator is made, so that
// commands that render no Jsonnet never load it.
//
// `import`, `importstr` look first beside the importing file, then in the library folders,
// the last given first. A file found anywhere is refused unless, with every symbolic link on
// its path followed, it lies inside the confining folder; absolute imports are no exception.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

struct JsonnetVm;

namespace vuvedu::reposerver::repository {

class JsonnetVM {
 public:
  // `root`: the folder no import may leave (it is resolved to its real path);
  // `library_paths`: absolute folders searched after the importing file's own. Fails when the
  // Jsonnet library cannot be loaded.
  static errors::Result<std::unique_ptr<JsonnetVM>> New(std::string_view root,
                                                        std::vector<std::string> library_paths);
  ~JsonnetVM();
  JsonnetVM(const JsonnetVM&) = delete;

  // The version of the Jsonnet library ("v0.20.0"), loading it when needed; fails as New does
  // when it cannot be loaded.
  static errors::Result<std::string> LibraryVersion();
  JsonnetVM& operator=(const JsonnetVM&) = delete;

  // Registers a top-level argument of the evaluated program, as a string or as Jsonnet code.
  void TopLevelArgument(const std::string& name, const std::string& value, bool code);
  // Registers an external variable (std.extVar), as a string or as Jsonnet code.
  void ExternalVariable(const std::string& name, const std::string& value, bool code);

  // Evaluates `content` as the program at `path` (absolute; its folder is where its imports
  // start) and returns the JSON text. An evaluation failure is the evaluator's message, without
  // its final line break.
  errors::Result<std::string> Evaluate(const std::string& path, const std::string& content);

  // Where an import of `rel` from the folder `base` is read from; exposed for tests.
  errors::Result<std::string> ResolveImport(std::string_view base, std::string_view rel) const;

 private:
  JsonnetVM(JsonnetVm* vm, std::string root, std::vector<std::string> library_paths);
  static char* Import(void* self, const char* base, const char* rel, char** found_here,
                      int* success);

  JsonnetVm* vm_;
  std::string root_;
  std::vector<std::string> library_paths_;
};

}  // namespace vuvedu::reposerver::repository
