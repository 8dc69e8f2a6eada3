// A whole installation through the real window under Xvfb: the installer (built with the test
// hosts' configuration and CA) is started, Install and Play are pressed with the pointer (or with
// the keyboard alone), and the test follows what the user sees (labels, bars, buttons), checks
// screenshots at known places, and afterwards the installed game, the desktop entries, the
// updater's run, the exit status and the events the statistics receiver recorded. Once with both
// content hosts, once with the first one down, once by keyboard, once at a scale of 2 (a 200 %
// desktop). Screenshots stay in the build folder (tests/e2e/screenshots).
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/stats_receiver_process.h"
#include "tools/release-gen/release_gen.h"

namespace orvex::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using orvex::test::ReadFile;
using orvex::test::TempDir;

constexpr const char* kKey = "e2e-key";
constexpr const char* kSecret = "e2e-secret";
// The installer's one window, found by its class (its title is Chinese, which xdotool's name search
// does not match outside a UTF-8 locale).
constexpr const char* kWindowClass = "orvex";
const QPoint kButtonCentre(655 + 126, 402 + 40);

// How the user drives the window: the pointer or the keyboard, on a desktop at 100 % or 200 %.
struct Drive {
    bool keyboard = false;
    int scale = 1;
};

// The labels as the window lays them out (window pixels), which must hold their longest texts.
const struct {
    const char* name;
    QRect place;
} kLabels[] = {
    {"status", {305, 378, 190, 21}},        {"amount", {500, 378, 205, 21}},
    {"speed", {760, 378, 195, 21}},         {"time left", {990, 378, 209, 21}},
    {"free space", {580, 641, 500, 20}},    {"tick label", {741, 488, 59, 31}},
    {"folder caption", {530, 588, 50, 30}},
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string EventIdOf(const std::string& body) {
    const std::string key = "\"EventID\":\"";
    auto at = body.find(key);
    if (at == std::string::npos) {
        return {};
    }
    at += key.size();
    return body.substr(at, body.find('"', at) - at);
}

class InstallTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WaitForDisplay());
        // A release with enough data that its transfer lasts through several progress reports.
        release::GameSpec game;
        game.dataSizes = {3000000, 2000000, 70000, 1};
        std::string error;
        ASSERT_TRUE(release::GenerateGameFolder(work / "game", game, &error)) << error;
        release::ReleaseSpec spec;
        spec.gameFolder = work / "game";
        spec.outFolder = work / "hosts/aldmoor";
        spec.level = 1;
        ASSERT_TRUE(release::WriteRelease(spec, nullptr, &error)) << error;
        for (const char* d : {"home", "tmp", "run", "hosts-run"}) {
            std::filesystem::create_directories(work / d);
        }
        std::filesystem::permissions(work / "run", std::filesystem::perms::owner_all);
        env = {"HOME=" + work / "home", "XDG_CONFIG_HOME=" + work / "home/.config", "TMPDIR=" + work / "tmp",
               "XDG_RUNTIME_DIR=" + work / "run", "PATH=/usr/local/bin:/usr/bin:/bin"};
        for (const char* name : {"DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM", "QTWEBENGINE_DISABLE_SANDBOX",
                                 "QTWEBENGINE_CHROMIUM_FLAGS", "QT_QUICK_BACKEND", "LIBGL_ALWAYS_SOFTWARE"}) {
            if (const char* v = std::getenv(name)) {
                env.push_back(std::string(name) + "=" + v);
            }
        }
    }

    std::unique_ptr<Child> StartInstaller(const std::string& log) {
        return std::make_unique<Child>(
            std::vector<std::string>{ORVEX_E2E_BINARY, "--report-url", receiver.EventUrl(), "--report-key",
                                     kKey, "--report-secret", kSecret, "--trace", work / "trace.txt",
                                     "--config", config},
            env, log);
    }

    std::vector<std::string> Trace() { return Lines(ReadFile(work / "trace.txt")); }
    bool Traced(const std::string& line) {
        const auto all = Trace();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::vector<std::string> TracedWithPrefix(const std::string& prefix) {
        std::vector<std::string> found;
        for (const auto& l : Trace()) {
            if (l.rfind(prefix, 0) == 0) {
                found.push_back(l);
            }
        }
        return found;
    }

    // One installation from the first window to the end of the process; returns the events.
    void RunInstallation(const std::string& shots, bool firstHostUp, Drive drive = {});

    TempDir work;
    std::vector<std::string> env;
    std::string config;  // the content hosts' configuration, naming their ports
    orvex::test::StatsReceiverProcess receiver{kKey, kSecret, work / "events.jsonl"};
};

