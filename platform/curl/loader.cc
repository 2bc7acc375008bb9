/*
 * Defines libcurl's public C functions inside this program and forwards each to the real library,
 * which is opened with dlopen on first use. Callers use the ordinary curl API without linking
 * against libcurl, and get an error value instead of a crash when it is absent. One macro list
 * drives three expansions that must agree: a pointer field in Api, a dlsym lookup in Library, and
 * an exported wrapper. The four variadic functions stand outside the list and are written by hand,
 * because their trailing argument must be read with its exact type before it can be passed on.
 */
#include "platform/curl/loader.h"

// The type-checking macros of curl.h would rename the variadic functions defined below.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <ctime>
#include <string>

// Every non-variadic function of libcurl's public API: return type, name, parameters, arguments.
#define VUVEDU_CURL_FUNCTIONS(X)                                                                \
  X(int, curl_strequal, (const char* s1, const char* s2), (s1, s2))                             \
  X(int, curl_strnequal, (const char* s1, const char* s2, size_t n), (s1, s2, n))               \
  X(curl_mime*, curl_mime_init, (CURL * easy), (easy))                                          \
  X(void, curl_mime_free, (curl_mime * mime), (mime))                                           \
  X(curl_mimepart*, curl_mime_addpart, (curl_mime * mime), (mime))                              \
  X(CURLcode, curl_mime_name, (curl_mimepart * part, const char* name), (part, name))           \
  X(CURLcode, curl_mime_filename, (curl_mimepart * part, const char* name), (part, name))       \
  X(CURLcode, curl_mime_type, (curl_mimepart * part, const char* type), (part, type))           \
  X(CURLcode, curl_mime_encoder, (curl_mimepart * part, const char* enc), (part, enc))          \
  X(CURLcode, curl_mime_data, (curl_mimepart * part, const char* data, size_t size),            \
    (part, data, size))                                                                         \
  X(CURLcode, curl_mime_filedata, (curl_mimepart * part, const char* name), (part, name))       \
  X(CURLcode, curl_mime_data_cb,                                                                \
    (curl_mimepart * part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,   \
     curl_free_callback free, void* arg),                                                       \
    (part, size, read, seek, free, arg))                                                        \
  X(CURLcode, curl_mime_subparts, (curl_mimepart * part, curl_mime * sub), (part, sub))         \
  X(CURLcode, curl_mime_headers, (curl_mimepart * part, curl_slist * headers, int take),        \
    (part, headers, take))                                                                      \
  X(char*, curl_getenv, (const char* variable), (variable))                                     \
  X(char*, curl_version, (void), ())                                                            \
  X(char*, curl_easy_escape, (CURL * handle, const char* s, int length), (handle, s, length))   \
  X(char*, curl_escape, (const char* s, int length), (s, length))                               \
  X(char*, curl_easy_unescape, (CURL * handle, const char* s, int length, int* outlength),      \
    (handle, s, length, outlength))                                                             \
  X(char*, curl_unescape, (const char* s, int length), (s, length))                             \
  X(void, curl_free, (void* p), (p))                                                            \
  X(CURLcode, curl_global_init, (long flags), (flags))                                          \
  X(CURLcode, curl_global_init_mem,                                                             \
    (long flags, curl_malloc_callback m, curl_free_callback f, curl_realloc_callback r,         \
     curl_strdup_callback s, curl_calloc_callback c),                                           \
    (flags, m, f, r, s, c))                                                                     \
  X(void, curl_global_cleanup, (void), ())                                                      \
  X(CURLsslset, curl_global_sslset,                                                             \
    (curl_sslbackend id, const char* name, const curl_ssl_backend*** avail), (id, name, avail)) \
  X(curl_slist*, curl_slist_append, (curl_slist * list, const char* data), (list, data))        \
  X(void, curl_slist_free_all, (curl_slist * list), (list))                                     \
  X(time_t, curl_getdate, (const char* p, const time_t* unused), (p, unused))                   \
  X(CURLSH*, curl_share_init, (void), ())                                                       \
  X(CURLSHcode, curl_share_cleanup, (CURLSH * share), (share))                                  \
  X(curl_version_info_data*, curl_version_info, (CURLversion v), (v))                           \
  X(const char*, curl_easy_strerror, (CURLcode code), (code))                                   \
  X(const char*, curl_share_strerror, (CURLSHcode code), (code))                                \
  X(CURLcode, curl_easy_pause, (CURL * handle, int bitmask), (handle, bitmask))                 \
  X(CURL*, curl_easy_init, (void), ())                                                          \
  X(CURLcode, curl_easy_perform, (CURL * curl), (curl))                                         \
  X(void, curl_easy_cleanup, (CURL * curl), (curl))                                             \
  X(CURL*, curl_easy_duphandle, (CURL * curl), (curl))                                          \
  X(void, curl_easy_reset, (CURL * curl), (curl))                                               \
  X(CURLcode, curl_easy_recv, (CURL * curl, void* buffer, size_t len, size_t* n),               \
    (curl, buffer, len, n))                                                                     \
  X(CURLcode, curl_easy_send, (CURL * curl, const void* buffer, size_t len, size_t* n),         \
    (curl, buffer, len, n))                                                                     \
  X(CURLcode, curl_easy_upkeep, (CURL * curl), (curl))                                          \
  X(CURLM*, curl_multi_init, (void), ())                                                        \
  X(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL * easy), (multi, easy))              \
  X(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL * easy), (multi, easy))           \
  X(CURLMcode, curl_multi_fdset,                                                                \
    (CURLM * multi, fd_set * read, fd_set * write, fd_set * exc, int* max_fd),                  \
    (multi, read, write, exc, max_fd))                                                          \
  X(CURLMcode, curl_multi_wait,                                                                 \
    (CURLM * multi, curl_waitfd * fds, unsigned int nfds, int timeout_ms, int* ret),            \
    (multi, fds, nfds, timeout_ms, ret))                                                        \
  X(CURLMcode, curl_multi_poll,                                                                 \
    (CURLM * multi, curl_waitfd * fds, unsigned int nfds, int timeout_ms, int* ret),            \
    (multi, fds, nfds, timeout_ms, ret))                                                        \
  X(CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi))                                     \
  X(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))             \
  X(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))                                    \
  X(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued))              \
  X(const char*, curl_multi_strerror, (CURLMcode code), (code))                                 \
  X(CURLMcode, curl_multi_socket_action,                                                        \
    (CURLM * multi, curl_socket_t s, int ev_bitmask, int* running),                             \
    (multi, s, ev_bitmask, running))                                                            \
  X(CURLMcode, curl_multi_timeout, (CURLM * multi, long* ms), (multi, ms))                      \
  X(CURLMcode, curl_multi_assign, (CURLM * multi, curl_socket_t fd, void* p), (multi, fd, p))   \
  X(char*, curl_pushheader_bynum, (curl_pushheaders * h, size_t num), (h, num))                 \
  X(char*, curl_pushheader_byname, (curl_pushheaders * h, const char* name), (h, name))         \
  X(CURLU*, curl_url, (void), ())                                                               \
  X(void, curl_url_cleanup, (CURLU * handle), (handle))                                         \
  X(CURLU*, curl_url_dup, (CURLU * in), (in))                                                   \
  X(CURLUcode, curl_url_get, (CURLU * h, CURLUPart what, char** part, unsigned int flags),      \
    (h, what, part, flags))                                                                     \
  X(CURLUcode, curl_url_set, (CURLU * h, CURLUPart what, const char* part, unsigned int flags), \
    (h, what, part, flags))                                                                     \
  X(const char*, curl_url_strerror, (CURLUcode code), (code))                                   \
  X(CURLHcode, curl_easy_header,                                                                \
    (CURL * easy, const char* name, size_t index, unsigned int origin, int request,             \
     curl_header** hout),                                                                       \
    (easy, name, index, origin, request, hout))                                                 \
  X(curl_header*, curl_easy_nextheader,                                                         \
    (CURL * easy, unsigned int origin, int request, curl_header* prev),                         \
    (easy, origin, request, prev))                                                              \
  X(const curl_easyoption*, curl_easy_option_by_name, (const char* name), (name))               \
  X(const curl_easyoption*, curl_easy_option_by_id, (CURLoption id), (id))                      \
  X(const curl_easyoption*, curl_easy_option_next, (const curl_easyoption* prev), (prev))       \
  X(CURLcode, curl_ws_recv,                                                                     \
    (CURL * curl, void* buffer, size_t len, size_t* recv, curl_ws_frame** meta),                \
    (curl, buffer, len, recv, meta))                                                            \
  X(CURLcode, curl_ws_send,                                                                     \
    (CURL * curl, const void* buffer, size_t len, size_t* sent, curl_off_t framesize,           \
     unsigned int flags),                                                                       \
    (curl, buffer, len, sent, framesize, flags))                                                \
  X(curl_ws_frame*, curl_ws_meta, (CURL * curl), (curl))

