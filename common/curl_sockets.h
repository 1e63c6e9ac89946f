#pragma once

// curl makes its sockets inheritable; none of them is for a child process. Every transfer of
// ours asks curl to hand each socket it opens to the platform layer first.

#include <curl/curl.h>

#include <cstdint>

#include "platform/process.h"

namespace quarvel::common {

inline void keep_curl_sockets_from_children(CURL* handle) {
  curl_easy_setopt(
      handle, CURLOPT_SOCKOPTFUNCTION, +[](void*, curl_socket_t socket, curlsocktype) -> int {
        platform::keep_from_children(static_cast<std::uintptr_t>(socket));
        return CURL_SOCKOPT_OK;
      });
}

}  // namespace quarvel::common
