// `gpg`: the GnuPG public keys against which the service verifies commit signatures. The server
// parses and validates key data; these commands only move text.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/repo.h"
#include "pkg/apiclient/apiclient.h"
#include "pkg/apiclient/gpgkey/gpgkey.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/process/exit.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {
namespace {

namespace gpgsvc = ::vuvedu::apiclient::gpgkey;

// Returns no status, so callers use the client directly. The get, add and rm commands call it
// after their local argument checks, so a missing KEYID or key file is reported before a client is
// created.
apiclient::ServiceClient OpenGPGClient(const ClientOptionsPtr& opts, pcli::Command& cmd) {
  return headless::NewClientOrDie(*opts, cmd)->NewGPGKeyClientOrDie();
}

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF, which a plain char can hold. Digits pass through: rsa4096 becomes RSA4096.
std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Extra arguments are refused with the same message as a missing one, so the callers can use
// args[0] without a check of their own.
void RequireKeyID(const pcli::Args& args) {
  if (args.size() != 1) cli::Fatal(cli::kErrorGeneric, "Missing KEYID argument");
}

// With no keys the table is just its header. Flush has to follow the last row, since column widths
// depend on all of them.
void PrintKeyTable(const std::vector<v1alpha1::GnuPGPublicKey>& keys) {
  tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
  w.Write("KEYID\tTYPE\tIDENTITY\n");
  for (const auto& k : keys) {
    w.Write(gofmt::Sprintf("%s\t%s\t%s\n", k.key_id, Upper(k.sub_type), k.owner));
  }
  w.Flush();
}

std::unique_ptr<pcli::Command> NewGPGListCommand(ClientOptionsPtr opts) {
  // Shared with the run callback because the flag parser fills it in after this function has
  // returned.
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "list";
  cmd->short_description = "List configured GPG public keys";
  cmd->example = cli::Examples(R"(
  # List all configured GPG public keys in wide format (default).
  vuvedu gpg list

  # List all configured GPG public keys in JSON format.
  vuvedu gpg list -o json

  # List all configured GPG public keys in YAML format.
  vuvedu gpg list -o yaml)");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto ctx = c.Context();
    auto client = OpenGPGClient(opts, c);
    // The query leaves key_id unset, in contrast to the get command, which fills it in to pick one
    // key.
    auto list = client.Call(ctx, gpgsvc::kList, gpgsvc::GnuPGPublicKeyQuery{});
    cli::CheckError(list);
    // An explicitly empty -o value is treated like the default, wide.
    if (output->empty() || *output == "wide") {
      PrintKeyTable(list->items);
    } else if (*output == "json" || *output == "yaml") {
      // Starting from array() makes an empty result print as an empty list rather than null. Each
      // key is encoded by the codec and parsed back into ordered_json, which keeps the codec's
      // field order where plain json would sort the names.
      auto items = nlohmann::ordered_json::array();
      for (const auto& k : list->items) {
        items.push_back(nlohmann::ordered_json::parse(codec::ToJSON(k)));
      }
      cli::CheckError(cli::PrintResourceList(items, *output, false));
    } else {
      UnknownOutputFormat(*output);
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide");
  return cmd;
}

std::unique_ptr<pcli::Command> NewGPGGetCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "get KEYID";
  cmd->short_description = "Get the GPG public key with ID <KEYID> from the server";
  cmd->example = cli::Examples(R"(
  # Get a GPG public key with the given ID in wide format (default).
  vuvedu gpg get KEYID

  # Get a GPG public key with the given ID in JSON format.
  vuvedu gpg get KEYID -o json

  # Get a GPG public key with the given ID in YAML format.
  vuvedu gpg get KEYID -o yaml)");
  // The output format is examined after the call, so an unknown one is reported only once the
  // server has returned the key.
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireKeyID(args);
    auto ctx = c.Context();
    auto client = OpenGPGClient(opts, c);
    auto key = client.Call(ctx, gpgsvc::kGet, gpgsvc::GnuPGPublicKeyQuery{.key_id = args[0]});
    cli::CheckError(key);
    // Passes a single object, not an array of one, so the output shape differs from that of the
    // list command.
    if (*output == "json" || *output == "yaml") {
      cli::CheckError(cli::PrintResourceList(nlohmann::ordered_json::parse(codec::ToJSON(*key)),
                                             *output, false));
    } else if (output->empty() || *output == "wide") {
      // The labels are padded to 17 characters so that the four values line up; a new label has to
      // keep that width.
      std::cout << gofmt::Sprintf("Key ID:          %s\n", key->key_id);
      std::cout << gofmt::Sprintf("Key fingerprint: %s\n", key->fingerprint);
      std::cout << gofmt::Sprintf("Key subtype:     %s\n", Upper(key->sub_type));
      std::cout << gofmt::Sprintf("Key owner:       %s\n", key->owner);
      // The key data spans several lines and has no end marker, so it must stay the last thing
      // printed.
      std::cout << gofmt::Sprintf("Key data follows until EOF:\n%s\n", key->key_data);
    } else {
      UnknownOutputFormat(*output);
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide");
  return cmd;
}

std::unique_ptr<pcli::Command> NewGPGAddCommand(ClientOptionsPtr opts) {
  auto from = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "add";
  cmd->short_description = "Adds a GPG public key to the server's keyring";
  cmd->example = cli::Examples(R"(
  # Add a GPG public key to the server's keyring from a file.
  vuvedu gpg add --from /path/to/keyfile)");
  cmd->run = [opts, from](pcli::Command& c, const pcli::Args&) -> errors::Status {
    // Tested before the read, so an omitted flag gives this message and not a failed open of an
    // empty path.
    if (from->empty()) cli::CheckError(errors::Error("--from is mandatory"));
    // Nothing larger can reach the server: an endless file stops there.
    auto read = io::ReadFileUpTo(*from, static_cast<size_t>(apiclient::MaxGRPCMessageSize()));
    cli::CheckError(read);
    // The text is moved from the read result into the key and then into the request, so a large
    // file isn't copied; neither read nor data may be used for it afterwards.
    std::string data = std::move(*read);
    auto ctx = c.Context();
    auto client = OpenGPGClient(opts, c);
    // Only key_data is filled in; the ID, fingerprint, subtype and owner stay at their defaults.
    v1alpha1::GnuPGPublicKey key;
    key.key_data = std::move(data);
    auto resp = client.Call(ctx, gpgsvc::kCreate,
                            gpgsvc::GnuPGPublicKeyCreateRequest{.publickey = std::move(key)});
    cli::CheckError(resp);
    // The created list may be absent from the response, which counts as zero.
    size_t created = resp->created ? resp->created->items.size() : 0;
    std::string line = gofmt::Sprintf("Created %d key(s) from input file", created);
    // Keys that already exist are not an error. Two new keys and one known key give "Created 2
    // key(s) from input file, and 1 key(s) were skipped because they exist already." The full stop
    // is added last so that it closes either form of the sentence.
    if (!resp->skipped.empty()) {
      line += gofmt::Sprintf(", and %d key(s) were skipped because they exist already",
                             resp->skipped.size());
    }
    std::cout << line << ".\n";
    return {};
  };
  // The empty default is what the mandatory check in the run callback tests for.
  cmd->Flags().StringVarP(from.get(), "from", "f", "",
                          "Path to the file that contains the GPG public key to import");
  return cmd;
}

std::unique_ptr<pcli::Command> NewGPGDeleteCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "rm KEYID";
  cmd->short_description = "Removes a GPG public key from the server's keyring";
  cmd->example = cli::Examples(R"(
  # Remove a GPG public key from the server's keyring by its key ID.
  vuvedu gpg rm KEYID)");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireKeyID(args);
    auto ctx = c.Context();
    auto client = OpenGPGClient(opts, c);
    // The prompt setting is read through opts when the command runs, not when it is built.
    auto prompt = cli::NewPrompt(opts->prompts_enabled);
    // Declining returns success without sending the delete request, so scripts see the same status
    // as after a deletion and must go by the printed text.
    if (!prompt.Confirm(gofmt::Sprintf("Are you sure you want to remove '%s'? [y/n] ", args[0]))) {
      std::cout << gofmt::Sprintf("The command to delete key with key ID '%s' was cancelled.\n",
                                  args[0]);
      return {};
    }
    // The success message below depends on this check: a failed call must not get past it.
    cli::CheckError(
        client.Call(ctx, gpgsvc::kDelete, gpgsvc::GnuPGPublicKeyQuery{.key_id = args[0]}));
    std::cout << gofmt::Sprintf("Deleted key with key ID %s\n", args[0]);
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<pcli::Command> NewGPGCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "gpg";
  cmd->short_description = "Manage GPG keys used for signature verification";
  // Without a subcommand this prints the help and exits with status 1. The callback has no return
  // statement, so it relies on Exit not returning.
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  // The subcommands share one options object through opts, so they see the same connection and
  // prompt settings.
  cmd->AddCommand(NewGPGListCommand(opts));
  cmd->AddCommand(NewGPGGetCommand(opts));
  cmd->AddCommand(NewGPGAddCommand(opts));
  cmd->AddCommand(NewGPGDeleteCommand(opts));
  return cmd;
}

}  // namespace vuvedu::commands
