/*
 * Runs kubectl through the shell and reads back what it printed, and can recover the patches it
 * sent from a verbose log. SentPatches walks that log once, remembering the latest request body
 * until a PATCH line says which object it was for.
 */
#include "test/fakekube/kubectl.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vuvedu::fakekube {

KubectlRun RunKubectl(const Server& server, const std::string& args, const std::string& input) {
  std::string dir = std::filesystem::path(server.KubeconfigPath()).parent_path();
  std::string input_file = dir + "/stdin.yaml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // shell opens it.
  std::ofstream(input_file) << input;
  // `args` reaches the shell as is, so callers must quote special characters themselves.
  std::string cmd = "HOME=" + dir + " kubectl --kubeconfig " + server.KubeconfigPath() +
                    " --request-timeout=20s " + args + " < " + input_file + " 2>&1";
  KubectlRun run;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {127, "popen failed"};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  run.code = WEXITSTATUS(status);
  return run;
}

bool HaveKubectl() { return std::system("command -v kubectl >/dev/null 2>&1") == 0; }

std::map<std::string, nlohmann::json> SentPatches(const std::string& log) {
  using nlohmann::json;
  std::map<std::string, json> out;
  std::istringstream lines(log);
  std::string line, body;
  constexpr std::string_view kBody = "\"Request Body\" body=";
  while (std::getline(lines, line)) {
    if (auto at = line.find(kBody); at != std::string::npos) {
      body = line.substr(at + kBody.size());
      if (body == "<") {
        // A long body follows on lines of its own, up to " >".
        body.clear();
        while (std::getline(lines, line) && line != " >") {
          body += line.starts_with('\t') ? line.substr(1) : line;
        }
        // Quoted again so that both log forms reach the PATCH branch as a JSON string literal.
        body = json(body).dump();
      }
      continue;
    }
    auto at = line.find("] PATCH http");
    if (at == std::string::npos) continue;
    // Skips the 8 characters of "] PATCH ", leaving the URL from "http" on.
    std::string url = line.substr(at + 8);
    url = url.substr(0, url.find('?'));
    json text = json::parse(body, nullptr, false);
    if (text.is_string()) {
      // A later patch of the same name replaces the earlier one; text that does not parse is
      // stored as a discarded value instead of throwing.
      out[url.substr(url.rfind('/') + 1)] = json::parse(text.get<std::string>(), nullptr, false);
    }
  }
  return out;
}

}  // namespace vuvedu::fakekube
