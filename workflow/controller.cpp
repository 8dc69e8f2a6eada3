#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "down/include/nn_down.h"
#include "platform/drives.h"
#include "platform/text.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"
#include "workflow/status_file.h"

namespace orvex {

namespace {

constexpr const char* kChecking = "校验文件中...";

[[noreturn]] void EndProcess() {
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
    const std::string initial = CutToChars(m_view.ReadText(ctl::kFolderBox), 259);
    if (auto chosen = m_view.ChooseFolder("安装到:", initial); chosen && !chosen->empty()) {
        std::string folder = *chosen;
        if (folder.back() != '/') {
            folder += '/';
        }
        m_view.SetText(ctl::kFolderBox, folder);
    }
    // The free space of the filesystem that will hold the folder in the box, chosen or not.
    const auto free = static_cast<unsigned>(FreeGigabytes(m_view.ReadText(ctl::kFolderBox)));
    char line[256];
    std::snprintf(line, sizeof line, "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: %u GB.",
                  free);
    m_view.SetText(ctl::kFreeSpaceLine, line);
}

void OrvexDlg::OnInstall() {
    const std::string installDir = m_view.ReadText(ctl::kFolderBox);
    m_installDir.Set(installDir);

    const std::string folder = CollapseDoubledSeparators(installDir + "/");
    WriteInstallPathValue(folder);
    ::mkdir(folder.c_str(), 0755);

    const std::string downloadDir = CollapseDoubledSeparators(installDir + "/" + kDownloadFolderName);
    ::mkdir(downloadDir.c_str(), 0755);
    SetStatusFilePath(CutToChars(downloadDir + "/" + kStatusFileName, 259));
    CreateStatusFile(StatusFilePath());

    m_installDir.Set(m_view.ReadText(ctl::kFolderBox));
    StartDownload(true, false);

    WriteStatusRecord(kEventInstall);
    ReportEventAsync(kEventInstall);
}

void OrvexDlg::OnPause() {
    m_view.Show(ctl::kPause, false);
    m_view.Show(ctl::kInstall, false);
    m_view.Show(ctl::kPlay, false);
    m_view.Show(ctl::kContinue, true);
    m_view.Enable(ctl::kContinue, true);

    m_phaseState.store(WorkflowState::Paused);

    m_view.StopAnimation(ctl::kBusyPicture);
    m_view.Show(ctl::kBusyPicture, false);
    m_view.Show(ctl::kBusyText, false);
    m_view.StopTimer(kCheckTimer);

    m_savedPercent.store(BarPos(ctl::kMainBar));
    StopEngineAsync();

    WriteStatusRecord(kEventPause);
    ReportEventAsync(kEventPause);
}

void OrvexDlg::OnContinue() {
    m_view.StartAnimation(ctl::kBusyPicture);
    m_view.Show(ctl::kBusyPicture, true);
    m_view.SetText(ctl::kBusyText, kChecking);
    m_view.Show(ctl::kBusyText, true);
    m_view.StartTimer(kCheckTimer, kCheckTimerMs);

    StartDownload(true, true);

    m_view.Show(ctl::kPlay, false);
    m_view.Show(ctl::kInstall, false);
    m_view.Show(ctl::kContinue, false);
    m_view.Show(ctl::kPause, true);
    m_phaseState.store(WorkflowState::Downloading);

    WriteStatusRecord(kEventContinue);
    ReportEventAsync(kEventContinue);
}

void OrvexDlg::OnPlay() {
    WriteStatusRecord(kEventPlay);
    ReportEventAndWait(kEventPlay);
    if (m_phaseState.load() == WorkflowState::Finished) {
        LaunchUpdater();
        QuitNow();
    }
}

void OrvexDlg::OnQuit() {
    if (!m_view.AskYesNo("退出安装？", "提示")) {
        return;
    }
    WriteStatusRecord(kEventQuit);
    ReportEventAsync(kEventQuit);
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
    m_workers.Start([this] {
        m_stopRequested.store(true);
        New_Stop();
    });
}

void OrvexDlg::QuitNow() {
    m_view.HideWindows();
    EndProcess();
}

}  // namespace orvex
