#include "down/curl_options.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "down/curl_ca.h"
#include "down/curl_handle.h"
#include "down/curl_proxy.h"
#include "down/rate_limit.h"

namespace orvex {
namespace {

// Every socket of the engine's handles is made here so that the rate cap knows it: sized before it
// connects while a cap is set, and resized when the cap changes during its transfer.
curl_socket_t OpenSocket(void* /*data*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        return CURL_SOCKET_BAD;
    }
    RateSocketOpened(fd);
    return fd;
}

int CloseSocket(void* /*data*/, curl_socket_t fd) {
    RateSocketClosed(fd);
    return ::close(fd);
}

}  // namespace

void SetCommonOptions(CURL* curl, bool quiet) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, quiet ? &LoadCaBundleQuiet : &LoadCaBundle);
    DisableSystemRoots(curl);
    // Requests run on transfer threads: no signals, and a silent server cannot hold the thread
    // (and with it the task's end) for ever.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 10L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kCurlConnectSeconds);
    // The length query and the transfer must end on the same answer, and a file asked for over
    // HTTPS must never come over a connection nobody authenticated.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kCurlMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
    if (const long buffer = RateCurlBufferSize(); buffer > 0) {
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, buffer);
    }
}

void ExplainRedirectFailure(CURLcode rc, const char* url) {
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
        std::fprintf(stderr, "%s: more than %ld redirects (a redirect loop?), giving up\n", url,
                     kCurlMaxRedirects);
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
        std::fprintf(stderr, "%s: redirected away from HTTPS, refused\n", url);
    } else if (const std::string proxy = ProxyFailureText(rc, url); !proxy.empty()) {
        std::fprintf(stderr, "%s: %s\n", url, proxy.c_str());
    }
}

}  // namespace orvex
