// Trust for HTTPS: the roots embedded in the program ("CRT" 6085), plus those the environment adds
// as OpenSSL and curl read it (SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE); never the system's
// own store by default.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <curl/curl.h>

namespace orvex {

// The embedded roots must fit this buffer, zero byte included.
inline constexpr unsigned kCaBufferSize = 307200;

// CURLOPT_SSL_CTX_FUNCTION callback: gives the TLS context a store holding every certificate and
// CRL of the embedded PEM bundle, then the environment's file(s) and folders (a file or folder that
// cannot be read is said once, unless quiet, and skipped), with the verification flags libcurl set
// on the context's own store. Runs on the transfer's thread, possibly on several at once; the
// contexts made under one setting (bundle, environment variables and the files and folders they
// name unchanged, same flags) share one store, made once per process. Returns CURLE_OK, 2 when the
// bundle is missing or too large ("get CA certificate error\n"), or 42 (abort) without a context
// ("callback parameter sslctx is null\n"), store or certificate. Messages go to standard error.
CURLcode LoadCaBundle(CURL* curl, void* sslctx, void* userData);
// The same without messages.
CURLcode LoadCaBundleQuiet(CURL* curl, void* sslctx, void* userData);

// libcurl loads the system's CA file and folder before it calls the context callback; this turns
// both off, so a server is trusted only through the roots the callback adds.
void DisableSystemRoots(CURL* curl);

}  // namespace orvex
