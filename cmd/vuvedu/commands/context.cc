// `context` and `configure`: the local configuration file's contexts and prompts switch.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cmd/vuvedu/commands/login.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/localconfig/localconfig.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {
namespace {

// The file that remembers the context that was current before the last switch.
std::string PreviousContextPath() {
  // Callers get a plain string: a failed directory lookup must end in CheckError, since the next
  // line dereferences the result.
  auto dir = localconfig::DefaultConfigDir();
  cli::CheckError(dir);
  return *dir + "/.prev-ctx";
}

// Replaces the file's content with `name` (mode 0644 when it is created).
errors::Status WritePreviousContext(const std::string& path, const std::string& name) {
  // O_TRUNC empties an existing file at once, so a write that fails later leaves it empty or
  // partial, not with its old name. An existing file also keeps its own mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail("open {}: {}", path, std::strerror(errno));
  size_t written = 0;
  // write may accept fewer bytes than asked, so the loop resumes at the offset reached. If 5 of
  // the 14 bytes of cd.example.com go out first, the next call sends the remaining 9. An empty
  // name skips the loop and leaves an empty file.
  while (written < name.size()) {
    ssize_t n = ::write(fd, name.data() + written, name.size() - written);
    if (n < 0) {
      // close can overwrite errno, so the cause of the failed write is saved first.
      int err = errno;
      ::close(fd);
      return errors::Fail("write {}: {}", path, std::strerror(err));
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the name counts as stored only once
  // this succeeds.
  if (::close(fd) != 0) return errors::Fail("close {}: {}", path, std::strerror(errno));
  return {};
}

// Separates two failures: a file that can't be read goes to CheckError, while an absent one yields
// an empty optional and exits with status 1.
localconfig::LocalConfig ReadConfigOrExit(const std::string& path) {
  auto read = localconfig::ReadLocalConfig(path);
  cli::CheckError(read);
  if (!*read) {
    std::cout << "No local configuration found\n";
    process::Exit(1);
  }
  return std::move(**read);
}

// Reads the file itself instead of taking the configuration its caller has already loaded.
void PrintContexts(const std::string& path) {
  auto read = localconfig::ReadLocalConfig(path);
  cli::CheckError(read);
  if (!*read) cli::Fatal(1, gofmt::Sprintf("No contexts defined in %s", path));
  const localconfig::LocalConfig& config = **read;
  tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
  w.Write(gofmt::Sprintf("%s\n", "CURRENT\tNAME\tSERVER"));
  for (const auto& ref : config.contexts) {
    // The raw server reference is the fallback, so a context that fails to resolve still gets its
    // row, along with a warning.
    std::string server = ref.server;
    if (auto resolved = config.ResolveContext(ref.name); !resolved) {
      log::Warnf("Context '%s' had error: %v", ref.name, resolved.error().message());
    } else {
      server = resolved->server.server;
    }
    std::string current = ref.name == config.current_context ? "*" : "";
    w.Write(gofmt::Sprintf("%s\t%s\t%s\n", current, ref.name, server));
  }
  w.Flush();
}

// The config parameter is the caller's earlier snapshot. It serves the check for the current
// context and the final message, while the change itself is made on the copy that
// UpdateLocalConfig hands out.
void SwitchContext(const ClientOptionsPtr& opts, localconfig::LocalConfig config,
                   const std::string& arg) {
  const std::string prev_path = PreviousContextPath();
  std::string name = arg;
  // A dash swaps the two latest contexts: with b current and a remembered, it selects a and then
  // remembers b. The file's content is taken verbatim, which works because WritePreviousContext
  // adds no newline.
  if (name == "-") {
    auto prev = io::ReadFile(prev_path);
    cli::CheckError(prev);
    name = *prev;
  }
  // Returning here keeps the remembered context; going on would overwrite it with the current name
  // and make the dash useless.
  if (name == config.current_context) {
    std::cout << gofmt::Sprintf("Already at context '%s'\n", name);
    return;
  }
  std::string previous;
  cli::CheckError(localconfig::UpdateLocalConfig(
      opts->config_path, [&](localconfig::LocalConfig& latest) -> errors::Status {
        // The name is resolved before current_context is touched, so an unknown name is rejected
        // without being set.
        if (auto resolved = latest.ResolveContext(name); !resolved) {
          cli::Fatal(1, resolved.error().message());
        }
        // Must be read before the assignment below, which overwrites it.
        previous = latest.current_context;
        latest.current_context = name;
        return {};
      }));
  config.current_context = name;
  std::error_code ec;
  // The error_code overload doesn't throw; a directory that couldn't be created surfaces as the
  // failed open in WritePreviousContext.
  std::filesystem::create_directories(std::filesystem::path(prev_path).parent_path(), ec);
  cli::CheckError(WritePreviousContext(prev_path, previous));
  std::cout << gofmt::Sprintf("Switched to context '%s'\n", config.current_context);
}

}  // namespace

// Works on the context, its user and its server in one update, and returns failures to the caller
// instead of exiting.
errors::Status DeleteContext(std::string_view name, const std::string& config_path) {
  auto st = localconfig::UpdateLocalConfig(
      config_path,
      [&](localconfig::LocalConfig& config) -> errors::Status {
        if (config.IsEmpty() && config.contexts.empty()) {
          return errors::Fail("nothing to logout from");
        }
        auto [server, found] = config.RemoveContext(name);
        if (!found) return errors::Fail("context {} does not exist", name);
        // A user or server entry that another context still names stays.
        bool user_used = false;
        // The scan runs after the removal, so only the remaining contexts count. If a and b share
        // server s, deleting a drops user a but keeps s, because b still refers to it.
        bool server_used = false;
        for (const auto& ref : config.contexts) {
          user_used = user_used || ref.user == name;
          server_used = server_used || ref.server == server;
        }
        if (!user_used) config.RemoveUser(name);
        if (!server_used) config.RemoveServer(server);
        if (config.IsEmpty()) return {};  // the file goes
        // No other context is promoted: after deleting the current one, none is selected until the
        // next switch.
        if (config.current_context == name) config.current_context.clear();
        if (auto valid = localconfig::ValidateLocalConfig(config); !valid) {
          return errors::Fail("error in logging out");
        }
        return {};
      },
      {.delete_when_empty = true});
  if (!st) return st;
  std::cout << gofmt::Sprintf("Context '%s' deleted\n", name);
  return {};
}

std::unique_ptr<pcli::Command> NewContextCommand(ClientOptionsPtr opts) {
  // The flag parser writes through a raw pointer after this function has returned, so the value
  // lives on the heap and the run callback's copy of the shared_ptr keeps it alive.
  auto remove = std::make_shared<bool>(false);
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "context [CONTEXT]";
  cmd->aliases = {"ctx"};
  cmd->short_description = "Switch between contexts";
  cmd->example = cli::Examples(R"(
# List Vorn CD Contexts
vuvedu context

# Switch Vorn CD context
vuvedu context cd.example.com

# Delete Vorn CD context
vuvedu context cd.example.com --delete)");
  cmd->run = [opts, remove](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    localconfig::LocalConfig config = ReadConfigOrExit(opts->config_path);
    if (*remove) {
      // Deletion needs an explicit name and doesn't fall back to the current context.
      if (args.empty()) {
        c.Help();
        process::Exit(1);
      }
      cli::CheckError(DeleteContext(args[0], opts->config_path));
      return {};
    }
    if (!args.empty()) {
      SwitchContext(opts, std::move(config), args[0]);
      return {};
    }
    PrintContexts(opts->config_path);
    return {};
  };
  cmd->Flags().BoolVar(remove.get(), "delete", false,
                       "Delete the context instead of switching to it");
  return cmd;
}

std::unique_ptr<pcli::Command> NewConfigureCommand(ClientOptionsPtr opts) {
  auto prompts = std::make_shared<bool>(false);
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "configure";
  cmd->short_description = "Manage local configuration";
  cmd->example = cli::Examples(R"(
# Enables optional interactive prompts
vuvedu configure --prompts-enabled
vuvedu configure --prompts-enabled=true

# Disables optional interactive prompts
vuvedu configure --prompts-enabled=false)");
  cmd->run = [opts, prompts](pcli::Command&, const pcli::Args&) -> errors::Status {
    localconfig::LocalConfig config = ReadConfigOrExit(opts->config_path);
    // Changes just the local copy, which feeds the message below; the stored value is set in the
    // callback.
    config.prompts_enabled = *prompts;
    cli::CheckError(localconfig::UpdateLocalConfig(
        opts->config_path, [&](localconfig::LocalConfig& latest) -> errors::Status {
          // Touches one field of the configuration passed in, leaving its contexts, users and
          // servers as they are.
          latest.prompts_enabled = *prompts;
          return {};
        }));
    std::cout << "Successfully updated the following configuration settings:\n";
    std::cout << gofmt::Sprintf("prompts-enabled: %v\n", config.prompts_enabled);
    return {};
  };
  // The default is worked out when the command is built, so running configure without the flag
  // writes that value back.
  cmd->Flags().BoolVar(prompts.get(), "prompts-enabled", localconfig::GetPromptsEnabled(false),
                       "Enable (or disable) optional interactive prompts");
  return cmd;
}

}  // namespace vuvedu::commands
