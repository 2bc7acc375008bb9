/*
 * Performs a gRPC call as an HTTP POST through libcurl. ExecuteRequest frames the payload, builds
 * the headers and repeats Attempt while the failure may be retried. Attempt runs the transfer on a
 * thread of its own and returns as soon as the headers are in, so the caller reads the body while
 * it still arrives. CurlBody joins the two sides: libcurl's callbacks fill its buffer, ReadFrame
 * empties it, and one mutex with one condition variable guards both. TrailerStatus turns the
 * payload of the last frame into the call's result.
 */
#include "pkg/apiclient/grpcweb.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "util/gofmt/gofmt.h"
#include "util/grpc/client.h"

namespace vuvedu::apiclient::grpcweb {

using errors::Error;
using errors::Result;

namespace {

// Bytes buffered ahead of the reader before the transfer waits for it.
constexpr size_t kMaxBuffered = 4 << 20;

// `chars` is a set of single characters, not a prefix or suffix. Text made up only of such
// characters trims to an empty view.
std::string_view Trim(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// State shared by the transfer thread and the reader. Headers are complete once `headers_done`;
// the body arrives in `buffer`; `finished` marks the transfer's end with `error` set on failure.
class CurlBody final : public Body, public std::enable_shared_from_this<CurlBody> {
 public:
  // `idle_limit` (zero: none) ends the transfer when nothing arrives for that long.
  CurlBody(context::Context ctx, std::uint32_t max_frame_size,
           std::chrono::seconds idle_limit = std::chrono::seconds(0))
      : ctx_(std::move(ctx)), max_frame_size_(max_frame_size), idle_limit_(idle_limit) {}

  // Runs the transfer to its end on the calling thread.
  void Perform(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    // libcurl calls the progress function only when this is 0, and that function is what ends a
    // silent or cancelled transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    char error_buf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buf);
    {
      std::lock_guard lock(mu_);
      // Starts the silence clock before connecting, so the time spent on the connection counts
      // too.
      last_heard_ = std::chrono::steady_clock::now();
    }
    // Runs without the lock because the callbacks take mu_ themselves.
    CURLcode rc = curl_easy_perform(curl);
    std::lock_guard lock(mu_);
    if (rc != CURLE_OK) {
      // When a callback stops the transfer, libcurl reports just a generic code, so the real
      // reason is taken from the state. The context comes first because its cancel also sets
      // closed_, which would otherwise hide the cancellation or deadline.
      if (auto err = ctx_.Err()) {
        error_ = *err;
      } else if (silent_) {
        error_ = Error(fmt::format("the server sent nothing for {} s", idle_limit_.count()));
      } else if (closed_) {
        error_ = Error("response body closed");
      } else {
        error_ = Error(http::CurlErrorText(rc, error_buf));
      }
    }
    // Set under the same lock as error_, so a reader woken by it sees the final error.
    finished_ = true;
    cv_.notify_all();
  }

  // Waits for the headers; the transport error when the transfer failed before them.
  Result<std::pair<int, http::Header>> AwaitHeaders() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return headers_done_ || finished_; });
    if (!headers_done_) {
      if (error_) return std::unexpected(*error_);
      // A transfer that ended without an error but before complete headers gives whatever was
      // read. The status may then still be 0, which Retriable accepts.
      return std::make_pair(status_, header_);
    }
    // Copied under the lock, since the transfer thread can still add to header_.
    return std::make_pair(status_, header_);
  }

  Result<Frame> ReadFrame() override {
    std::string head;
    // A frame starts with one flag byte and a four-byte big-endian length.
    if (auto st = ReadFull(head, 5); !st) return std::unexpected(st.error());
    Frame frame;
    frame.flag = static_cast<std::uint8_t>(head[0]);
    std::uint32_t len = 0;
    // The bytes 00 00 01 02 give 1 * 256 + 2 = 258. The cast to an unsigned type keeps bytes from
    // 0x80 up from being sign-extended.
    for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<std::uint8_t>(head[i]);
    // Checked before the payload is read, so an oversized length costs no memory.
    if (len > max_frame_size_) {
      return std::unexpected(errors::Error(gofmt::Sprintf(
          "grpc-web frame of %d bytes is larger than the limit of %d bytes", len, max_frame_size_)));
    }
    // A length of 0 returns at once with an empty payload, which is a valid message.
    if (auto st = ReadFull(frame.payload, len); !st) return std::unexpected(st.error());
    return frame;
  }

