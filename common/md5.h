#pragma once

#include <string>
#include <string_view>

namespace quarvel::common {

// 32 lowercase hexadecimal digits of the MD5 digest of the bytes, two per byte in byte order.
// MD5 is no protection against forgery; it serves checksums and formats that other programs
// already define.
std::string md5_hex(std::string_view bytes);

}  // namespace quarvel::common
