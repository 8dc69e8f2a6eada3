#include "tools/headless/headless.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include "down/include/nn_follow.h"
#include "down/include/nn_rate.h"
#include "platform/files.h"
#include "platform/resources.h"
#include "telemetry/os_name.h"
#include "telemetry/signed_event_reporter.h"
#include "workflow/config.h"
#include "workflow/download_list.h"
#include "workflow/events.h"
#include "workflow/extract_archive.h"
#include "workflow/orvex_dlg.h"
#include "workflow/progress_queue.h"
#include "workflow/status_file.h"

namespace orvex::headless {

namespace {

// Above every resource set a build links, so the file's configuration is the one LoadConfiguration
// reads.
constexpr int kConfigPriority = 1000;
constexpr int kLoopWaitMs = 100;
constexpr int kReportWaitStepMs = 1000;

// The window's stand-in: keeps what a user would see, prints the status texts as they change and
// answers every question with the cancelling choice.
class ConsoleView final : public WorkflowView {
public:
    ConsoleView(std::string installDir, std::FILE* out) : m_installDir(std::move(installDir)), m_out(out) {}

    void Show(int control, bool visible) override {
        std::lock_guard guard(m_lock);
        m_visible[control] = visible;
        if (control == ctl::kInstall && visible) {
            m_installShown = true;
        }
    }
    void Enable(int, bool) override {}
    void SetText(int control, const std::string& text) override {
        std::lock_guard guard(m_lock);
        const bool changed = m_texts[control] != text;
        m_texts[control] = text;
        if (changed && (control == ctl::kStatusLabel || control == ctl::kBusyText)) {
            std::fprintf(m_out, "%s\n", text.c_str());
            std::fflush(m_out);
        }
    }
    void SetCheck(int, bool) override {}
    void SetBarPos(int control, int position) override {
        std::lock_guard guard(m_lock);
        m_bars[control] = position;
    }
    void SetBarStyle(int, int) override {}
    void StartAnimation(int) override {}
    void StopAnimation(int) override {}
    void StartTimer(int, unsigned) override {}
    void StopTimer(int) override {}
    void Minimize() override {}
    void ShowAgreement() override {}
    void HideWindows() override {}
    bool AskYesNo(const std::string& text, const std::string& caption) override {
        Print(caption + ": " + text + " -> no");
        return false;
    }
    void ShowMessage(const std::string& text, const std::string& caption) override {
        Print(caption + ": " + text);
    }
    std::optional<std::string> ChooseFolder(const std::string& title, const std::string&) override {
        Print(title + " (no folder chooser without a window)");
        return std::nullopt;
    }
    std::string ReadText(int control) override {
        if (control == ctl::kFolderBox) {
            return m_installDir;
        }
        std::lock_guard guard(m_lock);
        return m_texts[control];
    }

    std::string Text(int control) {
        std::lock_guard guard(m_lock);
        return m_texts[control];
    }
    int Bar(int control) {
        std::lock_guard guard(m_lock);
        return m_bars[control];
    }
    // ReturnToIdle or the disk-space warning put the Install button back.
    bool BackToIdle() {
        std::lock_guard guard(m_lock);
        return m_installShown;
    }

private:
    void Print(const std::string& line) {
        std::lock_guard guard(m_lock);
        std::fprintf(m_out, "%s\n", line.c_str());
        std::fflush(m_out);
    }

