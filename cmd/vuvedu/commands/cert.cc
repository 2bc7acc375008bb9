// `cert`: TLS certificates of HTTPS repository servers and SSH known-hosts entries of SSH
// repository servers.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/repo.h"
#include "pkg/apiclient/certificate/certificate.h"
#include "util/cert/parse.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {
namespace {

namespace certsvc = ::vuvedu::apiclient::certificate;

// Called from inside each subcommand's `run`, not while the command tree is built, so building the
// tree and its help needs no server.
apiclient::ServiceClient OpenCertClient(const ClientOptionsPtr& opts, pcli::Command& cmd) {
  return headless::NewClientOrDie(*opts, cmd)->NewCertClientOrDie();
}

// The blocks whose certificate was not seen before, in input order; a warning is printed for
// each repeat.
errors::Result<std::vector<std::string>> DeduplicatePEMCertificates(
    const std::vector<std::string>& blocks) {
  // Certificates are compared by the fingerprint of the decoded certificate and not by their PEM
  // text, so blocks that differ only in line wrapping count as the same one.
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& block : blocks) {
    auto x509 = cert::DecodePEMCertificateToX509(block);
    // One block that cannot be decoded fails the whole input; the caller then sends nothing, not
    // even the blocks that were readable.
    if (!x509) return std::unexpected(x509.error());
    std::string fingerprint = cert::FingerprintSHA256(*x509);
    // insert reports false when the fingerprint was already in the set. For the blocks A, B, A the
    // third one prints the warning and the result is A, B.
    if (!seen.insert(fingerprint).second) {
      std::cout << gofmt::Sprintf(
          "WARNING: Duplicate certificate detected (SHA256 fingerprint %s, subject '%s'), "
          "skipping.\n",
          fingerprint, x509->subject);
      continue;
    }
    unique.push_back(block);
  }
  return unique;
}

// Takes the list by value because it sorts its own copy; the caller's list keeps the order of the
// server's reply.
void PrintCertTable(std::vector<v1alpha1::RepositoryCertificate> certs, const std::string& sort) {
  // Hostname is the order used when no --sort was given. The sorts are stable, so entries with
  // equal keys, such as several SSH keys of one host, stay in the order the server sent them. A
  // value other than the two known ones leaves the list unsorted.
  if (sort.empty() || sort == "hostname") {
    std::stable_sort(certs.begin(), certs.end(),
                     [](const auto& a, const auto& b) { return a.server_name < b.server_name; });
  } else if (sort == "type") {
    std::stable_sort(certs.begin(), certs.end(),
                     [](const auto& a, const auto& b) { return a.cert_type < b.cert_type; });
  }
  tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
  w.Write("HOSTNAME\tTYPE\tSUBTYPE\tINFO\n");
  for (const auto& c : certs) {
    w.Write(gofmt::Sprintf("%s\t%s\t%s\t%s\n", c.server_name, c.cert_type, c.cert_sub_type,
                           c.cert_info));
  }
  w.Flush();
}

