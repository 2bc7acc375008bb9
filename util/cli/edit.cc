/*
 * Lets a user edit text in an external editor until it is accepted, and shows two objects through
 * an external difference program. Both paths write owner-only temporary files, append their paths
 * to a command line and hand it to RunProgram, which blocks until the child ends. TempPath objects
 * own the files, so an early return also removes them. The edit loop carries the last refused text
 * and its error from one round to the next, while PrintDiff makes a single pass and returns the
 * program's status.
 */
#include "util/cli/edit.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/term/term.h"
#include "util/cli/fatal.h"
#include "util/cli/trim.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/yaml/yaml.h"

// POSIX leaves this declaration to the program; RunProgram passes it on so that the child inherits
// the environment.
extern char** environ;

namespace vuvedu::cli {
namespace {

namespace fs = std::filesystem;

// Taking unsigned char matters, because isspace is undefined for negative char values. Empty text
// counts as blank.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A path removed (recursively) when the object goes away.
class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(fs::path path) : path_(std::move(path)) {}
  // A second owner would remove the path while the first still uses it.
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() {
    // An empty path means nothing is owned, either from the default constructor or after Release.
    if (!path_.empty()) {
      std::error_code ec;
      // The error_code overload reports failure without throwing, which a destructor must not do;
      // the error is dropped.
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }
  // Leaves the path in place.
  void Release() { path_.clear(); }

 private:
  fs::path path_;
};

fs::path TempDirectory() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

// Creates an owner-only file named after `pattern` and writes `content` to it.
errors::Result<std::unique_ptr<TempPath>> WriteTempFile(std::string_view pattern,
                                                        std::string_view content) {
  std::string name(pattern);
  // A slash would otherwise name a subdirectory of the temporary directory.
  std::replace(name.begin(), name.end(), '/', '_');
  std::string prefix = name, suffix;
  // "guestbook-*-edit.yaml" gives the prefix "guestbook-" and the suffix "-edit.yaml", so the
  // template ends in "guestbook-XXXXXX-edit.yaml". Without a star the random part comes last.
  if (auto star = name.rfind('*'); star != std::string::npos) {
    prefix = name.substr(0, star);
    suffix = name.substr(star + 1);
  }
  std::string path = (TempDirectory() / (prefix + "XXXXXX" + suffix)).string();
  // mkstemps overwrites the X characters in place, so path holds the real name afterwards; the
  // suffix length tells it where they stand.
  int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    return errors::Fail(errors::Error(
        gofmt::Sprintf("open %s: %s", path, std::strerror(errno))));
  }
  // From here the object owns the file, so a failed write below also removes it on return.
  auto file = std::make_unique<TempPath>(path);
  ::fchmod(fd, 0600);
  // write may accept only part of the data or be interrupted by a signal, so the loop resumes at
  // the first unwritten byte.
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so it is saved first for the message.
      int saved = errno;
      ::close(fd);
      return errors::Fail(errors::Error(gofmt::Sprintf("write %s: %s", path, std::strerror(saved))));
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  return file;
}

errors::Result<std::string> ReadFile(const fs::path& path) { return io::ReadFile(path.string()); }

errors::Status WriteFile(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("open %s: %s", path.string(), std::strerror(errno))));
  }
  ssize_t n = content.empty() ? 0 : ::write(fd, content.data(), content.size());
  int saved = errno;
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) != content.size()) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("write %s: %s", path.string(), std::strerror(saved))));
  }
  return {};
}

// Blank lines are dropped and no final newline is added: "bad value\n\nline two" becomes "# bad
// value\n# line two".
std::string ErrorComments(std::string_view text) {
  std::string out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (!out.empty()) out += "\n";
    out += "# " + line;
  }
  return out;
}

// Writes `text` to a new owner-only file named after `pattern` that outlives the program;
// returns its path, or "" when it cannot be written.
std::string KeepEdit(std::string_view pattern, std::string_view text) {
  auto file = WriteTempFile(pattern, text);
  if (!file) return "";
  // The path must be copied before Release, which clears it.
  std::string path = (*file)->path().string();
  (*file)->Release();
  return path;
}

std::string ObjectYAML(const nlohmann::json* object) {
  if (object == nullptr || object->is_null()) return "";
  return yaml::ToYAML(*object);
}

}  // namespace

