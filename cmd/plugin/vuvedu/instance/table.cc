/*
 * Turns inventory records into flat rows of strings and writes them as aligned text or JSON.
 * GetVuveDUForList does the formatting once, so PrintInstanceTable and ToJSON show the same values
 * for a row. PrintInstVersionTable stands apart and prints version records directly.
 */
#include "cmd/plugin/vuvedu/instance/table.h"

#include "util/duration/rfc3339.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::plugin::instance {

nlohmann::ordered_json ToJSON(const VuveDUForList& row) {
  // Fields that were never filled are written as empty strings, so readers can count on the same
  // keys in each object.
  return nlohmann::ordered_json{{"name", row.name},
                                {"project", row.project_name},
                                {"namespace", row.namespace_},
                                {"version", row.version},
                                {"server", row.server},
                                {"status", row.status},
                                {"created_at", row.created_at}};
}

std::vector<VuveDUForList> GetVuveDUForList(
    const std::vector<pkg::instance::InventoryVuveDU>& records) {
  std::vector<VuveDUForList> rows;
  rows.reserve(records.size());
  for (const auto& record : records) {
    const auto& resource = record.resource;
    VuveDUForList row;
    row.name = resource.metadata.name;
    row.namespace_ = resource.metadata.namespace_;
    row.project_name = record.project.name;
    row.version = resource.spec.version;
    row.status = resource.status.phase;
    // A missing or unparsable timestamp leaves created_at empty and keeps the row.
    if (!resource.metadata.creation_timestamp.empty()) {
      if (auto t = duration::ParseRFC3339(resource.metadata.creation_timestamp)) {
        row.created_at = duration::FormatLayout(*t, duration::kRFC3339, duration::Zone::kLocal);
      }
    }
    std::vector<std::string> servers;
    if (!resource.spec.url.empty()) servers.push_back(resource.spec.url);
    const std::string& ip = resource.status.external_ip;
    if (!ip.empty() && ip != resource.spec.url) servers.push_back("https://" + ip);
    for (size_t i = 0; i < servers.size(); ++i) {
      if (i > 0) row.server += ", ";
      row.server += servers[i];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void PrintInstanceTable(const std::vector<VuveDUForList>& rows, std::ostream& out) {
  // Minimum and tab width are 0, so the widest cell plus 2 blanks sets a column's width.
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  w.Write("PROJECT\tNAMESPACE\tNAME\tVERSION\tSERVER\tSTATUS\tCREATED_AT\n");
  for (const auto& row : rows) {
    w.Printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.project_name, row.namespace_, row.name,
             row.version, row.server, row.status, row.created_at);
  }
  // Column widths depend on later rows, so text is held back until this flush.
  w.Flush();
}

void PrintInstVersionTable(const std::vector<pkg::instance::InstanceVersion>& versions,
                           std::ostream& out) {
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  w.Write("VERSION\tDESCRIPTION\n");
  for (const auto& v : versions) w.Printf("%s\t%s\n", v.version, v.description);
  w.Flush();
}

}  // namespace vuvedu::plugin::instance
