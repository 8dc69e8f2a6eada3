// The themed message box, and the agreement dialog's geometry that needs no web view.
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include "tests/ui/qt_test_env.h"
#include "ui/dlg_agree_info.h"
#include "ui/dlg_message_box.h"

namespace orvex::ui {
namespace {

using orvex::test::WaitUntil;

// The expected corners put the box 100 pixels right of and 60 pixels above the owner's centre: for
// a 1357 x 719 owner, x = (1357 - 704) / 2 + 100 = 426 and y = (719 - 413) / 2 - 60 = 93, and
// moving the owner by (100, 50) moves the box by the same amount.
TEST(CDlgMessageBox, SitsRightOfAndAboveTheOwnersCentre) {
    struct Case {
        QRect owner;
        QPoint at;
    };
    const Case cases[] = {
        {QRect(0, 0, 1357, 719), QPoint(426, 93)},
        {QRect(100, 50, 1357, 719), QPoint(526, 143)},
        {QRect(0, 0, 705, 414), QPoint(100, -60)},  // (705 - 704) / 2 = 0: integer division
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CDlgMessageBox::Placement(c.owner, QSize(704, 413)), QRect(c.at, QSize(704, 413)));
    }
    CDlgMessageBox box;
    box.SetOwnerRect(QRect(0, 0, 1357, 719));
    box.SetPrompt(QStringLiteral("磁盘空间不足"));
    // The owner rectangle must be set before OnInitDialog, which is where the box places itself;
    // the box gets the same rectangle that Placement computes.
    ASSERT_TRUE(box.OnInitDialog());
    EXPECT_EQ(box.geometry(), QRect(426, 93, 704, 413));
    EXPECT_EQ(box.OkButton().geometry(), QRect(255, 335, 173, 75));
    // A child widget reports isVisible() only once its window has been shown, so the button checks
    // come after show().
    box.show();
    EXPECT_TRUE(box.OkButton().isVisible());
    EXPECT_FALSE(box.CancelButton().isVisible());
    EXPECT_FALSE(box.CloseButton().isVisible());
}

TEST(CDlgMessageBox, PromptIsWhiteOnTheDarkPanel) {
    CDlgMessageBox box;
    box.SetOwnerRect(QRect(0, 0, 1357, 719));
    box.SetPrompt(QStringLiteral("安装目录所在磁盘剩余空间不足，请选择其他目录。"));
    box.OnInitDialog();
    // grab() renders the box into a pixmap without putting it on screen. The scan counts only pure
    // white pixels because antialiased glyph edges are blended, so a small threshold is enough to
    // show that white text was drawn.
    const QImage image = box.grab().toImage();
    int white = 0;
    for (int y = 75; y < 210; ++y) {
        for (int x = 50; x < 626; ++x) {
            white += image.pixel(x, y) == qRgb(255, 255, 255) ? 1 : 0;
        }
    }
    EXPECT_GT(white, 50);
    // Point (600, 300) lies right of the prompt and above the OK button, so it samples the bare
    // panel; lightness runs from 0 to 255.
    const QColor panel(image.pixel(600, 300));
    EXPECT_LT(panel.lightness(), 80) << "a dark panel";
}

// Runs the box modally; `during` acts on it from inside its loop.
int RunBox(const std::function<void(CDlgMessageBox&)>& during) {
    CDlgMessageBox box;
    box.SetOwnerRect(QRect(0, 0, 1357, 719));
    box.SetPrompt(QStringLiteral("提示"));
    // A zero-delay timer fires only once DoModal's event loop is running, so `during` acts on a
    // box that is already open. Using the box as the context object drops the call if the box is
    // gone.
    QTimer::singleShot(0, &box, [&] {
        during(box);
        // Whatever `during` did, a box still open ends here as a failure marker.
        if (box.isVisible()) {
            // 99 matches neither kOk nor kCancel, so a case that expects 99 checks that its action
            // left the box open.
            box.done(99);
        }
    });
    return box.DoModal();
}

// The OK button has the keyboard: Enter or Space press it, Escape closes the box; Enter where no
// button has the focus confirms nothing.
TEST(CDlgMessageBox, KeysPressOkOrCloseTheBox) {
    struct Case {
        const char* name;
        std::function<void(CDlgMessageBox&)> act;
        int result;
    };
    // "OK has the focus" tests nothing about keys: it ends the box with 7 or 8 depending on which
    // widget holds the focus.
    const Case cases[] = {
        {"Enter on the box", [](CDlgMessageBox& b) { QTest::keyClick(&b, Qt::Key_Return); }, 99},
        {"Enter on OK", [](CDlgMessageBox& b) { QTest::keyClick(&b.OkButton(), Qt::Key_Return); },
         CDlgMessageBox::kOk},
        {"keypad Enter on OK", [](CDlgMessageBox& b) { QTest::keyClick(&b.OkButton(), Qt::Key_Enter); },
         CDlgMessageBox::kOk},
        {"Space on OK", [](CDlgMessageBox& b) { QTest::keyClick(&b.OkButton(), Qt::Key_Space); },
         CDlgMessageBox::kOk},
        {"OK has the focus", [](CDlgMessageBox& b) { b.done(b.focusWidget() == &b.OkButton() ? 7 : 8); }, 7},
        {"Escape", [](CDlgMessageBox& b) { QTest::keyClick(&b, Qt::Key_Escape); }, CDlgMessageBox::kCancel},
        {"Escape on OK", [](CDlgMessageBox& b) { QTest::keyClick(&b.OkButton(), Qt::Key_Escape); },
         CDlgMessageBox::kCancel},
        {"OK", [](CDlgMessageBox& b) { QTest::mouseClick(&b.OkButton(), Qt::LeftButton); },
         CDlgMessageBox::kOk},
        {"closed", [](CDlgMessageBox& b) { b.close(); }, CDlgMessageBox::kCancel},
        {"x does nothing", [](CDlgMessageBox& b) { b.CloseButton().click(); }, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunBox(c.act), c.result);
    }
}

TEST(CDlgMessageBox, ApplicationBoxIsPlacedOverTheMainWindow) {
    QWidget main(nullptr, Qt::FramelessWindowHint);
    main.setGeometry(0, 0, 1357, 719);
    main.show();
    SetMessageBoxOwner(&main);
    QRect seen;
    // This timer has no context object and fires inside DoMessageBox's modal loop. It finds the
    // box among the top-level widgets, records where it was placed and presses OK.
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<CDlgMessageBox*>(w); box && box->isVisible()) {
                seen = box->geometry();
                box->OkButton().click();
            }
        }
    });
    EXPECT_EQ(DoMessageBox(QStringLiteral("配置文件错误！")), CDlgMessageBox::kOk);
    EXPECT_EQ(seen, QRect(426, 93, 704, 413));
    // `main` is destroyed when the test ends, so the owner is cleared to keep later boxes from
    // reading a dangling window.
    SetMessageBoxOwner(nullptr);
}

// Of the names tried, only "Windows_Xp" gets its own rectangle; the others, including the empty
// name, share the second one.
TEST(DlgAgreeInfo, BrowserPlaceDependsOnTheSystemName) {
    EXPECT_EQ(DlgAgreeInfo::BrowserRect(QStringLiteral("Windows_Xp")), QRect(146, 100, 758, 350));
    for (const char* name : {"Windows_7", "Windows_10", "Linux_6.1", ""}) {
        EXPECT_EQ(DlgAgreeInfo::BrowserRect(QString::fromLatin1(name)), QRect(-46, 0, 750, 350)) << name;
    }
}

}  // namespace
}  // namespace orvex::ui