    const std::string m_installDir;
    std::FILE* m_out;
    std::mutex m_lock;
    std::map<int, std::string> m_texts;
    std::map<int, bool> m_visible;
    std::map<int, int> m_bars;
    bool m_installShown = false;
};

// What the heal at the start found and fetched, beside the archive's size, when it checked the
// folder; the same figures as --heal prints.
void SayHeal(const OrvexDlg::HealSummary& heal, std::FILE* out) {
    if (!heal.ran) {
        return;
    }
    const double mb = static_cast<double>(heal.archiveBytes) / 1e6;
    const auto percent = [&heal](std::uint64_t bytes) {
        return heal.archiveBytes == 0
                   ? 0.0
                   : 100.0 * static_cast<double>(bytes) / static_cast<double>(heal.archiveBytes);
    };
    std::fprintf(out, "check: %zu of %zu items damaged or missing, %.2f MB checked, index %llu bytes\n",
                 heal.damaged, heal.items, static_cast<double>(heal.checkedBytes) / 1e6,
                 static_cast<unsigned long long>(heal.indexBytes));
    if (!heal.declined.empty()) {
        std::fprintf(out, "heal: not done, the whole archive (%.2f MB) instead: %s\n", mb,
                     heal.declined.c_str());
    } else if (heal.healed) {
        std::fprintf(out, "heal: fetched %llu bytes (%.2f%%) of the archive's %.2f MB, %zu items\n",
                     static_cast<unsigned long long>(heal.fetchedBytes), percent(heal.fetchedBytes), mb,
                     heal.damaged);
    } else {
        std::fprintf(out, "heal: stopped after fetching %llu bytes (%.2f%%) of the archive's %.2f MB\n",
                     static_cast<unsigned long long>(heal.fetchedBytes), percent(heal.fetchedBytes), mb);
    }
    std::fflush(out);
}

// The signed reports as the installer sends them.
SignedEventReporter::ContextSource ReportContextOf(const OrvexDlg& dlg,
                                                   std::optional<ReportSettings> settings) {
    return [&dlg, settings = std::move(settings)] {
        ReportContext context;
        context.statusFilePath = StatusFilePath();
        context.channelId = dlg.m_channelId;
        context.osName = dlg.m_osName;
        if (settings) {
            context.settings = *settings;
        }
        return context;
    };
}

// Sends the signed reports as the installer does, with one line per event so that a script can
// follow the installation's reports.
class ConsoleReporter final : public EventReporter {
public:
    ConsoleReporter(const OrvexDlg& dlg, std::FILE* out, std::optional<ReportSettings> settings)
        : m_out(out), m_reports(ReportContextOf(dlg, std::move(settings))) {}

    void ReportEventAsync(int code, const StatusRecord& record) override {
        Note(code);
        m_reports.ReportEventAsync(code, record);
    }
    void ReportEventAndWait(int code, const StatusRecord& record) override {
        Note(code);
        m_reports.ReportEventAndWait(code, record);
    }

private:
    void Note(int code) {
        std::fprintf(m_out, "event: %s\n", std::string(EventName(code)).c_str());
        std::fflush(m_out);
    }

    std::FILE* m_out;
    SignedEventReporter m_reports;
};

const char* PhaseName(const OrvexDlg& dlg) {
    if (dlg.m_extractBusy.load()) {
        return "extracting";
    }
    return WorkflowStateName(dlg.m_phaseState.load());
}

// "phase: <name>" whenever a part of the pipeline starts, and "phase: <name> <n>%" as the archive
// transfer and the extraction pass each tenth, so that a script can act at a chosen moment of an
// installation without guessing from time. The archive's share is what its partial file holds:
// the engine reports progress only every few seconds.
class PhaseLines {
public:
    explicit PhaseLines(std::FILE* out) : m_out(out) {}

