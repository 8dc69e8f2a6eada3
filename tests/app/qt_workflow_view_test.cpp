// The view's thread rules: on the window's thread every call runs at once; from a worker, commands
// are queued in order and never wait, and questions wait for the window's answer.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/ui/qt_test_env.h"
#include "ui/qt_workflow_view.h"

namespace orvex::ui {
namespace {

using orvex::test::WaitUntil;

// Records each call with the thread it ran on.
class RecordingView final : public WorkflowView {
public:
    struct Call {
        std::string what;
        int control;
        bool onUi;
    };

    void Show(int c, bool v) override { Add("show" + std::to_string(v), c); }
    void Enable(int c, bool e) override { Add("enable" + std::to_string(e), c); }
    void SetText(int c, const std::string& t) override { Add("text:" + t, c); }
    void SetCheck(int c, bool v) override { Add("check" + std::to_string(v), c); }
    void SetBarPos(int c, int p) override { Add("bar" + std::to_string(p), c); }
    void SetBarStyle(int c, int s) override { Add("style" + std::to_string(s), c); }
    void StartAnimation(int c) override { Add("play", c); }
    void StopAnimation(int c) override { Add("stop", c); }
    void StartTimer(int t, unsigned ms) override { Add("timer" + std::to_string(ms), t); }
    void StopTimer(int t) override { Add("untimer", t); }
    void Minimize() override { Add("minimize", 0); }
    void ShowAgreement() override { Add("agreement", 0); }
    void HideWindows() override { Add("hide", 0); }
    bool AskYesNo(const std::string& text, const std::string&) override {
        Add("ask:" + text, 0);
        return text == "yes?";
    }
    void ShowMessage(const std::string& text, const std::string&) override { Add("message:" + text, 0); }
    std::optional<std::string> ChooseFolder(const std::string&, const std::string& initial) override {
        Add("choose", 0);
        return initial + "chosen/";
    }
    std::string ReadText(int c) override {
        Add("read", c);
        // What the last text command wrote, so an answer shows which commands were applied first.
        std::lock_guard guard(lock);
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->what.rfind("text:", 0) == 0 && it->control == c) {
                return it->what.substr(5);
            }
        }
        return {};
    }

    std::vector<Call> Calls() {
        std::lock_guard guard(lock);
        return calls;
    }

private:
    void Add(std::string what, int control) {
        std::lock_guard guard(lock);
        calls.push_back({std::move(what), control, QThread::currentThread() == qApp->thread()});
    }
    std::mutex lock;
    std::vector<Call> calls;
};

struct Fixture {
    QObject context;
    RecordingView target;
    QtWorkflowView view{context, target};
};

TEST(QtWorkflowView, CallsOnTheWindowThreadRunAtOnce) {
    Fixture f;
    f.view.SetText(1038, "下载中...");
    EXPECT_EQ(f.view.ReadText(1038), "下载中...");  // the text command took effect before the read
    EXPECT_TRUE(f.view.AskYesNo("yes?", "提示"));
    const auto calls = f.target.Calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) {
        EXPECT_TRUE(c.onUi) << c.what;
    }
}

TEST(QtWorkflowView, WorkerCommandsArriveOnTheWindowThreadInOrderWithoutWaiting) {
    Fixture f;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        f.view.Show(1027, true);
        f.view.Enable(1027, false);
        f.view.SetText(1038, "网络错误,正在重试");
        f.view.SetBarPos(1049, 40);
        f.view.SetBarStyle(1052, 2);
        f.view.StartAnimation(6082);
        f.view.StartTimer(8899, 1000);
        f.view.StopTimer(8899);
        f.view.StopAnimation(6082);
        f.view.SetCheck(1040, false);
        f.view.Minimize();
        f.view.ShowAgreement();
        f.view.HideWindows();
        returned = true;
    });
    // The worker finishes while the window thread handles nothing: commands never wait.
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(f.target.Calls().empty());
    ASSERT_TRUE(WaitUntil([&] { return f.target.Calls().size() == 13; }, 5000));
    const std::vector<std::string> expected = {"show1",     "enable0",  "text:网络错误,正在重试",
                                               "bar40",     "style2",   "play",
                                               "timer1000", "untimer",  "stop",
                                               "check0",    "minimize", "agreement",
                                               "hide"};
    const auto calls = f.target.Calls();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(calls[i].what, expected[i]) << i;
        EXPECT_TRUE(calls[i].onUi) << i;
    }
}

TEST(QtWorkflowView, WorkerQuestionsWaitForTheWindowsAnswerAfterEarlierCommands) {
    Fixture f;
    std::atomic<int> answered{0};
    bool yes = false, no = true;
    std::optional<std::string> folder;
    std::string text;
    std::thread worker([&] {
        f.view.SetText(1048, "/games/");
        text = f.view.ReadText(1048);
        yes = f.view.AskYesNo("yes?", "c");
        no = f.view.AskYesNo("no?", "c");
        folder = f.view.ChooseFolder("安装到:", "/games/");
        f.view.ShowMessage("配置文件错误！", "tips");
        answered = 1;
    });
    // The worker is blocked until the window thread runs its event loop.
    ASSERT_TRUE(WaitUntil([&] { return answered.load() == 1; }, 5000));
    worker.join();
    EXPECT_EQ(text, "/games/");
    EXPECT_TRUE(yes);
    EXPECT_FALSE(no);
    EXPECT_EQ(folder, std::optional<std::string>("/games/chosen/"));
    for (const auto& c : f.target.Calls()) {
        EXPECT_TRUE(c.onUi) << c.what;
    }
}

// The workflow's end lets a worker go that waits for an answer the window has not begun to give: it
// returns unanswered, the question it queued never runs once the window takes its events again, and
// a question asked after the end returns at once.
TEST(QtWorkflowView, EndQuestionsLetsAWaitingWorkerGoUnanswered) {
    Fixture f;
    std::atomic<bool> asking{false};
    bool yes = true;
    std::optional<std::string> folder = "/nowhere/";
    std::thread worker([&] {
        asking = true;
        yes = f.view.AskYesNo("yes?", "c");
        folder = f.view.ChooseFolder("安装到:", "/games/");
    });
    // Nobody runs the window's events here: only the end can let the worker go.
    while (!asking.load()) {
        std::this_thread::yield();
    }
    f.view.EndQuestions();
    worker.join();
    EXPECT_FALSE(yes);
    EXPECT_EQ(folder, std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.target.Calls().empty()) << f.target.Calls().front().what;
}

}  // namespace
}  // namespace orvex::ui
