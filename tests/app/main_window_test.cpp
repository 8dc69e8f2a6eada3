// The main window on the offscreen platform: every control at its place with its first look, the
// label font for the system name, keys, dragging, the agreement box and minimise through real
// clicks, the configuration message, the published handle, the start-up report reaching the
// project's statistics receiver, and the window's end ending the process.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "down/include/nn_rate.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/keystore.h"
#include "tests/support/scoped_resource.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/stats_receiver_process.h"
#include "tests/ui/qt_test_env.h"
#include "ui/orvex_window.h"
#include "ui/png_resource.h"
#include "ui/speed_control.h"
#include "ui/translucent_dlg.h"
#include "workflow/config.h"
#include "workflow/rate_choice.h"

namespace orvex::ui {
namespace {

using orvex::test::Pump;
using orvex::test::TempDir;
using orvex::test::WaitUntil;

constexpr const char* kKey = "window-test-key";
constexpr const char* kSecret = "window-test-secret";

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
            had_ = true;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

class MainWindowTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(receiver.Port(), 0);
        LoadSharedSkinImages();
    }

    // Makes the background window with the main window on it, as the application does.
    COrvexWindow& Open(OrvexWindowOptions options = {}) {
        options.reports = {receiver.EventUrl(), kKey, kSecret};
        options.agreementDialog = false;  // its web view does not run here
        background = std::make_unique<CTranslucentDlg>(nullptr, [options](CTranslucentDlg* parent) {
            return std::make_unique<COrvexWindow>(parent, options);
        });
        background->Create();
        background->show();
        Pump(20);
        return *static_cast<COrvexWindow*>(background->StandardDialog());
    }

    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv configEnv{"XDG_CONFIG_HOME", home / ".config"};
    ScopedEnv tmpEnv{"TMPDIR", home.path()};
    TempDir out;
    orvex::test::StatsReceiverProcess receiver{kKey, kSecret, out / "events.jsonl"};
    std::unique_ptr<CTranslucentDlg> background;
};

