#include "test/fakekube/kubectl.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vuvedu::fakekube {

KubectlRun RunKubectl(const Server& server, const std::string& args, const std::string& input) {
  std::string dir = std::filesystem::path(server.KubeconfigPath()).parent_path();
  std::string input_file = dir + "/stdin.yaml";
  std::ofstream(input_file) << input;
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

}  // namespace vuvedu::fakekube
