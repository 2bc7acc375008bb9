// Response compression for the HTTP routes that ask for it (the REST gateway, the extensions
// script and the static UI).
//
//   httpserver::Handler h = CompressHandler(gateway_handler);
//
// A request whose "Accept" header is exactly "text/event-stream" (a streamed watch) passes
// untouched, so that events are not held back by the compressor. Every other answer gets
// "Vary: Accept-Encoding" and is compressed with the first entry of the request's
// "Accept-Encoding" list (entries trimmed of blanks) that is "gzip" or "deflate" (the zlib
// format), with "Content-Encoding" set to it; a request that names neither, or that carries an
// "Upgrade" header, is answered uncompressed. Streamed answers are compressed chunk by chunk,
// each flushed so that the peer can read it at once. Empty bodies, and answers the handler
// encoded itself, are left as they are.
#pragma once

#include "util/httpserver/httpserver.h"

namespace vuvedu::server {

httpserver::Handler CompressHandler(httpserver::Handler next);

}  // namespace vuvedu::server
