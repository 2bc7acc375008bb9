// `version`: the client's build record and the server's version message.
#include "common/version.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/root.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::commands {
namespace {

namespace versionsvc = ::vuvedu::apiclient::version;

// The ordered JSON type keeps these keys in the order written here. Fields the build left empty
// stay in the document as empty strings.
nlohmann::ordered_json ClientJSON(const common::Version& v) {
  return {{"Version", v.version},
          {"BuildDate", v.build_date},
          {"GitCommit", v.git_commit},
          {"GitTag", v.git_tag},
          {"GitTreeState", v.git_tree_state},
          {"GoVersion", v.runtime_version},
          {"Compiler", v.compiler},
          {"Platform", v.platform},
          {"KubectlVersion", v.kubectl_version},
          {"ExtraBuildInfo", v.extra_build_info}};
}

// The tag and the extra build info are skipped when empty, while the other detail lines print even
// without a value. The kubectl version appears only in the JSON form, not here.
void PrintClientBlock(std::ostream& out, const common::Version& v, bool short_form) {
  out << gofmt::Sprintf("%s: %s\n", "vuvedu", v.version);
  if (short_form) return;
  out << gofmt::Sprintf("  BuildDate: %s\n", v.build_date);
  out << gofmt::Sprintf("  GitCommit: %s\n", v.git_commit);
  out << gofmt::Sprintf("  GitTreeState: %s\n", v.git_tree_state);
  if (!v.git_tag.empty()) out << gofmt::Sprintf("  GitTag: %s\n", v.git_tag);
  out << gofmt::Sprintf("  GoVersion: %s\n", v.runtime_version);
  out << gofmt::Sprintf("  Compiler: %s\n", v.compiler);
  out << gofmt::Sprintf("  Platform: %s\n", v.platform);
  if (!v.extra_build_info.empty()) {
    out << gofmt::Sprintf("  ExtraBuildInfo: %s\n", v.extra_build_info);
  }
}

// Here every detail line is optional, unlike in the client block: a server that fills in nothing
// but its version gives a single line, the same as short_form does.
void PrintServerBlock(std::ostream& out, const versionsvc::VersionMessage& v, bool short_form) {
  out << gofmt::Sprintf("%s: %s\n", "vuvedu-server", v.version);
  if (short_form) return;
  // The table points into v instead of copying, so it must not outlive v. Each format needs
  // exactly one %s, because Sprintf is handed a single value.
  const std::pair<const char*, const std::string*> lines[] = {
      {"  BuildDate: %s\n", &v.build_date},
      {"  GitCommit: %s\n", &v.git_commit},
      {"  GitTreeState: %s\n", &v.git_tree_state},
      {"  GitTag: %s\n", &v.git_tag},
      {"  GoVersion: %s\n", &v.go_version},
      {"  Compiler: %s\n", &v.compiler},
      {"  Platform: %s\n", &v.platform},
      {"  ExtraBuildInfo: %s\n", &v.extra_build_info},
      {"  Kustomize Version: %s\n", &v.kustomize_version},
      {"  Helm Version: %s\n", &v.helm_version},
      {"  Kubectl Version: %s\n", &v.kubectl_version},
      {"  Jsonnet Version: %s\n", &v.jsonnet_version},
  };
  for (const auto& [format, value] : lines) {
    if (!value->empty()) out << gofmt::Sprintf(format, *value);
  }
}

}  // namespace

// Only builds the command; the work happens in run. A server_version passed in takes the place of
// the server's answer, so run then opens no connection.
std::unique_ptr<pcli::Command> NewVersionCmd(
    ClientOptionsPtr opts, std::optional<apiclient::version::VersionMessage> server_version) {
  struct Flags {
    std::string output;
    bool short_form = false;
    bool client = false;
  };
  // Shared because the flag set writes through raw pointers into this object after this function
  // has returned. The copy captured by run keeps those pointers valid for as long as run exists.
  auto flags = std::make_shared<Flags>();
  // Sits behind a shared pointer so that run can store a fetched answer in it; running the same
  // command again reuses that answer instead of connecting a second time.
  auto preset = std::make_shared<std::optional<versionsvc::VersionMessage>>(server_version);
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "version";
  cmd->short_description = "Print version information";
  cmd->example = cli::Examples(R"(
# Print the full version of client and server to stdout
vuvedu version

# Print only full version of the client - no connection to server will be made
vuvedu version --client

# Print the full version of client and server in JSON format
vuvedu version -o json

# Print only client and server core version strings in YAML format
vuvedu version --short -o yaml)");
  cmd->run = [opts, flags, preset](pcli::Command& c, const pcli::Args&) -> errors::Status {
    const common::Version client_version = common::GetVersion();
    // Both --short and -o short shorten the text form. The JSON and YAML branch tests the flag
    // alone, which is enough because output cannot be "short" there.
    const bool short_form = flags->short_form || flags->output == "short";
    // A lambda, so that the connection is made only at the point where the server part is needed;
    // with --client it is not called at all.
    auto server = [&]() -> versionsvc::VersionMessage {
      if (*preset) return **preset;
      auto client = headless::NewClientOrDie(*opts, c);
      auto conn = client->NewVersionClientOrDie();
      auto v = conn.Call(c.Context(), versionsvc::kVersion, grpc::Empty{});
      // Closing before the check releases the connection even when the call failed.
      conn.Close();
      cli::CheckError(v);
      *preset = *v;
      return *v;
    };
    const std::string& output = flags->output;
    if (output == "json" || output == "yaml") {
      nlohmann::ordered_json doc = nlohmann::ordered_json::object();
      // With --short -o json the client part is just {"vuvedu": "v3.4.4+1a2b3c4-qmv"} for a commit
      // starting with 1a2b3c4.
      doc["client"] = flags->short_form ? nlohmann::ordered_json{{"vuvedu", client_version.version}}
                                        : ClientJSON(client_version);
      if (!flags->client) {
        versionsvc::VersionMessage v = server();
        // The codec's JSON text supplies the message's field names, and parsing it into the
        // ordered type keeps them in the order of that text.
        doc["server"] = flags->short_form ? nlohmann::ordered_json{{"vuvedu-server", v.version}}
                                          : nlohmann::ordered_json::parse(codec::ToJSON(v));
      }
      // "client" and "server" are already in the sorted order of a map's keys.
      cli::CheckError(cli::PrintResource(doc, output));
    } else if (output == "wide" || output == "short" || output.empty()) {
      std::ostream& out = c.OutOrStdout();
      PrintClientBlock(out, client_version, short_form);
      // Flushed first so that the client block is already visible while the server call waits, and
      // stays visible if that call ends the program.
      out << std::flush;
      if (!flags->client) PrintServerBlock(out, server(), short_form);
    } else {
      // The format is checked before server() can run, so a mistyped one fails without any
      // connection.
      cli::Fatal(1, gofmt::Sprintf("unknown output format: %s", output));
    }
    return {};
  };
  auto& f = cmd->Flags();
  f.StringVarP(&flags->output, "output", "o", "wide",
               "Output format. One of: json|yaml|wide|short");
  f.BoolVar(&flags->short_form, "short", false, "print just the version number");
  f.BoolVar(&flags->client, "client", false, "client version only (no server required)");
  return cmd;
}

}  // namespace vuvedu::commands