  // Only sets the flag and wakes both sides; it does not wait for the transfer, which stops at the
  // next callback. Calling it again is harmless.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // Takes exactly `n` bytes across as many chunks as needed, or fails. The bytes it took before a
  // failure are lost to later reads, so a caller should not go on after an error.
  errors::Status ReadFull(std::string& out, size_t n) {
    out.clear();
    out.reserve(std::min<size_t>(n, 64 * 1024));  // the rest grows with what arrives
    std::unique_lock lock(mu_);
    while (out.size() < n) {
      cv_.wait(lock, [&] { return pos_ < buffer_.size() || finished_ || closed_; });
      // Buffered bytes are served before the end states are looked at, so data that arrived ahead
      // of a failure or a Close is still delivered.
      if (pos_ < buffer_.size()) {
        size_t take = std::min(n - out.size(), buffer_.size() - pos_);
        out.append(buffer_, pos_, take);
        pos_ += take;
        // Once everything is read, the buffer is emptied and its storage used again for the next
        // chunks.
        if (pos_ == buffer_.size()) {
          buffer_.clear();
          pos_ = 0;
        }
        // Wakes OnBody, which may be waiting for room.
        cv_.notify_all();
        continue;
      }
      // Reached only with nothing left to read. A clean end of the transfer is an error here too,
      // because the caller still needed bytes.
      if (closed_) return errors::Fail("response body closed");
      if (error_) return std::unexpected(*error_);
      return errors::Fail("unexpected EOF");
    }
    return {};
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlBody*>(user);
    std::unique_lock lock(self->mu_);
    self->last_heard_ = std::chrono::steady_clock::now();
    // Body data implies that the headers are complete.
    self->headers_done_ = true;
    // Blocking here keeps libcurl from reading the socket and so slows the server down. The test
    // comes before the append, so 4194303 unread bytes still admit a whole chunk and the buffer
    // can pass the limit by that chunk.
    self->cv_.wait(lock, [&] { return self->buffer_.size() - self->pos_ < kMaxBuffered || self->closed_; });
    // Returning fewer bytes than were offered makes libcurl abort the transfer.
    if (self->closed_) return 0;
    self->buffer_.append(data, size * n);
    self->cv_.notify_all();
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlBody*>(user);
    std::string_view line(data, size * n);
    line = Trim(line, "\r\n");
    std::lock_guard lock(self->mu_);
    self->last_heard_ = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 100 Continue or a retry) starts a fresh header set.
      self->header_.clear();
      // The status is the three characters after the first space: "HTTP/1.1 200 OK" and "HTTP/2
      // 200" both give 200. If nothing can be parsed it stays 0.
      auto sp = line.find(' ');
      int status = 0;
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), status);
      }
      self->status_ = status;
    } else if (line.empty()) {
      // An empty line ends a header block. The block of an interim answer such as 100 does not
      // count, and the wait goes on for the real one.
      if (self->status_ >= 200) {
        self->headers_done_ = true;
        self->cv_.notify_all();
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Values of a repeated name are collected in the order they arrive.
      self->header_[std::string(line.substr(0, colon))].emplace_back(
          Trim(line.substr(colon + 1), " \t"));
    }
    return size * n;
  }

  // Also the bound of a silent server: libcurl's own speed limit counts what was sent, and so
  // ends a request with a body only some seconds after the bound.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<CurlBody*>(user);
    std::lock_guard lock(self->mu_);
    // Applies only until the headers are in; from then on the low-speed options set in Attempt
    // watch a unary call.
    if (self->idle_limit_.count() > 0 && !self->headers_done_ &&
        std::chrono::steady_clock::now() - self->last_heard_ >= self->idle_limit_) {
      self->silent_ = true;
    }
    // A non-zero result aborts the transfer. libcurl also calls this while no data moves, so a
    // stalled connection notices a Close or a cancel.
    return (self->closed_ || self->silent_ || self->ctx_.Done()) ? 1 : 0;
  }

  context::Context ctx_;
  std::uint32_t max_frame_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  http::Header header_;
  bool headers_done_ = false;
  std::string buffer_;
  // Index of the first unread byte in buffer_; never beyond its size.
  size_t pos_ = 0;
  bool finished_ = false;
  bool closed_ = false;
  std::optional<Error> error_;
  std::chrono::seconds idle_limit_;
  // When the last header line or body chunk came in, or when the transfer began.
  std::chrono::steady_clock::time_point last_heard_;
  bool silent_ = false;  // the idle limit ended the transfer
};

