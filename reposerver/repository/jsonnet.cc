/*
 * Evaluates Jsonnet through the C library libjsonnet and confines its imports to a root folder.
 * Lib loads the library once per process; New reports a load error, so a JsonnetVM exists only
 * when the functions are there. Callers set arguments and external variables first and then call
 * Evaluate. While that runs, the library calls back into Import, which finds the file with
 * ResolveImport and returns its content in memory that belongs to the library.
 */
#include "reposerver/repository/jsonnet.h"

// The library's header declares its C interface without C linkage of its own.
extern "C" {
#include <libjsonnet.h>
}

#include <dlfcn.h>

#include <cstring>

#include "util/app/path/files.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/security/security.h"

namespace vuvedu::reposerver::repository {
namespace {

namespace apppath = ::vuvedu::app::path;

// Debian ships the library's archive without the parts it needs (its YAML parser and MD5), so it
// is opened at run time, on first use, through its C interface.
// clang-format off
#define VUVEDU_JSONNET_FUNCTIONS(X)                                                          \
  X(jsonnet_make) X(jsonnet_destroy) X(jsonnet_realloc) X(jsonnet_import_callback)          \
  X(jsonnet_tla_var) X(jsonnet_tla_code) X(jsonnet_ext_var) X(jsonnet_ext_code)             \
  X(jsonnet_evaluate_snippet) X(jsonnet_version)
// clang-format on

constexpr char kLibraryName[] = "libjsonnet.so.0";

struct Library {
// The types come from the library's header, so calls through the pointers are checked by the
// compiler. The leading "::" selects the global function, not the member of the same name.
#define VUVEDU_JSONNET_POINTER(name) decltype(&::name) name = nullptr;
  VUVEDU_JSONNET_FUNCTIONS(VUVEDU_JSONNET_POINTER)
#undef VUVEDU_JSONNET_POINTER
  // Why the library cannot be used; empty when it can.
  std::string error;
};

// The static is initialized once, even with concurrent first callers. A failed load is remembered
// as well and not tried again in this process. The handle stays open because the pointers are used
// until exit.
const Library& Lib() {
  static const Library lib = [] {
    Library out;
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror clears its message when read, so it is called once and kept.
      const char* why = ::dlerror();
      out.error = gofmt::Sprintf("jsonnet: cannot load %s (install the Jsonnet library): %s",
                                 kLibraryName, why != nullptr ? why : "unknown error");
      return out;
    }
// Keeps the first missing function in `error`; later ones do not overwrite it.
#define VUVEDU_JSONNET_RESOLVE(name)                                                   \
  out.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));              \
  if (out.name == nullptr && out.error.empty()) {                                      \
    out.error = gofmt::Sprintf("jsonnet: %s has no function %s", kLibraryName, #name); \
  }
    VUVEDU_JSONNET_FUNCTIONS(VUVEDU_JSONNET_RESOLVE)
#undef VUVEDU_JSONNET_RESOLVE
    return out;
  }();
  return lib;
}

