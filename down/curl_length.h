// Remote lengths of HTTPS URLs through libcurl.
#pragma once

namespace orvex {

// The remote length, or -1.
double CurlGetLength(const char* url);
// The same without messages; the HTTPS branch of JudgeProtocol.
double CurlGetLengthQuiet(const char* url);

}  // namespace orvex
