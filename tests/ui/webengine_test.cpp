// The agreement dialog with the real web view, and screenshots of the toolkit, on a real display
// (Xvfb). The page comes from the web-asset folder the program writes at start-up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QTest>
#include <QWebEnginePage>
#include <cstdlib>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/qt_test_env.h"
#include "tests/ui/sample_window.h"
#include "ui/dlg_agree_info.h"
#include "ui/html_ctrl.h"
#include "ui/png_resource.h"

namespace orvex::ui {
namespace {

using orvex::test::WaitUntil;

// The page's answer to a script, waiting at most a few seconds.
QVariant Evaluate(CHtmlCtrl& view, const QString& script) {
    QVariant result;
    bool done = false;
    view.page()->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    WaitUntil([&] { return done; }, 10000);
    return result;
}

class AgreementTest : public testing::Test {
protected:
    void SetUp() override {
        // The web-asset folder goes under a temporary directory of this test's own.
        previousTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        setenv("TMPDIR", tmp.path().c_str(), 1);
        ASSERT_EQ(WriteWebAssets(MakeTempFolder()), 5);
    }
    void TearDown() override {
        if (previousTmp.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", previousTmp.c_str(), 1);
        }
    }

    orvex::test::TempDir tmp;
    std::string previousTmp;
};

TEST_F(AgreementTest, PageLoadsOnceSilentlyWithoutScrollBarsAndKeepsItsPlace) {
    QWidget owner;
    owner.setGeometry(0, 0, 1357, 719);
    DlgAgreeInfo dialog(&owner);
    dialog.SetOsName(QStringLiteral("Linux_6.1"));
    ASSERT_TRUE(dialog.OnInitDialog());
    dialog.setGeometry(700, 300, 704, 413);
    dialog.hide();
    CHtmlCtrl* view = dialog.Browser();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->geometry(), QRect(-46, 0, 750, 350));
    EXPECT_EQ(dialog.CloseButton().geometry(), QRect(275, 335, 173, 75));
    // The private asset folder: the user's runtime folder when there is one, else one of ours
    // inside the temporary directory.
    EXPECT_EQ(dialog.PagePath(), QString::fromStdString(MakeTempFolder()) + QStringLiteral("agreement.html"));

