#include <re2/re2.h>

#include "util/cert/cert.h"
#include "util/db/internal.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::db {
namespace {

using I = VornDB::Internals;

struct SSHEntry {
  std::string host, sub_type, data;
};
struct TLSEntry {
  std::string subject, data;
};

errors::Result<std::vector<SSHEntry>> ReadSSHEntries(settings::SettingsManager& s) {
  auto cm = s.GetConfigMapByName(settings::kSSHKnownHostsConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  auto it = cm->data.find("ssh_known_hosts");
  auto lines = cert::ParseSSHKnownHostsFromData(it == cm->data.end() ? "" : it->second);
  if (!lines) return errors::Fail(lines.error());
  std::vector<SSHEntry> out;
  out.reserve(lines->size());
  for (const auto& line : *lines) {
    auto tokens = cert::TokenizeSSHKnownHostsEntry(line);
    if (!tokens) return errors::Fail(tokens.error());
    out.push_back(
        {std::move(tokens->hosts), std::move(tokens->key_type), std::move(tokens->key_data)});
  }
  return out;
}

errors::Result<std::vector<TLSEntry>> ReadTLSEntries(settings::SettingsManager& s) {
  auto cm = s.GetConfigMapByName(settings::kTLSCertsConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  std::vector<TLSEntry> out;
  out.reserve(cm->data.size());
  for (auto& [k, v] : cm->data) out.push_back({k, v});
  return out;
}

errors::Status SaveSSH(settings::SettingsManager& s, const context::Context& ctx,
                       const std::vector<SSHEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries) lines.push_back(e.host + " " + e.sub_type + " " + e.data);
  return s.SaveSSHKnownHostsData(ctx, lines);
}

errors::Status SaveTLS(settings::SettingsManager& s, const context::Context& ctx,
                       const std::vector<TLSEntry>& entries) {
  std::map<std::string, std::string> data;
  for (const auto& e : entries) data[e.subject] = e.data;
  return s.SaveTLSCertificateData(ctx, data);
}

bool MatchSSH(const SSHEntry& e, const CertificateListSelector& sel) {
  return cert::MatchHostName(e.host, sel.host_name_pattern) &&
         (sel.cert_sub_type.empty() || sel.cert_sub_type == "*" || sel.cert_sub_type == e.sub_type);
}

bool SelectsSSH(const std::string& t) { return t.empty() || t == "*" || t == "ssh"; }
bool SelectsTLS(const std::string& t) {
  return t.empty() || t == "*" || t == "https" || t == "tls";
}

std::string ToLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool HasSpace(std::string_view s) {
  return s.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

errors::Error Plain(std::string message) { return errors::Error(std::move(message)); }

}  // namespace

errors::Result<std::optional<RepositoryCertificate>> VornDB::GetRepoCertificate(
    const context::Context& ctx, const std::string& cert_type, const std::string& server_name) {
  if (cert_type != "ssh") return std::optional<RepositoryCertificate>();
  auto entries = ReadSSHEntries(*settings_);
  if (!entries) return errors::Fail(entries.error());
  for (auto& e : *entries) {
    if (e.host != server_name) continue;
    return RepositoryCertificate{.server_name = std::move(e.host),
                                 .cert_type = "ssh",
                                 .cert_sub_type = std::move(e.sub_type),
                                 .cert_data = std::move(e.data)};
  }
  return std::optional<RepositoryCertificate>();
}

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
  static const RE2 kBracketedWithPort(R"(^\[(.*)\]:\d+$)");
  auto ssh = ReadSSHEntries(*settings_);
  if (!ssh) return errors::Fail(ssh.error());
  auto tls = ReadTLSEntries(*settings_);
  if (!tls) return errors::Fail(tls.error());
  bool save_ssh = false, save_tls = false;
  RepositoryCertificateList created;
  for (const auto& req : request.items) {
    const std::string& server = req.server_name;
    if (req.cert_type == "ssh") {
      std::string host = server;
      std::string inner;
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
      for (auto& e : *ssh) {
        if (e.host == server && e.sub_type == req.cert_sub_type) {
          existing = &e;
          break;
        }
      }
      if (existing != nullptr && existing->data != data) {
        if (!upsert) {
          return errors::Fail(Plain(gofmt::Sprintf(
              "key for '%s' (subtype: '%s') already exists, and upsert was not specified",
              existing->host, existing->sub_type)));
        }
        existing->data = data;
        changed = true;
      }
      std::string line = gofmt::Sprintf("%s %s %s", server, req.cert_sub_type, data);
      auto parsed = cert::KnownHostsLineToPublicKey(line);
      if (!parsed) return errors::Fail(parsed.error());
      if (parsed->hosts.empty() || parsed->hosts[0].empty()) {
        log::Errorf("Could not parse hostname for key from token %s", server);
        return errors::Fail(Plain(gofmt::Sprintf("invalid hostname in request: %s", server)));
      }
      bool is_new = existing == nullptr;
      if (is_new) ssh->push_back({parsed->hosts[0], req.cert_sub_type, data});
      if (is_new || changed) {
        RepositoryCertificate c = req;
        c.cert_info = cert::SSHFingerprintSHA256(parsed->public_key);
        created.items.push_back(std::move(c));
        save_ssh = true;
      }
    } else if (req.cert_type == "https") {
      if (!cert::IsValidHostname(server, false)) {
        return errors::Fail(Plain(gofmt::Sprintf("invalid hostname in request: %s", server)));
      }
      const std::string data = req.cert_data;
      TLSEntry* existing = nullptr;
      for (auto& e : *tls) {
        if (e.subject == server) {
          existing = &e;
          break;
        }
      }
      if (existing != nullptr && existing->data != data && !upsert) {
        return errors::Fail(Plain(gofmt::Sprintf(
            "TLS certificate for server '%s' already exists, and upsert was not specified",
            server)));
      }
      auto blocks = cert::ParseTLSCertificatesFromData(data);
      if (!blocks) return errors::Fail(blocks.error());
      if (blocks->empty()) return errors::Fail(Plain("no valid PEM data received"));
      for (const auto& block : *blocks) {
        auto x509 = cert::DecodePEMCertificateToX509(block);
        if (!x509) return errors::Fail(x509.error());
      }
      bool is_new = existing == nullptr;
      bool changed = false;
      if (is_new) {
        tls->push_back({server, data});
      } else if (existing->data != data) {
        existing->data = data;
        changed = true;
      }
      if (is_new || changed) {
        for (const auto& block : *blocks) {
          created.items.push_back(
              {.server_name = server, .cert_type = "https", .cert_data = block});
        }
        save_tls = true;
      }
    } else {
      return errors::Fail(Plain(gofmt::Sprintf("unknown certificate type: %s", req.cert_type)));
    }
  }
  if (save_ssh) {
    if (auto st = SaveSSH(*settings_, ctx, *ssh); !st) return errors::Fail(st.error());
  }
  if (save_tls) {
    if (auto st = SaveTLS(*settings_, ctx, *tls); !st) return errors::Fail(st.error());
  }
  return created;
}

errors::Result<RepositoryCertificateList> VornDB::RemoveRepoCertificates(
    const context::Context& ctx, const CertificateListSelector& sel) {
  RepositoryCertificateList removed;
  std::optional<std::vector<SSHEntry>> ssh_kept;
  size_t ssh_read = 0;
  if (SelectsSSH(sel.cert_type)) {
    auto entries = ReadSSHEntries(*settings_);
    if (!entries) return errors::Fail(entries.error());
    ssh_read = entries->size();
    ssh_kept.emplace();
    for (auto& e : *entries) {
      if (MatchSSH(e, sel)) {
        removed.items.push_back({.server_name = e.host,
                                 .cert_type = "ssh",
                                 .cert_sub_type = e.sub_type,
                                 .cert_data = e.data});
      } else {
        ssh_kept->push_back(std::move(e));
      }
    }
  }
  std::optional<std::vector<TLSEntry>> tls_kept;
  size_t tls_read = 0;
  if (SelectsTLS(sel.cert_type)) {
    auto entries = ReadTLSEntries(*settings_);
    if (!entries) return errors::Fail(entries.error());
    tls_read = entries->size();
    tls_kept.emplace();
    for (auto& e : *entries) {
      if (!cert::MatchHostName(e.subject, sel.host_name_pattern)) {
        tls_kept->push_back(std::move(e));
        continue;
      }
      auto blocks = cert::ParseTLSCertificatesFromData(e.data);
      if (!blocks) return errors::Fail(blocks.error());
      for (auto& block : *blocks) {
        removed.items.push_back(
            {.server_name = e.subject, .cert_type = "https", .cert_data = std::move(block)});
      }
    }
  }
  if (ssh_kept && ssh_kept->size() < ssh_read) {
    if (auto st = SaveSSH(*settings_, ctx, *ssh_kept); !st) return errors::Fail(st.error());
  }
  if (tls_kept && tls_kept->size() < tls_read) {
    if (auto st = SaveTLS(*settings_, ctx, *tls_kept); !st) return errors::Fail(st.error());
  }
  return removed;
}

}  // namespace vuvedu::db
