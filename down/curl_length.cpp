#include "down/curl_length.h"

namespace orvex {

double CurlGetLength(const char* url) {
    (void)url;
    return -1;
}

double CurlGetLengthQuiet(const char* url) {
    (void)url;
    return -1;
}

}  // namespace orvex
