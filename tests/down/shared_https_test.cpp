// HTTPS through the engine as other programs get it: libnn_down.so loaded with dlopen, and nn-down
// (which links it). Both carry their build's trusted roots, here a CA made for the tests, so they
// fetch from a loopback nginx that presents that CA's server certificate, refuse a server of any
// other CA, and never rename a short file into place.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "nn_down.h"
#include "platform/files.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

extern char** environ;

namespace orvex::test {
namespace {

struct Library {
    void* handle = dlopen(NN_DOWN_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};

class SharedHttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const TestCa& ca = GetTestCa();
        ASSERT_TRUE(ca.ok) << ca.error;
        // The trusted server presents the certificate of the CA built into the library; the
        // untrusted one keeps its own CA, which the library does not carry.
        const std::string dir = NN_DOWN_TEST_CA_DIR;
        ASSERT_TRUE(WriteFile(ca.trusted.certFile, ReadFile(dir + "server.pem")));
        ASSERT_TRUE(WriteFile(ca.trusted.keyFile, ReadFile(dir + "server.key")));
        nginx = std::make_unique<Nginx>(std::vector<NginxServer>{
            NginxServer::Https(served.path()), NginxServer::Https(served.path(), NginxTls::Untrusted)});
        ASSERT_TRUE(nginx->ok()) << nginx->error();
        for (int i = 0; i < 3; ++i) {
            const std::string name = "file" + std::to_string(i) + ".pkd";
            names.push_back(name);
            sources.push_back(
                RandomBytes(200000 + 1000 * static_cast<std::size_t>(i), 60 + static_cast<unsigned>(i)));
            ASSERT_TRUE(WriteFile(served / name, sources.back()));
        }
    }

    std::string List(std::size_t server) const {
        std::string list;
        for (const auto& n : names) {
            list += nginx->Url(server, n) + "\r\n";
        }
        return list;
    }

    void ExpectFetched(const TempDir& into) const {
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(ReadFile(into / names[i]) == sources[i]) << names[i];
            EXPECT_FALSE(FileExists(into / (names[i] + ".bv!"))) << names[i];
        }
    }

    void ExpectNoFinalFile(const TempDir& into) const {
        for (const auto& n : names) {
            EXPECT_FALSE(FileExists(into / n)) << n;
        }
    }

    TempDir served;
    std::unique_ptr<Nginx> nginx;
    std::vector<std::string> names;
    std::vector<std::string> sources;
};

TEST_F(SharedHttpsTest, TheLoadedLibraryFetchesOverHttpsWithItsRoots) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto downNN = reinterpret_cast<decltype(&NN_Down_nn)>(dlsym(lib.handle, "NN_Down_nn"));
    ASSERT_NE(downNN, nullptr);

    TempDir trusted;
    EXPECT_EQ(downNN(List(0).c_str(), trusted.path().c_str(), nullptr, 1, 500), 1);
    ExpectFetched(trusted);

    TempDir untrusted;
    EXPECT_EQ(downNN(List(1).c_str(), untrusted.path().c_str(), nullptr, 2, 500), 0);
    ExpectNoFinalFile(untrusted);
}

TEST_F(SharedHttpsTest, NnDownFetchesOverHttpsWithItsRoots) {
    const std::string tool = NN_DOWN_TEST_TOOL;
    TempDir trusted;
    std::string command = tool + " nn -o '" + trusted.path() + "'";
    for (const auto& n : names) {
        command += " '" + nginx->Url(0, n) + "'";
    }
    EXPECT_EQ(RunShell(command + " 2>/dev/null", 120, true), 0);
    ExpectFetched(trusted);

    TempDir untrusted;
    command = tool + " nn -o '" + untrusted.path() + "'";
    for (const auto& n : names) {
        command += " '" + nginx->Url(1, n) + "'";
    }
    EXPECT_EQ(RunShell(command + " 2>/dev/null", 120, true), 1);
    ExpectNoFinalFile(untrusted);
}

// With the file size limited below the file's length (and the limit's signal ignored, so writes
// fail instead), the last writes fail at flush or close: the call fails and nothing is renamed.
// Without the limit, the next run completes the file.
TEST_F(SharedHttpsTest, AFailedLastWriteIsNotSuccess) {
    const std::string source = RandomBytes(300000, 70);
    ASSERT_TRUE(WriteFile(served / "limited.bin", source));
    TempDir into;
    const std::string run = std::string(NN_DOWN_TEST_TOOL) + " nn -o '" + into.path() + "' '" +
                            nginx->Url(0, "limited.bin") + "' 2>/dev/null";
    // 292 blocks of 1024 bytes: 299,008 bytes, 992 short of the file.
    EXPECT_EQ(RunShell("trap '' XFSZ; ulimit -f 292; exec " + run, 120, true), 1);
    EXPECT_FALSE(FileExists(into / "limited.bin"));
    EXPECT_EQ(RunShell(run, 120, true), 0);
    EXPECT_TRUE(ReadFile(into / "limited.bin") == source);
}

}  // namespace
}  // namespace orvex::test
