// The printers of the project family: the detail view, the table and relative times.
#include <array>
#include <ctime>
#include <iostream>

#include "cmd/vuvedu/commands/project.h"
#include "util/gofmt/gofmt.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {
namespace {

// One "%-29s%s" line per value; the label goes with the first, "<none>" stands for none.
void Section(std::string_view label, const std::vector<std::string>& values) {
  // Handled apart because the loop below would print nothing for an empty list, not even the
  // label.
  if (values.empty()) {
    std::cout << gofmt::Sprintf("%-29s%s\n", label, "<none>");
    return;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    std::cout << gofmt::Sprintf("%-29s%s\n", i == 0 ? label : "", values[i]);
  }
}

// Unlike Section, prints an empty value as it is, so a project without a description shows the
// bare label.
void Line(std::string_view label, std::string_view value) {
  std::cout << gofmt::Sprintf("%-29s%s\n", label, value);
}

}  // namespace

std::string RFC3339Local(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // The reentrant form fills the caller's own struct and not a static one shared across the
  // process.
  localtime_r(&t, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // Seconds east of UTC at that moment, daylight saving included. Any zone whose offset is zero
  // then gets the "Z", not just UTC itself.
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  // The sign is split off first, because division and remainder of a negative offset would give
  // negative parts. For -12600 it keeps '-', then 12600 / 3600 = 3 and 1800 / 60 = 30 give
  // "-03:30".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return gofmt::Sprintf("%s%c%02d:%02d", stamp, sign, offset / 3600, (offset % 3600) / 60);
}

namespace {

// Expects diff in seconds and not negative, which HumanizeTimestamp ensures. The first row whose
// bound lies above diff supplies the wording.
std::string RelativePhrase(int64_t diff, std::string_view suffix) {
  constexpr int64_t kMinute = 60, kHour = 3600, kDay = 86400;
  struct Row {
    int64_t bound;
    std::string_view format;  // "%d" is diff / divisor, "%s" the suffix
    // Zero marks a fixed text without a number, so it must be tested before dividing.
    int64_t divisor;
  };
  // Bounds are exclusive and must stay in rising order, since the first fit wins. For 300 seconds
  // the fit is the kHour row, and 300 / 60 gives "5 minutes ago". Months count 30 days and years
  // 360, so 100 days give 100 / 30 = "3 months".
  static constexpr std::array<Row, 16> kRows = {{
      {1, "now", 0},
      {2, "1 second %s", 0},
      {kMinute, "%d seconds %s", 1},
      {2 * kMinute, "1 minute %s", 0},
      {kHour, "%d minutes %s", kMinute},
      {2 * kHour, "1 hour %s", 0},
      {kDay, "%d hours %s", kHour},
      {2 * kDay, "1 day %s", 0},
      {7 * kDay, "%d days %s", kDay},
      {14 * kDay, "1 week %s", 0},
      {30 * kDay, "%d weeks %s", 7 * kDay},
      {60 * kDay, "1 month %s", 0},
      {360 * kDay, "%d months %s", 30 * kDay},
      {540 * kDay, "1 year %s", 0},
      {720 * kDay, "2 years %s", 0},
      {13320 * kDay, "%d years %s", 360 * kDay},
  }};
  for (const auto& row : kRows) {
    if (diff >= row.bound) continue;
    // This text has no place for the suffix, so it is returned without formatting.
    if (row.format == "now") return "now";
    if (row.divisor == 0) return gofmt::Sprintf(row.format, suffix);
    return gofmt::Sprintf(row.format, diff / row.divisor, suffix);
  }
  // Reached from 13320 days on, which is 37 years of 360 days; the largest number printed before
  // that is 36.
  return gofmt::Sprintf("a long while %s", suffix);
}

// Spells out a single destination and gives only a count for several; PrintProject lists them one
// by one.
std::string DestinationCell(const std::vector<v1alpha1::ApplicationDestination>& d) {
  if (d.empty()) return "<none>";
  if (d.size() == 1) return d[0].server + "," + d[0].namespace_;
  return gofmt::Sprintf("%d destinations", d.size());
}

}  // namespace

std::string HumanizeTimestamp(int64_t seconds, int64_t now) {
  int64_t diff = now - seconds;
  std::string_view suffix = "ago";
  // Swapping the operands keeps diff positive for future times. With now = 1000 and seconds =
  // 1090, diff is 90 and the phrase "1 minute from now". Equal times leave 0, which reads "now".
  if (seconds > now) {
    diff = seconds - now;
    suffix = "from now";
  }
  return gofmt::Sprintf("%s (%s)", RFC3339Local(seconds), RelativePhrase(diff, suffix));
}

// Shared by the detail view and the table. An absent value means disabled, while a present one
// with an empty ignore list is still enabled and only lacks the count.
std::string FormatOrphanedResources(const v1alpha1::AppProject& project) {
  const auto& orphaned = project.spec.orphaned_resources;
  if (!orphaned) return "disabled";
  std::string details = gofmt::Sprintf("warn=%v", orphaned->IsWarn());
  if (!orphaned->ignore.empty()) {
    details = gofmt::Sprintf("%s, ignored %d", details, orphaned->ignore.size());
  }
  return gofmt::Sprintf("enabled (%s)", details);
}

// Most sections come from the spec, but the scoped repositories and clusters are separate
// arguments, because the project itself does not hold them.
void PrintProject(const v1alpha1::AppProject& project,
                  const std::vector<v1alpha1::Repository>& repositories,
                  const std::vector<v1alpha1::Cluster>& clusters) {
  const auto& spec = project.spec;
  Line("Name:", project.metadata.name);
  Line("Description:", spec.description);
  std::vector<std::string> values;
  for (const auto& d : spec.destinations) values.push_back(d.server + "," + d.namespace_);
  Section("Destinations:", values);
  Section("Repositories:", spec.source_repos);
  Section("Source Namespaces:", spec.source_namespaces);
  // The one vector is reused for several sections, so it has to be cleared before each refill or
  // earlier values would show up again.
  values.clear();
  for (const auto& r : repositories) values.push_back(r.repo);
  Section("Scoped Repositories:", values);
  values.clear();
  for (const auto& r : spec.cluster_resource_whitelist) values.push_back(r.group + "/" + r.kind);
  Section("Allowed Cluster Resources:", values);
  values.clear();
  for (const auto& c : clusters) values.push_back(c.server);
  Section("Scoped Clusters:", values);
  values.clear();
  for (const auto& r : spec.namespace_resource_blacklist) values.push_back(r.group + "/" + r.kind);
  Section("Denied Namespaced Resources:", values);
  std::string keys;
  for (const auto& k : spec.signature_keys) {
    if (!keys.empty()) keys += ", ";
    keys += k.key_id;
  }
  Section("Signature keys:",
          keys.empty() ? std::vector<std::string>{} : std::vector<std::string>{keys});
  Line("Orphaned Resources:", FormatOrphanedResources(project));
}

const std::string_view kProjectTableHeader =
    "NAME\tDESCRIPTION\tDESTINATIONS\tSOURCES\tCLUSTER-RESOURCE-WHITELIST\t"
    "NAMESPACE-RESOURCE-BLACKLIST\tSIGNATURE-KEYS\tORPHANED-RESOURCES\t"
    "DESTINATION-SERVICE-ACCOUNTS\n";

// The nine cells must keep the order of kProjectTableHeader, as only their position ties them to a
// column. Sources, whitelist and accounts show a single entry in full and a count for more.
std::string ProjectTableRow(const v1alpha1::AppProject& p) {
  {
    const auto& spec = p.spec;
    std::string sources = spec.source_repos.empty() ? "<none>"
                          : spec.source_repos.size() == 1
                              ? spec.source_repos[0]
                              : gofmt::Sprintf("%d repos", spec.source_repos.size());
    const auto& wl = spec.cluster_resource_whitelist;
    std::string whitelist = wl.empty()       ? "<none>"
                            : wl.size() == 1 ? wl[0].group + "/" + wl[0].kind
                                             : gofmt::Sprintf("%d resources", wl.size());
    // Shows a count even for a single entry, unlike the whitelist above.
    const auto& bl = spec.namespace_resource_blacklist;
    std::string blacklist = bl.empty() ? "<none>" : gofmt::Sprintf("%d resources", bl.size());
    std::string keys = spec.signature_keys.empty()
                           ? "<none>"
                           : gofmt::Sprintf("%d key(s)", spec.signature_keys.size());
    const auto& sa = spec.destination_service_accounts;
    std::string accounts =
        sa.empty() ? "<none>"
        : sa.size() == 1
            ? sa[0].server + "," + sa[0].namespace_ + "," + sa[0].default_service_account
            : gofmt::Sprintf("%d destinationServiceAccounts", sa.size());
    return p.metadata.name + "\t" + spec.description + "\t" + DestinationCell(spec.destinations) +
           "\t" + sources + "\t" + whitelist + "\t" + blacklist + "\t" + keys + "\t" +
           FormatOrphanedResources(p) + "\t" + accounts + "\n";
  }
}

}  // namespace vuvedu::commands
