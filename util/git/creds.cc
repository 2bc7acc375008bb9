/*
 * Turns repository credentials into what a git process needs: environment variables, and temporary
 * files for keys and certificates. A successful Environ returns both the variables and a closer;
 * the caller must keep the files until git has finished and then call Close, which deletes them.
 * File work goes through the table in CredsFiles, and an Environ that fails part way removes the
 * files it made before it returns the error. SSH settings are read by ssh and by a shell, so their
 * values are escaped for ssh first and quoted for the shell last.
 */
#include "util/git/creds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/pkg/utils/io/io.h"
#include "engine/pkg/utils/text/text.h"
#include "util/base64/base64.h"
#include "util/cert/cert.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/http/url.h"
#include "util/log/log.h"

namespace vuvedu::git {
namespace {

errors::Status WriteCredsFile(const std::string& path, std::string_view data) {
  // There is no O_CREAT, so the file must already exist, as it does after create. O_NOFOLLOW
  // refuses a symbolic link in its place, and O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail("open {}: {}", path, io::ErrnoText(errno));
  errors::Status result;
  // write may take only part of the data, so the loop goes on from `off`. An interrupted call is
  // repeated; a result of 0 is reported as EIO, since errno is not set then and the loop would
  // never end.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = errors::Fail("write {}: {}", path, io::ErrnoText(n < 0 ? errno : EIO));
      break;
    }
    off += static_cast<size_t>(n);
  }
  // A failed close is only logged and does not change the result, so the caller still gets success
  // if all writes succeeded.
  if (::close(fd) != 0) {
    // The data may not have reached the file; the tool will say so when it reads it.
    log::WithFields({{"security", 2}, {"CWE", 775}})
        .Errorf("error closing file %q: %v", path, io::ErrnoText(errno));
  }
  return result;
}

errors::Status RemoveCredsFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errors::Fail("remove {}: {}", path, io::ErrnoText(errno));
  return {};
}

// Removes `paths`, logging each failure; returns the last failure.
errors::Status RemoveFiles(const std::vector<std::string>& paths) {
  errors::Status result;
  // A failure does not stop the loop, so the remaining files are still removed.
  for (const auto& path : paths) {
    if (auto st = CredsFiles().remove(path); !st) {
      log::Errorf("HTTPSCreds.Close(): Could not remove temp file %s: %v", path, st.error());
      result = st;
    }
  }
  return result;
}

// The temporary files of one HTTPSCreds.Environ call, with the store entry made for it.
class AuthFilePaths final : public io::Closer {
 public:
  AuthFilePaths(std::vector<std::string> paths, std::shared_ptr<CredsStore> store, std::string id)
      : paths_(std::move(paths)), store_(std::move(store)), id_(std::move(id)) {}
  errors::Status Close() override {
    // The store entry goes first and whatever happens to the files. A null store means that no
    // entry was made.
    if (store_) store_->Remove(id_);
    return RemoveFiles(paths_);
  }
  std::string Describe() const override { return "HTTPS credential files"; }

 private:
  std::vector<std::string> paths_;
  std::shared_ptr<CredsStore> store_;
  std::string id_;
};

// The temporary key file of one SSHCreds.Environ call.
class SSHPrivateKeyFile final : public io::Closer {
 public:
  explicit SSHPrivateKeyFile(std::string path) : path_(std::move(path)) {}
  errors::Status Close() override { return CredsFiles().remove(path_); }
  std::string Describe() const override { return "SSH key file " + path_; }

 private:
  std::string path_;
};