TEST_F(MainWindowTest, EveryControlHasItsPlaceAndFirstLook) {
    // The folder's filesystem has 37.5 GiB free: the line shows 40.2 decimal gigabytes, rounded down.
    SetFreeSpaceQuery([](const std::string&) { return std::optional<std::uint64_t>(40'265'318'400u); });
    struct RestoreQuery {
        ~RestoreQuery() { SetFreeSpaceQuery({}); }
    } restoreQuery;
    COrvexWindow& w = Open();
    const struct {
        int id;
        QRect place;
        bool shown;
    } table[] = {
        {1007, {1316, 14, 30, 24}, true},
        {1006, {1290, 14, 16, 24}, true},
        {1025, {655, 402, 253, 80}, true},
        {1028, {655, 402, 253, 80}, false},
        {1029, {655, 402, 253, 80}, false},
        {1027, {655, 402, 253, 80}, false},
        {1040, {700, 482, 39, 31}, true},
        {1034, {741, 488, 59, 31}, true},
        {1008, {807, 490, 53, 29}, true},
        {6082, {720, 540, 40, 40}, false},
        {1060, {775, 540, 100, 40}, false},
        {1045, {530, 588, 50, 30}, true},
        {1048, {586, 590, 399, 26}, true},
        {1043, {986, 571, 64, 64}, true},
        {1046, {580, 641, 500, 20}, true},
        {1049, {303, 357, 996, 12}, true},
        {1052, {303, 370, 996, 3}, true},
        {1038, {305, 378, 190, 21}, true},
        {1039, {500, 378, 205, 21}, true},
        {1050, {760, 378, 195, 21}, true},
        {1051, {990, 378, 209, 21}, true},
        {1044, {523, 586, 57, 30}, false},
        {1047, {586, 586, 399, 26}, false},
        {1042, {986, 567, 64, 64}, false},
        {1021, {}, false},
        {1022, {}, false},
        {1023, {}, false},
        {1024, {}, false},
    };
    for (const auto& row : table) {
        QWidget* control = w.Control(row.id);
        ASSERT_NE(control, nullptr) << row.id;
        if (!row.place.isNull()) {
            EXPECT_EQ(control->geometry(), row.place) << row.id;
        }
        EXPECT_EQ(control->isVisible(), row.shown) << row.id;
    }

    // The installer keeps its window text; the one window the desktop sees carries the product's name.
    EXPECT_EQ(w.windowTitle(), QStringLiteral("AldMoorDownloader"));
    EXPECT_EQ(background->windowTitle(), QStringLiteral("奥德摩尔安装器"));
    EXPECT_FALSE(w.isWindow());
    EXPECT_EQ(background->windowType(), Qt::Window);
    EXPECT_FALSE(w.WindowIcon().isNull());
    EXPECT_TRUE(w.Control(1025)->isEnabled());
    EXPECT_TRUE(static_cast<CCheckButton*>(w.Control(1040))->IsChecked());
    EXPECT_EQ(static_cast<CXStatic*>(w.Control(1034))->LabelText(), QStringLiteral("我已阅读"));
    EXPECT_EQ(static_cast<CXStatic*>(w.Control(1045))->LabelText(), QStringLiteral("安装到:"));
    for (int id : {1038, 1039, 1051, 1060}) {
        EXPECT_TRUE(static_cast<CXStatic*>(w.Control(id))->LabelText().isEmpty()) << id;
    }
    // No speed yet: the speed figure's place shows the download cap, which it also sets.
    EXPECT_EQ(static_cast<CXStatic*>(w.Control(1050))->LabelText(), QStringLiteral("限速: 不限速"));
    // The folder box holds the default folder under the home folder; the free-space line tells
    // that folder's filesystem.
    const std::string folder = static_cast<QLineEdit*>(w.Control(1048))->text().toStdString();
    EXPECT_EQ(folder, g_installFolder);
    EXPECT_EQ(folder.rfind(home.path(), 0), 0u) << folder;
    EXPECT_EQ(static_cast<CXStatic*>(w.Control(1046))->LabelText(),
              QStringLiteral("请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 40.2 GB."));
    for (int id : {1049, 1052}) {
        auto* bar = static_cast<CBmpProgCtrl*>(w.Control(id));
        EXPECT_EQ(bar->Minimum(), 0);
        EXPECT_EQ(bar->Maximum(), 100);
        EXPECT_EQ(bar->Position(), 0);
    }
    // The surface lies exactly on the background window, inside it.
    EXPECT_EQ(w.geometry(), background->rect());
    EXPECT_EQ(w.size(), SharedBackground().Size());
}

TEST_F(MainWindowTest, LabelsUseTheSmallerFontOnlyForWindowsXp) {
    EXPECT_EQ(COrvexWindow::LabelFontHeight("Windows_Xp"), 14);
    for (const char* name : {"Windows_7", "Windows_10", "Linux_6_1", "", "windows_xp"}) {
        EXPECT_EQ(COrvexWindow::LabelFontHeight(name), 19) << name;
    }
    COrvexWindow& w = Open();
    CXStatic reference14, reference19;
    reference14.SetLabelStyle(Rgb(255, 181, 81), 0, QStringLiteral("微软雅黑"), 14, true);
    reference19.SetLabelStyle(Rgb(255, 181, 81), 0, QStringLiteral("微软雅黑"), 19, true);
    auto* status = static_cast<CXStatic*>(w.Control(1038));
    EXPECT_EQ(status->LabelFont(), reference19.LabelFont());
    w.Dialog().m_osName = "Windows_Xp";
    w.LayOutControls();
    for (int id : {1034, 1038, 1039, 1045, 1046, 1050, 1051, 1060}) {
        EXPECT_EQ(static_cast<CXStatic*>(w.Control(id))->LabelFont(), reference14.LabelFont()) << id;
    }
}

// Every label of the layout holds the longest text it can be given, in the face that stands in for
// the one the layout was drawn for.
TEST_F(MainWindowTest, LabelsHoldTheirLargestFiguresWithoutClipping) {
    COrvexWindow& w = Open();
    struct Row {
        int id;
        const char* text;
    };
    const Row rows[] = {
        {ctl::kStatusLabel, "下载中..."},
        {ctl::kStatusLabel, "下载完成"},
        {ctl::kStatusLabel, "网络错误,正在重试"},
        {ctl::kAmountLabel, "下载量: 1234.5MB/15360.0MB"},
        {ctl::kAmountLabel, "下载量: 15360.0MB/15360.0MB"},
        {ctl::kSpeedLabel, "速度: 1023.99 KB/S"},
        {ctl::kSpeedLabel, "速度: 9999.9 MB/S"},
        {ctl::kTimeLeftLabel, "预计时间: 00:30:59"},
        {ctl::kTimeLeftLabel, "--:--:--"},
        {ctl::kFreeSpaceLine, "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 999 GB."},
        {ctl::kFreeSpaceLine, "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 9999 GB."},
        {ctl::kAgreeLabel, "我已阅读"},
        {ctl::kFolderCaption, "安装到:"},
        {ctl::kBusyText, "校验文件中..."},
    };
    std::string table;
    int clipped = 0;
    for (const Row& row : rows) {
        auto* label = static_cast<CXStatic*>(w.Control(row.id));
        ASSERT_NE(label, nullptr) << row.id;
        const QString text = QString::fromUtf8(row.text);
        const QFontMetrics metrics(label->LabelFont());
        // The ink may reach past the advance (a bold face's last stroke): both must fit.
        const int width = std::max(metrics.horizontalAdvance(text), metrics.boundingRect(text).right() + 1);
        const bool fits = width <= label->width() && metrics.height() <= label->height() + 2;
        clipped += fits ? 0 : 1;
        table += std::to_string(row.id) + "  " + std::to_string(width) + " / " +
                 std::to_string(label->width()) + " px  " + (fits ? "" : "CLIPPED  ") + row.text + "\n";
    }
    const QFontInfo face(static_cast<CXStatic*>(w.Control(ctl::kAmountLabel))->LabelFont());
    EXPECT_EQ(face.family(), QStringLiteral("WenQuanYi Micro Hei"));
    EXPECT_EQ(clipped, 0) << table;
    std::printf("label  text width / label width\n%s", table.c_str());
}

TEST_F(MainWindowTest, StartupReportReachesTheReceiverAndTheHandleIsPublished) {
    ASSERT_TRUE(keystore::CreateKey(kBrevantKey));
    COrvexWindow& w = Open();
    const auto lines = receiver.WaitForLines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"EventID\":\"LaunchDler\""), std::string::npos) << lines[0];
    const auto handle = keystore::GetDword(kBrevantKey, "PellLoginHandle");
    ASSERT_TRUE(handle.has_value());
    // The one window the desktop knows.
    EXPECT_EQ(*handle, static_cast<std::uint32_t>(background->winId()) * 2u + 6u);
    EXPECT_FALSE(w.testAttribute(Qt::WA_NativeWindow)) << "the surface has no window of its own";
}

// The control number that has the keyboard, or 0.
int FocusedControl(COrvexWindow& w) {
    for (int number : {1006, 1007, 1050, 1025, 1027, 1028, 1029, 1040, 1008, 1048, 1043}) {
        if (w.focusWidget() == w.Control(number)) {
            return number;
        }
    }
    return 0;
}

TEST_F(MainWindowTest, TabAndShiftTabWalkTheControlsInReadingOrder) {
    COrvexWindow& w = Open();
    w.activateWindow();
    Pump(20);
    // The agreement is accepted at start: the keyboard starts on the main button.
    ASSERT_EQ(FocusedControl(w), 1025);
    const std::vector<int> forward = {1040, 1008, 1048, 1043, 1006, 1007, 1050, 1025};
    std::vector<int> seen;
    for (std::size_t i = 0; i < forward.size(); ++i) {
        QTest::keyClick(w.focusWidget(), Qt::Key_Tab);
        seen.push_back(FocusedControl(w));
    }
    EXPECT_EQ(seen, forward);
    seen.clear();
    const std::vector<int> backward = {1050, 1007, 1006, 1043, 1048, 1008, 1040, 1025};
    for (std::size_t i = 0; i < backward.size(); ++i) {
        QTest::keyClick(w.focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        seen.push_back(FocusedControl(w));
    }
    EXPECT_EQ(seen, backward);
}

TEST_F(MainWindowTest, SpaceAndEnterPressTheFocusedControlEnterAndEscapeNeverCloseTheWindow) {
    std::vector<std::string> trace;
    OrvexWindowOptions options;
    options.trace = [&trace](std::string_view line) { trace.emplace_back(line); };
    COrvexWindow& w = Open(options);
    w.activateWindow();
    Pump(20);
    auto* box = static_cast<CCheckButton*>(w.Control(1040));
    auto* folder = static_cast<QLineEdit*>(w.Control(1048));
    const QString before = folder->text();

    // Enter and Escape on the window, the folder box and the main button close nothing.
    for (QWidget* target : {static_cast<QWidget*>(&w), static_cast<QWidget*>(folder)}) {
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(target, key);
        }
    }
    QTest::keyClick(w.Control(1025), Qt::Key_Escape);
    Pump(20);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(background->isVisible());
    EXPECT_EQ(w.result(), 0);
    EXPECT_EQ(folder->text(), before);
    EXPECT_TRUE(w.Control(1025)->isVisible());

    // Space and Enter toggle the agreement box; while it is clear the keyboard starts on it.
    const struct {
        Qt::Key key;
        bool ticked;
    } toggles[] = {{Qt::Key_Space, false}, {Qt::Key_Return, true}, {Qt::Key_Enter, false}};
    for (const auto& t : toggles) {
        QTest::keyClick(box, t.key);
        Pump(10);
        EXPECT_EQ(box->IsChecked(), t.ticked) << t.key;
        EXPECT_EQ(w.Control(1025)->isEnabled(), t.ticked) << t.key;
    }
    w.Control(1043)->setFocus();
    w.FocusFirstControl();
    EXPECT_EQ(FocusedControl(w), 1040);
    QTest::keyClick(box, Qt::Key_Space);
    Pump(10);
    w.FocusFirstControl();
    EXPECT_EQ(FocusedControl(w), 1025);

    // Enter on the link opens the agreement page.
    QTest::keyClick(w.Control(1008), Qt::Key_Return);
    Pump(10);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "agreement 1008 1"), trace.end());
}

