// Trust for HTTPS: the roots embedded in the program ("CRT" 6085), plus those the environment adds
// as OpenSSL and curl read it (SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE); never the system's
// own store by default.
#pragma once

#include <curl/curl.h>

namespace orvex {

// The embedded roots must fit this buffer, zero byte included.
inline constexpr unsigned kCaBufferSize = 307200;

// CURLOPT_SSL_CTX_FUNCTION callback: adds every certificate and CRL of the embedded PEM bundle to
// the TLS context's store, then the environment's file(s) and folders (a file or folder that
// cannot be read is said once, unless quiet, and skipped). Runs on the transfer's thread, possibly on several
// at once; each call reads the bundle into a buffer of its own. Returns CURLE_OK, 2 when the bundle is
// missing or too large ("get CA certificate error\n"), or 42 (abort) without a context ("callback parameter
// sslctx is null\n"), store or certificate. Messages go to standard error.
CURLcode LoadCaBundle(CURL* curl, void* sslctx, void* userData);
// The same without messages.
CURLcode LoadCaBundleQuiet(CURL* curl, void* sslctx, void* userData);

// libcurl loads the system's CA file and folder before it calls the context callback; this turns
// both off, so a server is trusted only through the roots the callback adds.
void DisableSystemRoots(CURL* curl);

}  // namespace orvex
