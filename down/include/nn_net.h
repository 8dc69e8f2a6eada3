// What the installer's own requests take from the engine: the plain-HTTP client (the release
// identifier, the event reports) and the proxy choice that every request of the process shares, so
// that a proxy fault the engine met can be shown and diagnosed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex {

// A call gives up once its stop flag holds anything but 0.
using StopFlag = std::atomic<std::int32_t>;

// The single read of a one-shot POST's answer waits at most this long.
inline constexpr int kPostAnswerSeconds = 10;

// Fetches a small plain-HTTP resource into `buffer`. Returns 1 with `*outLength` set when exactly the
// announced length arrived and fits `capacity`; otherwise 0 and the buffer is untouched.
int HttpFetch(const char* url, char* buffer, std::size_t capacity, std::size_t* outLength, int seconds = 8,
              int lengthSeconds = 10, int attempts = 15);

// The one-shot request: POST (getOrPost 0) of a JSON body with the extra header text, or GET.
// False only when the URL cannot be split; connection failures are not reported.
bool SendRequest(const char* url, const char* extraHeader, const StopFlag* stop, int getOrPost,
                 const char* body, unsigned lookupLimitMs = 2500, int answerSeconds = kPostAnswerSeconds);

// Drops the kept proxy answers and the last proxy fault, so that settings changed meanwhile count.
void ForgetProxyAnswers();

// The text of the last proxy failure the engine met ("代理服务器 host:port ..."), "" when none
// since the last success through a proxy or ForgetProxyAnswers.
std::string LastProxyFault();

// Checks the proxy route of url by asking the proxy for a tunnel to the URL's host (HTTP CONNECT,
// or a SOCKS5 connect with its authentication): "" when the URL goes direct or the proxy grants it,
// otherwise the failure's text, which is also logged and kept as the last proxy fault. A tunnel
// that the proxy opens but the host refuses is not the proxy's fault. stop may be null.
std::string DiagnoseProxy(const std::string& url, const StopFlag* stop);

}  // namespace orvex