TEST_F(MainWindowTest, TheLargeButtonThatTakesThePlaceTakesTheKeyboard) {
    COrvexWindow& w = Open();
    w.activateWindow();
    Pump(20);
    ASSERT_EQ(FocusedControl(w), 1025);
    // As the workflow switches Install to Pause, then Pause to Continue.
    w.View().Show(ctl::kInstall, false);
    w.View().Show(ctl::kPause, true);
    Pump(10);
    EXPECT_EQ(FocusedControl(w), 1027);
    w.View().Show(ctl::kPause, false);
    w.View().Show(ctl::kContinue, true);
    Pump(10);
    EXPECT_EQ(FocusedControl(w), 1028);
    // The one that takes the place may show before the other goes.
    w.View().Show(ctl::kPlay, true);
    w.View().Show(ctl::kContinue, false);
    Pump(10);
    EXPECT_EQ(FocusedControl(w), 1029);
    w.View().Show(ctl::kPlay, false);
    w.View().Show(ctl::kContinue, true);
    Pump(10);
    // Disabled before it is hidden, as the workflow does on Install.
    w.View().Show(ctl::kPause, true);
    w.View().Enable(ctl::kContinue, false);
    w.View().Show(ctl::kContinue, false);
    Pump(10);
    EXPECT_EQ(FocusedControl(w), 1027);
    w.View().Show(ctl::kContinue, true);
    w.View().Enable(ctl::kContinue, true);
    w.View().Show(ctl::kPause, false);
    Pump(10);
    EXPECT_EQ(FocusedControl(w), 1028);
    // Elsewhere, the keyboard stays where the user put it.
    w.Control(1043)->setFocus();
    w.View().Show(ctl::kContinue, false);
    w.View().Show(ctl::kPlay, true);
    Pump(10);
    EXPECT_EQ(FocusedControl(w), 1043);
}

