#pragma once

// libcurl, loaded when first called.
//
// libcurl drags some thirty shared libraries (TLS, Kerberos, LDAP, SSH, IDN, …) into every
// process that links it, and loading them is most of the start-up time of a command that never
// touches the network. This component defines libcurl's public C functions itself; the first call
// to any of them opens libcurl.so.4 with dlopen and forwards every call to it from then on. Code
// keeps including <curl/curl.h> and calling curl_* as usual; the build links this component
// wherever a component asks for CURL::libcurl.
//
// When the library cannot be loaded, every call fails the way libcurl reports an unusable handle
// (null handles, CURLE_FAILED_INIT and the like), and curl_easy_strerror() says why the library
// is missing.
//
// Not forwarded: the curl_m*printf family and curl_formadd (variadic; use fmt and the mime API).

namespace vuvedu::curl {

// Loads libcurl now if it is not loaded yet; false (and `error` set, when given) if it cannot be.
bool Load(const char** error = nullptr);

}  // namespace vuvedu::curl