// The library takes over and frees these buffers, so they must come from its own allocator. One
// extra byte holds the terminating zero: "abc" takes 4.
char* CopyOut(JsonnetVm* vm, std::string_view text) {
  char* out = Lib().jsonnet_realloc(vm, nullptr, text.size() + 1);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

errors::Result<std::unique_ptr<JsonnetVM>> JsonnetVM::New(std::string_view root,
                                                          std::vector<std::string> library_paths) {
  const Library& lib = Lib();
  if (!lib.error.empty()) return errors::Fail(errors::Error(lib.error));
  // Imports are compared with their links resolved, so the root must be resolved too; otherwise a
  // root reached through a link would reject its own files. If that fails, the plain absolute path
  // is used.
  auto real = apppath::ResolveLinks(root, apppath::kMaxLinksFollowed);
  std::string confined = real ? real->path : apppath::AbsPath(root);
  return std::unique_ptr<JsonnetVM>(
      new JsonnetVM(lib.jsonnet_make(), std::move(confined), std::move(library_paths)));
}

JsonnetVM::JsonnetVM(JsonnetVm* vm, std::string root, std::vector<std::string> library_paths)
    : vm_(vm), root_(std::move(root)), library_paths_(std::move(library_paths)) {
  // The library keeps `this`, so the object must stay at its address; New hands it out by
  // unique_ptr.
  Lib().jsonnet_import_callback(vm_, &JsonnetVM::Import, this);
}

JsonnetVM::~JsonnetVM() { Lib().jsonnet_destroy(vm_); }

errors::Result<std::string> JsonnetVM::LibraryVersion() {
  const Library& lib = Lib();
  if (!lib.error.empty()) return std::unexpected(errors::Error(lib.error));
  return std::string(lib.jsonnet_version());
}

// With `code` the value is evaluated as Jsonnet, so "3" is a number; without it "3" stays a
// string.
void JsonnetVM::TopLevelArgument(const std::string& name, const std::string& value, bool code) {
  if (code) {
    Lib().jsonnet_tla_code(vm_, name.c_str(), value.c_str());
  } else {
    Lib().jsonnet_tla_var(vm_, name.c_str(), value.c_str());
  }
}

void JsonnetVM::ExternalVariable(const std::string& name, const std::string& value, bool code) {
  if (code) {
    Lib().jsonnet_ext_code(vm_, name.c_str(), value.c_str());
  } else {
    Lib().jsonnet_ext_var(vm_, name.c_str(), value.c_str());
  }
}

errors::Result<std::string> JsonnetVM::Evaluate(const std::string& path,
                                                const std::string& content) {
  int failed = 0;
  // `path` need not be read here: it names the snippet in messages and is the starting point for
  // its relative imports.
  char* out = Lib().jsonnet_evaluate_snippet(vm_, path.c_str(), content.c_str(), &failed);
  std::string text = out ? out : "";
  // Size 0 frees the buffer, so the text is copied out first.
  Lib().jsonnet_realloc(vm_, out, 0);
  if (failed) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // On failure the returned text is the error message.
    return errors::Fail(errors::Error(std::move(text)));
  }
  return text;
}

// An absolute import has one candidate. A relative one is tried beside the importing file, then in
// the library paths from last to first: paths {a, b} give base, b, a.
errors::Result<std::string> JsonnetVM::ResolveImport(std::string_view base,
                                                     std::string_view rel) const {
  std::vector<std::string> candidates;
  if (rel.starts_with('/')) {
    candidates.push_back(security::CleanPath(rel));
  } else {
    candidates.push_back(security::CleanPath(std::string(base) + "/" + std::string(rel)));
    for (auto it = library_paths_.rbegin(); it != library_paths_.rend(); ++it) {
      candidates.push_back(security::CleanPath(*it + "/" + std::string(rel)));
    }
  }
  for (const auto& candidate : candidates) {
    // Links are followed before the root check, so a link inside the root cannot lead out of it.
    // The first existing candidate decides: if it is outside, the import fails even when a later
    // one would fit.
    auto real = apppath::ResolveLinks(candidate, apppath::kMaxLinksFollowed);
    if (!real) return errors::Fail(real.error());
    if (!real->exists) continue;
    if (!apppath::Inbound(real->path, root_)) {
      return errors::Fail(errors::Error(
          gofmt::Sprintf("import %q resolves to %q, outside the repository root", rel, candidate)));
    }
    // This resolved path becomes the base for imports made by that file, so they start from the
    // link's target.
    return real->path;
  }
  return errors::Fail(errors::Error(gofmt::Sprintf(
      "couldn't find import %q beside the importing file or in the library paths", rel)));
}

// Called by the library as a plain C function; `self` is the pointer the constructor registered.
// With `success` 0 the returned text is the error message, otherwise the file's content.
char* JsonnetVM::Import(void* self, const char* base, const char* rel, char** found_here,
                        int* success) {
  auto* vm = static_cast<JsonnetVM*>(self);
  auto path = vm->ResolveImport(base ? base : "", rel ? rel : "");
  if (!path) {
    *success = 0;
    return CopyOut(vm->vm_, path.error().message());
  }
  auto content = io::ReadFile(*path);
  if (!content) {
    *success = 0;
    return CopyOut(vm->vm_, content.error().message());
  }
  *found_here = CopyOut(vm->vm_, *path);
  *success = 1;
  return CopyOut(vm->vm_, *content);
}

}  // namespace vuvedu::reposerver::repository