TEST_F(MainWindowTest, TheTopBandAndLowerDownBothMoveTheWholeWindow) {
    COrvexWindow& w = Open();
    const QPoint backgroundAt = background->pos();

    // Top band: the one window follows (the offscreen platform has no system move).
    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(600, 30));
    QMouseEvent move(QEvent::MouseMove, QPointF(640, 50), w.mapToGlobal(QPointF(640, 50)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(&w, &move);
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(640, 50));
    Pump(10);
    EXPECT_EQ(background->pos(), backgroundAt + QPoint(40, 20));
    EXPECT_EQ(w.mapToGlobal(QPoint(0, 0)), background->pos());

    // Below the band the press belongs to the background, which moves too.
    const QPoint before = background->pos();
    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(600, 200));
    QMouseEvent lower(QEvent::MouseMove, QPointF(630, 210), w.mapToGlobal(QPointF(630, 210)), Qt::NoButton,
                      Qt::LeftButton, {});
    QApplication::sendEvent(&w, &lower);
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(630, 210));
    Pump(10);
    EXPECT_EQ(background->pos(), before + QPoint(30, 10));
    EXPECT_EQ(w.mapToGlobal(QPoint(0, 0)), background->pos());
}

TEST_F(MainWindowTest, ClicksOnTheAgreementBoxAndMinimiseReachTheWorkflow) {
    COrvexWindow& w = Open();
    auto* box = static_cast<CCheckButton*>(w.Control(1040));
    QTest::mouseClick(box, Qt::LeftButton);
    Pump(10);
    EXPECT_FALSE(box->IsChecked());
    EXPECT_FALSE(w.Control(1025)->isEnabled());
    QTest::mouseClick(box, Qt::LeftButton);
    Pump(10);
    EXPECT_TRUE(box->IsChecked());
    EXPECT_TRUE(w.Control(1025)->isEnabled());

    QTest::mouseClick(static_cast<QAbstractButton*>(w.Control(1006)), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return background->isMinimized(); }, 2000));
    EXPECT_TRUE(w.Control(1006)->isEnabled());
}

