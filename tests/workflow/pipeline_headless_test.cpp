// The console driver: a configuration file in place of the embedded one, a whole installation
// against loopback hosts, and the exit code that tells a script what happened. Each run is a child
// process, as the program is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "down/include/nn_down.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/keystore.h"
#include "platform/text.h"
#include "tests/faults/child_process.h"
#include "tests/support/child.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/proxy_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/telemetry/stats_receiver_process.h"
#include "tools/headless/headless.h"
#include "tools/release-gen/release_gen.h"
#include "workflow/archive_index.h"
#include "workflow/download_list.h"
#include "workflow/file_hash.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

class Headless : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        release::ReleaseSpec spec;
        spec.gameFolder = game->path();
        spec.outFolder = tree->path();
        spec.level = 1;
        ready = release::GenerateGameFolder(game->path(), {}, &error) &&
                release::WriteRelease(spec, nullptr, &error);
        if (!ready) {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
    }

    void SetUp() override {
        ASSERT_TRUE(ready);
        ASSERT_TRUE(test::GetTestCa().ok) << test::GetTestCa().error;
        ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1), 0);
        ASSERT_TRUE(MakeDirectories(home / "config"));
        ASSERT_TRUE(test::WriteFile(home / "config/user-dirs.dirs",
                                    "XDG_DESKTOP_DIR=\"" + (home / "desktop") + "\"\n"));
        ASSERT_TRUE(keystore::CreateKey("SOFTWARE\\Brevant"));
        for (auto* root : {&first, &second}) {
            fs::copy(tree->path(), root->path(), fs::copy_options::recursive);
        }
    }

    // Both hosts; a host without HTTPS refuses every transfer but still answers "version.dat".
    // rate: the first host's HTTPS limit_rate per connection, "" for none.
    void StartHosts(bool https, const std::string& rate = {}) {
        std::vector<NginxServer> servers = {NginxServer::Http(first.path()),
                                            NginxServer::Http(second.path())};
        if (https) {
            servers.push_back(NginxServer::Https(first.path()).WithLimitRate(rate));
            servers.push_back(NginxServer::Https(second.path()));
        }
        // Each server also logs its clients' addresses (nginx's "combined" format).
        for (std::size_t i = 0; i < servers.size(); ++i) {
            servers[i].WithExtra("    access_log " + home / ("clients-" + std::to_string(i) + ".log") + ";");
        }
        nginx = std::make_unique<test::Nginx>(servers);
        ASSERT_TRUE(nginx->ok()) << nginx->error();
        // Closed ports stand for hosts without HTTPS.
        const std::string firstTls = https ? nginx->Url(2, "") : "https://127.0.0.1:9/";
        const std::string secondTls = https ? nginx->Url(3, "") : "https://127.0.0.1:9/";
        config = "[config]\ndomainurl=" + firstTls + "\nsourceip=" + secondTls +
                 "\ndomainurlhttp=" + nginx->Url(0, "") + "\nsourceiphttp=" + nginx->Url(1, "") +
                 "\ninstallpath=Games/Aldmoor\n[lnks]\nisnormal=0\nautoUpdatelnkname=奥德摩尔登录器\n"
                 "playlnkname=奥德摩尔\n";
    }

    // Runs the driver in a child process; its exit code.
    int Run(const std::string& configBytes) {
        const std::string configPath = home / "config.ini";
        EXPECT_TRUE(test::WriteFile(configPath, configBytes));
        const std::string output = home / "out.txt";
        const std::string errors = home / "err.txt";
        std::fflush(nullptr);  // nothing of this process's buffers is written again by the child
        const pid_t child = ::fork();
        if (child == 0) {
            for (const auto& [name, value] : childEnv) {
                if (value.empty()) {
                    ::unsetenv(name.c_str());
                } else {
                    ::setenv(name.c_str(), value.c_str(), 1);
                }
            }
            // The engine's log lines, for the test to read.
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) {
                ::dup2(err, 2);
            }
            test::ScopedTestCaTrust trust;
            ::setenv("TMPDIR", (home / "tmp").c_str(), 1);  // where a configuration's copy is left
            MakeDirectories(home / "tmp");
            SetFreeSpaceQuery([](const std::string&) { return std::optional<std::uint64_t>(100ull << 30); });
            // Standard output, as the program's: the extraction's item lines go there too.
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
            }
            headless::Options options;
            options.configPath = configPath;
            options.installDir = installDir;
            options.verbose = verbose;
            options.progressIntervalMs = 200;
            options.out = stdout;
            options.limitRate = limitRate;
            options.limitRateFile = limitRateFile;
            const int code = headless::RunHeadless(options);
            std::fflush(stdout);
            ::_exit(code);
        }
        childPid.store(child);
        const int status = test::WaitChildOrKill(child, std::chrono::seconds(60));
        childPid.store(-1);
        printed = test::ReadFile(output);
        logged = test::ReadFile(errors);
        return status;
    }

    std::vector<std::string> PrintedLines() const {
        std::vector<std::string> lines;
        std::istringstream in(printed);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Runs the driver while watching the second host (servers 1 and 3): when it first saw a
    // request, in seconds after the start, or -1 when it never did. The driver's exit code.
    int RunWatchingSecondHost(const std::string& configBytes, double& fallback) {
        const auto start = std::chrono::steady_clock::now();
        auto run = std::async(std::launch::async, [&] { return Run(configBytes); });
        fallback = -1;
        while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (fallback < 0 && (!nginx->Accesses(1).empty() || !nginx->Accesses(3).empty())) {
                fallback = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        }
        return run.get();
    }

public:
    // The client address of every request the four servers logged.
    std::vector<std::string> Clients() const {
        std::vector<std::string> clients;
        for (int i = 0; i < 4; ++i) {
            std::istringstream in(test::ReadFile(home / ("clients-" + std::to_string(i) + ".log")));
            for (std::string line; std::getline(in, line);) {
                clients.push_back(line.substr(0, line.find(' ')));
            }
        }
        return clients;
    }

    std::string FirstRoot() const { return first.path(); }
    std::string SecondRoot() const { return second.path(); }
    std::string TreeRoot() const { return tree->path(); }
    std::string Home() const { return home.path(); }
    std::string InstallDir() const { return installDir; }
    void SetInstallDir(std::string dir) { installDir = std::move(dir); }

protected:
    static inline std::unique_ptr<test::TempDir> game = std::make_unique<test::TempDir>();
    static inline std::unique_ptr<test::TempDir> tree = std::make_unique<test::TempDir>();
    static inline bool ready = false;

    test::TempDir home;
    test::TempDir first;
    test::TempDir second;
    std::string installDir = home / "Games/Aldmoor";
    std::unique_ptr<test::Nginx> nginx;
    std::string config;
    bool verbose = false;         // the next run's --verbose
    std::int64_t limitRate = -1;  // the next run's --limit-rate, in bytes per second (-1: none given)
    std::string limitRateFile;    // the next run's --limit-rate-file
    std::string printed;
    std::string logged;                                         // the child's standard error
    std::vector<std::pair<std::string, std::string>> childEnv;  // set (or, empty, unset) in the child
    std::atomic<pid_t> childPid{-1};                            // the driver while Run runs it
};

