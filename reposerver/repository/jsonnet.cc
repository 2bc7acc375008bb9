#include "reposerver/repository/jsonnet.h"

// The library's header declares its C interface without C linkage of its own.
extern "C" {
#include <libjsonnet.h>
}

#include <cstring>

#include "util/app/path/files.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/security/security.h"

namespace vuvedu::reposerver::repository {
namespace {

namespace apppath = ::vuvedu::app::path;

char* CopyOut(JsonnetVm* vm, std::string_view text) {
  char* out = ::jsonnet_realloc(vm, nullptr, text.size() + 1);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

JsonnetVM::JsonnetVM(std::string_view root, std::vector<std::string> library_paths)
    : vm_(::jsonnet_make()), library_paths_(std::move(library_paths)) {
  auto real = apppath::ResolveLinks(root, apppath::kMaxLinksFollowed);
  root_ = real ? real->path : apppath::AbsPath(root);
  ::jsonnet_import_callback(vm_, &JsonnetVM::Import, this);
}

JsonnetVM::~JsonnetVM() { ::jsonnet_destroy(vm_); }

void JsonnetVM::TopLevelArgument(const std::string& name, const std::string& value, bool code) {
  if (code) {
    ::jsonnet_tla_code(vm_, name.c_str(), value.c_str());
  } else {
    ::jsonnet_tla_var(vm_, name.c_str(), value.c_str());
  }
}

void JsonnetVM::ExternalVariable(const std::string& name, const std::string& value, bool code) {
  if (code) {
    ::jsonnet_ext_code(vm_, name.c_str(), value.c_str());
  } else {
    ::jsonnet_ext_var(vm_, name.c_str(), value.c_str());
  }
}

errors::Result<std::string> JsonnetVM::Evaluate(const std::string& path,
                                                const std::string& content) {
  int failed = 0;
  char* out = ::jsonnet_evaluate_snippet(vm_, path.c_str(), content.c_str(), &failed);
  std::string text = out ? out : "";
  ::jsonnet_realloc(vm_, out, 0);
  if (failed) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return errors::Fail(errors::Error(std::move(text)));
  }
  return text;
}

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
    auto real = apppath::ResolveLinks(candidate, apppath::kMaxLinksFollowed);
    if (!real) return errors::Fail(real.error());
    if (!real->exists) continue;
    if (!apppath::Inbound(real->path, root_)) {
      return errors::Fail(errors::Error(
          gofmt::Sprintf("import %q resolves to %q, outside the repository root", rel, candidate)));
    }
    return real->path;
  }
  return errors::Fail(errors::Error(gofmt::Sprintf(
      "couldn't find import %q beside the importing file or in the library paths", rel)));
}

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
