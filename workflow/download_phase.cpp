#include <sys/stat.h>

#include <cstdio>

#include "platform/clock.h"
#include "platform/drives.h"
#include "workflow/finishing.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"
#include "workflow/status_file.h"

namespace orvex {

namespace {

constexpr int kMaxAutomaticRestarts = 5;
constexpr std::uint64_t kRequiredGigabytes = 15;

}  // namespace

void OrvexDlg::StartDownload(bool resetRetries, bool keepBarPosition) {
    if (!resetRetries) {
        int count = 0;
        {
            std::lock_guard guard(m_retryLock);
            count = m_retryCount.load() + 1;
            m_retryCount.store(count);
        }
        m_view.Show(ctl::kContinue, false);
        m_view.Show(ctl::kPause, true);
        m_view.Enable(ctl::kPause, true);
        m_view.SetText(ctl::kStatusLabel, "网络错误,正在重试");
        if (count > kMaxAutomaticRestarts) {
            OnPause();
            m_view.SetText(ctl::kSpeedLabel, "速度: 0.00 KB/S");
            m_view.SetText(ctl::kStatusLabel, "网络错误");
            return;
        }
    } else {
        std::lock_guard guard(m_retryLock);
        m_retryCount.store(0);
    }

    if (FreeGigabytes(m_installDir.Get()) < kRequiredGigabytes) {
        OnBrowseFolder();
        return;
    }
    if (resetRetries) {
        m_view.Show(ctl::kPause, true);
        m_view.Enable(ctl::kPause, false);
        m_view.Show(ctl::kInstall, false);
        m_view.Enable(ctl::kFolderBox, false);
    }
    m_view.Enable(ctl::kBrowse, false);
    if (keepBarPosition) {
        SetBarPos(ctl::kMainBar, m_savedPercent.load());
    } else {
        m_view.SetBarStyle(ctl::kMainBar, 1);
    }

    m_stopRequested.store(false);
    g_downloadStartTick.store(GetTickCount32());

    std::string installDir = m_installDir.Get();
    if (installDir.empty() || installDir.back() != '/') {
        installDir += '/';
        m_installDir.Set(installDir);
    }
    const std::string downloadDir = CollapseDoubledSeparators(installDir + "/" + kDownloadFolderName);
    m_downloadDir.Set(downloadDir);
    // The install folder first, so that the download folder can be made inside it.
    ::mkdir(installDir.c_str(), 0755);
    ::mkdir(downloadDir.c_str(), 0755);

    auto job = std::make_shared<DownloadJob>();
    job->baseUrl =
        m_phaseState.load() == WorkflowState::SecondHost ? m_config.m_sourceIp : m_config.m_domainUrl;
    job->downloadFolder = downloadDir;
    job->window = m_engineNotify;
    job->owner = this;

    m_view.StartAnimation(ctl::kBusyPicture);
    m_view.Show(ctl::kBusyPicture, true);
    m_view.SetText(ctl::kBusyText, "校验文件中...");
    m_view.Show(ctl::kBusyText, true);
    m_view.StartTimer(kCheckTimer, kCheckTimerMs);
    m_phaseState.store(WorkflowState::Downloading);

    if (!m_archiveDownloadBusy.load() && !m_extractBusy.load()) {
        m_workers.Start([this, job] { ArchiveWorker(job); });
    }
    m_view.Enable(ctl::kPause, true);
}

void OrvexDlg::ReturnToIdle() {
    if (m_archiveReady.load() || m_archiveExtracted.load() || m_packagesReady.load() ||
        m_altPackagesReady.load()) {
        return;
    }
    m_view.Show(ctl::kPause, false);
    m_view.Enable(ctl::kPause, false);
    m_view.Enable(ctl::kFolderBox, true);
    m_view.Enable(ctl::kBrowse, true);
    m_view.Show(ctl::kInstall, true);
    m_view.StopAnimation(ctl::kBusyPicture);
    m_view.Show(ctl::kBusyPicture, false);
    m_view.Show(ctl::kBusyText, false);
    m_view.StopTimer(kCheckTimer);
}

// The archive worker's first step; the transfers, checks and extraction that follow it come with
// the download phase.
void OrvexDlg::ArchiveWorker(std::shared_ptr<DownloadJob> job) {
    (void)job;
    if (!PrepareList()) {
        ReturnToIdle();
    }
}

void OrvexDlg::CheckAllDone() {
    FinishingInputs in;
    in.archiveReady = m_archiveReady.load();
    in.archiveExtracted = m_archiveExtracted.load();
    in.packagesReady = m_packagesReady.load();
    in.altPackagesReady = m_altPackagesReady.load();
    in.installDir = m_installDir.Get();
    in.config = &m_config;
    in.totalMb = m_totalMb.load();
    in.desktop = DesktopFolder();
    FinishingHooks hooks;
    // The progress display's refresh joins here once the display is part of the workflow.
    hooks.refreshProgress = [] {};
    hooks.setBarPos = [this](int control, int position) { SetBarPos(control, position); };
    hooks.isFinished = [this] { return m_phaseState.load() == WorkflowState::Finished; };
    hooks.setFinished = [this] { m_phaseState.store(WorkflowState::Finished); };
    hooks.recordStep = [this](int code) {
        WriteStatusRecord(code);
        ReportEventAsync(code);
    };
    RunFinishingCheck(m_view, in, hooks);
}

void OrvexDlg::LaunchUpdater() {
    orvex::LaunchUpdater(m_installDir.Get());
}

void OrvexDlg::WriteInstallPathValue(const std::string& folder) {
    orvex::WriteInstallPathValue(folder);
}

}  // namespace orvex
