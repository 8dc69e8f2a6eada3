// NN_Down_nn's HTTPS transfers against a loopback nginx over TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "down/curl_length.h"
#include "down/engine.h"
#include "down/file_task.h"
#include "platform/files.h"
#include "tests/down/https_fixture.h"
#include "tests/down/log_capture.h"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;

std::vector<NginxAccess> Gets(const std::vector<NginxAccess>& all) {
    std::vector<NginxAccess> out;
    for (const auto& a : all) {
        if (a.method == "GET") {
            out.push_back(a);
        }
    }
    return out;
}

struct ListCase {
    const char* label;
    std::string list;  // "A" and "B" stand for the two files' URLs
    int result;
    bool aDownloaded;
    bool bDownloaded;
    const char* log;  // expected engine line, or nullptr
};

class HttpsListTest : public HttpsTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(HttpsListTest, DownloadsTheEntriesUpToTheFirstBadOne) {
    const ListCase& c = GetParam();
    std::string a = Serve("a.bin", RandomBytes(70000, 1));
    std::string b = Serve("b.bin", RandomBytes(90001, 2));
    std::string list = c.list;
    for (auto [key, url] : {std::pair{"A", Url("a.bin")}, std::pair{"B", Url("b.bin")}}) {
        for (auto at = list.find(key); at != std::string::npos; at = list.find(key)) {
            list.replace(at, 1, url);
        }
    }
    LogCapture log;
    EXPECT_EQ(Download(list), c.result);
    EXPECT_EQ(FileExists(downloads / "a.bin"), c.aDownloaded);
    EXPECT_EQ(FileExists(downloads / "b.bin"), c.bDownloaded);
    if (c.aDownloaded) {
        EXPECT_EQ(ReadFile(downloads / "a.bin"), a);
    }
    if (c.bDownloaded) {
        EXPECT_EQ(ReadFile(downloads / "b.bin"), b);
    }
    EXPECT_FALSE(FileExists(downloads / "a.bin.bv!"));
    EXPECT_FALSE(FileExists(downloads / "b.bin.bv!"));
    // Each file is measured once: the transfer starts from the answer the list's query got.
    const auto all = nginx->Accesses(0);
    for (auto [uri, downloaded] : {std::pair{"/a.bin", c.aDownloaded}, std::pair{"/b.bin", c.bDownloaded}}) {
        if (downloaded) {
            EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                    [&](const NginxAccess& a) { return a.method == "HEAD" && a.uri == uri; }),
                      1)
                << uri;
        }
    }
    if (c.log != nullptr) {
        EXPECT_EQ(log.Count(c.log), 1) << ::testing::PrintToString(log.Messages());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HttpsListTest,
    ::testing::Values(
        ListCase{"BothEndsLineEnded", "A\r\nB\r\n", 1, true, true, nullptr},
        ListCase{"LastWithoutLineEnd", "A\r\nB", 1, true, true, nullptr},
        ListCase{"SecondWithoutSlash", "A\r\nb.bin", 1, true, false, nullptr},
        ListCase{"SlashlessEntryEndsTheList", "A\r\nb.bin\r\nB\r\n", 1, true, false, "input szUrl error\n"},
        ListCase{"OverlongEntryEndsTheList", "A\r\nhttps://x/" + std::string(2040, 'x') + "\r\nB\r\n", 1,
                 true, false, "input szUrl error\n"},
        ListCase{"FirstEntryBad", "a.bin\r\nB\r\n", 0, false, false, "input szUrl error\n"},
        ListCase{"NoLineEndAtAll", "A", 0, false, false, "no find \\r\\n\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// A temporary file holding the start of the file makes the request resume at its length, and the
// posted records count the whole file from there.
TEST_F(HttpsTest, ResumesFromTheTemporaryFilesLength) {
    std::string source = Serve("aldmoor.7z", RandomBytes(3000000, 3));
    ASSERT_TRUE(WriteFile(downloads / "aldmoor.7z.bv!", source.substr(0, 1000000)));
    PostedRecords posted;
    NN_NotifyTarget target = posted.Target();

    ASSERT_EQ(Download(UrlList({Url("aldmoor.7z")}), &target), 1);

    EXPECT_EQ(ReadFile(downloads / "aldmoor.7z"), source);
    EXPECT_FALSE(FileExists(downloads / "aldmoor.7z.bv!"));
    auto gets = Gets(nginx->WaitForAccesses(0, 2));
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, "bytes=1000000-");
    EXPECT_EQ(gets[0].status, 206);
    EXPECT_EQ(gets[0].bytesSent, 2000000);

    auto posts = posted.Posts();
    ASSERT_FALSE(posts.empty());
    for (const auto& p : posts) {
        EXPECT_EQ(p.message, WM_ENGINE_PROGRESS);
        EXPECT_EQ(p.tag, 999);
        EXPECT_EQ(p.size, sizeof(NN_CurlJob));
        EXPECT_EQ(p.job.kind, NN_JOB_KIND_ARCHIVE);
        EXPECT_EQ(p.job.localLength, 1000000);
        EXPECT_GE(p.job.current, 1000000);
        EXPECT_LE(p.job.current, 3000000);
        EXPECT_EQ(p.job.remoteLength, 3000000.0);
        EXPECT_EQ(std::string(p.job.url), Url("aldmoor.7z"));
        EXPECT_EQ(std::string(p.job.tempPath), downloads / "aldmoor.7z.bv!");
        EXPECT_EQ(std::string(p.job.finalPath), downloads / "aldmoor.7z");
    }
    // The first report comes at once and already counts the resumed part: at least a third.
    EXPECT_GE(posts.front().job.lastPercent, 33);
}

// A temporary file that already holds every byte completes without a body (the server answers 416).
TEST_F(HttpsTest, CompleteTemporaryFileIsRenamed) {
    std::string source = Serve("glim.pkd", RandomBytes(50000, 4));
    ASSERT_TRUE(WriteFile(downloads / "glim.pkd.bv!", source));
    testing::internal::CaptureStderr();
    EXPECT_EQ(Download(UrlList({Url("glim.pkd")})), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("curl_easy_perform() failed"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(downloads / "glim.pkd"), source);
    EXPECT_FALSE(FileExists(downloads / "glim.pkd.bv!"));
}

struct FinalFileCase {
    const char* label;
    std::size_t existingLength;
    bool fetched;  // whether the server is asked for the body
};

class HttpsFinalFileTest : public HttpsTest, public ::testing::WithParamInterface<FinalFileCase> {};

// A final file of the listed length is taken as complete, whatever it holds; one of another length
// is deleted and fetched again.
TEST_P(HttpsFinalFileTest, FinalFileOfListedLengthIsLeftAlone) {
    const FinalFileCase& c = GetParam();
    std::string source = Serve("data.pkd", RandomBytes(40000, 5));
    std::string existing(c.existingLength, 'z');
    ASSERT_TRUE(WriteFile(downloads / "data.pkd", existing));

    EXPECT_EQ(Download(UrlList({Url("data.pkd")})), 1);

    EXPECT_EQ(ReadFile(downloads / "data.pkd"), c.fetched ? source : existing);
    EXPECT_FALSE(FileExists(downloads / "data.pkd.bv!"));
    auto all = nginx->WaitForAccesses(0, c.fetched ? 3 : 1);
    EXPECT_EQ(Gets(all).size(), c.fetched ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(FinalFiles, HttpsFinalFileTest,
                         ::testing::Values(FinalFileCase{"SameLength", 40000, false},
                                           FinalFileCase{"Shorter", 100, true},
                                           FinalFileCase{"Longer", 50000, true},
                                           FinalFileCase{"Empty", 0, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Trust comes only from the embedded roots: a server whose certificate chains elsewhere or names
// another host fails, leaves no final file and keeps the temporary file as it was; a trusted
// server then resumes it.
struct TrustCase {
    const char* label;
    NginxTls tls;
    bool trustOtherCaOnly;  // embed the stranger CA instead of the test CA
};

class HttpsTrustTest : public HttpsTest, public ::testing::WithParamInterface<TrustCase> {
protected:
    void SetUp() override { StartServers({NginxServer::Https(), NginxServer::Https({}, GetParam().tls)}); }
};

TEST_P(HttpsTrustTest, UntrustedPeerFailsAndTheNextCallResumes) {
    std::string source = Serve("glim_1.pkd", RandomBytes(800000, 6));
    ASSERT_TRUE(WriteFile(downloads / "glim_1.pkd.bv!", source.substr(0, 300000)));
    {
        std::unique_ptr<ScopedTestCaTrust> other;
        if (GetParam().trustOtherCaOnly) {
            other = std::make_unique<ScopedTestCaTrust>(GetTestCa().otherCaPem);
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(Download(UrlList({Url("glim_1.pkd", 1)})), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(downloads / "glim_1.pkd.bv!, get remote file length error\n"), std::string::npos)
            << out;
    }
    EXPECT_FALSE(FileExists(downloads / "glim_1.pkd"));
    EXPECT_EQ(ReadFile(downloads / "glim_1.pkd.bv!"), source.substr(0, 300000));
    EXPECT_TRUE(nginx->Accesses(1).empty()) << "no request may pass an unverified handshake";

    EXPECT_EQ(Download(UrlList({Url("glim_1.pkd", 0)})), 1);
    EXPECT_EQ(ReadFile(downloads / "glim_1.pkd"), source);
    auto gets = Gets(nginx->WaitForAccesses(0, 3));
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, "bytes=300000-");
}

INSTANTIATE_TEST_SUITE_P(Peers, HttpsTrustTest,
                         ::testing::Values(TrustCase{"UntrustedCa", NginxTls::Untrusted, false},
                                           TrustCase{"WrongHostName", NginxTls::WrongHost, false},
                                           TrustCase{"RootsWithoutTheServersCa", NginxTls::Trusted, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A stop during the transfers ends each of them at its next progress call; the temporary files
// stay and the next call completes them from where they ended.
class HttpsStopTest : public HttpsTest {
protected:
    void SetUp() override {
        StartServers({NginxServer::Https().WithLimitRate("200k"), NginxServer::Https()});
    }
};

TEST_F(HttpsStopTest, StopReturnsStoppedAndTheNextCallCompletes) {
    const std::vector<std::string> names = {"glim.pkd", "data.pkd", "glim_1.pkd"};
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < names.size(); ++i) {
        sources.push_back(Serve(names[i], RandomBytes(3000000, 10 + static_cast<unsigned>(i))));
    }
    std::string slowList;
    std::string fastList;
    for (const auto& n : names) {
        slowList += Url(n, 0) + "\r\n";
        fastList += Url(n, 1) + "\r\n";
    }
    auto running = std::async(std::launch::async, [&] { return Download(slowList, nullptr, 41); });
    // Wait until every file has bytes on disk, then stop.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto allStarted = [&] {
        for (const auto& n : names) {
            if (FileLength(downloads / (n + ".bv!")) <= 0) {
                return false;
            }
        }
        return true;
    };
    while (!allStarted() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(allStarted());
    EXPECT_EQ(NN_Stop(41), 1);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.get(), NN_DOWN_STOPPED);

    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_FALSE(FileExists(downloads / names[i]));
        std::int64_t length = FileLength(downloads / (names[i] + ".bv!"));
        EXPECT_GT(length, 0);
        EXPECT_LT(length, 3000000);
        EXPECT_EQ(ReadFile(downloads / (names[i] + ".bv!")),
                  sources[i].substr(0, static_cast<std::size_t>(length)));
        kept.push_back(length);
    }

    EXPECT_EQ(Download(fastList, nullptr, 42), 1);
    auto gets = Gets(nginx->WaitForAccesses(1, 3 * names.size()));
    ASSERT_EQ(gets.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(ReadFile(downloads / names[i]), sources[i]);
        bool resumed = false;
        for (const auto& g : gets) {
            resumed =
                resumed || (g.uri == "/" + names[i] && g.range == "bytes=" + std::to_string(kept[i]) + "-");
        }
        EXPECT_TRUE(resumed) << names[i];
    }
}

// Every file has a thread of its own, with no limit on their number.
TEST_F(HttpsTest, HundredFilesInOneList) {
    std::string list;
    std::vector<std::string> sources;
    for (int i = 0; i < 100; ++i) {
        std::string name = "f" + std::to_string(i) + ".bin";
        sources.push_back(Serve(name, RandomBytes(20000 + static_cast<std::size_t>(i), 100 + i)));
        list += Url(name) + "\r\n";
    }
    EXPECT_EQ(Download(list), 1);
    for (int i = 0; i < 100; ++i) {
        std::string name = "f" + std::to_string(i) + ".bin";
        EXPECT_EQ(ReadFile(downloads / name), sources[static_cast<std::size_t>(i)]) << name;
        EXPECT_FALSE(FileExists(downloads / (name + ".bv!")));
    }
}

// Redirects × what the download folder already holds. The length query and the transfer follow
// the same chain (at most 5 redirects, HTTPS to HTTPS only) and measure the same final answer; a
// loop or a step down to plain HTTP ends the attempt at once and leaves the temporary as it was.
// A temporary of the file's length without a kept validator proves nothing and is fetched again.
enum class Route { kDirect, k301, k302, kLoop, kToHttp };
enum class Start { kFresh, kPartial, kFullWithoutValidator };

struct RedirectCase {
    const char* label;
    Route route;
    Start start;
};

class HttpsRedirectTest : public HttpsTest, public ::testing::WithParamInterface<RedirectCase> {
protected:
    void SetUp() override {
        StartServers({NginxServer::Https().WithExtra(
            "location /r301/ { return 301 /big.bin; }\n"
            "location /r302/ { return 302 /big.bin; }\n"
            "location /loop/ { return 302 /loop/big.bin; }\n"
            "location /plain/ { return 302 http://$host:$server_port/big.bin; }\n")});
    }
};

TEST_P(HttpsRedirectTest, TheFileIsWholeOrTheAttemptEndsAtOnce) {
    const RedirectCase c = GetParam();
    constexpr std::size_t kSize = 600000;
    constexpr std::size_t kKept = 250000;
    const std::string source = Serve("big.bin", RandomBytes(kSize, 71));
    const std::string temp = downloads / "big.bin.bv!";
    std::string before;
    if (c.start == Start::kPartial) {
        before = source.substr(0, kKept);
    } else if (c.start == Start::kFullWithoutValidator) {
        before = std::string(kSize, '\0');
    }
    if (c.start != Start::kFresh) {
        ASSERT_TRUE(WriteFile(temp, before));
    }
    static const char* const kPaths[] = {"big.bin", "r301/big.bin", "r302/big.bin", "loop/big.bin",
                                         "plain/big.bin"};
    const std::string url = Url(kPaths[static_cast<int>(c.route)]);

    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    const int result = Download(UrlList({url}));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto all = nginx->Accesses(0);
    const auto gets = Gets(all);

    if (c.route == Route::kLoop || c.route == Route::kToHttp) {
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(FileExists(downloads / "big.bin"));
        EXPECT_EQ(ReadFile(temp), before) << "a failed chain must not touch the temporary";
        // Two length queries (the list's and the transfer's), each of at most 1 + 5 requests.
        EXPECT_LE(all.size(), 12u);
        for (const auto& a : all) {
            EXPECT_NE(a.uri, "/big.bin") << "nothing may be fetched at the end of a refused chain";
        }
        EXPECT_NE(err.find(c.route == Route::kLoop ? "redirect loop" : "away from HTTPS"), std::string::npos)
            << err;
        EXPECT_LT(took, 10.0);
        return;
    }
    EXPECT_EQ(result, 1) << err;
    EXPECT_EQ(ReadFile(downloads / "big.bin"), source);
    EXPECT_FALSE(FileExists(temp));
    EXPECT_FALSE(FileExists(temp + ".tag"));
    // One length query, its redirects followed once; one transfer, straight to the answer it ended on.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const NginxAccess& a) { return a.method == "HEAD"; }),
              c.route == Route::kDirect ? 1 : 2);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].uri, "/big.bin");
    if (c.start == Start::kPartial) {
        EXPECT_EQ(gets[0].range, "bytes=" + std::to_string(kKept) + "-");
        EXPECT_EQ(gets[0].status, 206);
    } else {
        EXPECT_EQ(gets[0].range, "");
        EXPECT_EQ(gets[0].status, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, HttpsRedirectTest,
    ::testing::Values(
        RedirectCase{"DirectFresh", Route::kDirect, Start::kFresh},
        RedirectCase{"DirectPartial", Route::kDirect, Start::kPartial},
        RedirectCase{"DirectFullWithoutValidator", Route::kDirect, Start::kFullWithoutValidator},
        RedirectCase{"Moved301Fresh", Route::k301, Start::kFresh},
        RedirectCase{"Moved301Partial", Route::k301, Start::kPartial},
        RedirectCase{"Moved301FullWithoutValidator", Route::k301, Start::kFullWithoutValidator},
        RedirectCase{"Found302Fresh", Route::k302, Start::kFresh},
        RedirectCase{"Found302Partial", Route::k302, Start::kPartial},
        RedirectCase{"Found302FullWithoutValidator", Route::k302, Start::kFullWithoutValidator},
        RedirectCase{"LoopFresh", Route::kLoop, Start::kFresh},
        RedirectCase{"LoopPartial", Route::kLoop, Start::kPartial},
        RedirectCase{"LoopFullWithoutValidator", Route::kLoop, Start::kFullWithoutValidator},
        RedirectCase{"ToHttpFresh", Route::kToHttp, Start::kFresh},
        RedirectCase{"ToHttpPartial", Route::kToHttp, Start::kPartial},
        RedirectCase{"ToHttpFullWithoutValidator", Route::kToHttp, Start::kFullWithoutValidator}),
    [](const auto& info) { return std::string(info.param.label); });

// A link planted where one of the transfer's own files goes is never followed: what it names keeps
// its bytes. A link at the temporary fails the file (nothing is written for it); a link at the
// validator's place is replaced by a file of the transfer's own and never read.
struct PlantedLinkCase {
    const char* label;
    const char* linkSuffix;  // appended to the temporary's path
    bool partial;            // the temporary holds the file's first bytes
    int result;
};

class HttpsPlantedLinkTest : public HttpsTest, public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(HttpsPlantedLinkTest, WhatTheLinkNamesIsLeftAlone) {
    const PlantedLinkCase c = GetParam();
    const std::string source = Serve("glim.pkd", RandomBytes(300000, 81));
    TempDir elsewhere;
    const std::string victim = elsewhere / "victim";
    const std::string victimBytes = "\"not-the-servers-tag\"";
    ASSERT_TRUE(WriteFile(victim, victimBytes));
    const std::string temp = downloads / "glim.pkd.bv!";
    if (c.partial) {
        ASSERT_TRUE(WriteFile(temp, source.substr(0, 100000)));
    }
    const std::string link = temp + c.linkSuffix;
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

    EXPECT_EQ(Download(UrlList({Url("glim.pkd")})), c.result);
    EXPECT_EQ(ReadFile(victim), victimBytes);
    if (c.result == 1) {
        EXPECT_EQ(ReadFile(downloads / "glim.pkd"), source);
        // The validator was not taken from what the link named.
        for (const auto& get : Gets(nginx->Accesses(0))) {
            EXPECT_EQ(get.status, c.partial ? 206 : 200);
        }
    } else {
        EXPECT_FALSE(FileExists(downloads / "glim.pkd"));
        EXPECT_TRUE(Gets(nginx->Accesses(0)).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Links, HttpsPlantedLinkTest,
                         ::testing::Values(PlantedLinkCase{"AtTheTemporary", "", false, 0},
                                           PlantedLinkCase{"AtTheValidatorFresh", ".tag", false, 1},
                                           PlantedLinkCase{"AtTheValidatorPartial", ".tag", true, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// A missing file's error page is not the file: the length query fails and nothing is renamed.
TEST_F(HttpsTest, MissingFileFailsWithoutAFinalFile) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(CurlGetLength(Url("absent.bin").c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("curl_easy_perform() failed:  "), std::string::npos) << err;

    EXPECT_EQ(Download(UrlList({Url("absent.bin")})), 0);
    EXPECT_FALSE(FileExists(downloads / "absent.bin"));
    EXPECT_EQ(FileLength(downloads / "absent.bin.bv!"), 0);
}

// A server that measures the file but then refuses it: its error page never reaches the
// temporary file, whose bytes stay the start of the real file.
class HttpsErrorPageTest : public HttpsTest {
protected:
    void SetUp() override {
        StartServers({NginxServer::Https().WithExtra(
            "location = /refused.bin { if ($request_method = GET) { return 404; } }")});
    }
};

TEST_F(HttpsErrorPageTest, ErrorPageIsNotWrittenToTheTemporaryFile) {
    std::string source = Serve("refused.bin", RandomBytes(60000, 12));
    ASSERT_TRUE(WriteFile(downloads / "refused.bin.bv!", source.substr(0, 1000)));
    EXPECT_EQ(Download(UrlList({Url("refused.bin")})), 0);
    EXPECT_FALSE(FileExists(downloads / "refused.bin"));
    EXPECT_EQ(ReadFile(downloads / "refused.bin.bv!"), source.substr(0, 1000));
    auto gets = Gets(nginx->WaitForAccesses(0, 3));
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].status, 404);
}

TEST_F(HttpsTest, LengthQueries) {
    Serve("sized.bin", RandomBytes(123457, 8));
    EXPECT_EQ(CurlGetLength(Url("sized.bin").c_str()), 123457.0);
    EXPECT_EQ(CurlGetLengthQuiet(Url("sized.bin", 0).c_str()), 123457.0);
    EXPECT_EQ(CurlGetLengthQuiet(nginx->Url(0, "sized.bin", "localhost").c_str()), 123457.0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CurlGetLengthQuiet(Url("absent.bin").c_str()), -1);
    EXPECT_EQ(CurlGetLengthQuiet("https://127.0.0.1:1/x.bin"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Input the task refuses before any transfer, with its engine log line.
struct InputCase {
    const char* label;
    const char* list;       // nullptr passes no list
    const char* directory;  // nullptr passes no folder; "@file" names a regular file's sub-folder
    const char* log;
};

class HttpsInputTest : public ::testing::TestWithParam<InputCase> {};

TEST_P(HttpsInputTest, RefusedWithItsLogLine) {
    const InputCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "plain", "x"));
    std::string folder = c.directory == nullptr ? "" : c.directory;
    if (folder == "@file") {
        folder = dir / "plain/sub";
    } else if (folder == "@dir") {
        folder = dir.path();
    }
    CDownNN task(3);
    LogCapture log;
    EXPECT_EQ(RunFileTask(&task, c.list, c.directory == nullptr ? nullptr : folder.c_str(), nullptr, 3), 0);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.log});
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, HttpsInputTest,
    ::testing::Values(InputCase{"NoList", nullptr, "@dir", "input null\n"},
                      InputCase{"NoFolder", "https://127.0.0.1:1/a.bin\r\n", nullptr, "input null\n"},
                      InputCase{"EmptyFolder", "https://127.0.0.1:1/a.bin\r\n", "", "input szPath error\n"},
                      InputCase{"FolderUnderAFile", "https://127.0.0.1:1/a.bin\r\n", "@file",
                                "JudgeDir error\n"},
                      InputCase{"NoLineEnd", "https://127.0.0.1:1/a.bin", "@dir", "no find \\r\\n\n"},
                      InputCase{"OnlyBadEntry", "a.bin\r\n", "@dir", "input szUrl error\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// A temporary name that cannot be opened as a file stops the task before any transfer starts.
TEST_F(HttpsTest, TemporaryFileThatCannotBeMadeFailsTheTask) {
    Serve("a.bin", RandomBytes(1000, 9));
    std::filesystem::create_directory(downloads / "a.bin.bv!");
    LogCapture log;
    EXPECT_EQ(Download(UrlList({Url("a.bin")})), 0);
    EXPECT_EQ(log.Count("CreateFile error: 21\n"), 1) << ::testing::PrintToString(log.Messages());
    EXPECT_FALSE(FileExists(downloads / "a.bin"));
}

// A stop raised before the transfers start leaves no file behind and reports the stop.
TEST_F(HttpsTest, StopDuringTheLengthQueriesTransfersNothing) {
    Serve("a.bin", RandomBytes(1000, 9));
    CDownNN task(5);
    task.m_stop = 1;
    EXPECT_EQ(RunFileTask(&task, UrlList({Url("a.bin")}).c_str(), downloads.path().c_str(), nullptr, 5), 0);
    EXPECT_FALSE(FileExists(downloads / "a.bin"));
    EXPECT_FALSE(FileExists(downloads / "a.bin.bv!"));
}

}  // namespace
}  // namespace orvex::test