// Reads PEM blocks from a file or standard input, drops the repeats and sends what is left as one
// record for SERVERNAME. Several certificates for a server therefore travel together in a single
// cert_data value, not as a record each.
std::unique_ptr<pcli::Command> NewCertAddTLSCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string from;
    bool upsert = false;
  };
  // Shared ownership is needed because the flag set keeps pointers to these fields and the run
  // lambda reads them after this function has returned. A local struct would be gone by then. The
  // other subcommands with flags do the same.
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "add-tls SERVERNAME";
  cmd->short_description =
      "Add TLS certificate data for connecting to repository server SERVERNAME";
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto ctx = c.Context();
    auto client = OpenCertClient(opts, c);
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    errors::Result<std::vector<std::string>> blocks;
    if (!f->from.empty()) {
      std::cout << gofmt::Sprintf("Reading TLS certificate data in PEM format from '%s'\n",
                                  f->from);
      blocks = cert::ParseTLSCertificatesFromPath(f->from);
    } else {
      std::cout << "Enter TLS certificate data in PEM format. Press CTRL-D when finished.\n";
      // The read that follows blocks until the user ends the input, so the prompt must be on the
      // screen before it starts.
      std::cout.flush();
      blocks = cert::ParseTLSCertificatesFromStream(std::cin);
    }
    cli::CheckError(blocks);
    auto unique = DeduplicatePEMCertificates(*blocks);
    cli::CheckError(unique);
    // Input without a certificate is reported but ends with success, unlike add-ssh, which treats
    // empty input as fatal.
    if (unique->empty()) {
      std::cout << "No valid certificates have been detected in the stream.\n";
      return {};
    }
    // The separator goes between blocks and not after the last: blocks A and B become "A\nB", and
    // a single block is sent as it was read.
    std::string data;
    for (size_t i = 0; i < unique->size(); ++i) {
      if (i > 0) data += "\n";
      data += (*unique)[i];
    }
    v1alpha1::RepositoryCertificate record;
    record.server_name = args[0];
    record.cert_type = "https";
    record.cert_data = codec::Bytes(data);
    v1alpha1::RepositoryCertificateList list;
    list.items.push_back(std::move(record));
    // The upsert flag is only passed along. Nothing here looks up an existing entry first, so what
    // happens to one with different data is settled by the server.
    cli::CheckError(client.Call(ctx, certsvc::kCreateCertificate,
                                certsvc::RepositoryCertificateCreateRequest{
                                    .certificates = std::move(list), .upsert = f->upsert}));
    // Counts the certificates left after removing repeats, not the blocks read: three blocks with
    // one repeat are reported as 2.
    std::cout << gofmt::Sprintf(
        "Created/updated TLS certificate entry for repository server %s with %d unique PEM "
        "certificates\n",
        args[0], unique->size());
    return {};
  };
  cmd->Flags().StringVar(&f->from, "from", "",
                         "Read TLS certificate data from file (default is to read from stdin)");
  cmd->Flags().BoolVar(&f->upsert, "upsert", false,
                       "Replace existing TLS certificate if certificate is different in input");
  return cmd;
}

// Turns known-hosts lines into one record per host and sends them in a single create call, so a
// line that fails to parse ends the command before anything is sent.
std::unique_ptr<pcli::Command> NewCertAddSSHCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string from;
    bool batch = false;
    bool upsert = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "add-ssh --batch";
  cmd->short_description = "Add SSH known host entries for repository servers";
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto ctx = c.Context();
    auto client = OpenCertClient(opts, c);
    // There is no interactive way to enter a single host, so the command stops here unless --batch
    // confirms that known-hosts data will be read.
    if (!f->batch) {
      cli::CheckError(
          errors::Error("you need to specify --batch or specify --help for usage instructions"));
    }
    errors::Result<std::vector<std::string>> entries;
    if (!f->from.empty()) {
      std::cout << gofmt::Sprintf("Reading SSH known hosts entries from file '%s'\n", f->from);
      entries = cert::ParseSSHKnownHostsFromPath(f->from);
    } else {
      std::cout << "Enter SSH known hosts entries, one per line. Press CTRL-D when finished.\n";
      std::cout.flush();
      entries = cert::ParseSSHKnownHostsFromStream(std::cin);
    }
    cli::CheckError(entries);
    if (entries->empty()) cli::Fatal(cli::kErrorGeneric, "No valid SSH known hosts data found.");
    v1alpha1::RepositoryCertificateList list;
    for (const auto& entry : *entries) {
      // Each line is parsed twice, for different parts: the tokens give the key type and key data
      // as stored in the record, and the parsed line gives the list of hosts. Both must succeed.
      auto tokens = cert::TokenizeSSHKnownHostsEntry(entry);
      cli::CheckError(tokens);
      auto parsed = cert::KnownHostsLineToPublicKey(entry);
      cli::CheckError(parsed);
      // A known-hosts line may name several hosts for one key. A line starting
      // "a.example,b.example" yields two records that differ only in server_name, so that each
      // host can later be listed or removed by itself.
      for (const auto& host : parsed->hosts) {
        v1alpha1::RepositoryCertificate record;
        record.server_name = host;
        record.cert_type = "ssh";
        record.cert_sub_type = tokens->key_type;
        record.cert_data = codec::Bytes(tokens->key_data);
        list.items.push_back(std::move(record));
      }
    }
    auto created = client.Call(ctx, certsvc::kCreateCertificate,
                               certsvc::RepositoryCertificateCreateRequest{
                                   .certificates = std::move(list), .upsert = f->upsert});
    cli::CheckError(created);
    // The number comes from the server's reply and not from the input, so it need not equal the
    // number of lines read; one line with two hosts already makes two records.
    std::cout << gofmt::Sprintf("Successfully created %d SSH known host entries\n",
                                created->items.size());
    return {};
  };
  cmd->Flags().StringVar(&f->from, "from", "",
                         "Read SSH known hosts data from file (default is to read from stdin)");
  cmd->Flags().BoolVar(&f->batch, "batch", false,
                       "Perform batch processing by reading in SSH known hosts data (mandatory "
                       "flag)");
  cmd->Flags().BoolVar(&f->upsert, "upsert", false,
                       "Replace existing SSH server public host keys if key is different in input");
  return cmd;
}

