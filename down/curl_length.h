// Remote lengths of HTTPS URLs through libcurl: a HEAD request on a connection of its own, trusting
// only the embedded roots, following no redirect.
#pragma once

namespace orvex {

// The Content-Length of the answer (-1 when it names none), or -1 when the request fails, the
// server answers 400 or above, or no handle can be made. A failure prints "curl_easy_perform()
// failed:  %s\n" with libcurl's error text to standard error. A server that stays silent for 10 s
// once connected fails the request. Safe on any thread.
double CurlGetLength(const char* url);
// The same without messages; the HTTPS branch of JudgeProtocol.
double CurlGetLengthQuiet(const char* url);

}  // namespace orvex
