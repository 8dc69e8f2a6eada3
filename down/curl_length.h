// Remote lengths of HTTPS URLs through libcurl: a HEAD request on a connection of its own, trusting
// only the embedded roots, following no redirect.
#pragma once

#include "down/net.h"

namespace orvex {

// The Content-Length of the answer (-1 when it names none), or -1 when the request fails, the
// server answers 400 or above, or no handle can be made. A failure prints "curl_easy_perform()
// failed:  %s\n" with libcurl's error text to standard error. A server that stays silent for 10 s
// once connected fails the request, and so does a connect (handshake included) over 10 s. A raised
// stop flag ends the request within about 100 ms (-1). Safe on any thread.
double CurlGetLength(const char* url, const StopFlag* stop = nullptr);
// The same without messages; the HTTPS branch of JudgeProtocol.
double CurlGetLengthQuiet(const char* url, const StopFlag* stop = nullptr);

}  // namespace orvex
