// The client plugins on PATH ("vuvedu-<name>" programs), for the root's argument completion.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "cmd/vuvedu/commands/root.h"

namespace vuvedu::commands {

// Both halves belong together: look_path gives the full path, and run starts argv[0] through
// execv, which does not search PATH itself.
DefaultPluginHandler NewDefaultPluginHandler() {
  DefaultPluginHandler handler;
  handler.look_path = [](const std::string& name) -> std::optional<std::string> {
    const char* path = std::getenv("PATH");
    // An unset PATH is treated as an empty one: the loop runs once, skips the empty entry and
    // finds nothing.
    std::string_view rest = path != nullptr ? path : "";
    while (true) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // Empty entries are skipped and not taken as the current folder.
      if (!dir.empty()) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (colon == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(colon + 1);
    }
  };
  handler.run = [](const std::vector<std::string>& argv) -> int {
    if (argv.empty()) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      // execv needs a null pointer after the last argument.
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number, as shells do: signal 9 becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  return handler;
}

// Returns the names without the prefix. The set sorts them and lists a plugin found in several
// folders once.
std::vector<std::string> ListAvailablePlugins() {
  constexpr std::string_view kPrefix = "vuvedu-";
  std::set<std::string> names;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::error_code ec;
    if (!dir.empty()) {
      // Errors go into ec, so a missing or unreadable folder ends its own scan without an
      // exception, and the next PATH entry follows.
      for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (!file.starts_with(kPrefix)) continue;
        std::string name = file.substr(kPrefix.size());
        if (name.empty() || name.find_first_of("/\\") != std::string::npos) continue;
        struct stat st {};
        // stat follows links: a link to a program counts, while a dangling one is skipped.
        if (::stat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) continue;
        names.insert(std::move(name));
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {names.begin(), names.end()};
}

}  // namespace vuvedu::commands
