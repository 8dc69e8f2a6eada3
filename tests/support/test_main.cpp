#include <gtest/gtest.h>

#include <stdlib.h>

#include <clocale>
#include <csignal>

int main(int argc, char** argv) {
    // Tests write to sockets whose peers may already be gone.
    std::signal(SIGPIPE, SIG_IGN);
    std::setlocale(LC_ALL, "C.UTF-8");
    // HTTPS trusts the embedded roots plus those these variables add; a machine that sets them
    // (to the system store, say) must not change what the tests trust. Tests that need them set
    // them.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) {
        ::unsetenv(name);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
