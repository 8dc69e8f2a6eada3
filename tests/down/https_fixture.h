// What the HTTPS transfer suites share: a loopback nginx over TLS whose certificate the embedded
// roots trust, a served folder and a download folder, and a notify target that keeps every posted
// record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "down/include/nn_down.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace orvex::test {

inline std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

// "a\r\nb\r\n..." with the last line end left out when asked.
inline std::string UrlList(std::initializer_list<std::string> urls, bool lastLineEnd = true) {
    std::string list;
    for (const auto& u : urls) {
        list += u + "\r\n";
    }
    if (!lastLineEnd && !list.empty()) {
        list.resize(list.size() - 2);
    }
    return list;
}

inline std::int64_t FileLength(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return -1;
    }
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fclose(f);
    return n;
}

// A notify target whose post keeps a copy of every record, as a window's queue would.
class PostedRecords {
public:
    struct Post {
        unsigned message;
        std::size_t size;
        int tag;
        NN_CurlJob job;
    };

    NN_NotifyTarget Target() { return {this, &PostedRecords::OnPost, nullptr}; }

    std::vector<Post> Posts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return posts_;
    }

private:
    static void OnPost(void* context, unsigned message, const void* record, std::size_t size, int tag) {
        auto* self = static_cast<PostedRecords*>(context);
        Post p{message, size, tag, {}};
        if (record != nullptr && size == sizeof(NN_CurlJob)) {
            p.job = *static_cast<const NN_CurlJob*>(record);
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->posts_.push_back(p);
    }

    mutable std::mutex mutex_;
    std::vector<Post> posts_;
};

// Server 0: TLS with the trusted certificate; more servers as the test asks. Everything serves
// served.path().
class HttpsTest : public ::testing::Test {
protected:
    void StartServers(std::vector<NginxServer> servers, std::string httpDirectives = {}) {
        ASSERT_TRUE(GetTestCa().ok) << GetTestCa().error;
        for (auto& s : servers) {
            if (s.root.empty()) {
                s.root = served.path();
            }
        }
        nginx = std::make_unique<Nginx>(std::move(servers), std::move(httpDirectives));
        ASSERT_TRUE(nginx->ok()) << nginx->error();
    }
    void SetUp() override { StartServers({NginxServer::Https()}); }

    std::string Serve(const std::string& name, const std::string& bytes) {
        EXPECT_TRUE(WriteFile(served / name, bytes));
        return bytes;
    }
    std::string Url(const std::string& name, std::size_t server = 0) const {
        return nginx->Url(server, name);
    }

    // NN_Down_nn into the download folder.
    int Download(const std::string& list, const NN_NotifyTarget* notify = nullptr, int id = 7) {
        return NN_Down_nn(list.c_str(), downloads.path().c_str(), notify, id, 500);
    }

    ScopedTestCaTrust trust;
    TempDir served;
    TempDir downloads;
    std::unique_ptr<Nginx> nginx;
};

}  // namespace orvex::test