std::unique_ptr<pcli::Command> NewCertListCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string output;
    std::string sort;
    std::string cert_type;
    std::string host_name_pattern;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "list";
  cmd->short_description = "List configured certificates";
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args&) -> errors::Status {
    // Checked before the client is opened, so a mistyped type ends the command without a request.
    // An empty value passes and means no type was asked for.
    if (!f->cert_type.empty() && f->cert_type != "ssh" && f->cert_type != "https") {
      std::cout << "cert-type must be either ssh or https\n";
      process::Exit(1);
    }
    auto ctx = c.Context();
    auto client = OpenCertClient(opts, c);
    auto list =
        client.Call(ctx, certsvc::kListCertificates,
                    certsvc::RepositoryCertificateQuery{.host_name_pattern = f->host_name_pattern,
                                                        .cert_type = f->cert_type});
    cli::CheckError(list);
    // Only the table honours --sort; JSON and YAML keep the order of the server's reply.
    if (f->output.empty() || f->output == "wide") {
      PrintCertTable(list->items, f->sort);
    } else if (f->output == "json" || f->output == "yaml") {
      auto items = nlohmann::ordered_json::array();
      // Each record is encoded with the API codec and parsed again, so the printed fields are the
      // ones the codec writes. ordered_json keeps them in that order, where the plain json type
      // would sort them by key.
      for (const auto& r : list->items) {
        items.push_back(nlohmann::ordered_json::parse(codec::ToJSON(r)));
      }
      cli::CheckError(cli::PrintResourceList(items, f->output, false));
    } else {
      UnknownOutputFormat(f->output);
    }
    return {};
  };
  auto& fl = cmd->Flags();
  fl.StringVarP(&f->output, "output", "o", "wide", "Output format. One of: json|yaml|wide");
  fl.StringVar(&f->sort, "sort", "",
               "Set display sort order for output format wide. One of: hostname|type");
  fl.StringVar(&f->cert_type, "cert-type", "",
               "Only list certificates of given type, valid: 'ssh','https'");
  fl.StringVar(&f->host_name_pattern, "hostname-pattern", "",
               "Only list certificates for hosts matching given glob-pattern");
  return cmd;
}