TEST_F(MainWindowTest, ConfigurationErrorIsShownOnceAndTheWindowOpensAnyway) {
    // Required keys missing: only the install path is there.
    orvex::test::ScopedResource config(172, "INI", "[config]\r\ninstallpath=Games/Brevant/Aldmoor\r\n");
    std::vector<QString> shown;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                shown.push_back(box->windowTitle() + "|" + box->text());
                box->accept();
            }
        }
    });
    closer.start(20);
    COrvexWindow& w = Open();
    Pump(100);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], QStringLiteral("tips|配置文件错误！"));
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.Dialog().m_config.m_domainUrl.empty());
    EXPECT_TRUE(w.Dialog().m_config.m_playLnkName.empty());
}

TEST_F(MainWindowTest, WorkerCommandsReachTheControlsOnTheWindowThread) {
    COrvexWindow& w = Open();
    std::thread worker([&] {
        w.View().Show(ctl::kPause, true);
        w.View().Show(ctl::kInstall, false);
        w.View().SetText(ctl::kStatusLabel, "网络错误,正在重试");
        w.View().SetBarStyle(ctl::kMainBar, 1);
        w.View().SetBarPos(ctl::kMainBar, 40);
        EXPECT_EQ(w.View().ReadText(ctl::kStatusLabel), "网络错误,正在重试");
    });
    ASSERT_TRUE(WaitUntil([&] { return worker.joinable() && w.Control(1027)->isVisible(); }, 3000));
    worker.join();
    Pump(10);
    EXPECT_FALSE(w.Control(1025)->isVisible());
    EXPECT_EQ(static_cast<CBmpProgCtrl*>(w.Control(1049))->Position(), 40);
}

TEST_F(MainWindowTest, EngineProgressPostedFromATransferThreadReachesTheLabelsAsACopy) {
    COrvexWindow& w = Open();
    w.Dialog().m_totalMb.store(10.0);
    const NN_NotifyTarget& target = w.NotifyTarget();
    std::thread transfer([&] {
        NN_CurlJob job{};
        job.kind = 1;  // the archive
        job.current = 5 * 1048576;
        job.speed = 512.25;
        target.post(target.context, WM_ENGINE_PROGRESS, &job, sizeof job, 999);
        // The sender's record changes as soon as the post returns; the window must not see that.
        job.current = 0;
        job.speed = 0;
    });
    transfer.join();
    ASSERT_TRUE(WaitUntil(
        [&] { return !static_cast<CXStatic*>(w.Control(ctl::kAmountLabel))->LabelText().isEmpty(); }, 3000));
    EXPECT_EQ(static_cast<CXStatic*>(w.Control(ctl::kAmountLabel))->LabelText(),
              QStringLiteral("下载量: 5.0MB/10.0MB"));
    EXPECT_EQ(static_cast<CXStatic*>(w.Control(ctl::kStatusLabel))->LabelText(), QStringLiteral("下载中..."));
    EXPECT_EQ(static_cast<CBmpProgCtrl*>(w.Control(ctl::kMainBar))->Position(), 50);
}