    void Update(const OrvexDlg& dlg, int extractPercent) {
        const WorkflowState state = dlg.m_phaseState.load();
        const OrvexDlg::HealStage heal = dlg.m_healStage.load();
        // A heal's transfer fetches blocks of the archive, not the archive: no temporary to measure.
        const bool healing = heal == OrvexDlg::HealStage::kTransfer;
        const bool archive = dlg.m_archiveDownloadBusy.load() && !healing;
        const bool extraction = dlg.m_extractBusy.load();
        Edge(m_list,
             state == WorkflowState::Downloading && !archive && !dlg.m_archiveReady.load() &&
                 !dlg.m_archiveVerifyBusy.load() && !extraction,
             "list");
        Edge(m_archive, archive, "archive");
        Edge(m_verification, dlg.m_archiveVerifyBusy.load() && !archive, "verification");
        // The extraction that follows the transfer has read the archive's index while bytes still
        // arrive: from here on files appear in the install folder before the archive is whole.
        Edge(m_index, archive && dlg.m_archiveIndexRead.load(), "index");
        Edge(m_extraction, extraction, "extraction");
        Edge(m_packages, dlg.m_packageDownloadBusy.load() || dlg.m_altPackageDownloadBusy.load(), "packages");
        Edge(m_check, heal == OrvexDlg::HealStage::kCheck, "check");
        Edge(m_heal, healing, "heal");
        Edge(m_paused, state == WorkflowState::Paused, "paused");
        Tenths(m_checkTenth, heal == OrvexDlg::HealStage::kCheck, dlg.m_checkPercent.load(), "check");
        Tenths(m_archiveTenth, archive, archive ? ArchivePercent(dlg) : 0, "archive");
        Tenths(m_extractTenth, extraction, extractPercent, "extraction");
    }
    void Say(const char* name) {
        std::fprintf(m_out, "phase: %s\n", name);
        std::fflush(m_out);
    }

private:
    static int ArchivePercent(const OrvexDlg& dlg) {
        const double size = dlg.ExpectedSize(kArchiveName);
        const std::string partial = TemporaryPathFor(dlg.m_downloadDir.Get() + "/" + kArchiveName);
        // What the temporary holds, not its length: pieces reach the full length early.
        const std::int64_t present = BytesPresent(partial, dlg.ExpectedSize(kArchiveName));
        if (size <= 0 || present < 0) {
            return 0;
        }
        // A temporary longer than the list says is no more than complete.
        return static_cast<int>(std::min(100.0, static_cast<double>(present) * 100.0 / size));
    }
    void Edge(bool& was, bool now, const char* name) {
        if (now && !was) {
            Say(name);
        }
        was = now;
    }
    void Tenths(int& last, bool running, int percent, const char* name) {
        if (!running) {
            last = -1;
            return;
        }
        const int tenth = percent / 10;
        if (tenth > last) {
            last = tenth;
            std::fprintf(m_out, "phase: %s %d%%\n", name, tenth * 10);
            std::fflush(m_out);
        }
    }

    std::FILE* m_out;
    bool m_list = false;
    bool m_archive = false;
    bool m_verification = false;
    bool m_index = false;
    bool m_extraction = false;
    bool m_packages = false;
    bool m_paused = false;
    bool m_check = false;
    bool m_heal = false;
    int m_archiveTenth = -1;
    int m_checkTenth = -1;
    int m_extractTenth = -1;
};

// SIGUSR1 presses Pause and SIGUSR2 Continue; with a rate file, SIGHUP reads the cap from it again.
// They stay blocked in every thread (the workflow's threads inherit the mask), and the progress loop
// takes them, so no transfer sees an interrupted call and the buttons are pressed from the loop's
// thread as a window's would be. They are ignored from then on: a press that comes too late, once
// the loop has ended, must not end the process.
class ButtonSignals {
public:
    explicit ButtonSignals(bool rateFile) {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGUSR1);
        sigaddset(&m_set, SIGUSR2);
        if (rateFile) {
            sigaddset(&m_set, SIGHUP);
        }
        ::pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
        ::sigaction(SIGHUP, nullptr, &m_oldHangUp);
        ::signal(SIGUSR1, SIG_IGN);
        ::signal(SIGUSR2, SIG_IGN);
        if (rateFile) {
            ::signal(SIGHUP, SIG_IGN);
        }
    }
    // Unblocking discards what is still pending, as the signals are ignored.
    ~ButtonSignals() { ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    ButtonSignals(const ButtonSignals&) = delete;
    ButtonSignals& operator=(const ButtonSignals&) = delete;

    // The next pending signal, or 0. A SIGHUP the kernel sent (the terminal hung up), not a user's
    // kill, still ends the process as it would without a rate file.
    int Take() {
        const timespec now{};
        siginfo_t info{};
        const int sig = ::sigtimedwait(&m_set, &info, &now);
        if (sig == SIGHUP && info.si_code == SI_KERNEL) {
            ::sigaction(SIGHUP, &m_oldHangUp, nullptr);
            ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
            ::raise(SIGHUP);
        }
        return sig > 0 ? sig : 0;
    }

private:
    sigset_t m_set;
    sigset_t m_old;
    struct sigaction m_oldHangUp {};
};

// Sets the engine's cap and prints what it now is, read back from the engine.
void ApplyRateLimit(std::int64_t bytesPerSecond, std::FILE* out) {
    SetRateLimit(bytesPerSecond);
    const std::int64_t now = RateLimit();
    if (now == 0) {
        std::fprintf(out, "limit-rate: none\n");
    } else {
        std::fprintf(out, "limit-rate: %lld bytes/s\n", static_cast<long long>(now));
    }
    std::fflush(out);
}

// The cap the rate file holds now: its first line, blanks around it ignored.
void ReadRateFile(const std::string& path, std::FILE* out) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        std::fprintf(out, "limit-rate: cannot read %s; the cap stays as it was\n", path.c_str());
        std::fflush(out);
        return;
    }
    const std::size_t first = line.find_first_not_of(" \t\r");
    const std::size_t last = line.find_last_not_of(" \t\r");
    const std::string text =
        first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    std::int64_t rate = 0;
    if (!ParseRate(text, &rate)) {
        std::fprintf(out, "limit-rate: '%s' in %s is no rate (such as 500K or 2M); the cap stays as it was\n",
                     text.c_str(), path.c_str());
        std::fflush(out);
        return;
    }
    ApplyRateLimit(rate, out);
}

