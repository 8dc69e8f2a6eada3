// Remote lengths of HTTPS URLs through libcurl: a HEAD request on a connection of its own, trusting
// the embedded roots and those the environment adds, following at most 5 redirects from HTTPS to
// HTTPS.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <string>

#include "down/net.h"

namespace orvex {

// What a length query found: the Content-Length of the final answer (-1 when it names none or
// the query failed) and the URL that answer came from, which is what a transfer of the same file
// must ask for.
struct RemoteLength {
    double length = -1;
    std::string finalUrl;
};

// The Content-Length of the final answer (-1 when it names none), or -1 when the request fails, the
// server answers 400 or above, a redirect loops or leaves HTTPS, or no handle can be made. A failure
// prints "curl_easy_perform() failed:  %s\n" with libcurl's error text to standard error (and a
// line naming the URL when a redirect was the cause). A server that stays silent for 10 s once
// connected fails the request, and so does a connect (handshake included) over 10 s. A raised stop
// flag ends the request within about 100 ms (-1). Safe on any thread.
double CurlGetLength(const char* url, const StopFlag* stop = nullptr);
// The same without messages; the HTTPS branch of JudgeProtocol. With a stop flag (a task's), an
// answer is also kept for that task's transfer of the same URL (see CurlTakeOrQueryLength); a failed
// query drops whatever was kept for it.
double CurlGetLengthQuiet(const char* url, const StopFlag* stop = nullptr);
// The length and the URL the query ended on; quiet: no messages.
RemoteLength CurlQueryLength(const char* url, const StopFlag* stop, bool quiet);
// The answer CurlGetLengthQuiet kept for this URL under this stop flag, taken (a second call asks
// the host) when it is under a minute old; else a query as CurlQueryLength. A file is thereby
// measured once per task: the task's list measures it, its transfer starts from that answer.
RemoteLength CurlTakeOrQueryLength(const char* url, const StopFlag* stop, bool quiet);

}  // namespace orvex
