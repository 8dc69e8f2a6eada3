// Certificates made at test time with the openssl command line, for loopback HTTPS servers.
//
//   const TestCa& ca = GetTestCa();          // made once per process, removed at exit
//   ASSERT_TRUE(ca.ok) << ca.error;
//   ScopedTestCaTrust trust;                 // the product now trusts ca.caPem instead of its bundle
//
// Three server certificates exist, each with its key in PEM files that nginx can load:
//   trusted    signed by the test CA, names 127.0.0.1 (IP) and localhost (DNS) in subjectAltName
//   untrusted  signed by a second CA that nothing trusts, same names
//   wrongHost  signed by the test CA, names only the host "other.invalid"
// Keys are P-256, so making the set costs a few milliseconds. The files live in a private folder
// that is removed when the process exits normally.
#pragma once

#include <memory>
#include <string>

namespace orvex::test {

struct ServerCertificate {
    std::string certFile;  // PEM certificate (leaf only)
    std::string keyFile;   // PEM private key, unencrypted
};

struct TestCa {
    bool ok = false;
    std::string error;  // what failed when !ok (the openssl command and its output)

    std::string dir;          // the folder holding every file below, ending with '/'
    std::string caFile;       // the trusted CA certificate
    std::string caPem;        // its PEM text, what a test embeds as the trusted roots
    std::string otherCaFile;  // the CA nobody trusts
    std::string otherCaPem;

    ServerCertificate trusted;
    ServerCertificate untrusted;
    ServerCertificate wrongHost;
};

// The process's certificate set; the first call makes it (thread-safe), later calls return the
// same object. Check ok before use.
const TestCa& GetTestCa();

// While alive, the embedded trusted-roots resource ("CRT" 6085) holds the test CA's PEM text, so
// HTTPS code under test trusts the loopback servers above and nothing else. Nested objects are
// allowed; the newest wins until it is destroyed.
class ScopedTestCaTrust {
public:
    ScopedTestCaTrust();
    // Trust the given PEM text instead (a broken or empty bundle, for instance).
    explicit ScopedTestCaTrust(std::string pem);
    ~ScopedTestCaTrust();
    ScopedTestCaTrust(const ScopedTestCaTrust&) = delete;
    ScopedTestCaTrust& operator=(const ScopedTestCaTrust&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::test
