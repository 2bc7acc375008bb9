/*
 * Keeps the SSH known hosts and the TLS certificates of repositories in two config maps, and looks
 * up, lists, creates and removes them there. Reads turn the config map data into SSHEntry and
 * TLSEntry values. Writes run in two passes: a first check on the entries as read catches a bad
 * request early, then UpdateEntries plans again on the data being written, and the caller gets the
 * results of that second plan. The two kinds are written in separate updates, SSH first.
 */
#include <re2/re2.h>

#include <functional>
#include <type_traits>

#include "util/cert/cert.h"
#include "util/db/internal.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::db {
namespace {

using I = VornDB::Internals;

// One known-hosts line split into its fields: the hosts token as a whole, the key type such as
// "ssh-rsa", and the key text.
struct SSHEntry {
  std::string host, sub_type, data;
};
// One key and value of the TLS config map: subject is the server name, data the PEM text, which
// may hold several certificates.
struct TLSEntry {
  std::string subject, data;
};

// The entries of the known-hosts config map's data.
errors::Result<std::vector<SSHEntry>> SSHEntriesOf(const std::map<std::string, std::string>& data) {
  // A missing key is read as an empty text rather than reported as an error here.
  auto it = data.find("ssh_known_hosts");
  auto lines = cert::ParseSSHKnownHostsFromData(it == data.end() ? "" : it->second);
  if (!lines) return errors::Fail(lines.error());
  std::vector<SSHEntry> out;
  out.reserve(lines->size());
  for (const auto& line : *lines) {
    auto tokens = cert::TokenizeSSHKnownHostsEntry(line);
    // One line that does not split fails the whole read. Skipping it instead would delete it at
    // the next write, since PutSSH builds the text from the entries alone.
    if (!tokens) return errors::Fail(tokens.error());
    out.push_back(
        {std::move(tokens->hosts), std::move(tokens->key_type), std::move(tokens->key_data)});
  }
  return out;
}

// The entries come out in key order, one per subject. The PEM text is not parsed here, so
// malformed data shows only where a caller parses it.
std::vector<TLSEntry> TLSEntriesOf(const std::map<std::string, std::string>& data) {
  std::vector<TLSEntry> out;
  out.reserve(data.size());
  for (const auto& [k, v] : data) out.push_back({k, v});
  return out;
}

errors::Result<std::vector<SSHEntry>> ReadSSHEntries(settings::SettingsManager& s) {
  auto cm = s.GetConfigMapByName(settings::kSSHKnownHostsConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  return SSHEntriesOf(cm->data);
}

errors::Result<std::vector<TLSEntry>> ReadTLSEntries(settings::SettingsManager& s) {
  auto cm = s.GetConfigMapByName(settings::kTLSCertsConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  return TLSEntriesOf(cm->data);
}

// Writes the entries into the config maps' data (the known hosts one line each).
void PutSSH(std::map<std::string, std::string>& data, const std::vector<SSHEntry>& entries) {
  std::string text;
  for (const auto& e : entries) text += e.host + " " + e.sub_type + " " + e.data + "\n";
  // With no entries left the value is a single newline, never an empty string. Other keys of the
  // config map stay as they are, unlike in PutTLS.
  if (text.empty()) text = "\n";
  data["ssh_known_hosts"] = std::move(text);
}

void PutTLS(std::map<std::string, std::string>& data, const std::vector<TLSEntry>& entries) {
  // The entries are the whole content of this config map, so a removed subject disappears only
  // because the map is cleared first.
  data.clear();
  for (const auto& e : entries) data[e.subject] = e.data;
}

// Changes the entries of one kind under the resource version of the object written (see
// SettingsManager::UpdateConfigMapData): `change` turns the entries read into the ones to
// store and tells whether anything changed; it runs again on the winner's entries after a
// concurrent write.
template <typename Entry>
errors::Status UpdateEntries(
    settings::SettingsManager& s, const context::Context& ctx, const std::string& name,
    const std::function<errors::Result<bool>(std::vector<Entry>&)>& change) {
  return s.UpdateConfigMapData(
      ctx, name, [&](std::map<std::string, std::string>& data) -> errors::Result<bool> {
        std::vector<Entry> entries;
        if constexpr (std::is_same_v<Entry, SSHEntry>) {
          auto read = SSHEntriesOf(data);
          if (!read) return errors::Fail(read.error());
          entries = std::move(*read);
        } else {
          entries = TLSEntriesOf(data);
        }
        auto changed = change(entries);
        // An error or "no change" returns before data is touched. After an error the entries may
        // have been moved from, so they must not be written back.
        if (!changed || !*changed) return changed;
        if constexpr (std::is_same_v<Entry, SSHEntry>) {
          PutSSH(data, entries);
        } else {
          PutTLS(data, entries);
        }
        return true;
      });
}

// Both the host pattern and the key type must match. An empty or "*" type accepts any key;
// otherwise the comparison is exact, so "ssh-rsa" does not match an "ssh-ed25519" entry.
bool MatchSSH(const SSHEntry& e, const CertificateListSelector& sel) {
  return cert::MatchHostName(e.host, sel.host_name_pattern) &&
         (sel.cert_sub_type.empty() || sel.cert_sub_type == "*" || sel.cert_sub_type == e.sub_type);
}

bool SelectsSSH(const std::string& t) { return t.empty() || t == "*" || t == "ssh"; }
// Selectors may say "https" or "tls" for the same kind. A type that neither function knows selects
// nothing, so listing gives an empty list and no error.
bool SelectsTLS(const std::string& t) {
  return t.empty() || t == "*" || t == "https" || t == "tls";
}

std::string ToLower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool HasSpace(std::string_view s) {
  return s.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

errors::Error Plain(std::string message) { return errors::Error(std::move(message)); }

// What a creation request makes of the stored entries: the entries to store, whether each
// kind changed, and per request item the certificates it created or changed. Every check of the
// request is made here, before anything is written.
struct CreatePlan {
  // Both lists hold the full set of entries to store, not just the changed ones, because a write
  // replaces the kind as a whole.
  std::vector<SSHEntry> ssh;
  std::vector<TLSEntry> tls;
  bool save_ssh = false, save_tls = false;
  std::vector<std::vector<RepositoryCertificate>> created;  // by request item
};

// Works on its own copies, so an error leaves nothing half applied. Items are applied in order and
// each sees the ones before it: with two https items for one server and different data, the second
// fails without upsert, and with upsert it replaces the first while both are reported in created.
errors::Result<CreatePlan> PlanCreate(const RepositoryCertificateList& request, bool upsert,
                                      std::vector<SSHEntry> ssh, std::vector<TLSEntry> tls) {
  static const RE2 kBracketedWithPort(R"(^\[(.*)\]:\d+$)");
  CreatePlan plan{.ssh = std::move(ssh), .tls = std::move(tls)};
  plan.created.resize(request.items.size());
  for (size_t i = 0; i < request.items.size(); ++i) {
    const auto& req = request.items[i];
    const std::string& server = req.server_name;
    if (req.cert_type == "ssh") {
      std::string host = server;
      std::string inner;
      // Only the hostname check uses the inner name: "[git]:2222" is checked as "git", but the
      // lookup and the known-hosts line below use the full text with brackets and port.
      if (RE2::FullMatch(server, kBracketedWithPort, &inner)) host = inner;
      // Host, key type and key each stay within their field of one line: anything else could
      // add entries (such as "@cert-authority *") that no request asked for.
      if (!cert::IsValidHostname(host, false) || !cert::IsValidHostnameExact(host)) {
        return errors::Fail(Plain(gofmt::Sprintf("invalid hostname in request: %s", host)));
      }
      const std::string data = req.cert_data;
      if (req.cert_sub_type.empty() || HasSpace(req.cert_sub_type) || HasSpace(data)) {
        return errors::Fail(Plain(gofmt::Sprintf("invalid key in request for host: %s", server)));
      }
      SSHEntry* existing = nullptr;
      bool changed = false;
      for (auto& e : plan.ssh) {
        // Host and key type together identify an entry, so one host can hold an "ssh-rsa" and an
        // "ssh-ed25519" key side by side.
        if (e.host == server && e.sub_type == req.cert_sub_type) {
          existing = &e;
          break;
        }
      }
      // An identical key is no conflict: repeating a request succeeds even without upsert, and
      // reports nothing as created.
      if (existing != nullptr && existing->data != data) {
        if (!upsert) {
          return errors::Fail(Plain(gofmt::Sprintf(
              "key for '%s' (subtype: '%s') already exists, and upsert was not specified",
              existing->host, existing->sub_type)));
        }
        // The plan is changed before the key has been parsed; if parsing fails below, the whole
        // plan is dropped with the error.
        existing->data = data;
        changed = true;
      }
      std::string line = gofmt::Sprintf("%s %s %s", server, req.cert_sub_type, data);
      // The line is put together as it would be stored and parsed back, so a key that does not
      // parse is refused even when the entry already exists.
      auto parsed = cert::KnownHostsLineToPublicKey(line);
      if (!parsed) return errors::Fail(parsed.error());
      if (parsed->hosts.empty() || parsed->hosts[0].empty()) {
        log::Errorf("Could not parse hostname for key from token %s", server);
        return errors::Fail(Plain(gofmt::Sprintf("invalid hostname in request: %s", server)));
      }
      // existing points into plan.ssh, and push_back may move the elements. Entries are appended
      // only when existing is null, and it is not used after that.
      bool is_new = existing == nullptr;
      if (is_new) plan.ssh.push_back({parsed->hosts[0], req.cert_sub_type, data});
      if (is_new || changed) {
        RepositoryCertificate c = req;
        c.cert_info = cert::SSHFingerprintSHA256(parsed->public_key);
        plan.created[i].push_back(std::move(c));
        plan.save_ssh = true;
      }
    } else if (req.cert_type == "https") {
      if (!cert::IsValidHostname(server, false)) {
        return errors::Fail(Plain(gofmt::Sprintf("invalid hostname in request: %s", server)));
      }
      const std::string data = req.cert_data;
      TLSEntry* existing = nullptr;
      for (auto& e : plan.tls) {
        if (e.subject == server) {
          existing = &e;
          break;
        }
      }
      // This test comes before the PEM text is parsed, so a conflict is reported even if the new
      // data is malformed too.
      if (existing != nullptr && existing->data != data && !upsert) {
        return errors::Fail(Plain(gofmt::Sprintf(
            "TLS certificate for server '%s' already exists, and upsert was not specified",
            server)));
      }
      auto blocks = cert::ParseTLSCertificatesFromData(data);
      if (!blocks) return errors::Fail(blocks.error());
      // Text without a single certificate block parses to an empty list, which would otherwise be
      // stored as an entry with no certificates.
      if (blocks->empty()) return errors::Fail(Plain("no valid PEM data received"));
      // Each block must decode before the plan is touched; one bad certificate in a bundle refuses
      // the whole request.
      for (const auto& block : *blocks) {
        auto x509 = cert::DecodePEMCertificateToX509(block);
        if (!x509) return errors::Fail(x509.error());
      }
      bool is_new = existing == nullptr;
      bool changed = false;
      if (is_new) {
        plan.tls.push_back({server, data});
      } else if (existing->data != data) {
        existing->data = data;
        changed = true;
      }
      if (is_new || changed) {
        // A bundle is stored as one entry but reported per certificate: three blocks give three
        // results with the same server name, each with its own block as data.
        for (const auto& block : *blocks) {
          plan.created[i].push_back(
              {.server_name = server, .cert_type = "https", .cert_data = block});
        }
        plan.save_tls = true;
      }
    } else {
      // "tls" ends up here as well: it is accepted in selectors, but a certificate to create must
      // say "https".
      return errors::Fail(Plain(gofmt::Sprintf("unknown certificate type: %s", req.cert_type)));
    }
  }
  return plan;
}

// What a removal takes out of the stored entries (for a kind the selector names).
struct RemovePlan {
  std::vector<SSHEntry> ssh_kept;
  std::vector<TLSEntry> tls_kept;
  RepositoryCertificateList ssh_removed, tls_removed;
};

// Splits the entries into removed and kept, with the kept ones in their old order. Nothing is
// parsed here, so unlike PlanRemoveTLS it cannot fail.
RemovePlan PlanRemoveSSH(const CertificateListSelector& sel, std::vector<SSHEntry> entries) {
  RemovePlan plan;
  for (auto& e : entries) {
    if (MatchSSH(e, sel)) {
      plan.ssh_removed.items.push_back({.server_name = e.host,
                                        .cert_type = "ssh",
                                        .cert_sub_type = e.sub_type,
                                        .cert_data = e.data});
    } else {
      plan.ssh_kept.push_back(std::move(e));
    }
  }
  return plan;
}

errors::Result<RemovePlan> PlanRemoveTLS(const CertificateListSelector& sel,
                                         std::vector<TLSEntry> entries) {
  RemovePlan plan;
  for (auto& e : entries) {
    // Entries that do not match are kept unparsed, so malformed data under another server name
    // does not block the removal.
    if (!cert::MatchHostName(e.subject, sel.host_name_pattern)) {
      plan.tls_kept.push_back(std::move(e));
      continue;
    }
    auto blocks = cert::ParseTLSCertificatesFromData(e.data);
    if (!blocks) return errors::Fail(blocks.error());
    // One removed entry gives one result per certificate in it, so the number of results can
    // differ from the number of entries taken out.
    for (auto& block : *blocks) {
      plan.tls_removed.items.push_back(
          {.server_name = e.subject, .cert_type = "https", .cert_data = std::move(block)});
    }
  }
  return plan;
}

}  // namespace

errors::Result<std::optional<RepositoryCertificate>> VornDB::GetRepoCertificate(
    const context::Context& ctx, const std::string& cert_type, const std::string& server_name) {
  // Just SSH entries can be looked up; another type gives an empty optional, the same answer as
  // for an unknown server, and no error.
  if (cert_type != "ssh") return std::optional<RepositoryCertificate>();
  auto entries = ReadSSHEntries(*settings_);
  if (!entries) return errors::Fail(entries.error());
  for (auto& e : *entries) {
    // The name is compared exactly, without patterns. If a host has keys of several types, the
    // first in file order is returned.
    if (e.host != server_name) continue;
    return RepositoryCertificate{.server_name = std::move(e.host),
                                 .cert_type = "ssh",
                                 .cert_sub_type = std::move(e.sub_type),
                                 .cert_data = std::move(e.data)};
  }
  return std::optional<RepositoryCertificate>();
}

// Lists SSH entries first, then TLS certificates. The results carry a fingerprint or subject in
// cert_info but leave cert_data unset, so callers do not get the keys or certificates themselves
// from here.
errors::Result<RepositoryCertificateList> VornDB::ListRepoCertificates(
    const context::Context& ctx, const CertificateListSelector* selector) {
  CertificateListSelector all;
  const CertificateListSelector& sel = selector != nullptr ? *selector : all;
  RepositoryCertificateList list;
  if (SelectsSSH(sel.cert_type)) {
    auto entries = ReadSSHEntries(*settings_);
    if (!entries) return errors::Fail(entries.error());
    for (const auto& e : *entries) {
      if (!MatchSSH(e, sel)) continue;
      std::string fp = cert::SSHFingerprintSHA256FromString(e.host + " " + e.data);
      list.items.push_back({.server_name = e.host,
                            .cert_type = "ssh",
                            .cert_sub_type = e.sub_type,
                            .cert_info = "SHA256:" + fp});
    }
  }
  if (SelectsTLS(sel.cert_type)) {
    auto entries = ReadTLSEntries(*settings_);
    if (!entries) return errors::Fail(entries.error());
    for (const auto& e : *entries) {
      if (!cert::MatchHostName(e.subject, sel.host_name_pattern)) continue;
      auto blocks = cert::ParseTLSCertificatesFromData(e.data);
      // An entry whose text cannot be split into blocks is left out, so it does not hide the
      // others. A block that is found but does not decode is still listed below, as "invalid" with
      // the error text.
      if (!blocks) continue;
      for (const auto& block : *blocks) {
        RepositoryCertificate c{.server_name = e.subject, .cert_type = "https"};
        auto x509 = cert::DecodePEMCertificateToX509(block);
        if (x509) {
          c.cert_sub_type = ToLower(x509->public_key_algorithm);
          c.cert_info = x509->subject;
        } else {
          c.cert_sub_type = "invalid";
          c.cert_info = x509.error().message();
        }
        list.items.push_back(std::move(c));
      }
    }
  }
  return list;
}

errors::Result<RepositoryCertificateList> VornDB::CreateRepoCertificate(
    const context::Context& ctx, const RepositoryCertificateList& request, bool upsert) {
  auto ssh = ReadSSHEntries(*settings_);
  if (!ssh) return errors::Fail(ssh.error());
  auto tls = ReadTLSEntries(*settings_);
  if (!tls) return errors::Fail(tls.error());
  // The request checked against the cached entries, so that nothing is written for a request
  // that fails; each kind is then built again from the object that is written.
  auto plan = PlanCreate(request, upsert, std::move(*ssh), std::move(*tls));
  if (!plan) return errors::Fail(plan.error());
  // Results are kept by request position, so the output follows the order of the request although
  // SSH is written before TLS.
  std::vector<std::vector<RepositoryCertificate>> created = plan->created;
  // Assigns instead of appending: when an update runs again after a concurrent write, the newer
  // plan's results replace the earlier ones. The type filter leaves the other kind's results
  // alone.
  auto take = [&](const CreatePlan& fresh, const char* type) {
    for (size_t i = 0; i < request.items.size(); ++i) {
      if (request.items[i].cert_type == type) created[i] = fresh.created[i];
    }
  };
  if (plan->save_ssh) {
    auto st = UpdateEntries<SSHEntry>(*settings_, ctx, settings::kSSHKnownHostsConfigMapName,
                                      [&](std::vector<SSHEntry>& entries) -> errors::Result<bool> {
                                        // PlanCreate goes through the https items again too.
                                        // plan->tls already contains them, so they meet equal data
                                        // and cannot fail as conflicts; their results in this plan
                                        // are incomplete, which is why take copies just the SSH
                                        // ones.
                                        auto fresh = PlanCreate(request, upsert, std::move(entries),
                                                                plan->tls);
                                        if (!fresh) return errors::Fail(fresh.error());
                                        take(*fresh, "ssh");
                                        entries = std::move(fresh->ssh);
                                        // False when the fresh entries already hold all that was
                                        // asked for, for example after another writer stored the
                                        // same keys. The results copied by take are then empty as
                                        // well.
                                        return fresh->save_ssh;
                                      });
    if (!st) return errors::Fail(st.error());
  }
  if (plan->save_tls) {
    auto st = UpdateEntries<TLSEntry>(*settings_, ctx, settings::kTLSCertsConfigMapName,
                                      [&](std::vector<TLSEntry>& entries) -> errors::Result<bool> {
                                        // The same in reverse: plan->ssh already holds the
                                        // request's SSH entries, so here those items change
                                        // nothing.
                                        auto fresh = PlanCreate(request, upsert, plan->ssh,
                                                                std::move(entries));
                                        if (!fresh) return errors::Fail(fresh.error());
                                        take(*fresh, "https");
                                        entries = std::move(fresh->tls);
                                        return fresh->save_tls;
                                      });
    if (!st) return errors::Fail(st.error());
  }
  RepositoryCertificateList out;
  for (auto& items : created) {
    for (auto& c : items) out.items.push_back(std::move(c));
  }
  return out;
}

errors::Result<RepositoryCertificateList> VornDB::RemoveRepoCertificates(
    const context::Context& ctx, const CertificateListSelector& sel) {
  // Checked against the cached entries first, so that a malformed entry fails the removal
  // before anything is written; each kind is then taken out of the object that is written.
  RepositoryCertificateList removed_ssh, removed_tls;
  // Reading is check enough for SSH, because SSHEntriesOf splits every line. TLS data is parsed
  // only by PlanRemoveTLS, so that plan is made below for its error alone.
  if (SelectsSSH(sel.cert_type)) {
    auto entries = ReadSSHEntries(*settings_);
    if (!entries) return errors::Fail(entries.error());
  }
  if (SelectsTLS(sel.cert_type)) {
    auto entries = ReadTLSEntries(*settings_);
    if (!entries) return errors::Fail(entries.error());
    if (auto plan = PlanRemoveTLS(sel, std::move(*entries)); !plan) {
      return errors::Fail(plan.error());
    }
  }
  if (SelectsSSH(sel.cert_type)) {
    auto st = UpdateEntries<SSHEntry>(*settings_, ctx, settings::kSSHKnownHostsConfigMapName,
                                      [&](std::vector<SSHEntry>& entries) -> errors::Result<bool> {
                                        // The count must be taken before the entries are moved
                                        // into the plan.
                                        size_t read = entries.size();
                                        RemovePlan plan = PlanRemoveSSH(sel, std::move(entries));
                                        removed_ssh = std::move(plan.ssh_removed);
                                        entries = std::move(plan.ssh_kept);
                                        return entries.size() < read;
                                      });
    if (!st) return errors::Fail(st.error());
  }
  if (SelectsTLS(sel.cert_type)) {
    auto st = UpdateEntries<TLSEntry>(*settings_, ctx, settings::kTLSCertsConfigMapName,
                                      [&](std::vector<TLSEntry>& entries) -> errors::Result<bool> {
                                        size_t read = entries.size();
                                        auto plan = PlanRemoveTLS(sel, std::move(entries));
                                        if (!plan) return errors::Fail(plan.error());
                                        removed_tls = std::move(plan->tls_removed);
                                        entries = std::move(plan->tls_kept);
                                        // Compares entries, not results: an entry without any
                                        // certificate block yields no result, yet its removal
                                        // still has to be written.
                                        return entries.size() < read;
                                      });
    if (!st) return errors::Fail(st.error());
  }
  RepositoryCertificateList removed = std::move(removed_ssh);
  for (auto& c : removed_tls.items) removed.items.push_back(std::move(c));
  return removed;
}

}  // namespace vuvedu::db