// Owns the handle and its header list. libcurl does not copy the list, so it must live as long as
// the transfer; the transfer thread shares ownership for that reason.
struct CurlHandles {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandles() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// Starts one attempt on a thread of its own and waits for its headers.
Result<Response> Attempt(const context::Context& ctx, const Target& target, const std::string& url,
                         const std::string& body, const std::vector<std::string>& header_lines,
                         bool unary) {
  auto handles = std::make_shared<CurlHandles>();
  handles->curl = curl_easy_init();
  if (!handles->curl) return errors::Fail("failed to initialise libcurl");
  CURL* curl = handles->curl;
  for (const auto& line : header_lines) handles->headers = curl_slist_append(handles->headers, line.c_str());
  // No "Expect: 100-continue" round trip.
  handles->headers = curl_slist_append(handles->headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // Must be set before COPYPOSTFIELDS. Without a size libcurl would measure the body as a C
  // string, and a frame that begins with a zero byte would count as empty.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // The body is copied because the transfer thread can outlast the caller's string.
  curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handles->headers);
  // Keeps libcurl from using signals for its time-outs, which does not work in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (unary) {
    // Past the headers: an answer that stalls.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Ends the transfer when it stays below one byte per second for the whole idle time. Streams
    // do not get this limit, as they may rightly be quiet for long.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(http::kIdleTimeout.count()));
  }
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::system_clock::now());
    // To libcurl 0 means no time-out, so a deadline that is due or past, say -20 ms left, becomes
    // 1 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count()));
  }
  std::string ca_pem;
  if (!target.plain_text) {
    if (target.insecure) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // Without roots of its own the target leaves libcurl's default certificates in place.
    if (target.roots && !target.roots->certificates.empty()) {
      ca_pem = http::CurlTrustBundlePEM(*target.roots);
      // The blobs are copied by libcurl, so ca_pem may go out of scope while the transfer is
      // running.
      curl_blob blob{ca_pem.data(), ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!target.client_cert_pem.empty()) {
      curl_blob cert{const_cast<char*>(target.client_cert_pem.data()),
                     target.client_cert_pem.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(target.client_key_pem.data()), target.client_key_pem.size(),
                    CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }
  // Shared by the transfer thread and the returned Response, so either side may finish first. Only
  // unary calls get the idle limit.
  auto body_state = std::make_shared<CurlBody>(
      ctx, target.max_frame_size, unary ? http::kIdleTimeout : std::chrono::seconds(0));
  // Cancelling the call aborts the transfer promptly, also while the reader waits.
  auto on_done = ctx.OnDone([weak = std::weak_ptr<CurlBody>(body_state)] {
    if (auto b = weak.lock()) b->Close();
  });
  // The captures keep the handle and the body alive after Attempt has returned. The callback is
  // removed from the context only when the transfer is over.
  std::thread([handles, body_state, ctx, on_done] {
    body_state->Perform(handles->curl);
    ctx.RemoveOnDone(on_done);
  }).detach();
  auto head = body_state->AwaitHeaders();
  // The transport's own text (a time-out, a refused connection) does not say which server.
  if (!head)
    return std::unexpected(errors::Error::Wrap(gofmt::Sprintf("POST %q", url), head.error()));
  return Response{head->first, std::move(head->second), body_state};
}

// 429, 503 and an unread status of 0 are tried again; 404 is not, and neither is 501, as a method
// that is not implemented will not appear on a second try.
bool Retriable(int status) { return status == 429 || status == 0 || (status >= 500 && status != 501); }

}  // namespace

std::string RequestURL(const Target& target, std::string_view method) {
  std::string_view scheme = target.plain_text ? "http" : "https";
  std::string_view root = Trim(target.root_path, "/");
  if (!root.empty()) return fmt::format("{}://{}/{}{}", scheme, target.server_addr, root, method);
  return fmt::format("{}://{}{}", scheme, target.server_addr, method);
}

// The counterpart of ReadFrame. A payload of 258 bytes becomes 263: the flag 0, the length 00 00
// 01 02 with the highest byte first, then the payload.
std::string ToFrame(std::string_view payload) {
  std::string frame;
  frame.reserve(5 + payload.size());
  frame.push_back('\0');
  auto len = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((len >> shift) & 0xff));
  frame.append(payload);
  return frame;
}

