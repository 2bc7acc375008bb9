/*
 * Turns an application's data into text for the terminal: aligned label and value rows for the
 * summary, the sources and the last operation, and tab-separated tables for conditions and Helm
 * parameters. The functions keep no state between calls and write to the stream or writer they are
 * given. The summary draws on the smaller routines for the destination, the sources and the sync
 * window status. The web address is worked out separately and passed in, because finding it may
 * need a call to the server.
 */
#include "cmd/vuvedu/commands/app_details.h"

#include <cctype>
#include <chrono>

#include "pkg/apiclient/settings/settings.h"
#include "util/cli/fatal.h"
#include "util/duration/duration.h"
#include "util/duration/rfc3339.h"
#include "util/git/url.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::commands {
namespace {

// Pads the label to 20 columns: "Assigned Windows:" has 17 characters, so three blanks follow. A
// longer label would not be cut, and its value would follow without a gap.
void Row(std::ostream& out, std::string_view label, std::string_view value) {
  out << fmt::format("{:<20}{}\n", label, value);
}

// The separator goes before each part but the first, so an empty list gives an empty string and a
// single part stands alone.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Byte offset after the first `n` UTF-8 code points.
size_t CodePointOffset(std::string_view text, size_t n) {
  size_t pos = 0;
  while (pos < text.size() && n > 0) {
    // Steps over one lead byte, then over its continuation bytes (10xxxxxx), so the offset never
    // splits a well-formed character. For "aéb" and n = 2 the result is 3, as "é" takes two bytes.
    // A text shorter than `n` gives its full size.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    --n;
  }
  return pos;
}

size_t CodePointCount(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes, one per character: "é" is two bytes but adds
  // 1.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<std::string> GetRefreshType(bool refresh, bool hard_refresh) {
  if (hard_refresh) return std::string(v1alpha1::kRefreshTypeHard);
  if (refresh) return std::string(v1alpha1::kRefreshTypeNormal);
  return std::nullopt;
}

std::map<std::string, int> GetSourceNameToPositionMap(const v1alpha1::Application& app) {
  std::map<std::string, int> out;
  for (size_t i = 0; i < app.spec.sources.size(); ++i) {
    const auto& name = app.spec.sources[i].name;
    if (!name.empty()) out[name] = static_cast<int>(i) + 1;
  }
  return out;
}

std::string GetServer(const v1alpha1::Application& app) {
  const auto& dest = app.spec.destination;
  return dest.server.empty() ? dest.name : dest.server;
}

std::string GetAppURL(const context::Context& ctx, const apiclient::Client& client,
                      std::string_view app_name) {
  std::string url;
  {
    auto conn = client.NewSettingsClientOrDie();
    auto settings = conn.Call(ctx, apiclient::settings::kGet, apiclient::settings::SettingsQuery{});
    cli::CheckError(settings);
    url = settings->url;
  }
  // An empty URL setting counts as unset and leads to the address built from the client's own
  // connection options.
  if (!url.empty()) return gofmt::Sprintf("%s/applications/%s", url, app_name);
  return AppURLDefault(client, app_name);
}

std::string AppURLDefault(const apiclient::Client& client, std::string_view app_name) {
  auto opts = client.ClientOptions();
  std::string server = opts.server_addr;
  std::string scheme = "https";
  if (opts.plain_text) {
    scheme = "http";
  } else if (server.ends_with(":443")) {
    // Drops the four characters of ":443", the default port of https: "example.org:443" becomes
    // "example.org", while "example.org:8443" keeps its port. In plain text this branch is not
    // reached, as 443 is not the default of http.
    server.resize(server.size() - 4);
  }
  return gofmt::Sprintf("%s://%s/applications/%s", scheme, server, app_name);
}


std::string SyncWindowStatus(const v1alpha1::SyncWindows& windows) {
  if (windows.empty()) return "Sync Allowed";
  v1alpha1::SyncWindows active = v1alpha1::Active(windows).value_or(v1alpha1::SyncWindows{});
  bool deny = false, other = false;
  // Each active window sets one of the two flags: `deny` for a deny window, `other` for the rest.
  for (const auto& w : active) (w.kind == "deny" ? deny : other) = true;
  bool inactive_allows = !v1alpha1::InactiveAllows(windows).value_or(v1alpha1::SyncWindows{}).empty();
  // Syncing is open when no deny window is active and either another window is active or no allow
  // window is waiting for its time. A single allow window outside its hours gives deny = false,
  // other = false and inactive_allows = true, so the manual check below decides.
  if (!deny && (other || !inactive_allows)) return "Sync Allowed";
  // Reached only when automatic syncing is blocked; a check that fails counts as denied.
  auto manual = v1alpha1::CanSync(windows, true);
  return manual && *manual ? "Manual Allowed" : "Sync Denied";
}

void PrintAppSummaryTable(const v1alpha1::Application& app, std::string_view app_url,
                          const v1alpha1::SyncWindows& windows, std::ostream& out) {
  Row(out, "Name:", app.QualifiedName());
  Row(out, "Project:", app.spec.GetProject());
  Row(out, "Server:", GetServer(app));
  Row(out, "Namespace:", app.spec.destination.namespace_);
  Row(out, "URL:", app_url);
  out << (app.spec.HasMultipleSources() ? "Sources:\n" : "Source:\n");
  for (const auto& source : app.spec.GetSources()) PrintAppSourceDetails(source, out);
  Row(out, "SyncWindow:", SyncWindowStatus(windows));
  if (!windows.empty()) {
    std::vector<std::string> assigned;
    // An allow window with schedule "0 1 * * *" and duration "1h" reads "allow:0 1 * * *:1h".
    for (const auto& w : windows) assigned.push_back(w.kind + ":" + w.schedule + ":" + w.duration);
    Row(out, "Assigned Windows:", Join(assigned, ","));
  }
  std::string policy = "Manual";
  if (app.spec.sync_policy && app.spec.sync_policy->IsAutomatedSyncEnabled()) {
    policy = "Automated";
    // `automated` is read through a pointer-like member, so this must stay behind the
    // IsAutomatedSyncEnabled test.
    if (app.spec.sync_policy->automated->GetPrune()) policy += " (Prune)";
  }
  Row(out, "Sync Policy:", policy);
  const auto& sync = app.status.sync;
  std::string target = app.spec.GetSource().target_revision;
  std::string status = sync.status;
  if (sync.status == v1alpha1::kSyncStatusCodeSynced) {
    status += " to " + target;
  } else if (sync.status == v1alpha1::kSyncStatusCodeOutOfSync) {
    status += " from " + target;
  }
  // A branch or tag says little about the deployed commit, so the first seven characters of the
  // revision are added: target "main" and revision "0123456789ab" end in "main (0123456)". A
  // target that is itself a commit hash would only be repeated.
  if (!git::IsCommitSHA(target) && !git::IsTruncatedCommitSHA(target) && sync.revision.size() > 7) {
    status += " (" + sync.revision.substr(0, 7) + ")";
  }
  Row(out, "Sync Status:", status);
  Row(out, "Health Status:", app.status.health.status);
}

void PrintAppSourceDetails(const v1alpha1::ApplicationSource& source, std::ostream& out) {
  Row(out, "- Repo:", source.repo_url);
  Row(out, "  Target:", source.target_revision);
  if (!source.path.empty()) Row(out, "  Path:", source.path);
  if (source.IsRef()) Row(out, "  Ref:", source.ref);
  if (source.helm && !source.helm->value_files.empty()) {
    Row(out, "  Helm Values:", Join(source.helm->value_files, ","));
  }
  if (source.kustomize && !source.kustomize->name_prefix.empty()) {
    Row(out, "  Name Prefix:", source.kustomize->name_prefix);
  }
}

void PrintAppConditions(tabwriter::Writer& w, const v1alpha1::Application& app) {
  w.Write("CONDITION\tMESSAGE\tLAST TRANSITION\n");
  for (const auto& c : app.status.conditions) {
    std::string when = c.last_transition_time
                           ? duration::FormatGoTime(*c.last_transition_time, duration::Zone::kLocal)
                           : std::string("<nil>");
    w.Printf("%s\t%s\t%s\n", c.type, c.message, when);
  }
}

// The position matters only with several sources. One that yields no source leaves `helm` empty,
// and then nothing is printed, not even the leading blank line of PrintHelmParams.
void PrintParams(v1alpha1::Application& app, int position, std::ostream& out) {
  std::optional<v1alpha1::ApplicationSourceHelm> helm;
  if (app.spec.HasMultipleSources()) {
    auto source = app.spec.GetSourcePtrByPosition(position);
    if (source) helm = source->helm;
  } else {
    helm = app.spec.GetSource().helm;
  }
  if (helm) PrintHelmParams(helm, out);
}

void PrintHelmParams(const std::optional<v1alpha1::ApplicationSourceHelm>& helm,
                     std::ostream& out) {
  out << "\n";
  // The writer needs the rows before it can align the columns, which it pads by two blanks; the
  // Flush at the end sends them to `out`.
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  if (helm) {
    w.Write("\n");
    w.Write("NAME\tVALUE\n");
    for (const auto& p : helm->parameters) {
      w.Printf("%s\t%s\n", p.name, TruncateString(p.value, 80));
    }
  }
  w.Flush();
}

std::string TruncateString(std::string_view text, size_t max) {
  if (CodePointCount(text) <= max) return std::string(text);
  // Leaves room for the three dots: with a limit of 80, a text of 100 code points keeps 77 and
  // comes out 80 long.
  size_t keep = max > 3 ? max - 3 : max;
  return std::string(text.substr(0, CodePointOffset(text, keep))) + "...";
}

void PrintOperationResult(const std::optional<v1alpha1::OperationState>& state,
                          std::ostream& out) {
  if (!state) return;
  if (state->sync_result) {
    Row(out, "Operation:", "Sync");
    const auto& result = *state->sync_result;
    // The per-source revisions belong to a multi-source sync only.
    const bool multi = !result.sources.empty() && !result.revisions.empty();
    Row(out, "Sync Revision:", multi ? Join(result.revisions, ", ") : result.revision);
  }
  Row(out, "Phase:", state->phase);
  Row(out, "Start:", duration::FormatGoTime(state->started_at, duration::Zone::kLocal));
  Row(out, "Finished:", state->finished_at ? duration::FormatGoTime(*state->finished_at,
                                                                    duration::Zone::kLocal)
                                           : std::string("<nil>"));
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // An operation without a finish time, or with a zero one, is measured up to now, so the duration
  // of a running operation grows from call to call.
  auto end = state->finished_at && !codec::IsZero(*state->finished_at)
                 ? *state->finished_at
                 : std::chrono::system_clock::now();
  // Both times are cut to whole seconds before subtracting: from 10.9 s to 12.1 s gives 12 - 10 =
  // 2 seconds, though only 1.2 passed.
  auto whole = duration_cast<seconds>(end.time_since_epoch()) -
               duration_cast<seconds>(state->started_at.time_since_epoch());
  Row(out, "Duration:", duration::FormatDuration(whole));
  if (!state->message.empty()) Row(out, "Message:", state->message);
}

}  // namespace vuvedu::commands
