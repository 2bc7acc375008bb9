/*
 * Turns YAML or JSON from text, streams, local files or HTTP into JSON values, and writes YAML
 * back. The readers gather the whole text first and hand it to Unmarshal, so parsing happens in
 * one place. A download uses one curl handle per call and collects its body through a callback.
 * Writing resolves symbolic links, fills a temporary file beside the target and renames it into
 * place as the last step.
 */
#include "util/config/reader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/http/http.h"
#include "util/io/io.h"
#include "util/yaml/yaml.h"

namespace vuvedu::config {
namespace {

using errors::Fail;

struct Download {
  std::string body;
  bool too_large = false;
};

// The size is checked before appending, so body never grows past the limit. Returning 0 for a
// non-empty chunk makes curl stop the transfer with a write error; too_large records the real
// reason.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  if (download->body.size() + size * count > http::kMaxBodyBytes) {
    download->too_large = true;
    return 0;
  }
  download->body.append(data, size * count);
  return size * count;
}

}  // namespace

errors::Result<nlohmann::json> Unmarshal(std::string_view data) { return yaml::ParseYAML(data); }

errors::Result<nlohmann::json> UnmarshalReader(std::istream& in) {
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return Fail("read error");
  return Unmarshal(buffer.str());
}

errors::Result<nlohmann::json> UnmarshalLocalFile(const std::string& path) {
  auto text = io::ReadFile(path);
  if (!text) return Fail(text.error());
  return Unmarshal(*text);
}

errors::Result<nlohmann::json> UnmarshalRemoteFile(const std::string& url) {
  auto body = ReadRemoteFile(url);
  if (!body) return Fail(body.error());
  return Unmarshal(*body);
}

errors::Result<std::string> ReadRemoteFile(const std::string& url) {
  return ReadRemoteFile(url, http::kIdleTimeout);
}

errors::Result<std::string> ReadRemoteFile(const std::string& url,
                                           std::chrono::seconds idle_timeout) {
  // A local static is initialised once even when threads race here, so curl's global set-up comes
  // before the first handle.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  const std::string shown = http::RedactURL(url);
  CURL* curl = curl_easy_init();
  if (!curl) return Fail("Get \"{}\": cannot create an HTTP client", shown);
  Download download;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  // A server that accepts and then says nothing must not hold the command forever.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(http::kConnectTimeout).count()));
  // A transfer that stays below 1 byte a second for idle_timeout is dropped. No total time is set,
  // so a slow but steady download may finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idle_timeout.count()));
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  // Tested before rc, since a refused body also makes rc an error and would show as a plain write
  // failure.
  if (download.too_large) return Fail(http::BodyTooLarge(url));
  if (rc != CURLE_OK) {
    return Fail("Get \"{}\": {}", shown, http::CurlErrorText(rc, error_buffer, idle_timeout));
  }
  if (code < 200 || code > 299) {
    std::string text(http::StatusText(static_cast<int>(code)));
    return Fail("failed to fetch {}: {}{}", shown, code, text.empty() ? "" : " " + text);
  }
  return std::move(download.body);
}

// Follows one link per pass and stops at the first path that is not a link or cannot be examined.
// A chain of 39 links resolves, while one of 40 uses up the passes and fails.
errors::Result<std::string> ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    // Some file systems report size 0 for a link, hence the fallback of 4096. readlink adds no
    // terminator, so the string is cut to n afterwards.
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096), '\0');
    ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return Fail("readlink {}: {}", current, std::strerror(errno));
    target.resize(static_cast<size_t>(n));
    // For /etc/app/link pointing to ../x.yaml the result is /etc/app/../x.yaml.
    if (!target.starts_with('/')) {
      auto slash = current.rfind('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  return Fail("open {}: too many levels of symbolic links", path);
}

errors::Status WriteFileAtomically(const std::string& link_or_path, std::string_view content,
                                   unsigned mode) {
  // Replacing a link by renaming over it would cut it and leave its target as it was: write
  // the target instead.
  auto resolved = ResolveLinks(link_or_path);
  if (!resolved) return Fail(resolved.error());
  const std::string& path = *resolved;
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A rename would replace a file that we may not write, such as one its owner made
  // read-only: refuse it as writing in place would.
  if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) {
    return Fail("open {}: {}", path, std::strerror(errno));
  }
  // Staying in the target's directory keeps both names on one file system, which rename needs.
  std::string temp = dir + "/." + base + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return Fail("open {}: {}", path, std::strerror(errno));
  // Serves failures while fd is open. errno is saved first because close and unlink may change it.
  auto fail = [&](std::string_view what) -> errors::Status {
    int saved = errno;
    close(fd);
    unlink(temp.c_str());
    return Fail("{} {}: {}", what, path, std::strerror(saved));
  };
  if (fchmod(fd, mode) != 0) return fail("chmod");
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the name on a file whose data never
  // reached the disk.
  if (fsync(fd) != 0) return fail("sync");
  // On Linux the descriptor is given up even when close fails, so fail, which would close it
  // again, is not used from here on.
  if (close(fd) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    return Fail("close {}: {}", path, std::strerror(saved));
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    return Fail("rename {}: {}", path, std::strerror(saved));
  }
  return {};
}

errors::Status MarshalLocalYAMLFile(const std::string& path, const nlohmann::json& object) {
  return WriteFileAtomically(path, yaml::ToYAML(object));
}

}  // namespace vuvedu::config