std::string RemoveCommentLines(std::string_view data) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = data.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = data.substr(start, last ? std::string_view::npos : end - start);
    // Trimming serves only this test; a kept line goes out with its indentation. For "b: 1\n#
    // last" the result is "b: 1\n".
    if (!TrimSpace(line).starts_with("#")) {
      out.append(line);
      if (!last) out += '\n';
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> EditorCommand() {
  const char* editor = std::getenv("EDITOR");
  // This guard ensures at least one word below, so the caller can rely on a program name. Quotes
  // in EDITOR have no special meaning here, unlike in SplitShellWords.
  if (editor == nullptr || IsBlank(editor)) return {"vi"};
  std::vector<std::string> words;
  std::istringstream in{std::string(editor)};
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

errors::Result<std::vector<std::string>> SplitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: '' yields one empty word, while a run of
  // blanks yields none. Adjacent pieces join, so a'b'c is the single word abc.
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i >= text.size()) return errors::Fail("EOF found after escape character");
      word += text[i];
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return errors::Fail("EOF found when expecting closing quote");
      // For 'my diff' at i = 0 the closing quote is at 8, so 7 characters are copied; i then rests
      // on that quote and the loop's increment steps past it.
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      ++i;
      while (true) {
        if (i >= text.size()) return errors::Fail("EOF found when expecting closing quote");
        char d = text[i];
        if (d == '"') break;
        // Before any other character the backslash is kept as text. The escaped character is
        // consumed here, so an escaped quote does not end the group.
        if (d == '\\' && i + 1 < text.size() &&
            std::string_view("\\\"$`\n").find(text[i + 1]) != std::string_view::npos) {
          d = text[++i];
        }
        word += d;
        ++i;
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

errors::Status RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return errors::Fail("exec: no command");
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call; the cast only satisfies the parameter
  // type.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Buffered output must appear before anything the child writes to the same streams.
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = 0;
  // The error number is the return value, not errno. Null file actions leave the child with this
  // process's standard streams.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    if (rc == ENOENT) {
      return errors::Fail(errors::Error(gofmt::Sprintf(
          "exec: %q: executable file not found in $PATH", argv[0])));
    }
    return errors::Fail(errors::Error(gofmt::Sprintf("fork/exec %s: %s", argv[0], std::strerror(rc))));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Fail(errors::Error(std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return errors::Fail("exit status {}", WEXITSTATUS(status));
  }
  // Without this case a program killed by a signal would count as a success.
  if (WIFSIGNALED(status)) return errors::Fail("signal: {}", WTERMSIG(status));
  return {};
}

void InteractiveEdit(std::string_view pattern, std::string_view data,
                     const std::function<errors::Status(const std::string&)>& save) {
  const std::vector<std::string> editor = EditorCommand();
  std::string current(data);
  std::string error_text;
  while (true) {
    std::string content(kEditHeader);
    // This blank line is not a comment, so it survives stripping: "a: 1\n" reaches save as "\na:
    // 1\n" if the rest is left alone.
    content += "\n";
    if (!error_text.empty()) content += ErrorComments(error_text) + "\n";
    content += RemoveCommentLines(current);

    auto file = WriteTempFile(pattern, content);
    CheckError(file);
    std::vector<std::string> argv = editor;
    argv.push_back((*file)->path().string());
    errors::Status ran;
    {
      auto saved_terminal = term::SaveState(term::kStdin);
      ran = RunProgram(argv);
    }
    // The file goes away before anything can end the process.
    auto edited = ran ? ReadFile((*file)->path()) : errors::Result<std::string>(std::string());
    file->reset();
    // The program's failure is checked first: edited then holds only an empty placeholder, which
    // would otherwise be reported as a cancelled edit.
    CheckError(ran);
    CheckError(edited);
    // This compares the whole file, header and error comments included, so closing a reopened file
    // untouched also cancels.
    if (edited->empty() || *edited == content) {
      CheckError(errors::Error("edit cancelled, no valid changes were saved"));
    }
    std::string stripped = RemoveCommentLines(*edited);
    if (!error_text.empty() && stripped == current) {
      // The text refused last time came back as it was: reopening would go on for ever (an
      // editor that rewrites the file the same way, a user who gives up). The edit is kept.
      std::string kept = KeepEdit(pattern, *edited);
      Fatal(1, error_text, "\nEdit cancelled, no valid changes were saved.",
            kept.empty() ? std::string() : " Your edit is kept in " + kept + ".");
    }
    auto st = save(stripped);
    if (st) return;
    // The refused text becomes the next round's data, and its error the comments above it.
    current = std::move(stripped);
    error_text = st.error().message();
  }
}

errors::Status PrintDiff(std::string_view name, const nlohmann::json* live,
                         const nlohmann::json* target) {
  std::string dir_template = (TempDirectory() / "vuvedu-diffXXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    return errors::Fail(errors::Error(
        gofmt::Sprintf("mkdir %s: %s", dir_template, std::strerror(errno))));
  }
  // Removal is recursive, so every return below clears both files. RunProgram waits for the child,
  // so they exist as long as it runs.
  TempPath dir{fs::path(dir_template)};

  std::string file_name(name);
  std::replace(file_name.begin(), file_name.end(), '/', '_');
  // These names would mean a directory rather than a file; ".." becomes "_..".
  if (file_name.empty() || file_name == "." || file_name == "..") file_name = "_" + file_name;
  fs::path target_file = dir.path() / file_name;
  fs::path live_file = dir.path() / (file_name + "-live.yaml");
  if (auto st = WriteFile(target_file, ObjectYAML(target)); !st) return st;
  if (auto st = WriteFile(live_file, ObjectYAML(live)); !st) return st;

  std::vector<std::string> argv;
  if (const char* external = std::getenv("KUBECTL_EXTERNAL_DIFF");
      external != nullptr && *external != '\0') {
    auto words = SplitShellWords(external);
    if (!words) return errors::Fail(words.error());
    argv = std::move(*words);
  }
  // A setting of only blanks passes the test above but splits into no words, so it also falls back
  // to diff.
  if (argv.empty()) argv = {"diff"};
  // With the live file first, diff marks live lines with "<" and target lines with ">".
  argv.push_back(live_file.string());
  argv.push_back(target_file.string());
  return RunProgram(argv);
}

}  // namespace vuvedu::cli