// Opens a window that ends the process when it goes, then destroys it.
[[noreturn]] void OpenAndDestroyWindow() {
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    LoadSharedSkinImages();
    OrvexWindowOptions options;
    options.reports = {"http://127.0.0.1:9/mobile/event", kKey, kSecret};
    options.agreementDialog = false;
    options.endProcessOnDestroy = true;
    auto window = std::make_unique<CTranslucentDlg>(nullptr, [options](CTranslucentDlg* parent) {
        return std::make_unique<COrvexWindow>(parent, options);
    });
    window->Create();
    window.reset();
    std::exit(3);  // not reached when the window ended the process
}

TEST(MainWindowEnd, DestroyingTheWindowEndsTheProcessWithStatusZero) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(OpenAndDestroyWindow(), testing::ExitedWithCode(0), "");
}

// Without a private runtime folder the agreement page goes into a folder of its own in $TMPDIR:
// every end of the window's process (the window destroyed, quit or play confirmed) takes that folder
// with it, files and all, and leaves what a link in it names.
[[noreturn]] void WriteAssetsOpenAndEnd(const std::string& tmp, const std::string& outside, bool quit) {
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    const std::string folder = MakeTempFolder();
    if (folder.rfind(TempDirectory() + "Aldmoor-", 0) != 0) {
        std::_Exit(4);
    }
    if (WriteWebAssets(folder) != 5) {
        std::_Exit(5);
    }
    if (::symlink(outside.c_str(), (folder + "planted").c_str()) != 0) {
        std::_Exit(6);
    }
    LoadSharedSkinImages();
    OrvexWindowOptions options;
    options.reports = {"http://127.0.0.1:9/mobile/event", kKey, kSecret};
    options.agreementDialog = false;
    options.endProcessOnDestroy = true;
    auto window = std::make_unique<CTranslucentDlg>(nullptr, [options](CTranslucentDlg* parent) {
        return std::make_unique<COrvexWindow>(parent, options);
    });
    window->Create();
    if (quit) {
        static_cast<COrvexWindow*>(window->StandardDialog())->Dialog().QuitNow();
    }
    window.reset();
    std::exit(3);  // not reached when the window ended the process
}

// The death test's child runs the test again from its start: the folders it must use are handed to it
// in the environment, made by the parent.
std::string FolderSharedWithTheChild(const char* variable) {
    if (const char* made = std::getenv(variable)) {
        return made;
    }
    std::string pattern = TempDirectory() + "orvex-end-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    setenv(variable, pattern.c_str(), 1);
    return pattern;
}

void ExpectEndRemovesTheAgreementFolder(bool quit) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::string tmp = FolderSharedWithTheChild("ORVEX_END_TEST_TMP");
    const std::string outside = FolderSharedWithTheChild("ORVEX_END_TEST_OUTSIDE");
    ASSERT_FALSE(tmp.empty());
    ASSERT_FALSE(outside.empty());
    ASSERT_TRUE(orvex::test::WriteFile(outside + "/keep.txt", "mine"));
    EXPECT_EXIT(WriteAssetsOpenAndEnd(tmp, outside, quit), testing::ExitedWithCode(0), "");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(orvex::test::ReadFile(outside + "/keep.txt"), "mine");
    std::filesystem::remove_all(tmp);
    std::filesystem::remove_all(outside);
    unsetenv("ORVEX_END_TEST_TMP");
    unsetenv("ORVEX_END_TEST_OUTSIDE");
}

TEST(MainWindowEnd, DestroyingTheWindowRemovesTheAgreementFolderItMadeInTheTemporaryDirectory) {
    ExpectEndRemovesTheAgreementFolder(false);
}

TEST(MainWindowEnd, QuittingRemovesTheAgreementFolderItMadeInTheTemporaryDirectory) {
    ExpectEndRemovesTheAgreementFolder(true);
}

}  // namespace
}  // namespace orvex::ui

