/*
 * Hashes bytes with OpenSSL's one-shot EVP_Digest and writes the MD5 digest as 32 upper-case hex
 * digits, high nibble first.
 */
#include "telemetry/md5_hex.h"

#include <openssl/evp.h>

namespace orvex {

std::string Md5UpperHex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Any digest failure or a length other than 16 gives an empty string.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) {
        return {};
    }
    std::string hex(32, '0');
    static const char kDigits[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < 16; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace orvex
