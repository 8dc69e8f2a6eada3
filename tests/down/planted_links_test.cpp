// The engine's own files beside a download against a link planted where each of them goes (another
// user can do that in a folder they can write): the call fails or goes on without that file, and
// what the link names is left exactly as it was, existing or not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "down/include/nn_down.h"
#include "platform/files.h"
#include "tests/down/block_test_util.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::Nginx;
using test::NginxServer;
using test::PatternBytes;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr const char* kVictimText = "not the engine's to touch\n";

enum class Call { kBlock, kHttps };

struct LinkRow {
    const char* name;
    Call call;
    const char* file;  // where the link is planted, beside the download
    int result;        // what the call returns
};

const LinkRow kRows[] = {
    {"block target", Call::kBlock, "f.bin", 0},
    // Without its log the transfer still runs, as it does when a log cannot be made.
    {"block progress log", Call::kBlock, "f.bin.dat", 1},
    {"HTTPS partial copy", Call::kHttps, "f.bin.bv!", 0},
};

TEST(PlantedLinks, NoEngineFileIsOpenedThroughALink) {
    TempDir root;
    const std::string content = PatternBytes(300000, 21);
    ASSERT_TRUE(WriteFile(root / "f.bin", content));
    NginxServer server = NginxServer::Http(root.path());
    Nginx nginx({server});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    for (const LinkRow& row : kRows) {
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (dangling ? ", dangling link" : ", link to a file"));
            TempDir out;
            TempDir elsewhere;
            const std::string victim = elsewhere / "victim";
            if (!dangling) {
                ASSERT_TRUE(WriteFile(victim, kVictimText));
            }
            ASSERT_EQ(::symlink(victim.c_str(), (out / row.file).c_str()), 0);
            // The HTTPS call needs no server to reach its partial copy: the copy is made (or refused)
            // before any transfer starts, and a port without a listener fails the transfer itself.
            const std::string list =
                row.call == Call::kBlock ? nginx.Url(0, "f.bin") + "\r\n" : "https://127.0.0.1:1/f.bin\r\n";
            auto run = std::async(std::launch::async, [&] {
                return row.call == Call::kBlock
                           ? NN_Down_n1(list.c_str(), out.path().c_str(), nullptr, 61, 100)
                           : NN_Down_nn(list.c_str(), out.path().c_str(), nullptr, 61, 500);
            });
            if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << "still running after 60 s";
                NN_Stop(61);
            }
            EXPECT_EQ(run.get(), row.result);
            if (dangling) {
                EXPECT_FALSE(FileExists(victim)) << "nothing is made where the link points";
            } else {
                EXPECT_EQ(ReadFile(victim), kVictimText);
            }
            if (row.result == 1) {
                EXPECT_TRUE(ReadFile(out / "f.bin") == content);
            }
        }
    }
}

}  // namespace
}  // namespace orvex
