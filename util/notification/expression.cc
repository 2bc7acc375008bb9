#include "util/notification/expression.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

#include "pkg/apis/application/v1alpha1/application.h"
#include "platform/template/dates.h"
#include "util/git/url.h"
#include "util/gofmt/rune.h"
#include "util/http/http.h"
#include "util/notification/service.h"

namespace vuvedu::notification {

using nlohmann::json;
using Args = std::span<const json>;

namespace {

errors::Status WantArgs(std::string_view fn, Args args, std::size_t n) {
  if (args.size() != n)
    return errors::Fail("{}: expected {} argument{}, got {}", fn, n, n == 1 ? "" : "s",
                        args.size());
  return {};
}

errors::Result<std::string> TextArg(std::string_view fn, Args args, std::size_t i) {
  if (!args[i].is_string())
    return errors::Fail("{}: argument {} must be a text, not {}", fn, i + 1, args[i].type_name());
  return args[i].get<std::string>();
}

// --- strings ----------------------------------------------------------------------------------

// The code point at `i` of UTF-8 text and its length; an invalid byte stands for itself.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFFFFFF, 1};
  if (len == 1) return {b, 1};
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// The Unicode simple case mapping, from the C library's UTF-8 character tables (ASCII alone
// where the system has none).
std::string MapCase(std::string_view s, bool upper) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    if (cp == 0xFFFFFFFF) {
      out += s[i];
    } else {
      wint_t mapped = static_cast<wint_t>(cp);
      if (utf8 != static_cast<locale_t>(0)) {
        mapped = upper ? towupper_l(mapped, utf8) : towlower_l(mapped, utf8);
      } else if (cp < 0x80) {
        mapped = upper ? std::toupper(static_cast<int>(cp)) : std::tolower(static_cast<int>(cp));
      }
      gofmt::AppendRune(out, static_cast<char32_t>(mapped));
    }
    i += len;
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with) {
  std::string out;
  if (old.empty()) {
    // Before every character and at the end.
    for (std::size_t i = 0; i < s.size();) {
      out += with;
      std::size_t len = DecodeRune(s, i).second;
      out += s.substr(i, len);
      i += len;
    }
    out += with;
    return out;
  }
  std::size_t from = 0;
  for (std::size_t at; (at = s.find(old, from)) != std::string_view::npos; from = at + old.size()) {
    out += s.substr(from, at - from);
    out += with;
  }
  out += s.substr(from);
  return out;
}

Namespace StringsNamespace() {
  Namespace ns;
  ns.funcs["ReplaceAll"] = [](Args a) -> errors::Result<json> {
    if (auto st = WantArgs("ReplaceAll", a, 3); !st) return std::unexpected(st.error());
    std::string parts[3];
    for (std::size_t i = 0; i < 3; ++i) {
      auto t = TextArg("ReplaceAll", a, i);
      if (!t) return std::unexpected(t.error());
      parts[i] = std::move(*t);
    }
    return ReplaceAll(parts[0], parts[1], parts[2]);
  };
  for (bool upper : {true, false}) {
    const std::string name = upper ? "ToUpper" : "ToLower";
    ns.funcs[name] = [name, upper](Args a) -> errors::Result<json> {
      if (auto st = WantArgs(name, a, 1); !st) return std::unexpected(st.error());
      auto t = TextArg(name, a, 0);
      if (!t) return std::unexpected(t.error());
      return MapCase(*t, upper);
    };
  }
  return ns;
}

// --- time -------------------------------------------------------------------------------------

Namespace TimeNamespace() {
  Namespace ns;
  ns.funcs["Parse"] = [](Args a) -> errors::Result<json> {
    if (auto st = WantArgs("Parse", a, 1); !st) return std::unexpected(st.error());
    auto text = TextArg("Parse", a, 0);
    if (!text) return std::unexpected(text.error());
    auto t = tmpl::ParseTimeLayout("2006-01-02T15:04:05Z07:00", *text);
    if (!t) return std::unexpected(t.error());
    return tmpl::TimeValue(*t);
  };
  ns.funcs["Now"] = [](Args a) -> errors::Result<json> {
    if (auto st = WantArgs("Now", a, 0); !st) return std::unexpected(st.error());
    return tmpl::TimeValue(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  };
  const std::pair<const char*, std::int64_t> durations[] = {
      {"Nanosecond", 1},         {"Microsecond", 1'000},     {"Millisecond", 1'000'000},
      {"Second", 1'000'000'000}, {"Minute", 60'000'000'000}, {"Hour", 3'600'000'000'000},
  };
  for (const auto& [name, ns_count] : durations) ns.values[name] = ns_count;
  const std::pair<const char*, const char*> layouts[] = {
      {"Layout", "01/02 03:04:05PM '06 -0700"},
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
      {"Kitchen", "3:04PM"},
      {"Stamp", "Jan _2 15:04:05"},
      {"StampMilli", "Jan _2 15:04:05.000"},
      {"StampMicro", "Jan _2 15:04:05.000000"},
      {"StampNano", "Jan _2 15:04:05.000000000"},
  };
  for (const auto& [name, layout] : layouts) ns.values[name] = layout;
  return ns;
}

// --- repo -------------------------------------------------------------------------------------

errors::Result<std::string> RepoURLToHTTPS(const std::string& url) {
  auto parsed = git::ParseGitURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  parsed->scheme = "https";
  parsed->user.reset();
  return parsed->String();
}

errors::Result<std::string> FullNameByRepoURL(const std::string& url) {
  auto parsed = git::ParseGitURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  std::string path = parsed->path;
  if (path.ends_with(".git")) path.resize(path.size() - 4);
  std::vector<std::string> parts;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    if (slash > from) parts.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  if (parts.size() >= 2) return parts[0] + "/" + parts[1];
  return path;
}

// A text at `path` of the application: absent, a text, or the error of another type there.
struct Field {
  bool present = false;
  std::string text;
  std::optional<std::string> error;
};

Field TextField(const json& app, std::initializer_list<const char*> path, std::string_view name) {
  const json* at = &app;
  for (const char* key : path) {
    if (!at->is_object()) return {};
    auto it = at->find(key);
    if (it == at->end()) return {};
    at = &*it;
  }
  if (!at->is_string()) {
    return {true, "",
            fmt::format("{} accessor error: {} is of the type {}, expected string", name,
                        at->dump(), at->type_name())};
  }
  return {true, at->get<std::string>(), std::nullopt};
}

// What the "repo" functions of one notification share: the application's fields they read, and
// its record, decoded on first need and then kept.
struct BoundApp {
  Field repo_url;
  Field project;
  json record_source;  // apiVersion, kind, metadata and spec
  std::once_flag decoded;
  errors::Result<v1alpha1::Application> record = errors::Fail("not decoded");
};

}  // namespace

const std::map<std::string, Namespace>& Registry() {
  static const auto* registry = [] {
    auto* out = new std::map<std::string, Namespace>();
    auto add = [out](std::string name, Namespace ns) {
      out->emplace(std::move(name), std::move(ns));
    };
    add("time", TimeNamespace());
    add("strings", StringsNamespace());
    return out;
  }();
  return *registry;
}

Namespace RepoNamespace(const json& app, std::shared_ptr<Service> service,
                        std::chrono::milliseconds timeout) {
  auto bound = std::make_shared<BoundApp>();
  bound->repo_url = TextField(app, {"spec", "source", "repoURL"}, ".spec.source.repoURL");
  bound->project = TextField(app, {"spec", "project"}, ".spec.project");
  if (app.is_object()) {
    bound->record_source = json::object();
    for (const char* key : {"apiVersion", "kind", "metadata", "spec"})
      if (auto it = app.find(key); it != app.end()) bound->record_source[key] = *it;
  }

  Namespace ns;
  ns.funcs["RepoURLToHTTPS"] = [](Args a) -> errors::Result<json> {
    if (auto st = WantArgs("RepoURLToHTTPS", a, 1); !st) return std::unexpected(st.error());
    auto url = TextArg("RepoURLToHTTPS", a, 0);
    if (!url) return std::unexpected(url.error());
    auto out = RepoURLToHTTPS(*url);
    if (!out) return std::unexpected(out.error());
    return *out;
  };
  ns.funcs["FullNameByRepoURL"] = [](Args a) -> errors::Result<json> {
    if (auto st = WantArgs("FullNameByRepoURL", a, 1); !st) return std::unexpected(st.error());
    auto url = TextArg("FullNameByRepoURL", a, 0);
    if (!url) return std::unexpected(url.error());
    auto out = FullNameByRepoURL(*url);
    if (!out) return std::unexpected(out.error());
    return *out;
  };
  ns.funcs["QueryEscape"] = [](Args a) -> errors::Result<json> {
    if (auto st = WantArgs("QueryEscape", a, 1); !st) return std::unexpected(st.error());
    auto text = TextArg("QueryEscape", a, 0);
    if (!text) return std::unexpected(text.error());
    return http::QueryEscape(*text);
  };
  ns.funcs["GetCommitMetadata"] = [bound, service, timeout](Args a) -> errors::Result<json> {
    if (auto st = WantArgs("GetCommitMetadata", a, 1); !st) return std::unexpected(st.error());
    auto sha = TextArg("GetCommitMetadata", a, 0);
    if (!sha) return std::unexpected(sha.error());
    if (bound->repo_url.error) return errors::Fail(errors::Error(*bound->repo_url.error));
    if (!bound->repo_url.present) return errors::Fail("failed to get application source repo URL");
    if (bound->project.error) return errors::Fail(errors::Error(*bound->project.error));
    if (!bound->project.present) return errors::Fail("failed to get application project");
    auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
    auto meta = service->GetCommitMetadata(ctx, bound->repo_url.text, *sha, bound->project.text);
    cancel();
    if (!meta) return std::unexpected(meta.error());
    return ToTemplateValue(*meta);
  };
  ns.funcs["GetAppDetails"] = [bound, service, timeout](Args a) -> errors::Result<json> {
    if (auto st = WantArgs("GetAppDetails", a, 0); !st) return std::unexpected(st.error());
    std::call_once(bound->decoded, [&] {
      bound->record = codec::FromJSONValue<v1alpha1::Application>(bound->record_source);
    });
    if (!bound->record) return std::unexpected(bound->record.error());
    auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
    auto details = service->GetAppDetails(ctx, *bound->record);
    cancel();
    if (!details) return std::unexpected(details.error());
    return ToTemplateValue(*details);
  };
  return ns;
}

notifications::Vars Spawn(const json& app, std::shared_ptr<Service> service, json vars,
                          std::chrono::milliseconds repo_timeout) {
  Namespace repo = RepoNamespace(app, std::move(service), repo_timeout);
  notifications::Vars out;
  out.values = vars.is_object() ? std::move(vars) : json::object();
  auto put = [&out](const std::string& name, const Namespace& ns) {
    out.values[name] = ns.values;
    for (const auto& [fn, body] : ns.funcs) out.funcs[name + "." + fn] = body;
  };
  for (const auto& [name, ns] : Registry()) put(name, ns);
  put("repo", repo);
  return out;
}

}  // namespace vuvedu::notification