namespace vuvedu::curl {
namespace {

// Each field bears the name of the function it points to, which lets the lookup macro derive both
// the symbol and the pointer type from one word. Null means the function was not found. The
// variadic functions at the end need a matching lookup line in Library and a handwritten wrapper
// below; adding a field alone leaves it null.
struct Api {
#define VUVEDU_CURL_POINTER(ret, name, params, args) ret(*name) params = nullptr;
  VUVEDU_CURL_FUNCTIONS(VUVEDU_CURL_POINTER)
#undef VUVEDU_CURL_POINTER
  CURLcode (*curl_easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*curl_easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLMcode (*curl_multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
  CURLSHcode (*curl_share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
};

// `ok` says only that the library was opened. A single function can still be null in `api`, for
// example when an older libcurl lacks it, so callers must check the pointer and not just this
// flag.
struct Loaded {
  Api api;
  bool ok = false;
  std::string error;
};

// The static's initializer runs once, and other threads calling at the same time wait for it. The
// outcome is final for the process: after a failed load, later calls see the same error and do not
// try again.
const Loaded& Library() {
  static const Loaded* loaded = [] {
    auto* l = new Loaded;  // lives as long as the library it points into
    // RTLD_NOW resolves the library's symbols at once, so an unmet dependency shows up here as a
    // failed load rather than in the middle of a later call. RTLD_LOCAL keeps its curl_* names out
    // of the global scope, where this program has functions with the same names.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror may return null, in which case the library's name takes the place of the reason.
      // Its text belongs to the C library and can be overwritten by later calls, so it is copied
      // into `error`.
      const char* why = dlerror();
      l->error = std::string("libcurl could not be loaded: ") + (why ? why : "libcurl.so.4");
      return l;
    }
// The lookup goes through `handle`, so it finds libcurl's function. A search of the global scope
// could find the wrapper of the same name below, which would then call itself without end. A
// symbol that is not found leaves null and is no reason to fail the load. Only `name` is used,
// which is why the variadic functions can pass the other arguments empty.
#define VUVEDU_CURL_RESOLVE(ret, name, params, args) \
  l->api.name = reinterpret_cast<decltype(l->api.name)>(dlsym(handle, #name));
    VUVEDU_CURL_FUNCTIONS(VUVEDU_CURL_RESOLVE)
    VUVEDU_CURL_RESOLVE(, curl_easy_setopt, , )
    VUVEDU_CURL_RESOLVE(, curl_easy_getinfo, , )
    VUVEDU_CURL_RESOLVE(, curl_multi_setopt, , )
    VUVEDU_CURL_RESOLVE(, curl_share_setopt, , )
#undef VUVEDU_CURL_RESOLVE
    l->ok = true;
    // The object is never deleted and the library never closed, so the pointers and the error text
    // stay usable even in destructors that run at exit.
    return l;
  }();
  return *loaded;
}

// What a call returns when libcurl (or the one function) is missing.
template <class R>
R Unavailable() {
  // The return type alone picks the value, at compile time. Each libcurl status enum gets one of
  // its own failure codes, so a caller that checks results as usual takes its error path. A new
  // status type needs its own branch: in the last one it would become zero, which libcurl's status
  // enums use for success.
  if constexpr (std::is_same_v<R, CURLcode>) {
    return CURLE_FAILED_INIT;
  } else if constexpr (std::is_same_v<R, CURLMcode>) {
    return CURLM_INTERNAL_ERROR;
  } else if constexpr (std::is_same_v<R, CURLSHcode>) {
    return CURLSHE_NOT_BUILT_IN;
  } else if constexpr (std::is_same_v<R, CURLUcode>) {
    return CURLUE_OUT_OF_MEMORY;
  } else if constexpr (std::is_same_v<R, CURLHcode>) {
    return CURLHE_NOT_BUILT_IN;
  } else if constexpr (std::is_same_v<R, CURLsslset>) {
    return CURLSSLSET_NO_BACKENDS;
  } else if constexpr (std::is_same_v<R, time_t>) {
    // The one listed function returning time_t is curl_getdate, which also uses -1 for a date it
    // cannot read.
    return -1;
  } else if constexpr (std::is_same_v<R, const char*>) {
    // In the list only the four strerror functions return const char*. Callers print that text
    // without checking for null, so they get a readable message: the load error when the library
    // is absent, or a fixed sentence when just this function is. The pointer stays valid because
    // Loaded is never freed.
    const Loaded& l = Library();
    return l.ok ? "libcurl lacks this function" : l.error.c_str();
  } else if constexpr (!std::is_void_v<R>) {
    // Null for handles and other pointers, and 0 for int, so curl_strequal reports "not equal".
    // Functions returning void match no branch and simply do nothing.
    return R{};
  }
}

// The kind of the one argument that follows an option, from the ranges libcurl numbers its
// options in (CURLOPTTYPE_*); the multi handle's options use the same ranges.
enum class ArgKind { kLong, kPointer, kOffset };
// Works on the number alone. CURLOPT_TIMEOUT is 13, below 10000, so a long; CURLOPT_URL is 10002
// and CURLOPT_WRITEFUNCTION 20011, both pointers; CURLOPT_INFILESIZE_LARGE is 30115, an offset.
// Blob options start at 40000 and take a pointer to a struct, hence the upper bound on the offset
// range.
ArgKind KindOf(long option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return ArgKind::kLong;
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return ArgKind::kOffset;
  return ArgKind::kPointer;
}

template <class R, class Handle, class Option>
R ForwardOption(R (*fn)(Handle, Option, ...), Handle handle, Option option, va_list ap) {
  // C has no way to hand a `...` on to another variadic function, so the single argument is taken
  // out of `ap` and passed again. The type named in va_arg must match what the caller passed, or
  // the behavior is undefined. After this function has read from `ap`, its caller may only call
  // va_end on it.
  if (fn == nullptr) return Unavailable<R>();
  switch (KindOf(option)) {
    case ArgKind::kLong:
      // The caller must really pass a long, as libcurl itself requires: 1L and not 1.
      return fn(handle, option, va_arg(ap, long));
    case ArgKind::kOffset:
      // Kept apart from long because curl_off_t is 64 bits wide even where long has 32; reading it
      // as a long there would lose half of the value.
      return fn(handle, option, va_arg(ap, curl_off_t));
    case ArgKind::kPointer:
      break;
  }
  // Callbacks take this path too. It relies on function pointers and data pointers being passed
  // alike, as they are on the POSIX systems that offer dlsym.
  return fn(handle, option, va_arg(ap, void*));
}

}  // namespace

// Forces the load and reports its outcome, so a program can show the reason before its first curl
// call. Calling it is optional, since each wrapper loads the library by itself. `error` may be
// null and is left untouched on success; the text it receives must not be freed.
bool Load(const char** error) {
  const Loaded& l = Library();
  if (!l.ok && error != nullptr) *error = l.error.c_str();
  return l.ok;
}

}  // namespace vuvedu::curl

using vuvedu::curl::Library;
using vuvedu::curl::Unavailable;

extern "C" {

// For curl_easy_perform this yields a function that takes `CURL* curl`, fetches the pointer and
// returns api.curl_easy_perform(curl). The null test covers both a library that did not load,
// where all pointers are null, and one that lacks this function. The same body serves void
// functions, as C++ allows returning a void expression.
#define VUVEDU_CURL_DEFINE(ret, name, params, args)     \
  ret name params {                                     \
    const auto& api = Library().api;                    \
    if (api.name == nullptr) return Unavailable<ret>(); \
    return api.name args;                               \
  }
// These definitions take the place of libcurl's own symbols at link time. Their signatures must
// match the declarations in curl.h exactly, as C linkage does not allow overloads and a mismatch
// does not compile.
VUVEDU_CURL_FUNCTIONS(VUVEDU_CURL_DEFINE)
#undef VUVEDU_CURL_DEFINE

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  // The result is held in `rc` because va_end has to run in the same function as va_start, before
  // it returns.
  CURLcode rc = vuvedu::curl::ForwardOption(Library().api.curl_easy_setopt, curl, option, ap);
  va_end(ap);
  return rc;
}

// Multi options follow the same number ranges, so KindOf serves here as well: CURLMOPT_MAXCONNECTS
// is 6 and takes a long, while CURLMOPT_SOCKETFUNCTION is 20001 and takes a pointer.
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = vuvedu::curl::ForwardOption(Library().api.curl_multi_setopt, multi, option, ap);
  va_end(ap);
  return rc;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  auto fn = Library().api.curl_easy_getinfo;
  // Tested before va_start, so this early return leaves no argument list open.
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // What the pointer refers to depends on `info`, a long, a double, a string pointer and so on,
  // but only libcurl writes through it, so its type does not matter here.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(curl, info, out);
}

// The share options take an int (what to share) or a pointer (lock callbacks, user data).
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  auto fn = Library().api.curl_share_setopt;
  if (fn == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  // KindOf cannot be used for share options, which are numbered from 1 without type ranges:
  // CURLSHOPT_LOCKFUNC is 3 and would be taken for a long. The choice is made by name instead, and
  // an option added later that takes an int has to be named here, or its argument would be read as
  // a pointer.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = fn(share, option, va_arg(ap, int));
  } else {
    rc = fn(share, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

}  // extern "C"