// The text as one word of a POSIX shell: unchanged when it holds only characters no shell
// treats specially, else in single quotes (a quote inside written as '\'').
std::string ShellQuote(std::string_view arg) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  // An empty argument takes the quoting path and becomes '', since otherwise it would vanish from
  // the command line.
  if (!arg.empty() && arg.find_first_not_of(kPlain) == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// A path as the value of an ssh option: ssh splits option values at blanks, honours quotes and
// backslashes, and expands "%" tokens in file names.
std::string SSHOptionPath(std::string_view path) {
  std::string escaped;
  bool quote = false;
  for (char c : path) {
    if (c == '%') {
      escaped += "%%";
      continue;
    }
    // Double quotes and backslashes need a backslash even inside the quotes added at the end; a
    // blank, single quote or # needs only those quotes.
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '#') quote = true;
    escaped += c;
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

// Sets *v6 on every path, so the caller can use it to decide on brackets even when the result is
// false.
bool IsIPAddress(const std::string& host, bool* v6) {
  unsigned char buf[16];
  *v6 = ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
  return *v6 || ::inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// A host that reads as nothing but a host to the shell and to connect-proxy: an IP address,
// or a DNS name of letters, digits, "-", "_" and "." that does not begin with "-".
bool IsPlainHost(const std::string& host) {
  if (host.empty() || host.front() == '-' || host.front() == '.') return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// At most five digits are read, so value cannot pass 99999 and int does not overflow; 65535 is
// accepted and 65536 is not. An empty port is refused here, so the caller tests for it first.
bool IsPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

errors::Result<CredsEnviron> NoEnviron(errors::Error err) {
  return std::unexpected(std::move(err));
}

}  // namespace

// The table is returned by mutable reference, so an operation can be replaced, and later Environ
// and Close calls use the replacement. Nothing here locks it, so replace entries only while no
// other thread uses them.
CredsFileOps& CredsFiles() {
  static CredsFileOps ops{
      .create = [] { return engine::io::CreateTempFile(); },
      .write = WriteCredsFile,
      .remove = RemoveCredsFile,
  };
  return ops;
}

std::shared_ptr<const GenericHTTPSCreds> NewHTTPSCreds(std::string username, std::string password,
                                                       std::string bearer_token,
                                                       std::string client_cert_data,
                                                       std::string client_cert_key, bool insecure,
                                                       std::shared_ptr<CredsStore> store,
                                                       bool force_basic_auth) {
  auto creds = std::make_shared<HTTPSCreds>();
  creds->username = std::move(username);
  creds->password = std::move(password);
  creds->bearer_token = std::move(bearer_token);
  creds->insecure = insecure;
  creds->client_cert_data = std::move(client_cert_data);
  creds->client_cert_key = std::move(client_cert_key);
  creds->store = std::move(store);
  creds->force_basic_auth = force_basic_auth;
  return creds;
}

std::shared_ptr<const SSHCreds> NewSSHCreds(std::string ssh_private_key, std::string ca_path,
                                            bool insecure, std::string proxy) {
  auto creds = std::make_shared<SSHCreds>();
  creds->ssh_private_key = std::move(ssh_private_key);
  creds->ca_path = std::move(ca_path);
  creds->insecure = insecure;
  creds->proxy = std::move(proxy);
  return creds;
}

errors::Result<CredsEnviron> NopCreds::Environ() const {
  // There is nothing to clean up, but the closer is still set, so callers can close the result of
  // any credentials in the same way.
  return CredsEnviron{.closer = io::NewCloser([] { return errors::Status(); })};
}

errors::Result<UserInfo> NopCreds::GetUserInfo(const context::Context&) const { return UserInfo{}; }

std::string HTTPSCreds::BasicAuthHeader() const {
  // The Basic scheme joins name and password with a colon before encoding: user "u" and password
  // "p" give "u:p", then "dTpw".
  return "Authorization: Basic " + base64::Encode(username + ":" + password);
}

std::string HTTPSCreds::BearerAuthHeader() const { return "Authorization: Bearer " + bearer_token; }

errors::Result<UserInfo> HTTPSCreds::GetUserInfo(const context::Context&) const {
  return UserInfo{.name = username};
}

errors::Result<CredsEnviron> HTTPSCreds::Environ() const {
  std::vector<std::string> env;
  std::vector<std::string> files;
  if (insecure) env.push_back("GIT_SSL_NO_VERIFY=true");
  if (HasClientCert()) {
    auto cert_file = CredsFiles().create();
    if (!cert_file) return NoEnviron(cert_file.error());
    auto key_file = CredsFiles().create();
    if (!key_file) {
      // Only the certificate file exists at this point. A failed removal is logged, and the caller
      // gets the original error, not the one from the clean-up.
      if (auto st = CredsFiles().remove(*cert_file); !st) {
        log::Errorf("Could not remove previously created tempfile %s: %v", *cert_file, st.error());
      }
      return NoEnviron(key_file.error());
    }
    // From here on both files exist, so each later failure removes the two together.
    files = {*cert_file, *key_file};
    if (auto st = CredsFiles().write(*cert_file, client_cert_data); !st) {
      RemoveFiles(files);
      return NoEnviron(st.error());
    }
    env.push_back("GIT_SSL_CERT=" + *cert_file);
    if (auto st = CredsFiles().write(*key_file, client_cert_key); !st) {
      RemoveFiles(files);
      return NoEnviron(st.error());
    }
    env.push_back("GIT_SSL_KEY=" + *key_file);
  }
  // At most one header is set. A password with force_basic_auth wins over a bearer token; a
  // password without it produces no header and reaches git only through the store.
  if (!password.empty() && force_basic_auth) {
    env.push_back("VUVEDU_GIT_AUTH_HEADER=" + BasicAuthHeader());
  } else if (!bearer_token.empty()) {
    env.push_back("VUVEDU_GIT_BEARER_AUTH_HEADER=" + BearerAuthHeader());
  }
  std::string id;
  if (store) {
    // Without a user name the entry is filed under "x-access-token", the name GitHub expects when
    // a token serves as the password. The id ties the entry to this call, so Close removes just
    // this one.
    id = store->Add(text::FirstNonEmpty(username, "x-access-token"), password);
    for (auto& entry : store->Environ(id)) env.push_back(std::move(entry));
  }
  // Without a client certificate the file list is empty, and Close then only removes the store
  // entry.
  return CredsEnviron{.closer = std::make_unique<AuthFilePaths>(std::move(files), store, id),
                      .env = std::move(env)};
}

errors::Result<UserInfo> SSHCreds::GetUserInfo(const context::Context&) const { return UserInfo{}; }

errors::Result<CredsEnviron> SSHCreds::Environ() const {
  auto key_file = CredsFiles().create();
  if (!key_file) return NoEnviron(key_file.error());
  // Each failure after the key file was created must return through this helper, or the private
  // key would stay on disk.
  auto drop_key = [&](errors::Error err) {
    if (auto st = CredsFiles().remove(*key_file); !st) {
      log::Errorf("Could not remove previously created tempfile %s: %v", *key_file, st.error());
    }
    return NoEnviron(std::move(err));
  };
  // The added newline makes sure the key ends in one even if the configured text lost it.
  if (auto st = CredsFiles().write(*key_file, ssh_private_key + "\n"); !st) {
    return drop_key(st.error());
  }

  std::vector<std::string> args = {"ssh", "-i", *key_file};
  if (insecure) {
    log::Warn(
        "temporarily disabling strict host key checking (i.e. '-o StrictHostKeyChecking=no -o "
        "UserKnownHostsFile=/dev/null'), please don't use in production");
    // /dev/null as the known hosts file means that no host key is remembered or compared.
    args.insert(args.end(),
                {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"});
  } else {
    // With strict checking ssh refuses a host that is not in this file. The path is escaped for
    // ssh here and quoted for the shell later, with the other arguments.
    args.insert(args.end(),
                {"-o", "StrictHostKeyChecking=yes", "-o",
                 "UserKnownHostsFile=" + SSHOptionPath(cert::GetSSHKnownHostsDataPath())});
  }

  std::vector<std::string> socks_env;
  if (!proxy.empty()) {
    // A proxy URL can contain a password, and a parse error can repeat the URL, so both texts are
    // redacted before they go into the message.
    auto proxy_error = [&](const errors::Error& cause) {
      return errors::Error::WithCause(
          gofmt::Sprintf("failed to set environment variables related to socks5 proxy, could not "
                         "parse proxy URL '%s': %v",
                         http::RedactURL(proxy), http::RedactURL(cause.message())),
          cause);
    };
    auto url = http::ParseURL(proxy);
    if (!url) return drop_key(proxy_error(url.error()));
    // ssh hands the proxy command to a shell: the host and port must stay a host and a port.
    std::string host = url->Hostname();
    std::string port = url->Port();
    bool v6 = false;
    // IsIPAddress comes first because an IPv6 address contains colons, which IsPlainHost refuses.
    if (!IsIPAddress(host, &v6) && !IsPlainHost(host)) {
      return drop_key(proxy_error(errors::Error(gofmt::Sprintf("invalid proxy host %q", host))));
    }
    if (!port.empty() && !IsPort(port)) {
      return drop_key(proxy_error(errors::Error(gofmt::Sprintf("invalid proxy port %q", port))));
    }
    // The brackets keep the colons of an IPv6 address apart from the one before the port: ::1 with
    // port 1080 gives [::1]:1080.
    std::string address = (v6 ? "[" + host + "]" : host) + ":" + port;
    // ssh itself replaces %h and %p with the target host and port. The option contains blanks, so
    // ShellQuote later wraps it in single quotes and it stays one argument.
    args.insert(args.end(), {"-o", "ProxyCommand=connect-proxy -S " + address + " -5 %h %p"});
    if (url->user) {
      // User and password travel as environment variables, which keeps them out of the command
      // line that other processes may list.
      socks_env.push_back("SOCKS5_USER=" + url->user->username);
      if (url->user->password) socks_env.push_back("SOCKS5_PASSWD=" + *url->user->password);
    }
  }

  std::vector<std::string> env;
  if (!ca_path.empty()) env.push_back("GIT_SSL_CAINFO=" + ca_path);
  std::string command;
  // git hands GIT_SSH_COMMAND to a shell, so each argument is quoted separately and then joined
  // with blanks; quoting the joined text would make it a single word.
  for (const auto& arg : args) {
    if (!command.empty()) command += ' ';
    command += ShellQuote(arg);
  }
  env.push_back("GIT_SSH_COMMAND=" + command);
  env.insert(env.end(), socks_env.begin(), socks_env.end());
  // From here the closer is responsible for the key file, and Close deletes it.
  return CredsEnviron{.closer = std::make_unique<SSHPrivateKeyFile>(*key_file),
                      .env = std::move(env)};
}

}  // namespace vuvedu::git
