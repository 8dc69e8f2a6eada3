/*
 * Carries WorkflowView calls from any thread to the window's thread. Each command method packs its
 * arguments into a lambda for Command, which runs it at once on the window's thread or queues it
 * there; each question method goes through Question, which also blocks the caller until the answer
 * is written. Question and EndQuestions share one Questions record under its mutex, so ending
 * questions wakes every waiting worker whose call the window has not yet begun.
 */
#include "ui/qt_workflow_view.h"

#include <QMetaObject>
#include <QThread>

namespace orvex::ui {

bool QtWorkflowView::OnUiThread() const {
    return QThread::currentThread() == m_context.thread();
}

void QtWorkflowView::Command(std::function<void()> call) {
    if (OnUiThread()) {
        call();
        return;
    }
    // Posted events of one thread are delivered in the order they were posted.
    QMetaObject::invokeMethod(&m_context, std::move(call), Qt::QueuedConnection);
}

void QtWorkflowView::Question(const std::function<void()>& call) {
    if (OnUiThread()) {
        call();
        return;
    }
    // The handshake is decided under the shared lock, so one of two things happens: the window
    // runs call and the asker waits for it, or the asker leaves first and the window later skips
    // call.
    struct Ticket {
        bool taken = false;  // the window began to answer: the asker waits for the answer
        bool answered = false;
        bool dropped = false;  // the asker let go: call refers to a frame that is gone
    };
    auto ticket = std::make_shared<Ticket>();
    // The lambda holds its own copy of this pointer, so the record outlives this view if the
    // queued call runs later.
    const std::shared_ptr<Questions> questions = m_questions;
    {
        std::lock_guard guard(questions->lock);
        // Once questions have ended nothing is posted and the caller's default stands: AskYesNo
        // answers false, ChooseFolder nothing, ReadText an empty string.
        if (questions->ended) {
            return;
        }
    }
    // Queued behind the commands this worker made before, so the answer sees their effect.
    QMetaObject::invokeMethod(
        &m_context,
        [questions, ticket, call] {
            {
                std::lock_guard guard(questions->lock);
                if (ticket->dropped) {
                    return;
                }
                ticket->taken = true;
            }
            call();
            {
                std::lock_guard guard(questions->lock);
                ticket->answered = true;
            }
            questions->answered.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock guard(questions->lock);
    // Wakes on the answer, or on the end of questions if the window has not started this call; a
    // call already begun is awaited to its end.
    questions->answered.wait(guard, [&] { return ticket->answered || (questions->ended && !ticket->taken); });
    // Set while still holding the lock: a queued lambda that has not run yet sees dropped and
    // returns without touching this frame.
    ticket->dropped = !ticket->answered;
}

void QtWorkflowView::EndQuestions() {
    {
        std::lock_guard guard(m_questions->lock);
        m_questions->ended = true;
    }
    m_questions->answered.notify_all();
}

void QtWorkflowView::Show(int control, bool visible) {
    // Values are captured by copy, while this and m_target are reached by reference, which is why
    // both must outlive every queued command.
    Command([this, control, visible] { m_target.Show(control, visible); });
}

void QtWorkflowView::Enable(int control, bool enabled) {
    Command([this, control, enabled] { m_target.Enable(control, enabled); });
}

void QtWorkflowView::SetText(int control, const std::string& text) {
    Command([this, control, text] { m_target.SetText(control, text); });
}

void QtWorkflowView::SetCheck(int control, bool checked) {
    Command([this, control, checked] { m_target.SetCheck(control, checked); });
}

void QtWorkflowView::SetBarPos(int control, int position) {
    Command([this, control, position] { m_target.SetBarPos(control, position); });
}

void QtWorkflowView::SetBarStyle(int control, int style) {
    Command([this, control, style] { m_target.SetBarStyle(control, style); });
}

void QtWorkflowView::StartAnimation(int control) {
    Command([this, control] { m_target.StartAnimation(control); });
}

void QtWorkflowView::StopAnimation(int control) {
    Command([this, control] { m_target.StopAnimation(control); });
}

void QtWorkflowView::StartTimer(int timer, unsigned periodMs) {
    Command([this, timer, periodMs] { m_target.StartTimer(timer, periodMs); });
}

void QtWorkflowView::StopTimer(int timer) {
    Command([this, timer] { m_target.StopTimer(timer); });
}

void QtWorkflowView::Minimize() {
    Command([this] { m_target.Minimize(); });
}

void QtWorkflowView::ShowAgreement() {
    Command([this] { m_target.ShowAgreement(); });
}

void QtWorkflowView::HideWindows() {
    Command([this] { m_target.HideWindows(); });
}

bool QtWorkflowView::AskYesNo(const std::string& text, const std::string& caption) {
    bool answer = false;
    // The lambda writes into this frame by reference, which is why Question marks a call dropped
    // before letting this frame return.
    Question([&] { answer = m_target.AskYesNo(text, caption); });
    return answer;
}

void QtWorkflowView::ShowMessage(const std::string& text, const std::string& caption) {
    Question([&] { m_target.ShowMessage(text, caption); });
}

std::optional<std::string> QtWorkflowView::ChooseFolder(const std::string& title,
                                                        const std::string& initial) {
    std::optional<std::string> answer;
    Question([&] { answer = m_target.ChooseFolder(title, initial); });
    return answer;
}

std::string QtWorkflowView::ReadText(int control) {
    std::string answer;
    Question([&] { answer = m_target.ReadText(control); });
    return answer;
}

}  // namespace orvex::ui
