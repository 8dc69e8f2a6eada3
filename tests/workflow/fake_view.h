// A window for workflow tests: records every call in order and keeps what a user would see
// (shown, enabled, texts, bars, timer), answers questions from preset answers, and records events
// together with the status record that was on disk when each was raised. Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "workflow/events.h"
#include "workflow/view.h"

namespace orvex::test {

class FakeView final : public WorkflowView {
public:
    void Show(int control, bool visible) override;
    void Enable(int control, bool enabled) override;
    void SetText(int control, const std::string& text) override;
    void SetCheck(int control, bool checked) override;
    void SetBarPos(int control, int position) override;
    void SetBarStyle(int control, int style) override;
    void StartAnimation(int control) override;
    void StopAnimation(int control) override;
    void StartTimer(int timer, unsigned periodMs) override;
    void StopTimer(int timer) override;
    void Minimize() override;
    void ShowAgreement() override;
    void HideWindows() override;
    bool AskYesNo(const std::string& text, const std::string& caption) override;
    void ShowMessage(const std::string& text, const std::string& caption) override;
    std::optional<std::string> ChooseFolder(const std::string& title, const std::string& initial) override;
    std::string ReadText(int control) override;

    // Called with the line of every bar call (position or style), on the caller's thread and outside
    // the view's lock, so it may call the workflow: a test's way to act at an exact step.
    void SetHook(std::function<void(const std::string& line)> hook);

    // Preset answers.
    void SetAnswer(bool yes);
    void SetFolderChoice(std::optional<std::string> folder);

    // What the user would see; a control never touched reads as shown, enabled, empty.
    bool Visible(int control) const;
    bool Enabled(int control) const;
    std::string Text(int control) const;
    std::optional<bool> Checked(int control) const;
    std::optional<int> Bar(int control) const;
    std::optional<int> BarStyle(int control) const;
    bool Animating(int control) const;
    bool TimerRunning(int timer) const;

    // Every call so far, one line each ("Show 1027 0", "Text 1038 下载中...", "Ask 退出安装？|提示").
    std::vector<std::string> Calls() const;
    std::size_t CallCount() const;
    // Lines from index on.
    std::vector<std::string> CallsSince(std::size_t index) const;

private:
    void Record(std::string line);
    void Notify(const std::string& line);

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::map<int, bool> visible_;
    std::map<int, bool> enabled_;
    std::map<int, std::string> texts_;
    std::map<int, bool> checked_;
    std::map<int, int> bars_;
    std::map<int, int> styles_;
    std::map<int, bool> animating_;
    std::map<int, bool> timers_;
    bool answer_ = false;
    std::optional<std::string> folderChoice_;
    std::function<void(const std::string&)> hook_;
};

// An event as the report saw it: the code and the record it was raised with.
struct RecordedEvent {
    int code = 0;
    bool waited = false;
    std::map<std::string, std::string> record;  // status-file key -> value; "ErrorType" for code 11 only
};

// Records events with the record each carries, which is what the real report sends.
class RecordingReporter final : public EventReporter {
public:
    void ReportEventAsync(int code, const StatusRecord& record) override;
    void ReportEventAndWait(int code, const StatusRecord& record) override;

    std::vector<RecordedEvent> Events() const;
    std::vector<int> Codes() const;

private:
    void Capture(int code, const StatusRecord& record, bool waited);

    mutable std::mutex lock_;
    std::vector<RecordedEvent> events_;
};

}  // namespace orvex::test
