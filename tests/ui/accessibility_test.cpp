// What assistive technology reads from the skinned controls (role, name, state, value, actions),
// and the pace at which changing figures are told.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QWidget>
#include <vector>

#include "tests/ui/qt_test_env.h"
#include "ui/accessibility.h"
#include "ui/bmp_prog_ctrl.h"
#include "ui/check_button.h"
#include "ui/dlg_message_box.h"
#include "ui/t_button.h"
#include "ui/x_static.h"

namespace orvex::ui {
namespace {

using orvex::test::Pump;
using orvex::test::WaitUntil;

TEST(Accessibility, EverySkinnedControlHasItsRoleNameAndState) {
    QWidget window;
    CTButton button(&window), link(&window);
    button.setAccessibleName(QStringLiteral("开始安装"));
    link.setAccessibleName(QStringLiteral("用户协议"));
    link.SetLinkRole(true);
    CCheckButton box(&window);
    box.setAccessibleName(QStringLiteral("我已阅读"));
    box.SetCheckState(1);
    CXStatic label(&window);
    label.SetLabelText(QStringLiteral("下载中..."));
    CBmpProgCtrl bar(&window);
    bar.setAccessibleName(QStringLiteral("下载进度"));
    bar.SetBarRange(0, 100);
    bar.SetBarPos(40);
    CDlgMessageBox message(&window);
    message.SetPrompt(QStringLiteral("配置文件错误！"));
    window.show();
    Pump(10);

    const struct {
        QWidget* widget;
        QAccessible::Role role;
        QString name;
    } cases[] = {
        {&button, QAccessible::Button, QStringLiteral("开始安装")},
        {&link, QAccessible::Link, QStringLiteral("用户协议")},
        {&box, QAccessible::CheckBox, QStringLiteral("我已阅读")},
        {&label, QAccessible::StaticText, QStringLiteral("下载中...")},
        {&bar, QAccessible::ProgressBar, QStringLiteral("下载进度")},
        {&message, QAccessible::AlertMessage, QStringLiteral("配置文件错误！")},
    };
    for (const auto& c : cases) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(face, nullptr) << c.name.toStdString();
        EXPECT_EQ(face->role(), c.role) << c.name.toStdString();
        EXPECT_EQ(face->text(QAccessible::Name), c.name);
    }

    QAccessibleInterface* boxFace = QAccessible::queryAccessibleInterface(&box);
    EXPECT_TRUE(boxFace->state().checked);
    EXPECT_TRUE(boxFace->state().focusable);
    box.SetCheckState(0);
    EXPECT_FALSE(boxFace->state().checked);

    QAccessibleValueInterface* value = QAccessible::queryAccessibleInterface(&bar)->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toInt(), 40);
    EXPECT_EQ(value->minimumValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 100);

    // Actions: pressing the button and toggling the box go the way of a click.
    int clicks = 0;
    QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
    QAccessibleInterface* buttonFace = QAccessible::queryAccessibleInterface(&button);
    buttonFace->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks, 1);
    button.setEnabled(false);
    buttonFace->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks, 1) << "a disabled button is not pressed";
    EXPECT_TRUE(buttonFace->state().disabled);
}

// Figures change many times a second; a listener hears the first change at once, then at most one
// notice per interval, the last value always told; without an interval every change is told.
TEST(ChangeAnnouncer, TellsTheFirstChangeThenAtMostOncePerInterval) {
    QObject owner;
    int told = 0;
    int value = 0;
    int lastTold = -1;
    ChangeAnnouncer announcer(&owner, [&] {
        ++told;
        lastTold = value;
    });
    announcer.SetInterval(400);
    for (value = 1; value <= 10; ++value) {
        announcer.Changed();
        Pump(5);
    }
    --value;
    EXPECT_EQ(told, 1);
    EXPECT_EQ(lastTold, 1);
    ASSERT_TRUE(WaitUntil([&] { return told == 2; }, 3000));
    EXPECT_EQ(lastTold, 10);
    Pump(600);
    EXPECT_EQ(told, 2) << "nothing more to tell";

    ChangeAnnouncer every(&owner, [&] { ++told; });
    told = 0;
    for (int i = 0; i < 5; ++i) {
        every.Changed();
    }
    EXPECT_EQ(told, 5);
}

// The live region: each text it says makes a notification appear, with the text as its name; within
// an interval the latest text waits for its end, and a status outranks a figure gathered with it.
// (Qt tells the appearance to the accessibility bus only while a screen reader listens; the
// end-to-end test e2e_a11y_test hears it there.)
TEST(LiveRegion, EachTextAppearsAsANotificationAtMostOncePerInterval) {
    std::vector<QString> appeared;
    QWidget window;
    window.show();
    CLiveRegion live(&window);
    QObject::connect(&live, &CLiveRegion::Said, [&](const QString& text) {
        EXPECT_TRUE(live.isVisible()) << "shown anew";
        appeared.push_back(text);
    });
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&live)->role(), QAccessible::Notification);
    live.SetInterval(400);
    live.Say(QStringLiteral("正在下载"), true);
    ASSERT_EQ(appeared, std::vector<QString>{QStringLiteral("正在下载")});
    EXPECT_EQ(live.size(), QSize(1, 1)) << "it takes no place on the screen";
    EXPECT_EQ(live.focusPolicy(), Qt::NoFocus);

    // Within the interval: two figures and a status; the status is said at its end, once.
    live.Say(QStringLiteral("下载量: 1.0MB/15.0MB"));
    live.Say(QStringLiteral("网络错误,正在重试"), true);
    live.Say(QStringLiteral("下载量: 2.0MB/15.0MB"));
    EXPECT_EQ(appeared.size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return appeared.size() == 2; }, 3000));
    EXPECT_EQ(appeared[1], QStringLiteral("网络错误,正在重试"));
    EXPECT_EQ(live.LastSaid(), QStringLiteral("网络错误,正在重试"));
    // Then only figures: the latest one.
    live.Say(QStringLiteral("下载量: 3.0MB/15.0MB"));
    live.Say(QStringLiteral("下载量: 4.0MB/15.0MB"));
    ASSERT_TRUE(WaitUntil([&] { return appeared.size() == 3; }, 3000));
    EXPECT_EQ(appeared[2], QStringLiteral("下载量: 4.0MB/15.0MB"));
    Pump(500);
    EXPECT_EQ(appeared.size(), 3u) << "nothing more to say";
}

}  // namespace
}  // namespace orvex::ui