namespace orvex::ui {
namespace {

TEST_F(MainWindowTest, TheQuitQuestionSpeaksChineseAndItsDefaultKeepsTheInstallation) {
    ASSERT_TRUE(InstallQtTranslations()) << "Qt's Chinese translations (qt6-translations-l10n) are installed";
    COrvexWindow& w = Open();
    QString yes, no, defaultText;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                yes = box->button(QMessageBox::Yes)->text();
                no = box->button(QMessageBox::No)->text();
                defaultText = box->defaultButton() ? box->defaultButton()->text() : QString();
                // Enter answers with the default button.
                QTest::keyClick(box, Qt::Key_Return);
            }
        }
    });
    answer.start(20);
    QTest::mouseClick(static_cast<QAbstractButton*>(w.Control(1007)), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return !no.isEmpty(); }, 5000));
    answer.stop();
    Pump(20);
    EXPECT_EQ(defaultText, no);
    EXPECT_TRUE(yes.startsWith(QStringLiteral("是"))) << yes.toStdString();
    EXPECT_TRUE(no.startsWith(QStringLiteral("否"))) << no.toStdString();
    EXPECT_TRUE(background->isVisible()) << "Enter on the question keeps the window";

    // The desktop's close command (task bar, Alt+F4) asks the same question.
    no.clear();
    answer.start(20);
    EXPECT_FALSE(background->close());
    ASSERT_TRUE(WaitUntil([&] { return !no.isEmpty(); }, 5000)) << "the close command asks first";
    answer.stop();
    Pump(20);
    EXPECT_TRUE(background->isVisible());
    EXPECT_TRUE(w.isVisible());
}

TEST(ChooserStartFolder, OpensAtTheProposedFolderOrItsNearestExistingParent) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Games");
    const struct {
        QString proposed;
        QString opens;
    } table[] = {
        {QString::fromStdString(dir / "Games"), QString::fromStdString(dir / "Games")},
        {QString::fromStdString(dir / "Games/Brevant/Aldmoor/"), QString::fromStdString(dir / "Games")},
        {QString::fromStdString(dir.path()), QString::fromStdString(dir.path())},
        {QStringLiteral("Games/Brevant"), QDir::homePath()},
        {QString(), QDir::homePath()},
    };
    for (const auto& row : table) {
        EXPECT_EQ(ChooserStartFolder(row.proposed), QDir::cleanPath(row.opens)) << row.proposed.toStdString();
    }
}

// The download cap's control: the speed figure, reached with the keyboard, opens a menu of caps; the
// arrows and Enter choose one, which the engine takes at once and the key store keeps.
class CapControlTest : public MainWindowTest {
protected:
    void TearDown() override { SetRateLimit(0); }  // the engine's cap is the process's

    CSpeedControl& Speed(COrvexWindow& w) {
        return *static_cast<CSpeedControl*>(w.Control(ctl::kSpeedLabel));
    }

    static QStringList Entries(QMenu& menu) {
        QStringList texts;
        for (QAction* action : menu.actions()) {
            if (!action->isSeparator()) {
                texts << action->text();
            }
        }
        return texts;
    }
};

TEST_F(CapControlTest, TheKeyboardOpensTheMenuAndTheChoiceIsAppliedAtOnceAndRemembered) {
    COrvexWindow& w = Open();
    w.activateWindow();
    Pump(20);
    CSpeedControl& speed = Speed(w);
    EXPECT_EQ(speed.focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(speed.accessibleName(), QStringLiteral("下载限速"));
    speed.setFocus(Qt::TabFocusReason);
    Pump(20);

    // Each of the keys that open it; Escape closes it without a choice.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Down}) {
        QTest::keyClick(&speed, key);
        ASSERT_TRUE(WaitUntil([&] { return speed.Menu().isVisible(); }, 2000)) << key;
        QTest::keyClick(&speed.Menu(), Qt::Key_Escape);
        ASSERT_TRUE(WaitUntil([&] { return !speed.Menu().isVisible(); }, 2000)) << key;
    }
    EXPECT_EQ(RateLimit(), 0);
    EXPECT_TRUE(w.isVisible());  // neither Enter nor Escape closed the window

    QTest::keyClick(&speed, Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return speed.Menu().isVisible(); }, 2000));
    EXPECT_EQ(Entries(speed.Menu()),
              QStringList({"不限速", "512 KB/s", "1 MB/s", "2 MB/s", "5 MB/s", "10 MB/s", "自定义…"}));
    // The keyboard starts on the entry in force; three steps down is 2 MB/s.
    ASSERT_NE(speed.Menu().activeAction(), nullptr);
    EXPECT_EQ(speed.Menu().activeAction()->text(), QStringLiteral("不限速"));
    EXPECT_TRUE(speed.Menu().activeAction()->isChecked());
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(&speed.Menu(), Qt::Key_Down);
    }
    QTest::keyClick(&speed.Menu(), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return !speed.Menu().isVisible(); }, 2000));

    EXPECT_EQ(RateLimit(), 2 * 1024 * 1024);
    EXPECT_EQ(keystore::GetString(kInstallerSettingsKey, kRateLimitValue), "2097152");
    EXPECT_EQ(speed.LabelText(), QStringLiteral("限速: 2 MB/s"));
    EXPECT_EQ(speed.Cap(), 2 * 1024 * 1024);

    // During a download the figure is the workflow's speed, the cap stays in the description.
    w.View().SetText(ctl::kSpeedLabel, "速度: 2.0 MB/S");
    ASSERT_TRUE(WaitUntil([&] { return speed.LabelText() == QStringLiteral("速度: 2.0 MB/S"); }, 2000));
    EXPECT_EQ(speed.Description(), QStringLiteral("限速: 2 MB/s; 速度: 2.0 MB/S"));
    // The mouse opens it too; choosing "不限速" lifts the cap.
    QTest::mouseClick(&speed, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return speed.Menu().isVisible(); }, 2000));
    speed.Menu().actions().front()->trigger();
    speed.Menu().close();
    EXPECT_EQ(RateLimit(), 0);
    EXPECT_EQ(keystore::GetString(kInstallerSettingsKey, kRateLimitValue), "0");
}

