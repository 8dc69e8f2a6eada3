/*
 * Builds, lazily and once per process, a throw-away set of certificates by running the openssl
 * command: two self-signed CAs and three server certificates, whose paths and PEM text fill the
 * shared TestCa that GetTestCa returns. The folder lasts until static destruction removes it.
 * ScopedTestCaTrust registers a CA's PEM as resource 6085 of type CRT for its lifetime, each
 * instance at a higher priority than the one before.
 */
#include "tests/support/test_ca.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/resources.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace orvex::test {
namespace {

// Runs openssl with the given arguments (no shell), its output going to log. Empty on success,
// else a description of the failure.
std::string RunOpenssl(const std::vector<std::string>& args, const std::string& log) {
    // argv points into the strings of all, so all must outlive the spawn.
    std::vector<std::string> all{"openssl"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null, stdout goes to the log, truncated on every call, and stderr joins
    // stdout, so a failure shows only the failing command's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // posix_spawnp searches PATH for openssl; a nonzero rc means it could not be started at all.
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    std::string command;
    for (const auto& a : all) {
        command += a + " ";
    }
    if (rc != 0) {
        return "cannot start: " + command;
    }
    // A nonzero result from ReapChild for the child counts as a failed command.
    if (ReapChild(pid, true) != 0) {
        return "failed: " + command + "\n" + ReadFile(log);
    }
    return {};
}

class CertificateMaker {
public:
    explicit CertificateMaker(std::string dir) : dir_(std::move(dir)) {}

    // A self-signed CA certificate with its key.
    std::string MakeCa(const std::string& stem, const std::string& commonName) {
        // An EC P-256 key without a passphrase, valid 30 days, in a certificate marked as a CA
        // that may sign certificates and CRLs.
        return RunOpenssl({"req",
                           "-x509",
                           "-new",
                           "-newkey",
                           "ec",
                           "-pkeyopt",
                           "ec_paramgen_curve:prime256v1",
                           "-nodes",
                           "-keyout",
                           dir_ + stem + ".key",
                           "-out",
                           dir_ + stem + ".pem",
                           "-days",
                           "30",
                           "-subj",
                           "/CN=" + commonName,
                           "-addext",
                           "basicConstraints=critical,CA:TRUE",
                           "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"},
                          dir_ + "openssl.log");
    }

    // A server certificate for the subjectAltName list, signed by the CA stored under caStem.
    std::string MakeServer(const std::string& stem, const std::string& caStem, const std::string& altNames,
                           int serial) {
        // The extension file gives the certificate its names and limits it to server
        // authentication.
        std::string ext = dir_ + stem + ".ext";
        if (!WriteFile(ext, "subjectAltName=" + altNames +
                                "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                "extendedKeyUsage=serverAuth\n")) {
            return "cannot write " + ext;
        }
        std::string err = RunOpenssl(
            {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir_ + stem + ".key", "-out", dir_ + stem + ".csr", "-subj", "/CN=" + stem},
            dir_ + "openssl.log");
        if (!err.empty()) {
            return err;
        }
        // Signs the request with the CA's key; the caller's serials keep the two certificates
        // under "ca" distinct.
        return RunOpenssl({"x509", "-req", "-in", dir_ + stem + ".csr", "-CA", dir_ + caStem + ".pem",
                           "-CAkey", dir_ + caStem + ".key", "-set_serial", std::to_string(serial), "-days",
                           "30", "-extfile", ext, "-out", dir_ + stem + ".pem"},
                          dir_ + "openssl.log");
    }

private:
    std::string dir_;
};

struct Holder {
    TestCa ca;
    ~Holder() {
        if (!ca.dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(ca.dir, ec);
        }
    }
};

void Make(TestCa& ca) {
    std::string base = std::filesystem::temp_directory_path().string() + "/orvex-ca-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) {
        ca.error = "cannot make a folder for the test CA";
        return;
    }
    // nginx workers may run as another user; the keys are throw-away.
    ::chmod(base.c_str(), 0755);
    ca.dir = base + "/";
    CertificateMaker maker(ca.dir);
    // All five calls run, left to right, before the loop starts, since a braced list is built
    // first; the loop then reports the first error in that order, and each CA is made before the
    // certificates it signs.
    for (std::string err :
         {maker.MakeCa("ca", "Orvex Test Root"), maker.MakeCa("other-ca", "Orvex Stranger Root"),
          maker.MakeServer("trusted", "ca", "IP:127.0.0.1,DNS:localhost", 1001),
          maker.MakeServer("untrusted", "other-ca", "IP:127.0.0.1,DNS:localhost", 1002),
          maker.MakeServer("wrong-host", "ca", "DNS:other.invalid", 1003)}) {
        if (!err.empty()) {
            ca.error = err;
            return;
        }
    }
    for (const char* stem : {"trusted", "untrusted", "wrong-host"}) {
        ::chmod((ca.dir + stem + ".key").c_str(), 0644);
    }
    ca.caFile = ca.dir + "ca.pem";
    ca.caPem = ReadFile(ca.caFile);
    ca.otherCaFile = ca.dir + "other-ca.pem";
    ca.otherCaPem = ReadFile(ca.otherCaFile);
    ca.trusted = {ca.dir + "trusted.pem", ca.dir + "trusted.key"};
    ca.untrusted = {ca.dir + "untrusted.pem", ca.dir + "untrusted.key"};
    ca.wrongHost = {ca.dir + "wrong-host.pem", ca.dir + "wrong-host.key"};
    // ok checks only that both CA files read back non-empty.
    ca.ok = !ca.caPem.empty() && !ca.otherCaPem.empty();
    if (!ca.ok) {
        ca.error = "openssl wrote no CA certificate";
    }
}

// Overrides must outrank the product's set and earlier overrides.
std::atomic<int> g_nextPriority{100000};

}  // namespace

const TestCa& GetTestCa() {
    static Holder holder;
    static std::once_flag once;
    // call_once builds the set once even when several threads ask; a failed build stays failed for
    // the process.
    std::call_once(once, [] { Make(holder.ca); });
    return holder.ca;
}

struct ScopedTestCaTrust::Impl {
    std::string bytes;
    ResourceEntry entry{};
};

ScopedTestCaTrust::ScopedTestCaTrust() : ScopedTestCaTrust(GetTestCa().caPem) {}

ScopedTestCaTrust::ScopedTestCaTrust(std::string pem) : impl_(std::make_unique<Impl>()) {
    impl_->bytes = std::move(pem);
    // The stored bytes end in a zero byte that the registered size leaves out: a 600-byte PEM is
    // stored as 601 bytes with size 600.
    impl_->bytes.push_back('\0');  // resources are followed by one zero byte
    impl_->entry = {6085, "CRT", reinterpret_cast<const unsigned char*>(impl_->bytes.data()),
                    impl_->bytes.size() - 1};
    // Each instance takes a higher priority than the previous one, so the newest of nested
    // instances wins.
    RegisterResourceTable(&impl_->entry, 1, g_nextPriority++);
}

ScopedTestCaTrust::~ScopedTestCaTrust() {
    // Unregisters by the entry's address, which stays fixed because Impl lives on the heap.
    UnregisterResourceTable(&impl_->entry);
}

}  // namespace orvex::test