Result<Response> ExecuteRequest(const context::Context& ctx, const Target& target,
                                std::string_view method, std::string_view payload,
                                const std::vector<std::pair<std::string, std::string>>& metadata,
                                bool unary) {
  // Being a function-local static, the global initialisation runs once, before the first handle is
  // made, even when several calls start together.
  static const bool curl_ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)curl_ready;
  const std::string url = RequestURL(target, method);
  const std::string body = ToFrame(payload);
  // The last value of a name wins, so later metadata (the extra headers) overrides earlier.
  http::Header header;
  for (const auto& [name, value] : metadata) {
    // Names such as ":authority" are HTTP/2 pseudo-headers, which cannot be sent as ordinary
    // header lines.
    if (name.starts_with(":")) continue;
    header[name] = {value};
  }
  // Set after the loop, so that metadata cannot replace it.
  header["content-type"] = {std::string(kContentType)};
  std::vector<std::string> lines;
  for (const auto& [name, values] : header) lines.push_back(name + ": " + values.front());

  auto wait = target.retry_wait;
  for (int attempt = 0;; ++attempt) {
    auto resp = Attempt(ctx, target, url, body, lines, unary);
    // `attempt` counts from 0, so a retry_max of 3 allows four attempts. A finished context ends
    // the retries early.
    bool last = attempt >= target.retry_max || ctx.Done();
    if (!resp) {
      if (last) return resp;
    } else if (resp->status == 200) {
      // The server can give the call's status in the headers already, without a trailer frame to
      // follow.
      std::string status = http::HeaderGet(resp->header, "Grpc-Status");
      if (!status.empty()) {
        std::uint32_t code = 0;
        auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
        // A status that is not entirely a number, such as "5x", counts as 2, Unknown.
        if (ec != std::errc() || end != status.data() + status.size()) code = 2;
        if (code != 0) {
          // The error is complete without the body, so the transfer is told to stop.
          resp->body->Close();
          return std::unexpected(grpc::StatusError(static_cast<errors::Code>(code),
                                                   http::HeaderGet(resp->header, "Grpc-Message")));
        }
      }
      // From here on the reader owns the exchange; a failure within the body is reported by
      // ReadFrame and not retried.
      return resp;
    } else {
      resp->body->Close();
      if (last || !Retriable(resp->status)) {
        return errors::Fail("POST {} failed with status code {}", url, resp->status);
      }
    }
    // The wait ends early when the context does, and the context's error is then returned in place
    // of the last attempt's.
    if (!ctx.WaitFor(wait)) {
      return std::unexpected(ctx.Err().value_or(context::Canceled()));
    }
    // Doubles up to 30 s: a first wait of 1 s is followed by 2, 4, 8, 16, 30 and 30 again.
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(30));
  }
}

// Returns an error only for a non-zero status. Status 0, or a trailer that has no grpc-status
// line, gives nullopt.
std::optional<Error> TrailerStatus(std::string_view trailer) {
  std::optional<std::uint32_t> code;
  std::string message;
  while (!trailer.empty()) {
    auto eol = trailer.find('\n');
    // The last line may lack its newline: `eol` is then npos, and substr takes all that is left.
    std::string_view line = trailer.substr(0, eol);
    trailer = eol == std::string_view::npos ? std::string_view() : trailer.substr(eol + 1);
    line = Trim(line, "\r");
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(Trim(line.substr(0, colon), " \t"));
    // Header names are compared without regard to case, so "Grpc-Status" matches as well.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = Trim(line.substr(colon + 1), " \t");
    if (name == "grpc-status") {
      std::uint32_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      code = (ec == std::errc() && end == value.data() + value.size()) ? v : 2;
    } else if (name == "grpc-message") {
      // Percent-encoded as the gRPC wire format has it.
      for (size_t i = 0; i < value.size(); ++i) {
        // An escape needs two more characters after the percent sign; one cut off at the end, as
        // in "50%", is kept as it stands.
        if (value[i] == '%' && i + 2 < value.size()) {
          int v = 0;
          auto [end, ec] = std::from_chars(value.data() + i + 1, value.data() + i + 3, v, 16);
          // Both characters must be hex digits. For "%2g" the parse stops after the 2, so the
          // percent sign is copied as text.
          if (ec == std::errc() && end == value.data() + i + 3) {
            message.push_back(static_cast<char>(v));
            // Together with the loop's own increment this moves past all three characters of the
            // escape.
            i += 2;
            continue;
          }
        }
        message.push_back(value[i]);
      }
    }
  }
  if (!code || *code == 0) return std::nullopt;
  return grpc::StatusError(static_cast<errors::Code>(*code), message);
}

}  // namespace vuvedu::apiclient::grpcweb