// The cap stored by an earlier run holds from the start; a value that is no count of bytes is none.
TEST_F(CapControlTest, TheRememberedCapHoldsFromTheStart) {
    struct Row {
        const char* stored;
        std::int64_t cap;
        const char* shown;
    };
    const Row rows[] = {{"5242880", 5 * 1024 * 1024, "限速: 5 MB/s"},
                        {"768000", 768000, "限速: 750 KB/s"},
                        {"-5", 0, "限速: 不限速"},
                        {"fast", 0, "限速: 不限速"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored);
        SetRateLimit(0);
        ASSERT_TRUE(keystore::CreateKey(kInstallerSettingsKey));
        ASSERT_TRUE(keystore::SetString(kInstallerSettingsKey, kRateLimitValue, row.stored));
        COrvexWindow& w = Open();
        EXPECT_EQ(RateLimit(), row.cap);
        EXPECT_EQ(Speed(w).LabelText(), QString::fromUtf8(row.shown));
        QAction* checked = nullptr;
        for (QAction* action : Speed(w).Menu().actions()) {
            checked = action->isChecked() ? action : checked;
        }
        ASSERT_NE(checked, nullptr);
        // A cap of no fixed entry is the user's own, and its entry says which.
        EXPECT_EQ(checked->text(), row.cap == 768000 ? QStringLiteral("自定义… (750 KB/s)")
                                                     : QString::fromUtf8(row.shown).mid(4));
        background.reset();
    }
}

// A value of the user's own: a text that is no rate is refused with a message and asked again; a
// rate as the command lines write it is applied; a cancelled question changes nothing.
TEST_F(CapControlTest, AValueOfTheUsersOwnIsParsedAsTheCommandLinesRate) {
    COrvexWindow& w = Open();
    CSpeedControl& speed = Speed(w);
    std::vector<QString> answers = {"fast", "750K"};
    QStringList warnings;
    QTimer answerer;
    answerer.setInterval(20);
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            warnings << box->text();
            box->accept();
        } else if (auto* ask = qobject_cast<QInputDialog*>(modal)) {
            if (answers.empty()) {
                ask->reject();
            } else {
                ask->setTextValue(answers.front());
                answers.erase(answers.begin());
                ask->accept();
            }
        }
    });
    answerer.start();
    speed.OpenMenu();
    ASSERT_TRUE(WaitUntil([&] { return speed.Menu().isVisible(); }, 2000));
    speed.Menu().actions().back()->trigger();
    speed.Menu().close();
    ASSERT_TRUE(WaitUntil([&] { return RateLimit() == 750 * 1024; }, 5000)) << RateLimit();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.front().contains(QStringLiteral("fast"))) << warnings.front().toStdString();
    EXPECT_EQ(speed.Menu().actions().back()->text(), QStringLiteral("自定义… (750 KB/s)"));
    EXPECT_EQ(keystore::GetString(kInstallerSettingsKey, kRateLimitValue), "768000");

    // Cancelled: the cap and the marked entry stay.
    speed.AskOwnValue();
    EXPECT_EQ(RateLimit(), 750 * 1024);
    EXPECT_TRUE(speed.Menu().actions().back()->isChecked());
}

}  // namespace
}  // namespace orvex::ui
