/*
 * Answers a badge request by editing the text of an SVG template with regular expressions.
 * ServeHTTP reads the query and the settings, works out a health and a sync status from a named
 * application, then from the applications of projects, and only after that touches the image.
 * Colours and texts go in first, then the revision, the width and the title row, where later steps
 * build on the width chosen so far. Template and compiled patterns are shared by all requests;
 * each request edits its own copy of the text.
 */
#include "server/badge/badge.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/codec/codec.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/status.h"
#include "platform/template/escape.h"
#include "util/assets/assets.h"
#include "util/http/http.h"
#include "util/security/security.h"
#include "util/settings/settings.h"
#include "util/vorn/app.h"
#include "util/vorn/names.h"

namespace vuvedu::server::badge {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

namespace {

const kube::GroupVersionResource kApplications{"dovivudu.re", "v1alpha1", "applications"};

constexpr int kDefaultWidth = 131;
constexpr int kLeftWidth = 77;
// The widest badge drawn; wider ones, and ones too narrow for the parts shown (the right
// rectangle, or with a revision the revision area, would get a negative width), are refused.
constexpr std::int64_t kMaxWidth = 10'000;

struct RGB {
  int r, g, b;
};

std::string ToRGBString(RGB c) { return fmt::format("rgb({}, {}, {})", c.r, c.g, c.b); }

// The size is compared first because std::equal reads as many characters of "true" as `v` has. The
// cast is needed because std::tolower is undefined for most negative values, which a plain char
// can hold.
bool IsTrue(std::string_view v) {
  return v.size() == 4 && std::equal(v.begin(), v.end(), "true", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// A replacement text for RE2: backslashes stand for themselves.
std::string Literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The template edits, by pattern; compiled once.
struct Patterns {
  re2::RE2 root_width{R"re(^<svg width="([^"]*)")re"};
  // RE2's dot does not match a newline, so the greedy `.*` here and below stays on one line and
  // takes the last matching attribute there. An element's id and the attribute to edit must
  // therefore share a line in the template.
  re2::RE2 root_height{R"re(^(<svg .* height=)("\d*"))re"};
  re2::RE2 image_y{R"re((<image .* y=)("\d*"))re"};
  re2::RE2 display_none{R"re(display="none")re"};
  re2::RE2 title_width{R"re((id="titleRect" .* width=)("0"))re"};

  re2::RE2& Fill(std::string_view id) { return Of(fills, id, R"re(id="%s" fill="([^"]*)")re"); }
  re2::RE2& Width(std::string_view id) {
    return Of(widths, id, R"re((id="%s" .* width=)("\d*"))re");
  }
  re2::RE2& Y(std::string_view id) { return Of(ys, id, R"re((id="%s" .* y=)("\d*"))re"); }
  re2::RE2& Text(std::string_view id) { return Of(texts, id, R"re(id="%s" [^>]*>([^<]*))re"); }
  re2::RE2 revision_x{R"re((id="revisionText" x=)("\d*"))re"};

 private:
  using Map = std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>>;
  Map fills, widths, ys, texts;
  std::mutex mu;
  // Compiles the pattern of an id on first use, under the lock. The id goes in unescaped, so it
  // must hold no regex characters, and `form` must contain "%s". The returned reference outlives
  // the lock because entries are never removed.
  re2::RE2& Of(Map& map, std::string_view id, std::string_view form) {
    std::lock_guard lock(mu);
    auto it = map.find(id);
    if (it == map.end()) {
      std::string pattern(form);
      pattern.replace(pattern.find("%s"), 2, id);
      it = map.emplace(std::string(id), std::make_unique<re2::RE2>(pattern)).first;
    }
    return *it->second;
  }
};

Patterns& P() {
  static auto* patterns = new Patterns();
  return *patterns;
}

void ReplaceAll(std::string& svg, const re2::RE2& pattern, const std::string& rewrite) {
  re2::RE2::GlobalReplace(&svg, pattern, rewrite);
}

// Needs a pattern whose first group is everything to keep and whose second is the old quoted
// number. For 61 the rewrite is `\1"61"`, so only the value changes.
void SetNumber(std::string& svg, const re2::RE2& pattern, int n) {
  ReplaceAll(svg, pattern, fmt::format("\\1\"{}\"", n));
}

void SetFill(std::string& svg, std::string_view id, std::string_view color) {
  ReplaceAll(svg, P().Fill(id), fmt::format("id=\"{}\" fill=\"{}\" ", id, color));
}

// Appends to what the element already holds: "\0" puts the whole match back and the text follows
// it, so a second call for one id would leave both texts. Only the text is escaped, or RE2 would
// no longer read "\0" as a reference.
void SetText(std::string& svg, std::string_view id, std::string_view text) {
  ReplaceAll(svg, P().Text(id), "\\0" + Literal(tmpl::HTMLEscape(text)));
}

// A decimal integer; one beyond 64 bits gives the nearest 64-bit value.
std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // std::from_chars consumes all the digits even on overflow, so this check can come before the
  // range check: "12px" stops at the p and is no number, while "99999999999999999999" reaches the
  // end and is clamped.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    return text.front() == '-' ? INT64_MIN : INT64_MAX;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The revision of the application's last sync: the first of several revisions, else the one.
std::string LastSyncRevision(const v1alpha1::Application& app) {
  const auto& op = app.status.operation_state;
  if (!op || !op->sync_result) return "";
  const auto& result = *op->sync_result;
  if (result.revisions.size() > 1) return result.revisions.front();
  return result.revision;
}

}  // namespace

std::string StatusColor(std::string_view status) {
  if (status == "Healthy" || status == "Synced") return ToRGBString({11, 97, 42});
  if (status == "Progressing") return ToRGBString({16, 61, 102});
  if (status == "Degraded") return ToRGBString({167, 46, 38});
  if (status == "Missing" || status == "Unknown") return ToRGBString({115, 31, 77});
  if (status == "OutOfSync") return ToRGBString({189, 115, 0});
  return ToRGBString({41, 52, 61});
}

// `settings_mgr` is borrowed and must outlive the handler; with a null one, badges count as
// switched off.
Handler::Handler(std::shared_ptr<kube::DynamicClient> app_clientset,
                 ::vuvedu::settings::SettingsManager* settings_mgr, std::string ns,
                 std::vector<std::string> enabled_namespaces)
    : app_clientset_(std::move(app_clientset)),
      settings_mgr_(settings_mgr),
      namespace_(std::move(ns)),
      enabled_namespaces_(std::move(enabled_namespaces)) {}

void Handler::ServeHTTP(const httpserver::Request& request, httpserver::Response& response) const {
  std::map<std::string, std::string, std::less<>> first;
  std::vector<std::string> projects;
  for (auto& [key, value] : http::ParseQuery(request.query)) {
    if (key == "project") projects.push_back(value);
    first.try_emplace(key, value);
  }
  auto param = [&](std::string_view key) -> std::optional<std::string> {
    auto it = first.find(key);
    if (it == first.end()) return std::nullopt;
    return it->second;
  };

  // These values stay when badges are off, when the lookup of the name fails, or when the projects
  // have no applications.
  std::string health = "Unknown";
  std::string status = "Unknown";
  std::string revision;
  std::string app_name;
  bool not_found = false;

  auto current = settings_mgr_ != nullptr ? settings_mgr_->GetSettings()
                                          : ::vuvedu::settings::SettingsResult{};
  // Query parameters take effect only when this holds, so with badges off no query can change the
  // answer, not even to a 400.
  const bool enabled = current.settings != nullptr && current.settings->status_badge_enabled;
  const bool want_revision = enabled && IsTrue(param("revision").value_or(""));
  const bool keep_full = enabled && IsTrue(param("keepFullRevision").value_or(""));
  const bool show_name = enabled && IsTrue(param("showAppName").value_or(""));

  if (enabled) {
    std::string ns = namespace_;
    if (auto given = param("namespace")) {
      if (!vorn::IsValidNamespaceName(*given)) {
        response.status = 400;
        return;
      }
      if (security::IsNamespaceEnabled(*given, namespace_, enabled_namespaces_)) {
        ns = *given;
      } else {
        // Skips both lookups below, and with them the checks of the name and the projects; the
        // width is still checked.
        not_found = true;
      }
    }
    auto apps = app_clientset_->Resource(kApplications).Namespace(ns);
    if (auto name = param("name"); name && !not_found) {
      if (!vorn::IsValidAppName(*name)) {
        response.status = 400;
        return;
      }
      auto got = apps.Get(request.context, *name);
      if (got) {
        if (auto app = codec::FromJSONValue<v1alpha1::Application>(*got)) {
          health = app->status.health.status;
          status = app->status.sync.status;
          app_name = *name;
          revision = LastSyncRevision(*app);
        }
      } else if (kube::IsNotFound(got.error())) {
        not_found = true;
      }
    }
    if (!projects.empty() && !not_found) {
      for (const auto& p : projects) {
        // Only the check sees the lower-case copy; the filter gets the project as it was written.
        std::string lower = p;
        std::ranges::transform(lower, lower.begin(),
                               [](unsigned char c) { return std::tolower(c); });
        if (!p.empty() && !vorn::IsValidNamespaceName(lower)) {
          response.status = 400;
          return;
        }
      }
      if (auto listed = apps.List(request.context)) {
        std::vector<v1alpha1::Application> all;
        for (const auto& item : (*listed)["items"]) {
          if (auto app = codec::FromJSONValue<v1alpha1::Application>(item)) {
            all.push_back(std::move(*app));
          }
        }
        auto kept = vorn::FilterByProjects(std::move(all), projects);
        for (const auto& app : kept) {
          if (app.status.sync.status != "Synced") status = "OutOfSync";
          if (app.status.health.status != "Healthy") health = "Degraded";
        }
        // Without a kept application the earlier result stands. Otherwise "Degraded" and
        // "OutOfSync" survive even when they came from the named application: Progressing and
        // OutOfSync from `name`, with projects that are all healthy and synced, end as Healthy and
        // OutOfSync.
        if (!kept.empty()) {
          if (health != "Degraded") health = "Healthy";
          if (status != "OutOfSync") status = "Synced";
        }
      }
    }
  }

  static const std::string* kTemplate = new std::string(assets::ReadFile("badge.svg").value_or(""));
  std::string svg = *kTemplate;
  int width = kDefaultWidth;
  bool adjust_width = false;
  std::size_t revision_length = 0;
  Patterns& p = P();

  SetFill(svg, "leftRect", StatusColor(health));
  SetFill(svg, "rightRect", StatusColor(status));
  SetText(svg, "leftText", not_found ? "Not Found" : health);
  SetText(svg, "rightText", not_found ? "" : status);
  if (!not_found && want_revision && !revision.empty()) {
    ReplaceAll(svg, p.display_none, R"(display="inline")");
    SetFill(svg, "revisionRect", StatusColor(status));
    if (!keep_full && revision.size() > 7) {
      revision = revision.substr(0, 7);
      width = 192;
    } else {
      width = 400;
    }
    SetText(svg, "revisionText", "(" + revision + ")");
    adjust_width = true;
    revision_length = revision.size();
  }
  if (auto given = enabled ? param("width") : std::nullopt) {
    if (auto n = ParseInt(*given)) {
      // The lower bound equals what is subtracted from the width below, 131 or 77, so no rectangle
      // gets a negative width. Comparing in 64 bits before the cast keeps huge values from
      // wrapping into the range.
      if (*n < (want_revision ? kDefaultWidth : kLeftWidth) || *n > kMaxWidth) {
        response.status = 400;
        return;
      }
      width = static_cast<int>(*n);
      adjust_width = true;
    }
  }
  if (adjust_width) {
    ReplaceAll(svg, p.root_width, fmt::format("<svg width=\"{}\" ", width));
    if (want_revision) {
      SetNumber(svg, p.Width("revisionRect"), width - kDefaultWidth);
      // The length leaves out the parentheses: 7 characters give (7 * 62 + 62) / 2 + 1310 = 1558.
      SetNumber(svg, p.revision_x, static_cast<int>((revision_length * 62 + 62) / 2 + 1310));
    } else {
      SetNumber(svg, p.Width("rightRect"), width - kLeftWidth);
    }
  }
  if (show_name && !app_name.empty()) {
    // Six per byte of the name, but never less than the badge's width. This must follow the width
    // step, whose result it reads and whose root and right rectangle widths it overwrites.
    const int title_width = std::max(static_cast<int>(app_name.size() * 6), width);
    SetNumber(svg, p.title_width, title_width);
    SetNumber(svg, p.Width("rightRect"), title_width - kLeftWidth);
    SetText(svg, "titleText", app_name);
    for (std::string_view id : {"leftRect", "rightRect", "revisionRect"})
      SetNumber(svg, p.Y(id), 20);
    for (std::string_view id : {"leftText", "rightText", "revisionText"})
      SetNumber(svg, p.Y(id), 330);
    SetNumber(svg, p.root_height, 40);
    SetNumber(svg, p.image_y, 22);
    ReplaceAll(svg, p.root_width, fmt::format("<svg width=\"{}\" ", title_width));
  }

  response.header["Content-Type"] = {"image/svg+xml"};
  response.header["Cache-Control"] = {"private, no-store"};
  response.header["Access-Control-Allow-Origin"] = {"*"};
  response.status = 200;
  response.body = std::move(svg);
}

}  // namespace vuvedu::server::badge
