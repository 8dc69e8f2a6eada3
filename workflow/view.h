// What the workflow asks of its window. The window is reached only through this interface, keyed
// by the control numbers of the installer's dialog; the Qt main window implements it, and tests
// implement it with a recording fake.
//
// Threads: the workflow calls these from the UI thread and from its worker threads. An
// implementation must accept every call from any thread. The commands (show, enable, texts, bars,
// animation, timer, windows) are fire-and-forget: the window applies them on its own thread, in
// the order they were made, and the caller never waits. The questions (AskYesNo, ShowMessage,
// ChooseFolder, ReadText) block their caller until the answer is there; from a worker the window
// runs them on its own thread and hands back the answer, so the UI thread must never wait for a
// worker that may ask a question.
#pragma once

#include <optional>
#include <string>

namespace orvex {

// Control numbers of the main dialog.
namespace ctl {
inline constexpr int kMinimize = 1006;
inline constexpr int kClose = 1007;
inline constexpr int kAgreementLink = 1008;
inline constexpr int kInstall = 1025;
inline constexpr int kPause = 1027;
inline constexpr int kContinue = 1028;
inline constexpr int kPlay = 1029;
inline constexpr int kAgreeLabel = 1034;
inline constexpr int kStatusLabel = 1038;
inline constexpr int kAmountLabel = 1039;
inline constexpr int kAgreeBox = 1040;
inline constexpr int kBrowse = 1043;
inline constexpr int kFolderCaption = 1045;
inline constexpr int kFreeSpaceLine = 1046;
inline constexpr int kFolderBox = 1048;
inline constexpr int kMainBar = 1049;
inline constexpr int kSpeedLabel = 1050;
inline constexpr int kTimeLeftLabel = 1051;
inline constexpr int kExtractBar = 1052;
inline constexpr int kBusyText = 1060;
inline constexpr int kBusyPicture = 6082;
}  // namespace ctl

// The one timer of the workflow: it drives the check indicator; the window calls
// OrvexDlg::OnCheckTimer on its own thread each time it fires.
inline constexpr int kCheckTimer = 8899;
inline constexpr unsigned kCheckTimerMs = 1000;

class WorkflowView {
public:
    virtual ~WorkflowView() = default;

    // Commands: any thread, never wait.
    virtual void Show(int control, bool visible) = 0;
    virtual void Enable(int control, bool enabled) = 0;
    virtual void SetText(int control, const std::string& text) = 0;
    // The agreement box's tick (control 1040); the box changes only through this call.
    virtual void SetCheck(int control, bool checked) = 0;
    // Bars (1049, 1052): position 0 to 100 (the workflow never passes another), drawing style 1 or 2.
    virtual void SetBarPos(int control, int position) = 0;
    virtual void SetBarStyle(int control, int style) = 0;
    // The animated check indicator (6082).
    virtual void StartAnimation(int control) = 0;
    virtual void StopAnimation(int control) = 0;
    // (Re)starts or stops a periodic timer; starting a running timer restarts its period.
    virtual void StartTimer(int timer, unsigned periodMs) = 0;
    virtual void StopTimer(int timer) = 0;
    // Minimises the whole window (background included), as the minimise button asks.
    virtual void Minimize() = 0;
    // Shows the agreement dialog.
    virtual void ShowAgreement() = 0;
    // Hides the dialog and its background window, just before the process ends.
    virtual void HideWindows() = 0;

    // Questions: block the caller until answered.
    // A modal question with Yes and No buttons; true for Yes.
    virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
    // A modal message with an OK button only.
    virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
    // The folder chooser, starting at initial; the chosen folder, or nothing when cancelled.
    virtual std::optional<std::string> ChooseFolder(const std::string& title, const std::string& initial) = 0;
    // The text the user sees in a control (the folder box 1048).
    virtual std::string ReadText(int control) = 0;
    // The workflow is going (its object is being destroyed, on any thread): a question a worker asked
    // and the window has not begun to answer returns at once, unanswered (No, nothing chosen, empty
    // text), and so does every later one from a worker; a question whose dialog is open still gets
    // its answer. A window whose questions never block a worker needs nothing here.
    virtual void EndQuestions() {}
};

}  // namespace orvex
