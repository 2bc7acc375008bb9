/*
 * Feeds metrics text to two external parsers through the shell, and reads single samples out of
 * such text without any tool. Both checks follow the same path: probe for the tool, write the text
 * into a temporary folder, run the parser with that file as its standard input, and turn the exit
 * status into an Outcome. The folder belongs to a local object of the check, so it lasts until the
 * parser has finished and disappears on every return after it.
 */
#include "test/promtext/promtext.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vuvedu::promtext {

namespace {

// The interpreter of Debian's Python packages, whatever python3 comes first in PATH.
constexpr char kPython[] = "/usr/bin/python3";

// Values go out as repr strings because json.dumps would write infinity and NaN as bare tokens
// that JSON does not define. A parse error raises, which ends Python with a nonzero status.
constexpr char kParseScript[] = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for f in text_string_to_metric_families(sys.stdin.read()):
    out.append({"name": f.name, "type": f.type, "help": f.documentation,
                "samples": [{"name": s.name, "labels": s.labels, "value": repr(s.value)}
                            for s in f.samples]})
print(json.dumps(out))
)";

// A folder of its own under TMPDIR, removed with the object.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/promtext-XXXXXX";
    // mkdtemp fills in the X characters in place. On failure path_ stays empty, which the callers
    // test before writing anything.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Runs a shell command; returns its exit status and combined output.
int Run(const std::string& command, std::string& output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    output = "popen failed";
    return -1;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  int status = ::pclose(pipe);
  // pclose returns a wait status: exit code 3 arrives as 768 and is unpacked to 3 here. A shell
  // killed by a signal yields -1, which no check accepts.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Outcome PromtoolCheck(const std::string& text) {
  Outcome out;
  std::string probe;
  if (Run("command -v promtool", probe) != 0) {
    out.output = "promtool is not installed (Debian package prometheus)";
    return out;
  }
  out.available = true;
  TempDir dir;
  std::string file = dir.path() + "/metrics.txt";
  if (dir.path().empty() || !Write(file, text)) {
    out.output = "cannot write a temporary file";
    return out;
  }
  // Exit status 3 reports style findings only (lint problems); 1 means the text did not parse.
  int status = Run("promtool check metrics < '" + file + "'", out.output);
  out.ok = status == 0 || status == 3;
  return out;
}

Outcome PythonParse(const std::string& text) {
  Outcome out;
  std::string probe;
  // One import probes for interpreter and package together, since either one missing gives a
  // nonzero status.
  if (Run(std::string(kPython) + " -c 'import prometheus_client'", probe) != 0) {
    out.output = "the Python client is not installed (Debian package python3-prometheus-client)";
    return out;
  }
  out.available = true;
  TempDir dir;
  std::string script = dir.path() + "/parse.py";
  std::string file = dir.path() + "/metrics.txt";
  if (dir.path().empty() || !Write(script, kParseScript) || !Write(file, text)) {
    out.output = "cannot write a temporary file";
    return out;
  }
  out.ok = Run(std::string(kPython) + " '" + script + "' < '" + file + "'", out.output) == 0;
  return out;
}

double SampleValue(std::string_view text, std::string_view series) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The length test keeps the index in range, and the space demands a full match: "up" finds "up
    // 1" but neither "up_total 1" nor "up{job=\"a\"} 1".
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::strtod(std::string(line.substr(series.size() + 1)).c_str(), nullptr);
    }
  }
  return 0;
}

}  // namespace vuvedu::promtext
