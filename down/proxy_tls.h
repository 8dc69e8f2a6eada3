// TLS to an https:// proxy for the plain-HTTP client, which reads and writes raw sockets: the
// handshake happens here, and the client gets one end of a socket pair whose other end a thread of
// its own relays through the TLS stream, so every request, answer and time-out works as on a
// direct connection.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <string>

#include "down/net.h"

namespace orvex {

// Wraps `tcp` (connected to the proxy, blocking, with its time-outs set) in TLS, checking the
// proxy's certificate for proxyHost against the roots HTTPS trusts (LoadCaBundleQuiet). Returns ""
// with `plain` set (with receive and send time-outs of `seconds`, 0 for none); otherwise what
// failed, `tcp` closed.
std::string WrapInProxyTls(Socket& tcp, const std::string& proxyHost, int seconds, Socket* plain);

}  // namespace orvex