TEST_F(Headless, InstallsFromAUtf8OrAGbkConfigurationAndExitsZero) {
    StartHosts(true);
    for (const bool gbk : {false, true}) {
        SCOPED_TRACE(gbk ? "GBK" : "UTF-8");
        fs::remove_all(installDir);
        fs::remove_all(home / "desktop");
        EXPECT_EQ(Run(gbk ? Utf8ToGbk(config) : config), 0) << printed;
        EXPECT_NE(printed.find("[finished] 100%"), std::string::npos) << printed;
        EXPECT_NE(printed.find("校验文件中..."), std::string::npos) << printed;
        EXPECT_TRUE(FileExists(installDir + "/play.exe"));
        EXPECT_TRUE(FileExists(installDir + "/data_1.pkd"));
        EXPECT_FALSE(fs::exists(installDir + "/tmp_download"));
        // The link name came through the configuration's encoding intact.
        EXPECT_TRUE(fs::exists(home / "desktop/奥德摩尔.desktop"));
    }
}

// Every "phase:" line keeps the form scripts read ("phase: NAME" or "phase: NAME N%").
void ExpectPhaseLinesInTheirForm(const std::vector<std::string>& lines) {
    static const std::regex form("phase: [a-z]+( [a-z]+)?( (0|10|20|30|40|50|60|70|80|90|100)%)?");
    for (const std::string& line : lines) {
        if (line.rfind("phase:", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, form)) << line;
        }
    }
    for (const char* phase : {"phase: finishing", "phase: finished"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), phase), lines.end()) << phase;
    }
}

// By default the run names no extracted item; --verbose lists every one, each on a line of its own.
// The phase lines are the same either way.
TEST_F(Headless, ListsTheExtractedItemsOnlyWhenVerbose) {
    StartHosts(true);
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "default");
        fs::remove_all(installDir);
        fs::remove_all(home / "desktop");
        this->verbose = verbose;
        ASSERT_EQ(Run(config), 0) << printed;
        const std::vector<std::string> lines = PrintedLines();
        std::size_t files = 0;
        for (const auto& item : fs::recursive_directory_iterator(game->path())) {
            if (item.is_regular_file()) {
                const std::string line = "Extracting  " + fs::relative(item.path(), game->path()).string();
                EXPECT_EQ(std::count(lines.begin(), lines.end(), line), verbose ? 1 : 0) << line;
                ++files;
            }
        }
        EXPECT_GT(files, 2u);
        const auto itemLines = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Extracting") != std::string::npos;
        });
        EXPECT_EQ(itemLines == 0, !verbose) << printed;
        ExpectPhaseLinesInTheirForm(lines);
        EXPECT_NE(printed.find("[finished] 100%"), std::string::npos) << printed;
        EXPECT_TRUE(FileExists(installDir + "/play.exe"));
    }
}

