#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "down/include/nn_down.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/text.h"
#include "workflow/disk_need.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"
#include "workflow/status_file.h"

namespace orvex {

namespace {

constexpr const char* kChecking = "校验文件中...";

[[noreturn]] void EndProcess() {
    RemoveMadeTempFolder();
    ::_exit(0);
}

}  // namespace

void OrvexDlg::OnAgreeToggle() {
    if (static_cast<int>(m_phaseState.load()) > 0) {
        return;
    }
    const bool ticked = !m_agreeTicked.load();
    m_agreeTicked.store(ticked);
    m_view.SetCheck(ctl::kAgreeBox, ticked);
    m_view.Enable(ctl::kInstall, ticked);
    m_view.Show(ctl::kPlay, false);
    m_view.Show(ctl::kContinue, false);
    m_view.Show(ctl::kPause, false);
}

void OrvexDlg::OnBrowseFolder() {
    const std::string initial = m_view.ReadText(ctl::kFolderBox);
    if (auto chosen = m_view.ChooseFolder("安装到:", initial); chosen && !chosen->empty()) {
        std::string folder = *chosen;
        if (folder.back() != '/') {
            folder += '/';
        }
        m_view.SetText(ctl::kFolderBox, folder);
    }
    // The free space of the filesystem that will hold the folder in the box, chosen or not.
    m_view.SetText(ctl::kFreeSpaceLine, FreeSpaceLineText(FreeBytes(m_view.ReadText(ctl::kFolderBox))));
}

bool OrvexDlg::AdoptInstallFolder(const std::string& typed) {
    if (const std::string problem = InstallFolderProblem(typed); !problem.empty()) {
        m_view.ShowMessage(problem, "提示");
        return false;
    }
    const std::string folder = CollapseDoubledSeparators(typed + "/");
    const std::string downloadDir = CollapseDoubledSeparators(folder + kDownloadFolderName);
    // What a start refused for lack of room may take away again: only folders made for it.
    const std::string made = FirstMissingFolder(downloadDir);
    // The download folder is ours and is emptied at the end: a link planted in its place would
    // send the downloads, and that emptying, into whatever folder it names.
    if (!MakeDirectories(downloadDir) || IsLink(downloadDir)) {
        m_view.ShowMessage(InstallFolderUnwritableText(), "提示");
        return false;
    }
    const std::string previous = m_installDir.Get();
    if (!previous.empty() && previous != folder) {
        ForgetProgress();
    }
    m_installDir.Set(folder);
    m_downloadDir.Set(downloadDir);
    m_madeForStart.Set(made);
    WriteInstallPathValue(folder);
    m_downloadFolderRemoved.store(false);
    SetStatusFilePath(downloadDir + "/" + kStatusFileName);
    CreateStatusFile(StatusFilePath());
    return true;
}

void OrvexDlg::OnInstall() {
    if (!AdoptInstallFolder(m_view.ReadText(ctl::kFolderBox))) {
        return;
    }
    StartDownload(true, false);
    RecordStep(kEventInstall);
}

void OrvexDlg::OnPause() {
    PauseAndCount();
}

std::uint64_t OrvexDlg::PauseAndCount() {
    if (m_phaseState.load() == WorkflowState::Finished) {
        return PauseCount();  // nothing left to pause, and Play stays shown
    }
    m_view.Show(ctl::kPause, false);
    m_view.Show(ctl::kInstall, false);
    m_view.Show(ctl::kPlay, false);
    m_view.Show(ctl::kContinue, true);
    m_view.Enable(ctl::kContinue, true);

    const std::uint64_t pauses = EnterPaused("pause");

    m_view.StopAnimation(ctl::kBusyPicture);
    m_view.Show(ctl::kBusyPicture, false);
    m_view.Show(ctl::kBusyText, false);
    m_view.StopTimer(kCheckTimer);

    m_savedPercent.store(BarPos(ctl::kMainBar));
    StopEngineAsync();

    RecordStep(kEventPause);
    return pauses;
}

void OrvexDlg::OnContinue() {
    if (m_phaseState.load() == WorkflowState::Finished) {
        return;
    }
    // The folder chooser of a start refused for lack of space may have put another folder in the box;
    // a refusal before any transfer took away the folders it had made, which the same folder needs
    // again.
    const std::string typed = m_view.ReadText(ctl::kFolderBox);
    if (!typed.empty() &&
        (CollapseDoubledSeparators(typed + "/") != m_installDir.Get() || m_downloadFolderRemoved.load()) &&
        !AdoptInstallFolder(typed)) {
        return;
    }
    if (!StartDownload(true, true)) {
        return;  // still paused, with Continue shown
    }
    m_view.StartAnimation(ctl::kBusyPicture);
    m_view.Show(ctl::kBusyPicture, true);
    m_view.SetText(ctl::kBusyText, kChecking);
    m_view.Show(ctl::kBusyText, true);
    m_view.StartTimer(kCheckTimer, kCheckTimerMs);

    m_view.Show(ctl::kPlay, false);
    m_view.Show(ctl::kInstall, false);
    m_view.Show(ctl::kContinue, false);
    m_view.Show(ctl::kPause, true);

    RecordStep(kEventContinue);
}

void OrvexDlg::OnPlay() {
    RecordStep(kEventPlay, {}, true);
    if (m_phaseState.load() == WorkflowState::Finished) {
        LaunchUpdater();
        QuitNow();
    }
}

void OrvexDlg::OnQuit() {
    if (!m_view.AskYesNo("退出安装？", "提示")) {
        return;
    }
    RecordStep(kEventQuit);
    m_view.StopAnimation(ctl::kBusyPicture);
    m_view.Show(ctl::kBusyPicture, false);
    m_view.Show(ctl::kBusyText, false);
    m_view.StopTimer(kCheckTimer);
    EndProcess();
}

void OrvexDlg::OnMinimize() {
    m_view.Enable(ctl::kMinimize, false);
    m_view.Minimize();
    m_view.Enable(ctl::kMinimize, true);
}

void OrvexDlg::OnShowAgreement() {
    m_view.ShowAgreement();
}

void OrvexDlg::OnCheckTimer() {
    if (m_extractBusy.load() || m_archiveDownloadBusy.load() || m_packageDownloadBusy.load() ||
        m_altPackageDownloadBusy.load()) {
        m_view.StopAnimation(ctl::kBusyPicture);
        m_view.Show(ctl::kBusyPicture, false);
        m_view.Show(ctl::kBusyText, false);
        return;
    }
    if (m_retryCount.load() <= 5 &&
        (m_archiveVerifyBusy.load() || m_packageVerifyBusy.load() || m_altPackageVerifyBusy.load())) {
        m_view.StartAnimation(ctl::kBusyPicture);
        m_view.Show(ctl::kBusyPicture, true);
        m_view.SetText(ctl::kBusyText, kChecking);
        m_view.Show(ctl::kBusyText, true);
        m_view.StartTimer(kCheckTimer, kCheckTimerMs);
    }
}

void OrvexDlg::StopEngineAsync() {
    {
        std::lock_guard guard(m_wakeLock);
        ++m_stopsRunning;
    }
    // The state already says Paused: a transfer a worker begins just as the pause comes, too late
    // for this stop to find it, starts stopped (the workers' StopOnStart asks Halted()), so one stop
    // is enough.
    m_workers.Start([this] {
        New_Stop();
        {
            std::lock_guard guard(m_wakeLock);
            --m_stopsRunning;
        }
        m_wake.notify_all();  // a retry that waits for the late stops to be over
    });
}

bool OrvexDlg::DownloadBusy() const {
    return m_archiveDownloadBusy.load() || m_packageDownloadBusy.load() || m_altPackageDownloadBusy.load();
}

void OrvexDlg::QuitNow() {
    m_view.HideWindows();
    EndProcess();
}

}  // namespace orvex
