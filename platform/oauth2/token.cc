// Token endpoint requests, reusable tokens and the default transport.

#include <nlohmann/json.hpp>

#include "platform/oauth2/oauth2.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::platform::oauth2 {
namespace {

// The limit applies to each part alone, so a message with both a code and a description can hold
// two parts of this size.
constexpr size_t kMaxErrorField = 200;

// Counts bytes: a text of 200 bytes passes whole, while one of 201 becomes its first 200 plus
// "...", 203 in all.
std::string Cut(std::string text) {
  if (text.size() > kMaxErrorField) {
    text.resize(kMaxErrorField);
    text += "...";
  }
  return text;
}

// Guards the slot below; both functions that touch the slot take this lock first.
std::mutex default_transport_mu;
http::RoundTripperPtr& DefaultTransportSlot() {
  static http::RoundTripperPtr transport;
  return transport;
}

}  // namespace

// find() on a JSON value that is not an object returns end(), so such a value also gives "".
std::string StringMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret would be found at every position, and the loop below would insert masks
    // without end.
    if (secret.empty()) continue;
    // The search resumes behind the mask just written, so a secret such as "*", which occurs in
    // the mask itself, cannot loop. With the secret "abc", "key=abc" becomes "key=******".
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMask.size())) {
      text.replace(at, secret.size(), kMask);
    }
  }
  return text;
}

bool Token::Valid(Time now, std::chrono::seconds early) const {
  if (access_token.empty()) return false;
  if (expiry.time_since_epoch().count() == 0) return true;
  // The comparison is strict: with an expiry at 12:00:00 and 10 seconds of margin, the token is
  // valid at 11:59:49 and no longer at 11:59:50.
  return now + early < expiry;
}

std::string StatusLine(int status) {
  std::string_view text = http::StatusText(status);
  // A code without a known phrase gives the bare number, with no trailing blank.
  return std::to_string(status) + (text.empty() ? "" : " " + std::string(text));
}

std::string ResponseError(std::string_view what, const http::Response& response,
                          const std::vector<std::string>& secrets) {
  std::string out = std::string(what) + ": " + StatusLine(response.status);
  auto parsed = jsonread::Parse(response.body);
  // A body that does not parse becomes a JSON null, which is not an object, so the text then ends
  // after the status line.
  const nlohmann::json body = parsed ? std::move(*parsed) : nlohmann::json();
  if (body.is_object()) {
    std::vector<std::string> masked = secrets;
    // A token the body carries is a secret too, whatever the status says.
    for (const char* name : {"access_token", "token", "refresh_token"}) {
      std::string value = StringMember(body, name);
      if (!value.empty()) masked.push_back(std::move(value));
    }
    std::string code = StringMember(body, "error");
    std::string description = StringMember(body, "error_description");
    // "message" counts only when both OAuth members are missing or empty.
    if (code.empty() && description.empty()) description = StringMember(body, "message");
    for (const auto& part : {code, description}) {
      // Masking must come before cutting: a secret cut in half at the limit would no longer match,
      // and its first part would stay readable.
      if (!part.empty()) out += ": " + Cut(Scrub(part, masked));
    }
  }
  // This second pass covers the prefix and the status line, which the loop above did not scrub.
  return Scrub(std::move(out), secrets);
}

errors::Result<Token> RetrieveToken(const context::Context& ctx, http::RoundTripperPtr transport,
                                    std::string_view token_url,
                                    const std::vector<std::pair<std::string, std::string>>& fields,
                                    const std::vector<std::string>& secrets) {
  if (!transport) transport = DefaultTransport();
  std::string form;
  for (const auto& [name, value] : fields) {
    if (!form.empty()) form += '&';
    // Names and values are escaped one by one, so an '&' or '=' inside a value does not split the
    // form.
    form += http::QueryEscape(name) + "=" + http::QueryEscape(value);
  }
  std::string url(token_url);
  http::Request request{.method = "POST", .url = url, .body = std::move(form), .ctx = ctx};
  request.header["Content-Type"] = {"application/x-www-form-urlencoded"};
  request.header["Accept"] = {"application/json"};
  auto response = transport->RoundTrip(request);
  if (!response) {
    // A transport's message may repeat parts of the request, so it is scrubbed as well.
    return errors::Fail("cannot fetch token from {}: {}", url,
                        Scrub(response.error().message(), secrets));
  }
  if (response->status < 200 || response->status > 299) {
    return errors::Fail(
        errors::Error(ResponseError("cannot fetch token from " + url, *response, secrets)));
  }
  auto parsed = jsonread::Parse(response->body);
  if (!parsed || !parsed->is_object()) {
    return errors::Fail("cannot read token response of {}: the body is not a JSON object", url);
  }
  const nlohmann::json& body = *parsed;
  Token token{.access_token = StringMember(body, "access_token"),
              .token_type = StringMember(body, "token_type")};
  if (token.access_token.empty()) {
    return errors::Fail("cannot read token response of {}: no access_token in the response", url);
  }
  // When the member is missing, the expiry stays at the epoch, which Valid reads as no known
  // expiry.
  auto expires_in = body.find("expires_in");
  if (expires_in != body.end()) {
    int64_t seconds = 0;
    if (expires_in->is_number()) {
      seconds = expires_in->get<int64_t>();
    } else if (expires_in->is_string()) {
      // Some services write the number as text.
      const std::string& text = expires_in->get_ref<const std::string&>();
      char* end = nullptr;
      long long value = std::strtoll(text.c_str(), &end, 10);
      // The whole text must be a number: "3600" is taken, while "3600s" and "" leave seconds at 0.
      if (end != text.c_str() && *end == '\0') seconds = value;
    }
    if (seconds > 0) {
      // Counts from the local clock once the response is here: 3600 read at 10:00:00 expires at
      // 11:00:00.
      token.expiry = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now() +
                                                                  std::chrono::seconds(seconds));
    }
  }
  return token;
}

errors::Result<Token> ReuseTokenSource::GetToken() {
  // The lock is held during fetch_ too, so waiting threads find the new token instead of fetching
  // their own. fetch_ must not call GetToken on the same source, as the mutex is not recursive.
  std::lock_guard lock(mu_);
  if (token_.Valid(std::chrono::system_clock::now(), early_)) return token_;
  auto token = fetch_();
  // Returning before the assignment leaves token_ as it was, so the next call tries again.
  if (!token) return token;
  token_ = *token;
  return token;
}

// Creates the libcurl transport on first demand. Callers get a shared pointer of their own, so
// replacing the default does not end a transport still in use.
http::RoundTripperPtr DefaultTransport() {
  std::lock_guard lock(default_transport_mu);
  auto& slot = DefaultTransportSlot();
  if (!slot) slot = std::make_shared<http::CurlTransport>();
  return slot;
}

// Setting null empties the slot, and the next DefaultTransport() call creates a new libcurl
// transport.
void SetDefaultTransport(http::RoundTripperPtr transport) {
  std::lock_guard lock(default_transport_mu);
  DefaultTransportSlot() = std::move(transport);
}

}  // namespace vuvedu::platform::oauth2
