#pragma once

// How every curl transfer of ours starts. curl's global state is set up once per process, before
// the first handle. curl makes its sockets inheritable; none of them is for a child process, so
// each transfer asks curl to hand each socket it opens to the platform layer first.

#include <curl/curl.h>

#include <cstdint>
#include <mutex>

#include "platform/process.h"

namespace quarvel::common {

inline void init_curl_once() {
  static std::once_flag ready;
  std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns what curl hands out, for std::unique_ptr.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

inline void keep_curl_sockets_from_children(CURL* handle) {
  curl_easy_setopt(
      handle, CURLOPT_SOCKOPTFUNCTION, +[](void*, curl_socket_t socket, curlsocktype) -> int {
        platform::keep_from_children(static_cast<std::uintptr_t>(socket));
        return CURL_SOCKOPT_OK;
      });
}

}  // namespace quarvel::common
