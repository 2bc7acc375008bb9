// The reverse proxy of the public path "/api/dex/" to the Dex server. Requests keep their path
// (under the UI base href) and query; Dex's internal errors become a redirect to the login page,
// so that a browser sees a login screen with an error flag rather than Dex's error page.
//
//   auto proxy = dex::NewDexHTTPReverseProxy("dex:5556", "/", &dex_tls);
//   if (!proxy) cli::CheckError(proxy.error());
//   router.Handle("/api/dex/", *proxy);
#pragma once

#include <string>

#include "util/dex/tls.h"
#include "util/errors/errors.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::dex {

// The handler. Responses pass unchanged (hop-by-hop headers aside) except a 500, which answers
// 303 to "<base href>/login?has_sso_error=true" with an empty body after logging Dex's body
// at error level ("received error from dex: %s", field "security" 2); a Dex that cannot be
// reached answers 502. With TLS settings that enable TLS the proxy uses a transport of its own
// with only those settings (no proxy from the environment). Error: the address with its scheme
// does not parse.
errors::Result<httpserver::Handler> NewDexHTTPReverseProxy(const std::string& address,
                                                           const std::string& base_href,
                                                           const DexTLSConfig* tls);

}  // namespace vuvedu::dex