    dialog.show();
    ASSERT_TRUE(WaitUntil([&] { return view->CompletedNavigations() >= 1; }, 30000)) << "page never loaded";
    // The document settings run right after loading; give them a moment.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Evaluate(*view, QStringLiteral("getComputedStyle(document.body).overflow")) == "hidden";
        },
        10000));
    EXPECT_EQ(Evaluate(*view, QStringLiteral("document.characterSet")).toString(), QStringLiteral("UTF-8"));
    const QString text = Evaluate(*view, QStringLiteral("document.body.innerText")).toString();
    EXPECT_TRUE(text.contains(QStringLiteral("最终用户许可协议"))) << text.left(200).toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Aldmoor")));
    EXPECT_EQ(Evaluate(*view, QStringLiteral("document.body.getAttribute('scroll')")).toString(),
              QStringLiteral("no"));
    EXPECT_EQ(Evaluate(*view, QStringLiteral("document.body.style.borderStyle")).toString(),
              QStringLiteral("none"));
    // No scroll bars of the page's own: the viewport is as wide and high as the window.
    EXPECT_EQ(
        Evaluate(*view, QStringLiteral("window.innerWidth - document.documentElement.clientWidth")).toInt(),
        0);
    EXPECT_EQ(
        Evaluate(*view, QStringLiteral("window.innerHeight - document.documentElement.clientHeight")).toInt(),
        0);
    // The text scrolls inside its box, with the plug-in's bar.
    EXPECT_TRUE(
        Evaluate(*view, QStringLiteral("typeof jQuery === 'function' && typeof jQuery.fn.niceScroll === "
                                       "'function'"))
            .toBool());
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Evaluate(*view, QStringLiteral("document.querySelectorAll('.nicescroll-rails').length"))
                       .toInt() > 0;
        },
        5000));
    EXPECT_GT(Evaluate(*view, QStringLiteral(
                                  "var c=document.getElementById('content');c.scrollHeight-c.clientHeight"))
                  .toInt(),
              0);

    // Keys that neither read (scroll, Tab) nor close reach neither the dialog nor the page; a right
    // click opens no menu.
    Evaluate(
        *view,
        QStringLiteral("window.keysSeen=0;document.addEventListener('keydown',function(){window.keysSeen++;},"
                       "true);0"));
    QWidget* input = view->focusProxy() ? view->focusProxy() : view;
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_A, Qt::Key_Backspace}) {
        QTest::keyClick(input, key);
        QTest::keyClick(&dialog, key);
    }
    // Nor do the reading keys with Alt or Ctrl (Alt+Left would go back in the page's history).
    QTest::keyClick(input, Qt::Key_Left, Qt::AltModifier);
    QTest::keyClick(input, Qt::Key_PageDown, Qt::ControlModifier);
    QTest::mouseClick(input, Qt::RightButton, {}, QPoint(300, 200));
    orvex::test::Pump(200);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(Evaluate(*view, QStringLiteral("window.keysSeen")).toInt(), 0);

    // Hidden and shown again: the same page, still where the reader left it.
    Evaluate(*view, QStringLiteral("jQuery('#content').scrollTop(200);0"));
    const int scrolled =
        Evaluate(*view, QStringLiteral("document.getElementById('content').scrollTop")).toInt();
    EXPECT_GT(scrolled, 0);
    QTest::mouseClick(&dialog.CloseButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    dialog.show();
    orvex::test::Pump(300);
    EXPECT_EQ(view->StartedNavigations(), 1);
    EXPECT_EQ(view->CompletedNavigations(), 1);
    EXPECT_EQ(Evaluate(*view, QStringLiteral("document.getElementById('content').scrollTop")).toInt(),
              scrolled);

    // Escape closes the page, from the page itself and from the dialog around it; the page goes
    // unseen by it.
    for (QWidget* target : {input, static_cast<QWidget*>(&dialog)}) {
        dialog.show();
        orvex::test::Pump(100);
        ASSERT_TRUE(dialog.isVisible());
        QTest::keyClick(target, Qt::Key_Escape);
        orvex::test::Pump(100);
        EXPECT_FALSE(dialog.isVisible()) << (target == input ? "page" : "dialog");
    }
    EXPECT_EQ(Evaluate(*view, QStringLiteral("window.keysSeen")).toInt(), 0);
    dialog.show();
    orvex::test::Pump(100);

    // A picture of the dialog for the record.
    const QString shot =
        QString::fromStdString(orvex::test::BinaryDir()) + QStringLiteral("/ui-agreement.png");
    EXPECT_TRUE(dialog.grab().save(shot));
}

TEST(SampleWindow, ScreenshotOfTheToolkitOverADesktop) {
    ASSERT_TRUE(LoadSharedSkinImages());
    CTranslucentDlg window(nullptr, [](CTranslucentDlg* parent) {
        return std::make_unique<orvex::test::SampleSurface>(parent);
    });
    ASSERT_TRUE(window.Create());
    window.show();
    ASSERT_TRUE(
        WaitUntil([&] { return window.StandardDialog() && window.StandardDialog()->isVisible(); }, 5000));
    auto* surface = static_cast<orvex::test::SampleSurface*>(window.StandardDialog());
    orvex::test::Pump(300);

    QImage desktop(1357 + 120, 719 + 120, QImage::Format_RGB32);
    {
        QPainter p(&desktop);
        QLinearGradient g(0, 0, desktop.width(), desktop.height());
        g.setColorAt(0, QColor(58, 110, 165));
        g.setColorAt(1, QColor(150, 180, 200));
        p.fillRect(desktop.rect(), g);
    }
    const QImage shot = orvex::test::Composite(window, desktop, QPoint(60, 60));
    const QString path = QString::fromStdString(orvex::test::BinaryDir()) + QStringLiteral("/ui-sample.png");
    ASSERT_TRUE(shot.save(path));
    // The desktop shows at the window's see-through corner; the controls are opaque.
    EXPECT_EQ(shot.pixel(61, 61), desktop.pixel(61, 61));
    EXPECT_FALSE(surface->IsTransparentAt(QPoint(780, 440))) << "install button";
    EXPECT_TRUE(surface->IsTransparentAt(QPoint(1200, 200))) << "open sky";
}

}  // namespace
}  // namespace orvex::ui
