/*
 * Turns an Azure DevOps push webhook request into a payload. The parser checks the method and the
 * body size, then the Basic credentials if a user name or password is configured, and after that
 * decodes the body. The event kind is a field of the body here, not a header, so it is checked
 * last. The reader functions nest along the shape of the JSON and fill a payload that the parser
 * owns until it returns it.
 */
#include "platform/gitwebhook/checks.h"

namespace vuvedu::platform::gitwebhook {
namespace {

using internal::Reader;

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // The six-bit value of a base64 character, or -1. That includes "=", since padding is dealt with
  // in the loop below.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Four characters of six bits make three bytes. For example "QQ==" gives 16, 16, 0, 0, so the
  // bits are 0x410000 and, with two pads, the single byte "A" comes out.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts just in the third and fourth places of the last group; a "=" elsewhere gets
      // -1 from value and the text is refused.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Refuses a character that follows padding, as in "QQ=Q".
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

bool ReadRefUpdate(Reader& r, AzureDevOpsRefUpdate* update) {
  return r.Object([&](std::string_view key) {
    if (key == "name") return r.String(&update->name);
    if (key == "oldObjectId") return r.String(&update->old_object_id);
    if (key == "newObjectId") return r.String(&update->new_object_id);
    return r.Skip();
  });
}

bool ReadRepository(Reader& r, AzureDevOpsRepository* repo) {
  return r.Object([&](std::string_view key) {
    if (key == "id") return r.String(&repo->id);
    if (key == "name") return r.String(&repo->name);
    if (key == "remoteUrl") return r.String(&repo->remote_url);
    if (key == "defaultBranch") return r.String(&repo->default_branch);
    return r.Skip();
  });
}

bool ReadPush(Reader& r, AzureDevOpsGitPushPayload* push) {
  return r.Object([&](std::string_view key) {
    if (key == "eventType") return r.String(&push->event_type);
    if (key == "resource") {
      return r.Object([&](std::string_view field) {
        if (field == "refUpdates") {
          // Cleared first, so a repeated key replaces the list instead of adding to it.
          push->ref_updates.clear();
          return r.Array([&] { return ReadRefUpdate(r, &push->ref_updates.emplace_back()); });
        }
        if (field == "repository") return ReadRepository(r, &push->repository);
        return r.Skip();
      });
    }
    return r.Skip();
  });
}

}  // namespace

// Parse splits the credentials at the first colon, so a user name holding one could not match,
// while a password may hold them. Leaving both empty is accepted and turns the credential check
// off.
errors::Result<AzureDevOpsParser> AzureDevOpsParser::New(std::string username,
                                                         std::string password) {
  if (username.find(':') != std::string::npos) {
    return errors::Fail("the Azure DevOps webhook user name must not hold \":\"");
  }
  if (!internal::FitsInHeader(username) || !internal::FitsInHeader(password)) {
    return errors::Fail("the Azure DevOps webhook credentials hold characters no header can carry");
  }
  return AzureDevOpsParser(std::move(username), std::move(password));
}

errors::Result<Payload> AzureDevOpsParser::Parse(const Request& request,
                                                 const Events& events) const {
  if (auto st = internal::CheckMethod(request); !st) return std::unexpected(st.error());
  if (auto st = internal::CheckSize(request); !st) return std::unexpected(st.error());
  if (!username_.empty() || !password_.empty()) {
    std::string_view header;
    std::string authorization = http::HeaderGet(request.header, "Authorization");
    header = authorization;
    std::optional<std::string> decoded;
    if (header.size() > 6 && (header.substr(0, 6) == "Basic " || header.substr(0, 6) == "basic ")) {
      decoded = DecodeBase64(header.substr(6));
    }
    // A view into decoded, which has to outlive it. After a failed decode it is empty, and the
    // comparisons below still run.
    std::string_view pair = decoded ? std::string_view(*decoded) : std::string_view();
    const auto colon = pair.find(':');
    std::string_view user = colon == std::string_view::npos ? pair : pair.substr(0, colon);
    std::string_view pass =
        colon == std::string_view::npos ? std::string_view() : pair.substr(colon + 1);
    // Both compared, whatever the first gives, so the time says nothing about which failed.
    const bool same_user = internal::SameSecret(user, username_);
    const bool same_password = internal::SameSecret(pass, password_);
    // The colon needs its own test: with user name "hook" and an empty password configured, a bare
    // "hook" passes both comparisons and is refused here.
    if (!decoded || colon == std::string_view::npos || !same_user || !same_password) {
      return std::unexpected(internal::VerificationFailed("basic authentication failed"));
    }
  }
  AzureDevOpsGitPushPayload push;
  auto st = internal::Decode(request.body, [&](internal::Reader& r) { return ReadPush(r, &push); });
  if (!st) return std::unexpected(st.error());
  // Has to follow the decoding, which is what fills event_type.
  if (auto accepted = internal::CheckAccepted(push.event_type, events, {"git.push"}); !accepted) {
    return std::unexpected(accepted.error());
  }
  return push;
}

}  // namespace vuvedu::platform::gitwebhook
