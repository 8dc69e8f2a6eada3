// The workflow's view as the Qt window answers it from any thread. Wraps a view that may only be
// used on the window's own thread and forwards every call there: on that thread a call runs at once;
// from a worker a command is queued (the worker never waits, and the window applies a thread's
// commands in the order they were made) and a question blocks the worker until the window has
// answered it.
#pragma once

#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "workflow/view.h"

namespace orvex::ui {

class QtWorkflowView final : public WorkflowView {
public:
    // uiContext lives on the window's thread; target is used on that thread only. Both must outlive
    // every call made through this object.
    QtWorkflowView(QObject& uiContext, WorkflowView& target) : m_context(uiContext), m_target(target) {}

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
    void EndQuestions() override;

    // True on the window's thread.
    bool OnUiThread() const;

private:
    void Command(std::function<void()> call);
    void Question(const std::function<void()>& call);

    // Shared with the calls queued to the window's thread, which may run after a worker let go.
    struct Questions {
        std::mutex lock;
        std::condition_variable answered;
        bool ended = false;
    };

    QObject& m_context;
    WorkflowView& m_target;
    std::shared_ptr<Questions> m_questions = std::make_shared<Questions>();
};

}  // namespace orvex::ui