// What a progress line shows at the granularity the default output follows.
struct ProgressStep {
    std::string_view phase;
    int mainTenth = -1;
    int extractTenth = -1;

    bool operator==(const ProgressStep&) const = default;
};

}  // namespace

bool ReplaceConfiguration(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The table must live for the process: the resource lookup hands out its bytes.
    static std::string text;
    static ResourceEntry entry;
    text = bytes.str();
    entry = {172, "INI", reinterpret_cast<const unsigned char*>(text.c_str()), text.size()};
    RegisterResourceTable(&entry, 1, kConfigPriority);
    return true;
}

int RunHeadless(const Options& options) {
    std::FILE* out = options.out != nullptr ? options.out : stdout;
    if (options.installDir.empty()) {
        std::fprintf(out, "orvex-headless: INSTALL_DIR is empty\n");
        return 2;
    }
    if (!ReplaceConfiguration(options.configPath)) {
        std::fprintf(out, "orvex-headless: cannot read %s\n", options.configPath.c_str());
        return 2;
    }
    SetExtractItemLines(options.verbose ? ExtractItemLines::kWhole : ExtractItemLines::kFailedOnly);
    ButtonSignals buttons(!options.limitRateFile.empty());  // before any thread starts
    if (options.limitRate >= 0) {
        ApplyRateLimit(options.limitRate, out);
    }
    ConsoleView view(options.installDir, out);
    ProgressQueue queue;  // outlives the workflow object, whose workers post to it
    OrvexDlg dlg(view);
    ConsoleReporter reporter(dlg, out, options.reports);
    dlg.SetEventReporter(&reporter);
    dlg.SetEngineNotify(&queue.Target());
    if (!LoadConfiguration(TempDirectory(), dlg.m_config)) {
        std::fprintf(out, "配置文件错误！\n");
        return 2;
    }
    dlg.m_osName = GetOsName();

    dlg.OnInstall();
    if (dlg.m_phaseState.load() == WorkflowState::Idle && !view.Text(ctl::kFreeSpaceLine).empty()) {
        // Too little free space: the folder chooser was the answer.
        std::fprintf(out, "%s\n", view.Text(ctl::kFreeSpaceLine).c_str());
    }

    using Clock = std::chrono::steady_clock;
    auto nextLine = Clock::now();
    ProgressStep shown;
    bool finished = false;
    PhaseLines phases(out);
    for (;;) {
        queue.DeliverFor(dlg, kLoopWaitMs);
        bool pause = false;
        bool resume = false;
        bool rereadRate = false;
        for (int sig = buttons.Take(); sig != 0; sig = buttons.Take()) {
            pause = pause || sig == SIGUSR1;
            resume = resume || sig == SIGUSR2;
            rereadRate = rereadRate || sig == SIGHUP;
        }
        if (rereadRate) {
            ReadRateFile(options.limitRateFile, out);
        }
        const auto press = [&dlg](int sig) {
            const WorkflowState now = dlg.m_phaseState.load();
            if (sig == SIGUSR1 && now != WorkflowState::Paused && now != WorkflowState::Finished) {
                dlg.OnPause();
            } else if (sig == SIGUSR2 && now == WorkflowState::Paused) {
                dlg.OnContinue();
            }
        };
        // Two pending signals come out lowest number first, whatever order they were sent in; the
        // one that applies to the state now is the one sent first (a Continue while paused, a Pause
        // while not), and the other then applies to the state the first made.
        if (pause && resume && dlg.m_phaseState.load() == WorkflowState::Paused) {
            press(SIGUSR2);
            press(SIGUSR1);
        } else {
            if (pause) {
                press(SIGUSR1);
            }
            if (resume) {
                press(SIGUSR2);
            }
        }
        // The dialog's own figure: the window's bar shows the extraction only once the transfer ended.
        phases.Update(dlg, dlg.BarPos(ctl::kExtractBar));
        const WorkflowState state = dlg.m_phaseState.load();
        finished = state == WorkflowState::Finished;
        // Paused by the workflow itself: restarts exhausted, the disk is full, the proxy failed, or the
        // install folder keeps the archive from being unpacked.
        const bool gaveUp =
            state == WorkflowState::Paused && (dlg.m_retryCount.load() > 5 || dlg.m_diskFull.load() ||
                                               dlg.m_proxyFault.load() || dlg.m_extractObstacle.load());
        const bool idle = state == WorkflowState::Idle || view.BackToIdle();
        const int mainBar = view.Bar(ctl::kMainBar);
        const int extractBar = view.Bar(ctl::kExtractBar);
        const ProgressStep step{PhaseName(dlg), mainBar / 10, extractBar / 10};
        if (finished || (options.verbose ? Clock::now() >= nextLine : step != shown)) {
            std::fprintf(out, "[%s] %d%% %s %s %s 解压 %d%%\n", std::string(step.phase).c_str(), mainBar,
                         view.Text(ctl::kSpeedLabel).c_str(), view.Text(ctl::kTimeLeftLabel).c_str(),
                         view.Text(ctl::kAmountLabel).c_str(), extractBar);
            std::fflush(out);
            shown = step;
            nextLine = Clock::now() + std::chrono::milliseconds(options.progressIntervalMs);
        }
        if (finished || gaveUp || idle) {
            break;
        }
    }
    if (!finished) {
        dlg.StopEngineAsync();
    } else {
        phases.Say("finishing");
    }
    // The finishing steps (shortcuts, removing the download folder) run on a worker.
    dlg.WaitForWorkers();
    // What the workers posted last is shown now, so that every report it raises starts before the
    // wait below; nothing raises a report after it.
    queue.DeliverFor(dlg, 0);
    // The last reports (Ready2Play, an error) still run on their own threads; returning from main
    // under them would run the process's cleanup (the TLS library's among it) while they use it.
    // Each post is bounded by its connect and answer limits, so the wait ends.
    while (!WaitForReports(kReportWaitStepMs)) {
    }
    SayHeal(dlg.m_healSummary.Get(), out);
    // Success is what is on the disk, not the state alone.
    if (finished && dlg.EveryFileInPlace()) {
        phases.Say("finished");
        std::fprintf(out, "orvex-headless: installed into %s\n", dlg.m_installDir.Get().c_str());
        return 0;
    }
    const int error = dlg.m_lastError.load();
    if (finished) {
        std::fprintf(out, "orvex-headless: finished, but not every listed file is in place\n");
    } else if (dlg.m_proxyFault.load()) {
        std::fprintf(out, "orvex-headless: not installed, %s (error %d)\n",
                     view.Text(ctl::kStatusLabel).c_str(), error);
    } else if (error == kDiskFullError) {
        std::fprintf(out, "orvex-headless: not installed, not enough disk space (error %d)\n", error);
    } else {
        std::fprintf(out, "orvex-headless: not installed, error %d\n", error);
    }
    return error != 0 ? error : 1;
}

}  // namespace orvex::headless
