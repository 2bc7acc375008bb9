// A stand-in for the user's web browser in end-to-end tests: given a URL (as a program opens
// the browser), it follows the redirects with a cookie jar, as a browser would, and records
// where it ended.
//
//   BROWSER=test_browser vuvedu login cd.example.com --sso
//   BROWSER_COOKIE_JAR=jar.txt BROWSER_LOG=log.txt test_browser https://cd.example.com/auth/login
//
// BROWSER_COOKIE_JAR names a file the cookies are read from and written back to (Netscape
// format); BROWSER_LOG a file to which "<status> <last URL>" is appended. The exit status is 0
// when every request got an answer, whatever its status, and 1 otherwise.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 1;
  const char* jar = std::getenv("BROWSER_COOKIE_JAR");
  // An empty file name turns the cookie engine on without reading anything.
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, jar != nullptr ? jar : "");
  if (jar != nullptr) curl_easy_setopt(curl, CURLOPT_COOKIEJAR, jar);
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  char* last = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last);
  if (const char* log = std::getenv("BROWSER_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%ld %s\n", status, last != nullptr ? last : "");
      std::fclose(f);
    }
  }
  if (rc != CURLE_OK) std::fprintf(stderr, "browser: %s: %s\n", argv[1], error);
  curl_easy_cleanup(curl);  // writes the jar
  curl_global_cleanup();
  return rc == CURLE_OK ? 0 : 1;
}