std::unique_ptr<pcli::Command> NewCertRemoveCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string cert_type;
    std::string cert_sub_type;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "rm REPOSERVER";
  cmd->short_description = "Remove certificate of TYPE for REPOSERVER";
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.empty()) {
      c.Help();
      process::Exit(1);
    }
    auto ctx = c.Context();
    auto client = OpenCertClient(opts, c);
    const std::string& pattern = args[0];
    // Only a lone "*" is refused. A pattern such as "*.example.com" goes on to the question below
    // and can match several hosts.
    if (pattern == "*") {
      cli::Fatal(cli::kErrorGeneric, "A single wildcard is not allowed as REPOSERVER name.");
    }
    // The prompt setting comes from the client options shared by the commands. A refusal is a
    // normal outcome: the command says so and returns success without contacting the server for a
    // delete.
    auto prompt = cli::NewPrompt(opts->prompts_enabled);
    if (!prompt.Confirm(gofmt::Sprintf(
            "Are you sure you want to remove all certificates for '%s'? [y/n]", pattern))) {
      std::cout << gofmt::Sprintf(
          "The command to remove all certificates for '%s' was cancelled.\n", pattern);
      return {};
    }
    // Type and sub-type narrow the match only when given. With both empty, a host that has a TLS
    // certificate and SSH keys loses all of them in one call, so --cert-type is the way to keep
    // one kind.
    auto removed =
        client.Call(ctx, certsvc::kDeleteCertificate,
                    certsvc::RepositoryCertificateQuery{.host_name_pattern = pattern,
                                                        .cert_type = f->cert_type,
                                                        .cert_sub_type = f->cert_sub_type});
    cli::CheckError(removed);
    // A pattern that matches nothing is no error; the loop below then has nothing to print and the
    // command still succeeds.
    if (removed->items.empty()) {
      std::cout << "No certificates were removed (none matched the given pattern)\n";
    }
    for (const auto& r : removed->items) {
      std::cout << gofmt::Sprintf("Removed cert for '%s' of type '%s' (subtype '%s')\n",
                                  r.server_name, r.cert_type, r.cert_sub_type);
    }
    return {};
  };
  cmd->Flags().StringVar(&f->cert_type, "cert-type", "",
                         "Only remove certs of given type (ssh, https)");
  cmd->Flags().StringVar(&f->cert_sub_type, "cert-sub-type", "",
                         "Only remove certs of given sub-type (only for ssh)");
  return cmd;
}

}  // namespace

std::unique_ptr<pcli::Command> NewCertCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "cert";
  cmd->short_description = "Manage repository certificates and SSH known hosts entries";
  cmd->example = cli::Examples(R"(
  # Add a TLS certificate for cd.example.com to VornCD cert store
  cat ~/mycert.pem | vuvedu cert add-tls --upsert cd.example.com

  # Add a TLS certificate for cd.example.com to VornCD via file
  vuvedu cert add-tls --from ~/mycert.pem cd.example.com

  # Add SSH known host entries for cd.example.com to VornCD by scanning host
  ssh-keyscan cd.example.com | vuvedu cert add-ssh --batch

  # List all known TLS certificates
  vuvedu cert list --cert-type https

  # Remove all TLS certificates for cd.example.com
  vuvedu cert rm --cert-type https cd.example.com

  # Remove all certificates and SSH known host entries for cd.example.com
  vuvedu cert rm cd.example.com)");
  // The bare group does no work of its own. The lambda has no return statement, so it relies on
  // process::Exit not coming back.
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  // Each subcommand copies the `opts` pointer into its run lambda, so they all see the same client
  // options, including values set after this point when the command line is parsed. The parent
  // takes ownership of the subcommands.
  cmd->AddCommand(NewCertAddSSHCommand(opts));
  cmd->AddCommand(NewCertAddTLSCommand(opts));
  cmd->AddCommand(NewCertListCommand(opts));
  cmd->AddCommand(NewCertRemoveCommand(opts));
  return cmd;
}

}  // namespace vuvedu::commands