void InstallTest::RunInstallation(const std::string& shots, bool firstHostUp, Drive drive) {
    ASSERT_GT(receiver.Port(), 0);
    const int s = drive.scale;
    if (s != 1) {
        env.push_back("QT_SCALE_FACTOR=" + std::to_string(s));
    }
    // A place in the window (window pixels) on the screen.
    QPoint origin;
    const auto onScreen = [&](QPoint p) { return origin + p * s; };
    const auto area = [&](QRect r) { return QRect(onScreen(r.topLeft()), r.size() * s); };
    // Presses the large button the way this run's user does.
    const auto press = [&] {
        if (drive.keyboard) {
            PressKeys("Return");
        } else {
            ClickAt(onScreen(kButtonCentre));
            MovePointer({0, 0});
        }
    };
    // Every screenshot: the key colour (black) never shows inside the bars, whose fill images and
    // track hold none; a key-coloured pixel there is a mask that disagrees with the paint.
    const auto checkBars = [&](const QImage& shot, const char* name) {
        for (const QRect& bar : {QRect(303, 357, 996, 12), QRect(303, 370, 996, 3)}) {
            int black = 0;
            const QRect r = area(bar);
            for (int y = r.top(); y <= r.bottom(); ++y) {
                for (int x = r.left(); x <= r.right(); ++x) {
                    black += (shot.pixel(x, y) & 0xFFFFFFu) == 0 ? 1 : 0;
                }
            }
            EXPECT_EQ(black, 0) << name << ": key-coloured pixels in the bar at " << bar.x() << ","
                                << bar.y();
        }
    };
    const auto checkLabels = [&](const QImage& shot, const char* name) {
        for (const auto& label : kLabels) {
            EXPECT_EQ(GoldAtLabelEnd(shot, origin, label.place, s), 0)
                << name << ": " << label.name << " label cut at its end";
        }
    };
    ContentHosts hosts(work / "hosts", work / "hosts-run/", firstHostUp, "400k");
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    config = hosts.ConfigPath();

    auto installer = StartInstaller(work / "installer.log");
    ASSERT_TRUE(installer->Started());
    // The window is up once the start-up report has gone out (the last step of its start).
    ASSERT_EQ(receiver.WaitForLines(1).size(), 1u) << ReadFile(work / "installer.log");
    unsigned long window = 0;
    for (int i = 0; i < 100 && window == 0; ++i) {
        const auto found = FindWindowsOfClass(kWindowClass);
        window = found.empty() ? 0 : found.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(window, 0u) << ReadFile(work / "installer.log");
    const QRect place = WindowGeometry(window);
    ASSERT_EQ(place.size(), QSize(1357, 719) * s);
    origin = place.topLeft();
    if (!drive.keyboard) {
        MovePointer({0, 0});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // A second start while this one runs ends at once, without a window of its own.
    {
        auto second = StartInstaller(work / "second.log");
        EXPECT_EQ(second->Wait(15000), 0);
        EXPECT_EQ(FindWindowsOfClass(kWindowClass).size(), 1u);
    }

    const QImage start = Screenshot(shots + "start.png");
    EXPECT_GT(ImageMatch(start, onScreen({655, 402}), 6051, 4, s), 0.9) << "install button";
    EXPECT_GT(ImageMatch(start, onScreen({1316, 14}), 6042, 1, s), 0.9) << "close button";
    EXPECT_GT(ImageMatch(start, onScreen({986, 571}), 6047, 4, s), 0.9) << "folder chooser";
    EXPECT_GT(GoldPixels(start, area({580, 641, 500, 20})), 100 * s * s) << "free-space line";
    EXPECT_LT(GoldPixels(start, area({305, 378, 110, 21})), 5) << "empty status label";
    checkBars(start, "start");
    checkLabels(start, "start");

    press();

    // Follow the download until Play shows; one screenshot while it runs.
    bool shotDuringDownload = false;
    const auto deadline = Clock::now() + std::chrono::seconds(150);
    while (!Traced("show 1029 1") && Clock::now() < deadline) {
        if (!shotDuringDownload && !TracedWithPrefix("text 1039 ").empty() && !Traced("show 1029 1")) {
            const QImage during = Screenshot(shots + "download.png");
            shotDuringDownload = true;
            EXPECT_GT(GoldPixels(during, area({305, 378, 110, 21})), 20) << "status label";
            EXPECT_GT(GoldPixels(during, area({500, 378, 205, 21})), 20) << "amount label";
            EXPECT_GT(ImageMatch(during, onScreen({655, 402}), 6059, 4, s), 0.9) << "pause button";
            checkBars(during, "download");
            checkLabels(during, "download");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(Traced("show 1029 1")) << "Play never showed; window commands:\n"
                                       << ReadFile(work / "trace.txt") << "\ninstaller:\n"
                                       << ReadFile(work / "installer.log");
    EXPECT_TRUE(shotDuringDownload);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const QImage end = Screenshot(shots + "finished.png");
    EXPECT_GT(ImageMatch(end, onScreen({655, 402}), 6063, 4, s), 0.9) << "play button";
    EXPECT_GT(GoldPixels(end, area({305, 378, 110, 21})), 20) << "status label";
    checkBars(end, "finished");
    checkLabels(end, "finished");
    // The main bar is full: its whole length shows the fill, no longer the background's track.
    int changed = 0;
    for (int x = 310; x < 1290; x += 20) {
        const QPoint p = onScreen({x, 363});
        changed += start.pixel(p) != end.pixel(p) ? 1 : 0;
    }
    EXPECT_GT(changed, 40) << "main bar";

    // What the user saw on the way.
    EXPECT_TRUE(Traced("text 1038 下载中...")) << "status while downloading";
    EXPECT_TRUE(Traced("text 1038 下载完成")) << "status once downloaded";
    std::set<std::string> amounts;
    for (const auto& l : TracedWithPrefix("text 1039 ")) {
        amounts.insert(l);
    }
    EXPECT_GE(amounts.size(), 2u) << "the amount label never moved";
    EXPECT_FALSE(TracedWithPrefix("text 1050 速度: ").empty());
    bool extractionMoved = false;
    for (const auto& l : TracedWithPrefix("bar 1052 ")) {
        extractionMoved = extractionMoved || std::atoi(l.c_str() + 9) > 0;
    }
    EXPECT_TRUE(extractionMoved) << "the extraction bar never moved";

    press();
    EXPECT_EQ(installer->Wait(30000), 0) << ReadFile(work / "installer.log");

    const std::string installDir = work / "home/Games/Brevant/Aldmoor/";
    for (const char* file : {"play.exe", "autoUpdate.exe", "x.ico", "s.ico", "glim.pkd", "data.pkd",
                             "glim_1.pkd", "data_1.pkd"}) {
        EXPECT_TRUE(FileExists(installDir + file)) << file;
    }
    EXPECT_FALSE(std::filesystem::exists(installDir + "tmp_download"));
    // The updater ran in the install folder (it writes its working folder there).
    std::string ran;
    for (int i = 0; i < 100 && ran.empty(); ++i) {
        ran = ReadFile(installDir + "autoUpdate.ran");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(std::filesystem::path(ran.substr(0, ran.find('\n'))),
              std::filesystem::path(installDir).parent_path());
    std::vector<std::string> desktop;
    for (const auto& entry : std::filesystem::directory_iterator(work / "home/Desktop")) {
        desktop.push_back(entry.path().filename().string());
    }
    std::sort(desktop.begin(), desktop.end());
    EXPECT_NE(std::find(desktop.begin(), desktop.end(), "奥德摩尔：远征.desktop"), desktop.end());

    std::vector<std::string> events;
    for (const auto& body : receiver.Lines()) {
        events.push_back(EventIdOf(body));
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "LaunchDler");
    EXPECT_EQ(events.back(), "Play");
    const auto at = [&](const std::string& id) {
        return std::find(events.begin(), events.end(), id) - events.begin();
    };
    EXPECT_LT(at("Install"), at("Downloaded"));
    // A milestone fires when a progress report passes it; the last report may come before 99 %.
    const auto milestones = std::count(events.begin(), events.end(), "Downloaded");
    EXPECT_GE(milestones, 3);
    EXPECT_LE(milestones, 6);
    for (const char* id : {"Decompress", "Md5Check", "Ready2Play"}) {
        EXPECT_LT(at(id), static_cast<long>(events.size()) - 1) << id;
    }
    const bool errors = std::count(events.begin(), events.end(), "Error") > 0;
    EXPECT_EQ(errors, !firstHostUp);

    std::cout << "install folder: " << installDir << "\ndesktop entries:";
    for (const auto& d : desktop) {
        std::cout << " " << d;
    }
    std::cout << "\nevents:";
    for (const auto& e : events) {
        std::cout << " " << e;
    }
    std::cout << "\nscreenshots: " << shots << "{start,download,finished}.png\n";
}

TEST_F(InstallTest, InstallThenPlayWithBothHosts) {
    RunInstallation(std::string(ORVEX_E2E_SHOTS) + "both-hosts-", true);
}

// The first host's HTTPS side (list, archive, packages) is down; its plain-HTTP side still answers
// for the release identifier, whose fetch would otherwise wait out 15 connect attempts of 10 s.
TEST_F(InstallTest, InstallThenPlayWithTheFirstHostDown) {
    RunInstallation(std::string(ORVEX_E2E_SHOTS) + "first-host-down-", false);
}

// From the first window to Play without a pointer event: the keyboard starts on Install, and the
// button that takes its place (Pause, then Play) keeps it, so Enter, then Enter, is the whole path.
TEST_F(InstallTest, InstallThenPlayWithTheKeyboardAlone) {
    RunInstallation(std::string(ORVEX_E2E_SHOTS) + "keyboard-", true, {.keyboard = true});
}

// A desktop at 200 %: the window at twice the size, every picture and hit area with it, the labels
// whole and no key-coloured pixel in the bars (run on a screen large enough for the window).
TEST_F(InstallTest, Scale2InstallThenPlayWithThePointer) {
    RunInstallation(std::string(ORVEX_E2E_SHOTS) + "scale2-", true, {.scale = 2});
}

}  // namespace
}  // namespace orvex::e2e