// 10,000 files: what the run prints by default grows with its phases and tenths, not with its
// files (one line per file was 95 MB for 100,000).
TEST_F(Headless, StandardOutputOfTenThousandFilesStaysWithinThePhases) {
    test::TempDir many;
    release::GameSpec shape;
    for (std::uint64_t i = 0; i < 10000; ++i) {
        shape.dataSizes.push_back(1 + i % 97);
    }
    std::string error;
    release::ReleaseSpec spec;
    spec.gameFolder = many.path();
    spec.outFolder = FirstRoot();
    spec.level = 1;
    ASSERT_TRUE(release::GenerateGameFolder(many.path(), shape, &error)) << error;
    ASSERT_TRUE(release::WriteRelease(spec, nullptr, &error)) << error;
    fs::copy(FirstRoot(), SecondRoot(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    StartHosts(true);

    ASSERT_EQ(Run(config), 0) << printed.substr(0, 4096);
    EXPECT_TRUE(FileExists(installDir + "/data/99/9999.bin"));
    const std::vector<std::string> lines = PrintedLines();
    std::printf("[ figures ] %zu bytes, %zu lines of standard output for 10,000 files\n", printed.size(),
                lines.size());
    // About ten phases and their events, two passes of ten tenths, a progress line at each step: a
    // few hundred lines at most, where one line per file would be 10,000.
    EXPECT_LE(lines.size(), 300u) << printed.substr(0, 4096);
    EXPECT_LE(printed.size(), 32u * 1024) << printed.substr(0, 4096);
    EXPECT_EQ(printed.find(".bin"), std::string::npos) << printed.substr(0, 4096);
    ExpectPhaseLinesInTheirForm(lines);
}

TEST_F(Headless, FailuresExitWithTheLastErrorCode) {
    StartHosts(false);
    // The list cannot be fetched from either host: "25", and the window goes back to idle.
    EXPECT_EQ(Run(config), 25) << printed;
    EXPECT_NE(printed.find("not installed, error 25"), std::string::npos) << printed;
    EXPECT_FALSE(FileExists(installDir + "/play.exe"));

    EXPECT_EQ(Run("[config]\ndomainurl=https://127.0.0.1:9/\n"), 2) << printed;  // required keys missing
    EXPECT_NE(printed.find("配置文件错误！"), std::string::npos) << printed;
}

// The headless installation off the happy path. Every row holds the same invariant: exit 0 only
// when every listed file is in the install folder with its listed size and hash and the unpacked
// tree equals the game's; otherwise a non-zero status, and once the cause is mended a second run
// installs.
struct Scenario {
    const char* name;
    std::function<void(Headless&)> setUp;      // breaks something before the first run
    int exitCode;                              // of the first run
    const char* printed;                       // a text the first run prints
    std::function<void(Headless&)> mend = {};  // for a failing row: what makes the second run work
};

class HeadlessScenarios : public Headless, public ::testing::WithParamInterface<Scenario> {
protected:
    // The invariant of an exit 0: the list's files and the game tree, byte for byte.
    void ExpectEverythingInPlace() {
        const std::string list = test::ReadFile(tree->path() + "/1000/checkdownloadlist.dat");
        std::vector<ListEntry> entries;
        ParseListText(list, entries);
        ASSERT_GE(entries.size(), 5u);
        for (const ListEntry& entry : entries) {
            if (entry.name == "aldmoor.7z" || entry.name == kArchiveIndexListName) {
                continue;  // unpacked; its index vouches for it and is no file of the folder
            }
            const std::string path = installDir + "/" + entry.name;
            EXPECT_EQ(FileSize32(path), entry.size) << entry.name;
            EXPECT_EQ(FileHash(path), entry.hash) << entry.name;
        }
        std::size_t files = 0;
        for (const auto& item : fs::recursive_directory_iterator(game->path())) {
            if (item.is_regular_file()) {
                const std::string relative = fs::relative(item.path(), game->path()).string();
                EXPECT_EQ(test::ReadFile(installDir + "/" + relative), test::ReadFile(item.path().string()))
                    << relative;
                ++files;
            }
        }
        EXPECT_GT(files, 2u);
        EXPECT_FALSE(fs::exists(installDir + "/tmp_download"));
    }
};

TEST_P(HeadlessScenarios, ExitZeroOnlyWhenEveryFileIsInPlace) {
    const Scenario& row = GetParam();
    StartHosts(true);
    if (row.setUp) {
        row.setUp(*this);
    }
    const int code = Run(config);
    EXPECT_EQ(code, row.exitCode) << printed;
    EXPECT_NE(printed.find(row.printed), std::string::npos) << printed;
    if (code == 0) {
        ExpectEverythingInPlace();
        return;
    }
    EXPECT_EQ(printed.find("installed into"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("[finished]"), std::string::npos) << printed;
    ASSERT_TRUE(row.mend) << "a failing row says how it is mended";
    row.mend(*this);
    EXPECT_EQ(Run(config), 0) << printed;
    ExpectEverythingInPlace();
}

void RemoveFromHosts(Headless& h, const std::string& relative, bool both) {
    fs::remove(h.FirstRoot() + "/" + relative);
    if (both) {
        fs::remove(h.SecondRoot() + "/" + relative);
    }
}

void RestoreHosts(Headless& h) {
    for (const std::string& root : {h.FirstRoot(), h.SecondRoot()}) {
        fs::copy(h.TreeRoot(), root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
}

INSTANTIATE_TEST_SUITE_P(
    OffTheHappyPath, HeadlessScenarios,
    ::testing::Values(
        Scenario{"alternate set missing on the first host",
                 [](Headless& h) { RemoveFromHosts(h, "2/glim_1.pkd", false); }, 0, "installed into"},
        Scenario{"alternate set missing on both hosts",
                 [](Headless& h) { RemoveFromHosts(h, "2/glim_1.pkd", true); }, 11, "not installed, error 11",
                 RestoreHosts},
        Scenario{"restart after the base set completed",
                 [](Headless& h) {
                     MakeDirectories(h.InstallDir());
                     for (const char* name : {"glim.pkd", "data.pkd"}) {
                         fs::copy_file(h.TreeRoot() + "/2/" + name, h.InstallDir() + "/" + name);
                     }
                 },
                 0, "installed into"},
        Scenario{"version with a line feed and blanks",
                 [](Headless& h) {
                     for (const std::string& root : {h.FirstRoot(), h.SecondRoot()}) {
                         test::WriteFile(root + "/version.dat", "1000 \n");
                     }
                 },
                 0, "installed into"},
        Scenario{"no host gives the list",
                 [](Headless& h) { RemoveFromHosts(h, "1000/checkdownloadlist.dat", true); }, 25,
                 "无法从下载服务器获取文件列表", RestoreHosts},
        // The exit status is the workflow's own, not what a status file could keep.
        Scenario{"status file cannot be written",
                 [](Headless& h) {
                     MakeDirectories(h.InstallDir() + "/tmp_download/downinfo.ini");
                     RemoveFromHosts(h, "1000/checkdownloadlist.dat", true);
                 },
                 25, "not installed, error 25", RestoreHosts},
        Scenario{"empty folder", [](Headless& h) { h.SetInstallDir(""); }, 2, "INSTALL_DIR is empty",
                 [](Headless& h) { h.SetInstallDir(h.Home() + "/Games/Aldmoor"); }},
        Scenario{"relative folder", [](Headless& h) { h.SetInstallDir("Games/Aldmoor"); }, 1,
                 "完整的安装路径",
                 [](Headless& h) {
                     EXPECT_FALSE(fs::exists("Games"));
                     h.SetInstallDir(h.Home() + "/Games/Aldmoor");
                 }},
        Scenario{"folder inside a file",
                 [](Headless& h) {
                     test::WriteFile(h.Home() + "/file", "x");
                     h.SetInstallDir(h.Home() + "/file/Aldmoor");
                 },
                 1, "无法写入安装目录", [](Headless& h) { h.SetInstallDir(h.Home() + "/Games/Aldmoor"); }},
        Scenario{"folder too long for the download folder",
                 [](Headless& h) {
                     // Each name within the system's limit, the whole past the path limit.
                     std::string folder = h.Home();
                     while (folder.size() <= NN_MAX_DIRECTORY) {
                         folder += "/" + std::string(200, 'a');
                     }
                     h.SetInstallDir(folder);
                 },
                 1, "安装路径过长",
                 [](Headless& h) {
                     std::error_code tooLong;
                     EXPECT_FALSE(fs::exists(h.InstallDir(), tooLong));
                     h.SetInstallDir(h.Home() + "/Games/Aldmoor");
                 }}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// The first host's plain-HTTP port is closed (its HTTPS side still up): each connect to it is
// refused at once, so the installer moves on to the second host within seconds instead of waiting
// out fifteen attempts of ten seconds, and the installation completes from there.
TEST_F(Headless, AFirstHostWithItsHttpPortClosedFallsBackWithinSeconds) {
    StartHosts(true);
    int closedPort = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ::close(fd);
        closedPort = ntohs(sa.sin_port);
    }
    const std::string open = nginx->Url(0, "");
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    const std::size_t at = config.find(open);
    ASSERT_NE(at, std::string::npos);
    config.replace(at, open.size(), closed);

    double fallback = -1;
    EXPECT_EQ(RunWatchingSecondHost(config, fallback), 0) << printed;
    std::printf("[ figures ] first request to the second host after %.1f s\n", fallback);
    EXPECT_GE(fallback, 0) << "the second host was never asked";
    EXPECT_LT(fallback, 20.0);
    EXPECT_TRUE(FileExists(installDir + "/data_1.pkd"));
}

// Installations through real proxies. Each row is a whole headless installation against the two
// hosts; the proxies connect out from their own address, so the hosts' logs show which requests
// came through them.
struct ProxyRow {
    const char* name;
    test::ProxyServer::Kind kind;
    bool proxyWantsPassword;
    bool clientHasWrongPassword;
    bool noProxyNamesHosts;
    bool proxyStartsDown;
    bool viaAllProxy;  // the proxy named by all_proxy alone, else by http_proxy and https_proxy
};

constexpr const char* kProxyUser = "player";
constexpr const char* kProxyPassword = "Pw-7f3k9q";

class HeadlessProxies : public Headless, public ::testing::WithParamInterface<ProxyRow> {
protected:
    // Requests the proxy itself logged: tinyproxy's request lines, microsocks' connections.
    static std::size_t ProxyRequests(const test::ProxyServer& proxy, const char* what) {
        const std::string log = proxy.Log();
        std::size_t count = 0;
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

    // No file the run left in its home (status file, install folder, key store) holds the password.
    void ExpectPasswordNowhere() {
        EXPECT_EQ(printed.find(kProxyPassword), std::string::npos) << printed;
        EXPECT_EQ(logged.find(kProxyPassword), std::string::npos) << logged;
        for (const auto& item : fs::recursive_directory_iterator(home.path())) {
            if (item.is_regular_file()) {
                EXPECT_EQ(test::ReadFile(item.path().string()).find(kProxyPassword), std::string::npos)
                    << item.path();
            }
        }
    }

    void ExpectAllThroughProxy(const test::ProxyServer& proxy, bool http) {
        const std::vector<std::string> clients = Clients();
        EXPECT_GE(clients.size(), 5u);
        for (const std::string& client : clients) {
            EXPECT_EQ(client, test::kProxyOutgoingAddress) << "a request went past the proxy";
        }
        if (http) {
            // CONNECT for the HTTPS files, the absolute URL for the plain-HTTP release identifier.
            EXPECT_GT(ProxyRequests(proxy, "CONNECT 127.0.0.1:"), 0u) << proxy.Log();
            EXPECT_GT(ProxyRequests(proxy, "GET http://127.0.0.1:"), 0u) << proxy.Log();
        } else {
            EXPECT_GT(ProxyRequests(proxy, "connected to 127.0.0.1:"), 0u) << proxy.Log();
        }
    }
};

TEST_P(HeadlessProxies, EveryRequestTakesTheProxyOrNoneReachesTheHosts) {
    const ProxyRow& row = GetParam();
    const bool http = row.kind == test::ProxyServer::Kind::Http;
    StartHosts(true);
    test::ProxyServer proxy(row.kind, row.proxyWantsPassword ? kProxyUser : "",
                            row.proxyWantsPassword ? kProxyPassword : "");
    if (!row.proxyStartsDown) {
        ASSERT_TRUE(proxy.Start()) << proxy.error();
    }
    const std::string url = row.clientHasWrongPassword ? proxy.UrlWith(kProxyUser, "wrong") : proxy.Url();
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "ORVEX_PROXY"}) {
        childEnv.emplace_back(name, "");
    }
    if (row.viaAllProxy) {
        childEnv.emplace_back("all_proxy", url);
    } else {
        childEnv.emplace_back("http_proxy", url);
        childEnv.emplace_back("https_proxy", url);
    }
    if (row.noProxyNamesHosts) {
        childEnv.emplace_back("no_proxy", "localhost,127.0.0.1");
    }

    const int code = Run(config);
    if (row.noProxyNamesHosts) {
        EXPECT_EQ(code, 0) << printed << logged;
        const std::vector<std::string> clients = Clients();
        EXPECT_GE(clients.size(), 5u);
        for (const std::string& client : clients) {
            EXPECT_EQ(client, "127.0.0.1");
        }
        EXPECT_EQ(ProxyRequests(proxy, http ? "Request (file descriptor" : "connected to"), 0u)
            << proxy.Log();
        return;
    }
    if (!row.clientHasWrongPassword && !row.proxyStartsDown) {
        EXPECT_EQ(code, 0) << printed << logged;
        ExpectAllThroughProxy(proxy, http);
        ExpectPasswordNowhere();
        return;
    }

    // The proxy is what failed: the run says so, naming it, and nothing reached the hosts.
    const std::string named = "代理服务器 127.0.0.1:" + std::to_string(proxy.Port());
    EXPECT_NE(code, 0) << printed;
    EXPECT_NE(printed.find(named), std::string::npos) << printed;
    EXPECT_NE(logged.find(named), std::string::npos) << logged;
    EXPECT_EQ(printed.find("installed into"), std::string::npos) << printed;
    EXPECT_TRUE(Clients().empty()) << "a request went past the proxy";
    ExpectPasswordNowhere();
    if (row.clientHasWrongPassword) {
        // Refused credentials are not tried again and again.
        EXPECT_NE(printed.find("身份验证"), std::string::npos) << printed;
        EXPECT_LE(ProxyRequests(proxy, "Request (file descriptor"), 12u) << proxy.Log();
    }

    // Mended (the proxy started, the right password), a second run completes through it.
    if (row.proxyStartsDown) {
        ASSERT_TRUE(proxy.Start()) << proxy.error();
    }
    for (auto& [name, value] : childEnv) {
        if (value == url) {
            value = proxy.Url();
        }
    }
    EXPECT_EQ(Run(config), 0) << printed << logged;
    ExpectAllThroughProxy(proxy, http);
    EXPECT_TRUE(FileExists(installDir + "/data_1.pkd"));
    ExpectPasswordNowhere();
}

INSTANTIATE_TEST_SUITE_P(
    ThroughProxies, HeadlessProxies,
    ::testing::Values(
        ProxyRow{"http_proxy", test::ProxyServer::Kind::Http, false, false, false, false, false},
        ProxyRow{"http_proxy_with_password", test::ProxyServer::Kind::Http, true, false, false, false, false},
        ProxyRow{"http_proxy_wrong_password", test::ProxyServer::Kind::Http, true, true, false, false, false},
        ProxyRow{"socks5_by_all_proxy", test::ProxyServer::Kind::Socks5, false, false, false, false, true},
        ProxyRow{"socks5_with_password", test::ProxyServer::Kind::Socks5, true, false, false, false, false},
        ProxyRow{"socks5_wrong_password", test::ProxyServer::Kind::Socks5, true, true, false, false, true},
        ProxyRow{"no_proxy_names_the_hosts", test::ProxyServer::Kind::Http, false, false, true, false, false},
        ProxyRow{"http_proxy_down", test::ProxyServer::Kind::Http, false, false, false, true, false},
        ProxyRow{"socks5_proxy_down", test::ProxyServer::Kind::Socks5, true, false, false, true, true}),
    [](const ::testing::TestParamInfo<ProxyRow>& info) { return std::string(info.param.name); });

// The desktop's manual proxy setting, with no proxy in the environment: GNOME's settings read
// through GSettings' keyfile backend, as libproxy does for a GNOME session.
TEST_F(Headless, GnomeManualProxySettingIsHonouredWithoutEnvironment) {
    StartHosts(true);
    test::ProxyServer proxy(test::ProxyServer::Kind::Http);
    ASSERT_TRUE(proxy.Start()) << proxy.error();
    const std::string settings = home / "gsettings";
    ASSERT_TRUE(MakeDirectories(settings + "/glib-2.0/settings"));
    const std::string port = std::to_string(proxy.Port());
    ASSERT_TRUE(test::WriteFile(settings + "/glib-2.0/settings/keyfile",
                                "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                                "[system/proxy/http]\nhost='127.0.0.1'\nport=" +
                                    port + "\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=" + port +
                                    "\n"));
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "ORVEX_PROXY"}) {
        childEnv.emplace_back(name, "");
    }
    // GSettings reads the keyfile from the configuration folder; the run's own one stays as it is
    // for everything else, since the keyfile is the only thing it holds.
    childEnv.emplace_back("GSETTINGS_BACKEND", "keyfile");
    childEnv.emplace_back("DESKTOP_SESSION", "gnome");
    childEnv.emplace_back("XDG_CONFIG_HOME", settings);
    EXPECT_EQ(Run(config), 0) << printed << logged;
    const std::vector<std::string> clients = Clients();
    EXPECT_GE(clients.size(), 5u);
    for (const std::string& client : clients) {
        EXPECT_EQ(client, test::kProxyOutgoingAddress) << "a request went past the desktop's proxy";
    }
    const std::string log = proxy.Log();
    EXPECT_NE(log.find("CONNECT 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("GET http://127.0.0.1:"), std::string::npos) << log;
}

// A first host that fails without refusing, as the matrix met it: one that accepts and then says
// nothing (release identifier, list and archive alike), and one whose archive transfer stalls after
// a first part. The second host is asked within 20 s, and the installation completes from it.
enum class FirstHostFault { kSilent, kArchiveStalls };

class FirstHostFaults : public Headless, public ::testing::WithParamInterface<FirstHostFault> {};

TEST_P(FirstHostFaults, TheSecondHostIsAskedWithinTwentySecondsAndTheInstallCompletes) {
    StartHosts(true);
    std::unique_ptr<test::FaultServer> silent;
    std::unique_ptr<test::Nginx> stalling;
    std::string firstHttp;
    std::string firstHttps;
    std::string archivePart;  // the host whose archive transfers are counted as the first host's
    if (GetParam() == FirstHostFault::kSilent) {
        silent = std::make_unique<test::FaultServer>();
        silent->SetHandler([](const std::string&, int) { return test::Reply::Stall("", 120000); });
        firstHttp = silent->Url("/");
        firstHttps = "https" + firstHttp.substr(4);
    } else {
        const std::string archive = FirstRoot() + "/1/aldmoor.7z";
        const auto half = std::to_string(FileSize32(archive) / 2);
        stalling = std::make_unique<test::Nginx>(std::vector<test::NginxServer>{
            NginxServer::Http(FirstRoot()), NginxServer::Https(FirstRoot()).WithLimitRate("1", half)});
        ASSERT_TRUE(stalling->ok()) << stalling->error();
        firstHttp = stalling->Url(0, "");
        firstHttps = stalling->Url(1, "");
    }
    for (const auto& [from, to] :
         {std::pair{nginx->Url(0, ""), firstHttp}, std::pair{nginx->Url(2, ""), firstHttps}}) {
        const std::size_t at = config.find(from);
        ASSERT_NE(at, std::string::npos);
        config.replace(at, from.size(), to);
    }

    double fallback = -1;
    EXPECT_EQ(RunWatchingSecondHost(config, fallback), 0) << printed;
    std::printf("[ figures ] first request to the second host after %.1f s\n", fallback);
    EXPECT_GE(fallback, 0) << "the second host was never asked";
    EXPECT_LT(fallback, 20.0);
    EXPECT_TRUE(FileExists(installDir + "/data_1.pkd"));
    EXPECT_TRUE(FileExists(installDir + "/play.exe"));
}

INSTANTIATE_TEST_SUITE_P(Rows, FirstHostFaults,
                         ::testing::Values(FirstHostFault::kSilent, FirstHostFault::kArchiveStalls),
                         [](const auto& info) {
                             return info.param == FirstHostFault::kSilent ? "silent" : "archive_stalls";
                         });

// The archive in pieces on a shaped host: the run says when the extraction has read the archive's
// index and how far it has got while the archive still arrives, so that a script can act at those
// moments; the install ends as any other.
// Continue and Pause sent one right after the other while paused reach the driver together; it
// presses them in the order they were sent, so the installation stays paused until the next
// Continue, then completes.
TEST_F(Headless, PauseSentRightAfterContinueIsPressedAfterIt) {
    StartHosts(true, "20k");
    auto run = std::async(std::launch::async, [&] { return Run(config); });
    const std::string output = home / "out.txt";
    // The state of the driver's last progress line.
    const auto lastState = [&] {
        std::istringstream in(test::ReadFile(output));
        std::string state;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind('[', 0) == 0) {
                state = line.substr(1, line.find(']') - 1);
            }
        }
        return state;
    };
    const auto waitFor = [&](const std::string& state) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lastState() != state && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return lastState() == state;
    };
    ASSERT_TRUE(waitFor("downloading")) << test::ReadFile(output);
    ASSERT_GT(childPid.load(), 0);
    ::kill(childPid.load(), SIGUSR1);
    ASSERT_TRUE(waitFor("paused")) << test::ReadFile(output);
    ::kill(childPid.load(), SIGUSR2);
    ::kill(childPid.load(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(lastState(), "paused") << test::ReadFile(output);
    ::kill(childPid.load(), SIGUSR2);
    EXPECT_EQ(run.get(), 0) << printed;
    EXPECT_TRUE(FileExists(installDir + "/play.exe"));
}

// The cap from --limit-rate holds from the start, and a SIGHUP with --limit-rate-file sets the one the
// file holds then, during the transfer: each reaches the engine (the driver prints the cap it reads
// back from it), the archive's bytes arrive at its pace (the tenths the driver prints as the partial
// file grows), and the speed the driver shows is the cap's.
TEST_F(Headless, TheCapFromTheFlagAndFromTheRateFileReachTheTransfers) {
    // An archive of about 1.4 MB: some ten seconds under the first cap.
    test::TempDir larger;
    release::GameSpec shape;
    shape.dataSizes = {1500000, 1500000};
    std::string error;
    release::ReleaseSpec spec;
    spec.gameFolder = larger.path();
    spec.outFolder = FirstRoot();
    spec.level = 1;
    ASSERT_TRUE(release::GenerateGameFolder(larger.path(), shape, &error)) << error;
    ASSERT_TRUE(release::WriteRelease(spec, nullptr, &error)) << error;
    fs::copy(FirstRoot(), SecondRoot(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    StartHosts(true);
    verbose = true;  // a progress line, with the speed, every 200 ms
    limitRate = 128 * 1024;
    limitRateFile = home / "rate.txt";
    ASSERT_TRUE(test::WriteFile(limitRateFile, "1M\n"));

    auto run = std::async(std::launch::async, [&] { return Run(config); });
    const std::string output = home / "out.txt";
    // Each line of the driver's output with the time the test first saw it.
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Clock::time_point, std::string>> seen;
    const auto follow = [&] {
        std::vector<std::string> lines;
        std::istringstream in(test::ReadFile(output));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        for (std::size_t i = seen.size(); i + 1 < lines.size(); ++i) {  // the last may be half written
            seen.emplace_back(Clock::now(), lines[i]);
        }
    };
    const auto waitFor = [&](const std::string& prefix, std::size_t from) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            follow();
            for (std::size_t i = from; i < seen.size(); ++i) {
                if (seen[i].second.rfind(prefix, 0) == 0) {
                    return i;
                }
            }
            if (Clock::now() >= end ||
                run.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
                return std::string::npos;
            }
        }
    };
    // The speed a progress line shows, in bytes per second (the display's KB/S is bytes per ms).
    const auto speedOf = [](const std::string& line) {
        static const std::regex figure("速度: ([0-9.]+) (KB|MB)/S");
        std::smatch m;
        if (!std::regex_search(line, m, figure)) {
            return -1.0;
        }
        return std::atof(m[1].str().c_str()) * (m[2] == "MB" ? 1024 : 1) * 1000;
    };

    const auto at = [&](std::size_t i, std::size_t j) {
        return std::chrono::duration<double>(seen[j].first - seen[i].first).count();
    };

    const std::size_t first = waitFor("limit-rate: ", 0);
    ASSERT_NE(first, std::string::npos) << test::ReadFile(output);
    EXPECT_EQ(seen[first].second, "limit-rate: 131072 bytes/s");
    // Under the first cap each tenth of the archive (140 KB) takes about a second; on loopback
    // without one the whole archive takes a few milliseconds.
    const std::size_t tenth1 = waitFor("phase: archive 10%", first);
    const std::size_t tenth2 = waitFor("phase: archive 20%", first);
    ASSERT_NE(tenth1, std::string::npos) << test::ReadFile(output);
    ASSERT_NE(tenth2, std::string::npos) << test::ReadFile(output);
    EXPECT_GT(at(tenth1, tenth2), 0.7) << test::ReadFile(output);
    // The engine samples its speed over a few seconds: once it has, the figure shown is the cap's.
    double capped = -1;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (capped <= 0 && Clock::now() < end) {
        const std::size_t line = waitFor("[downloading]", seen.size());
        if (line == std::string::npos) {
            break;
        }
        capped = speedOf(seen[line].second);
    }
    ASSERT_GT(capped, 0) << test::ReadFile(output);
    EXPECT_GT(capped, 131072 * 0.5) << test::ReadFile(output);
    EXPECT_LT(capped, 131072 * 1.3) << test::ReadFile(output);

    // The rest of the archive, at least 250 KB: some two seconds or more at the first cap, a
    // fraction of one at the second.
    const std::size_t before = seen.size();
    int tenthNow = 0;
    for (std::size_t i = first; i < before; ++i) {
        std::smatch m;
        static const std::regex tenth("^phase: archive ([0-9]+)%$");
        if (std::regex_match(seen[i].second, m, tenth)) {
            tenthNow = std::atoi(m[1].str().c_str());
        }
    }
    ASSERT_LE(tenthNow, 70) << "the archive came too fast to change the cap during it\n"
                            << test::ReadFile(output);
    ASSERT_GT(childPid.load(), 0);
    const auto changed = Clock::now();
    ::kill(childPid.load(), SIGHUP);
    const std::size_t applied = waitFor("limit-rate: ", before);
    ASSERT_NE(applied, std::string::npos) << test::ReadFile(output);
    EXPECT_EQ(seen[applied].second, "limit-rate: 1048576 bytes/s");
    const std::size_t last = waitFor("phase: archive 90%", before);
    ASSERT_NE(last, std::string::npos) << test::ReadFile(output);
    const double rest = std::chrono::duration<double>(seen[last].first - changed).count();
    const double atFirstCap = (90 - tenthNow - 10) / 100.0 * 1.4e6 / 131072;
    std::printf(
        "[ figures ] a tenth under the first cap took %.2f s; the speed shown was %.0f bytes/s; from "
        "the change at %d%% to 90%% took %.2f s (at the first cap: at least %.2f s)\n",
        at(tenth1, tenth2), capped, tenthNow, rest, atFirstCap);
    EXPECT_LT(rest, std::min(2.0, atFirstCap * 0.8)) << test::ReadFile(output);

    EXPECT_EQ(run.get(), 0) << printed;
    EXPECT_TRUE(FileExists(installDir + "/play.exe"));
}

// A rate file that holds no rate leaves the cap as it was, and says so.
TEST_F(Headless, ARateFileWithoutARateLeavesTheCap) {
    StartHosts(true, "20k");
    limitRate = 0;
    limitRateFile = home / "rate.txt";
    ASSERT_TRUE(test::WriteFile(limitRateFile, "fast\n"));
    auto run = std::async(std::launch::async, [&] { return Run(config); });
    const std::string output = home / "out.txt";
    const auto printedNow = [&] { return test::ReadFile(output); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (printedNow().find("phase: archive") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(childPid.load(), 0);
    ::kill(childPid.load(), SIGHUP);
    while (printedNow().find("is no rate") == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(run.get(), 0) << printed;
    EXPECT_NE(printed.find("limit-rate: none"), std::string::npos) << printed;
    EXPECT_NE(printed.find("limit-rate: 'fast' in " + limitRateFile + " is no rate"), std::string::npos)
        << printed;
    // Only the start's cap was ever set.
    std::size_t caps = 0;
    for (const std::string& line : PrintedLines()) {
        caps += line.rfind("limit-rate: ", 0) == 0 && line.find("is no rate") == std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(caps, 1u) << printed;
}

TEST_F(Headless, PrintsTheIndexAndTheExtractionWhileTheArchiveArrives) {
    // Slow enough for the index to be read while the rest arrives, also on a busy machine where the
    // extraction (at background priority) gets little of the processor.
    StartHosts(true, "5k");
    childEnv = {{"ORVEX_PIECES_THRESHOLD", "32768"}, {"ORVEX_PIECES_SIZE", "16384"}};
    ASSERT_EQ(Run(config), 0) << printed;
    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    const auto at = [&](const std::string& prefix) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    const auto index = at("phase: index");
    const auto extraction = at("phase: extraction 0%");
    ASSERT_NE(index, lines.end()) << printed;
    ASSERT_NE(extraction, lines.end()) << printed;
    // The index line is printed only while the archive's transfer runs; the packages are fetched once
    // it has ended, so the extraction began before that. (The archive's tenths are no measure here:
    // they follow the piece record, which a transfer this short may write only at its end.)
    const auto packages = at("phase: packages");
    ASSERT_NE(packages, lines.end()) << printed;
    EXPECT_LT(index, packages) << printed;
    EXPECT_LT(extraction, packages) << printed;
    EXPECT_TRUE(FileExists(installDir + "/play.exe"));
    EXPECT_FALSE(fs::exists(installDir + "/tmp_download"));
}

// The archive in pieces: its last piece comes first, so its temporary has the file's length from the
// start, and each piece's end rewrites its record. The tenths a script waits for ("archive 40%") come
// in order as the bytes arrive, never 100 % at the start. Nothing of this depends on the archive's
// size: a record written while pieces of equal connections end together (the moment that once left a
// record no reader could read, and a reader that fell back to the temporary's length) comes at each
// round of pieces, on a 1.4 MB archive as on one of 1 GiB.
TEST_F(Headless, TheArchiveTenthsClimbWithItsBytesNotItsLength) {
    // An archive of about 1.4 MB, several seconds on the shaped host.
    test::TempDir larger;
    release::GameSpec shape;
    shape.dataSizes = {1500000, 1500000};
    std::string error;
    release::ReleaseSpec spec;
    spec.gameFolder = larger.path();
    spec.outFolder = FirstRoot();
    spec.level = 1;
    ASSERT_TRUE(release::GenerateGameFolder(larger.path(), shape, &error)) << error;
    ASSERT_TRUE(release::WriteRelease(spec, nullptr, &error)) << error;
    fs::copy(FirstRoot(), SecondRoot(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // nginx lets each request's first second of bytes go unshaped: pieces well above that.
    StartHosts(true, "60k");
    childEnv = {{"ORVEX_PIECES_THRESHOLD", "524288"}, {"ORVEX_PIECES_SIZE", "262144"}};
    ASSERT_EQ(Run(config), 0) << printed;
    static const std::regex archive("^phase: archive ([0-9]+)%$");
    std::vector<int> tenths;
    for (const std::string& line : PrintedLines()) {
        std::smatch m;
        if (std::regex_match(line, m, archive)) {
            tenths.push_back(std::atoi(m[1].str().c_str()));
        }
    }
    std::string seen;
    for (int t : tenths) {
        seen += " " + std::to_string(t) + "%";
    }
    std::printf("[ figures ] archive tenths:%s\n", seen.c_str());
    ASSERT_GE(tenths.size(), 4u) << printed;
    EXPECT_EQ(tenths.front(), 0) << printed;
    EXPECT_TRUE(std::is_sorted(tenths.begin(), tenths.end()) &&
                std::adjacent_find(tenths.begin(), tenths.end()) == tenths.end())
        << printed;
    EXPECT_LE(tenths.back(), 100) << printed;
    // At least three tenths between the start and the end: no jump to the end.
    EXPECT_GE(std::count_if(tenths.begin(), tenths.end(), [](int t) { return t > 0 && t < 100; }), 3)
        << printed;
}

// The program itself, ending through main as a user's run does, with a statistics service that is
// slow to answer: the run waits for every report it raised, starts none after that wait, ends with
// status 0 (not a crash in the process's cleanup under a report), and reports nothing after
// Ready2Play. The receiver records a report on arrival, so one missing when the run has ended was
// still in flight when it left.
TEST_F(Headless, TheProgramLeavesOnlyOnceEveryReportItRaisedHasBeenReceived) {
    const std::string program = ORVEX_HEADLESS_UNDER_TEST;
    if (::access(program.c_str(), X_OK) != 0) {
        GTEST_SKIP() << program << " is not reachable from here (the read-only copy of this suite)";
    }
    StartHosts(true);
    const std::string events = home / "events.jsonl";
    test::StatsReceiverProcess receiver("trust-key", "trust-secret", events, 300, 2.0);
    ASSERT_GT(receiver.Port(), 0);
    const std::string configPath = home / "config.ini";
    ASSERT_TRUE(test::WriteFile(configPath, config));
    ASSERT_TRUE(MakeDirectories(home / "tmp"));

    faults::ChildProcess child;
    ASSERT_TRUE(child.Start({program, configPath, installDir},
                            {{"ORVEX_FAULTS_CA", test::GetTestCa().caFile},
                             {"ORVEX_FAULTS_FREE_GB", "100"},
                             {"ORVEX_FAULTS_REPORT_URL", receiver.EventUrl()},
                             {"ORVEX_FAULTS_REPORT_KEY", "trust-key"},
                             {"ORVEX_FAULTS_REPORT_SECRET", "trust-secret"},
                             {"TMPDIR", home / "tmp"}},
                            home.path(), home / "stderr.txt"));
    const int status = child.Wait(120000);
    const std::vector<std::string> received = receiver.Lines();  // at once: no grace
    ASSERT_EQ(status, 0) << child.Transcript() << test::ReadFile(home / "stderr.txt");

    std::vector<std::string> printed;
    for (const std::string& line : child.Lines()) {
        if (line.rfind("event: ", 0) == 0) {
            printed.push_back(line.substr(7));
        }
    }
    const auto ready = std::find(printed.begin(), printed.end(), "Ready2Play");
    ASSERT_NE(ready, printed.end()) << child.Transcript();
    EXPECT_EQ(std::vector<std::string>(ready + 1, printed.end()), std::vector<std::string>{})
        << "reported after Ready2Play";
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "Decompress"), 3) << child.Transcript();

    std::map<std::string, int> printedCount;
    for (const std::string& name : printed) {
        ++printedCount[name];
    }
    std::map<std::string, int> receivedCount;
    for (const std::string& body : received) {
        const std::string key = "\"EventID\":\"";
        const std::size_t at = body.find(key);
        ASSERT_NE(at, std::string::npos) << body;
        const std::size_t from = at + key.size();
        ++receivedCount[body.substr(from, body.find('"', from) - from)];
    }
    EXPECT_EQ(receivedCount, printedCount) << "every event printed is received once, before the end";
}

}  // namespace
}  // namespace orvex
