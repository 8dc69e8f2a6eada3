// MD5 (RFC 1321) written as 32 upper-case hexadecimal digits, first byte first: the form of both
// the report signature and the device identifier.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

std::string Md5UpperHex(std::string_view bytes);

}  // namespace orvex
