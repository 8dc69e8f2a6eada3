// The disk table: whole installations into small filesystems of their own (tmpfs mounts, so root
// only) against two loopback content hosts, each row a room the release does or does not fit. The
// need is counted here from the release itself (every file in whole 4 KiB pages, as tmpfs takes
// them), independently of the installer's own count: a row with a little more room than that must
// install, a row with 1 % less must be refused, with the need and the free space said, error 28
// reported after the Install event, the disk never filled and nothing of ours left that is not
// worth keeping; Continue after room is made completes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/keystore.h"
#include "tests/support/nginx.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/workflow/fake_view.h"
#include "tools/release-gen/release_gen.h"
#include "workflow/archive_index.h"
#include "workflow/disk_need.h"
#include "workflow/file_hash.h"
#include "workflow/orvex_dlg.h"
#include "workflow/progress_display.h"
#include "workflow/progress_queue.h"
#include "workflow/status_file.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

constexpr std::uint64_t kPage = 4096;
// Beyond the need: the status file, the list, the piece record and its replacement, one page each.
// The room a row that fits has beyond the release: what the installer reserves for its own files
// (lists, settings, records, tags) and a little more.
constexpr std::uint64_t kMargin = kOwnRecordsUnits * 4096 + 64 * 1024;
// How far above the release's own figure a stated need may lie: it is rounded up to a tenth of a
// megabyte and counts the installer's own files.
constexpr double kShownAbove = 1e5 + kOwnRecordsUnits * 4096;
constexpr std::int64_t kPieceSize = 64 * 1024;

std::uint64_t Pages(std::uint64_t bytes) {
    return (bytes + kPage - 1) / kPage * kPage;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A few large files and many small ones: each small file takes a whole page, so the byte count alone
// would understate the need by half, and the extraction writes long enough for another writer to land
// in it.
struct Release {
    test::TempDir game;
    test::TempDir tree;
    std::vector<release::ListLine> lines;
    std::string error;
    bool ok = false;

    Release() {
        release::GameSpec gameSpec;
        gameSpec.dataSizes = {900'000, 600'000, 300'000};
        gameSpec.dataSizes.insert(gameSpec.dataSizes.end(), 1500, 1'000);
        gameSpec.seed = 47;
        release::ReleaseSpec spec;
        spec.gameFolder = game.path();
        spec.outFolder = tree.path();
        spec.level = 1;
        spec.packageSize = 20'000;
        ok = release::GenerateGameFolder(game.path(), gameSpec, &error) &&
             release::WriteRelease(spec, &lines, &error);
    }

    // The game's files, relative to its folder.
    std::vector<std::string> Files() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(game.path())) {
            if (entry.is_regular_file()) {
                files.push_back(fs::relative(entry.path(), game.path()).string());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

const Release& DiskRelease() {
    static const Release release;
    return release;
}

// What the release takes on a tmpfs, by kind.
struct Figures {
    std::uint64_t archive = 0;
    std::uint64_t packages = 0;
    std::uint64_t tree = 0;
    std::uint64_t Need() const { return archive + packages + tree; }
};

Figures FiguresOf(const Release& release) {
    Figures figures;
    for (const auto& line : release.lines) {
        if (line.name == kArchiveIndexListName) {
            continue;  // the installer never fetches the index's own file
        }
        (line.name == "aldmoor.7z" ? figures.archive : figures.packages) +=
            Pages(static_cast<std::uint64_t>(line.size));
    }
    for (const std::string& file : release.Files()) {
        figures.tree += Pages(fs::file_size(release.game / file));
    }
    return figures;
}

// A tmpfs of a given size at an existing folder, unmounted (lazily) when it goes.
class Tmpfs {
public:
    Tmpfs(const std::string& at, std::uint64_t bytes) {
        if (::mount("orvex-disk-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, Size(bytes).c_str()) == 0) {
            path_ = at;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~Tmpfs() {
        if (!path_.empty()) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool Mounted() const { return !path_.empty(); }
    const std::string& Error() const { return error_; }
    bool Resize(std::uint64_t bytes) {
        return ::mount("orvex-disk-test", path_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                       Size(bytes).c_str()) == 0;
    }

private:
    static std::string Size(std::uint64_t bytes) { return "size=" + std::to_string(bytes); }
    std::string path_;
    std::string error_;
};

std::uint64_t FreeOn(const std::string& path) {
    struct statvfs vs {};
    return ::statvfs(path.c_str(), &vs) == 0 ? static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize : 0;
}

// The least free space the filesystem had while it was watched (every millisecond).
class FreeWatch {
public:
    explicit FreeWatch(std::string path)
        : m_thread([this, path = std::move(path)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const std::uint64_t now = FreeOn(path);
                  m_least.store(std::min(m_least.load(), now));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    std::uint64_t Least() const { return m_least.load(); }

private:
    std::atomic<std::uint64_t> m_least{std::numeric_limits<std::uint64_t>::max()};
    std::jthread m_thread;
};

// Another writer: once the extraction makes its first item in the staging tree of the install
// folder's download folder, fills the filesystem to its last byte.
class FillerOnFirstItem {
public:
    FillerOnFirstItem(const std::string& installFolder, std::string filler)
        : m_filler(std::move(filler)), m_staging(installFolder + "/tmp_download/staging") {
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_inotify < 0) {
            return;
        }
        m_downloadWatch =
            ::inotify_add_watch(m_inotify, (installFolder + "/tmp_download").c_str(), IN_CREATE);
        if (m_downloadWatch < 0) {
            return;
        }
        m_thread = std::jthread([this](std::stop_token stop) { Watch(stop); });
    }
    ~FillerOnFirstItem() {
        if (m_thread.joinable()) {
            m_thread.request_stop();
            m_thread.join();
        }
        if (m_inotify >= 0) {
            ::close(m_inotify);
        }
    }
    FillerOnFirstItem(const FillerOnFirstItem&) = delete;
    FillerOnFirstItem& operator=(const FillerOnFirstItem&) = delete;

    bool Watching() const { return m_thread.joinable(); }
    // The item whose creation set the filler off; empty while none.
    std::string Trigger() const {
        std::lock_guard guard(m_lock);
        return m_trigger;
    }
    bool Filled() const { return m_filled.load(); }

private:
    void Watch(const std::stop_token& stop) {
        alignas(inotify_event) char buffer[4096];
        while (!stop.stop_requested()) {
            pollfd ready{m_inotify, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string name = event->len > 0 ? event->name : "";
                if (event->wd == m_downloadWatch) {
                    // The extraction makes the staging tree afresh: its items are watched from then on.
                    if (name == "staging") {
                        m_stagingWatch = ::inotify_add_watch(m_inotify, m_staging.c_str(), IN_CREATE);
                    }
                    continue;
                }
                if (name.empty() || event->wd != m_stagingWatch) {
                    continue;
                }
                {
                    std::lock_guard guard(m_lock);
                    m_trigger = name;
                }
                Fill();
                return;
            }
        }
    }
    void Fill() {
        const int fd = ::open(m_filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        // Most of it at once, then the last pages one by one.
        const std::uint64_t free = FreeOn(fs::path(m_filler).parent_path().string());
        off_t length = free > 8 * kPage ? static_cast<off_t>(free - 8 * kPage) : 0;
        if (length > 0 && ::fallocate(fd, 0, 0, length) != 0) {
            length = 0;
        }
        const std::string page(kPage, '\0');
        while (::pwrite(fd, page.data(), page.size(), length) == static_cast<ssize_t>(page.size())) {
            length += static_cast<off_t>(page.size());
        }
        ::close(fd);
        m_filled.store(true);
    }

    std::string m_filler;
    std::string m_staging;
    int m_inotify = -1;
    int m_downloadWatch = -1;
    int m_stagingWatch = -1;
    mutable std::mutex m_lock;
    std::string m_trigger;
    std::atomic<bool> m_filled{false};
    std::jthread m_thread;
};

// Env for one row, put back when it ends: the engine reads its piece settings at every transfer.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// The need a status line or message states, in bytes (its figure, in its unit).
double ShownNeed(const std::string& text) {
    const std::size_t at = text.find("需要 ");
    if (at == std::string::npos) {
        return -1;
    }
    char* end = nullptr;
    const double figure = std::strtod(text.c_str() + at + std::string("需要 ").size(), &end);
    return figure * (std::string(end).rfind(" GB", 0) == 0 ? 1e9 : 1e6);
}

enum class Room {
    kEnough,               // the need and a page or so more: installs
    kShortByOnePercent,    // 1 % less than the need: refused once the need is known
    kShortOfTheDownloads,  // 1 % less than the archive and the packages: refused before any transfer
    kRestInPlace,          // half the tree is in place already; room for it and the whole staged tree
    kFilledMidExtraction,  // room enough, until another writer fills the disk while files are written
};

struct DiskRow {
    const char* name;
    bool pieces;        // the archive in pieces, its index first; else whole on one connection
    bool ignoresRange;  // the hosts answer every range with the whole file (the archive then comes whole)
    Room room;
    const char* rate = "";  // each connection's limit; "" unshaped
    int connections = 0;    // for the pieces; 0: the engine's own number
};

class DiskTable : public ::testing::TestWithParam<DiskRow> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            ORVEX_SKIP_WITHOUT("mounting a small filesystem (tmpfs) needs root");
        }
        ASSERT_TRUE(test::GetTestCa().ok) << test::GetTestCa().error;
        ASSERT_TRUE(DiskRelease().ok) << DiskRelease().error;
        ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1), 0);
        ASSERT_EQ(::setenv("XDG_DESKTOP_DIR", (home / "desktop").c_str(), 1), 0);
        ASSERT_TRUE(MakeDirectories(home / "config"));
        ASSERT_TRUE(test::WriteFile(home / "config/user-dirs.dirs",
                                    "XDG_DESKTOP_DIR=\"" + (home / "desktop") + "\"\n"));
        ASSERT_TRUE(keystore::CreateKey("SOFTWARE\\Brevant"));
        ASSERT_TRUE(MakeDirectories(disk));
        installDir = disk + "/Aldmoor/";
        view.SetText(ctl::kFolderBox, installDir);
        dlg.SetEngineNotify(&queue.Target());
        loop = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                queue.DeliverFor(dlg, 20);
            }
        });
    }
    void TearDown() override {
        if (dlg.m_phaseState.load() != WorkflowState::Finished) {
            dlg.StopEngineAsync();
        }
        dlg.WaitForWorkers();
        if (loop.joinable()) {
            loop.request_stop();
            loop.join();
        }
        queue.DeliverFor(dlg, 0);
        SetStatusFilePath("");
    }

    void StartHosts(const DiskRow& row) {
        for (Host* host : {&first, &second}) {
            fs::copy(DiskRelease().tree.path(), host->root.path(), fs::copy_options::recursive);
            host->nginx = std::make_unique<test::Nginx>(
                std::vector<NginxServer>{NginxServer::Http(host->root.path()),
                                         NginxServer::Https(host->root.path())
                                             .WithLimitRate(row.rate)
                                             .WithExtra(row.ignoresRange ? "max_ranges 0;" : "")});
            ASSERT_TRUE(host->nginx->ok()) << host->nginx->error();
        }
        dlg.m_config.m_domainUrlHttp = first.nginx->Url(0, "");
        dlg.m_config.m_domainUrl = first.nginx->Url(1, "");
        dlg.m_config.m_sourceIpHttp = second.nginx->Url(0, "");
        dlg.m_config.m_sourceIp = second.nginx->Url(1, "");
        dlg.m_config.m_playLnkName = "Aldmoor";
    }

    bool Busy() const {
        return dlg.m_archiveDownloadBusy.load() || dlg.m_packageDownloadBusy.load() ||
               dlg.m_altPackageDownloadBusy.load() || dlg.m_archiveVerifyBusy.load() ||
               dlg.m_packageVerifyBusy.load() || dlg.m_altPackageVerifyBusy.load() ||
               (dlg.m_extractBusy.load() && !dlg.m_extractHeld.load());
    }
    bool WaitFinished() {
        return WaitUntil([&] { return dlg.m_phaseState.load() == WorkflowState::Finished; }, 60000);
    }
    // Every file on the disk with what it takes there: what a row that ran out of room had written.
    std::string DiskListing() const {
        std::string out = "\non the disk:\n";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(disk, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                out += "  " + it->path().string().substr(disk.size()) + " " + std::to_string(st.st_size) +
                       " bytes, " + std::to_string(st.st_blocks * 512) + " taken\n";
            }
        }
        return out;
    }
    bool WaitStopped() {
        return WaitUntil([&] { return dlg.m_diskFull.load() && !Busy(); }, 60000);
    }

    std::vector<std::string> ErrorTypes() const {
        std::vector<std::string> types;
        for (const auto& event : events.Events()) {
            if (event.code == kEventError) {
                types.push_back(event.record.count("ErrorType") ? event.record.at("ErrorType") : "<none>");
            }
        }
        return types;
    }
    // Where code first comes among the events; -1 when it does not.
    int IndexOf(int code) const {
        const auto codes = events.Codes();
        const auto at = std::find(codes.begin(), codes.end(), code);
        return at == codes.end() ? -1 : static_cast<int>(at - codes.begin());
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const std::string& call : view.Calls()) {
            if (call.rfind("Message ", 0) == 0) {
                messages.push_back(call.substr(std::string("Message ").size()));
            }
        }
        return messages;
    }
    bool ChooserOpened() const {
        const auto calls = view.Calls();
        return std::any_of(calls.begin(), calls.end(),
                           [](const std::string& call) { return call.rfind("Choose ", 0) == 0; });
    }
    std::int64_t ArchiveBytesSent() const {
        std::int64_t sent = 0;
        for (const Host* host : {&first, &second}) {
            for (const auto& access : host->nginx->Accesses(1)) {
                if (access.method == "GET" && access.uri.find("aldmoor.7z") != std::string::npos) {
                    sent += access.bytesSent;
                }
            }
        }
        return sent;
    }
    bool AnyTreeFile() const {
        const auto files = DiskRelease().Files();
        return std::any_of(files.begin(), files.end(),
                           [&](const std::string& file) { return fs::exists(installDir + file); });
    }

    // The refusal once the need is known, as the user meets it: paused with Continue, the need and the
    // free space in the status line and in one message naming the folder, the need between least and
    // most, error 28 after Install and before the pause.
    void ExpectRefused(double least, double most, bool chooser) {
        EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
        EXPECT_EQ(dlg.m_lastError.load(), kDiskFullError);
        EXPECT_TRUE(view.Visible(ctl::kContinue));
        EXPECT_FALSE(view.Visible(ctl::kPause));
        const std::string status = view.Text(ctl::kStatusLabel);
        EXPECT_EQ(status.rfind("磁盘空间不足: 需要 ", 0), 0u) << status;
        const double need = ShownNeed(status);
        EXPECT_GE(need, least) << status;
        EXPECT_LE(need, most) << status;
        const std::size_t freeAt = status.find("可用 ");
        ASSERT_NE(freeAt, std::string::npos) << status;
        EXPECT_LT(std::strtod(status.c_str() + freeAt + std::string("可用 ").size(), nullptr) * 1e6, need)
            << status;
        const auto messages = Messages();
        ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
        EXPECT_NE(messages[0].find(installDir), std::string::npos) << messages[0];
        EXPECT_NE(messages[0].find(status.substr(std::string("磁盘空间不足: ").size())), std::string::npos)
            << messages[0];
        EXPECT_EQ(messages[0].substr(messages[0].size() - std::string("|提示").size()), "|提示");
        EXPECT_EQ(ChooserOpened(), chooser);
        EXPECT_EQ(ErrorTypes(), std::vector<std::string>{"28"});
        EXPECT_EQ(IndexOf(kEventInstall), 0);
        EXPECT_GT(IndexOf(kEventError), IndexOf(kEventInstall));
        EXPECT_GT(IndexOf(kEventPause), IndexOf(kEventError));
    }

    void ExpectInstalled() {
        for (const std::string& file : DiskRelease().Files()) {
            EXPECT_EQ(test::ReadFile(installDir + file), test::ReadFile(DiskRelease().game / file)) << file;
        }
        for (const char* package : {"glim.pkd", "data.pkd", "glim_1.pkd", "data_1.pkd"}) {
            EXPECT_EQ(FileHash(installDir + package), dlg.ExpectedHash(package)) << package;
        }
        EXPECT_FALSE(fs::exists(installDir + "tmp_download"));
        EXPECT_TRUE(dlg.EveryFileInPlace());
    }

    struct Host {
        test::TempDir root;
        std::unique_ptr<test::Nginx> nginx;
    };

    test::TempDir home;
    const std::string disk = home / "disk";
    std::string installDir;
    Host first;
    Host second;
    test::ScopedTestCaTrust trust;
    ProgressQueue queue;  // outlives the workers, which may still post while they end
    test::FakeView view;
    test::RecordingReporter events;
    OrvexDlg dlg{view, &events};
    std::jthread loop;
};

TEST_P(DiskTable, TheReleaseFitsOrIsRefusedWithItsNeed) {
    const DiskRow& row = GetParam();
    const Release& release = DiskRelease();
    const Figures figures = FiguresOf(release);
    const std::vector<std::string> files = release.Files();
    // Every other file of the tree, in place before the run (kRestInPlace).
    std::vector<std::string> placed;
    std::uint64_t placedBytes = 0;
    for (std::size_t i = 0; i < files.size(); i += 2) {
        placed.push_back(files[i]);
        placedBytes += Pages(fs::file_size(release.game / files[i]));
    }
    std::uint64_t size = 0;
    switch (row.room) {
        case Room::kEnough:
            size = figures.Need() + kMargin;
            break;
        case Room::kShortByOnePercent:
            size = figures.Need() / 100 * 99;
            break;
        case Room::kShortOfTheDownloads:
            size = (figures.archive + figures.packages) / 100 * 99;
            break;
        case Room::kRestInPlace:
            // What is in place stays until the staged tree replaces it: room for both, no more.
            size = placedBytes + figures.Need() + kMargin;
            ASSERT_GT(placedBytes, 2 * kMargin);
            break;
        case Room::kFilledMidExtraction:
            size = figures.Need() * 3 / 2;
            break;
    }
    std::printf("need %.3f MB (archive %.3f, packages %.3f, tree %.3f); the disk %.3f MB\n",
                static_cast<double>(figures.Need()) / 1e6, static_cast<double>(figures.archive) / 1e6,
                static_cast<double>(figures.packages) / 1e6, static_cast<double>(figures.tree) / 1e6,
                static_cast<double>(size) / 1e6);
    Tmpfs tmpfs(disk, size);
    if (!tmpfs.Mounted()) {
        ORVEX_SKIP_WITHOUT("cannot mount a tmpfs here: " + tmpfs.Error());
    }
    std::optional<ScopedEnv> threshold;
    std::optional<ScopedEnv> pieceSize;
    std::optional<ScopedEnv> connections;
    if (row.pieces) {
        threshold.emplace("ORVEX_PIECES_THRESHOLD", "32768");
        pieceSize.emplace("ORVEX_PIECES_SIZE", std::to_string(kPieceSize));
    }
    if (row.connections > 0) {
        connections.emplace("ORVEX_PIECES_CONNECTIONS", std::to_string(row.connections));
    }
    if (row.room == Room::kRestInPlace) {
        for (const std::string& file : placed) {
            ASSERT_TRUE(MakeDirectories(fs::path(installDir + file).parent_path().string()));
            fs::copy_file(release.game / file, installDir + file);
        }
    }
    StartHosts(row);
    if (HasFatalFailure()) {
        return;
    }

    std::optional<FreeWatch> watch(std::in_place, disk);
    dlg.OnInstall();
    std::optional<FillerOnFirstItem> filler;
    if (row.room == Room::kFilledMidExtraction) {
        filler.emplace(installDir, disk + "/filler");
        ASSERT_TRUE(filler->Watching());
    }

    switch (row.room) {
        case Room::kEnough:
        case Room::kRestInPlace: {
            ASSERT_TRUE(WaitFinished())
                << ::testing::PrintToString(ErrorTypes()) << view.Text(ctl::kStatusLabel) << DiskListing();
            dlg.WaitForWorkers();
            EXPECT_TRUE(ErrorTypes().empty());
            EXPECT_GT(watch->Least(), 0u);
            ExpectInstalled();
            return;
        }
        case Room::kShortOfTheDownloads: {
            // Refused before a byte of the release arrived: nothing of ours stays on the disk.
            ASSERT_TRUE(WaitStopped()) << ::testing::PrintToString(ErrorTypes());
            dlg.WaitForWorkers();
            ExpectRefused(static_cast<double>(figures.archive + figures.packages) - 1e5,
                          static_cast<double>(figures.archive + figures.packages) + kShownAbove, true);
            EXPECT_EQ(ArchiveBytesSent(), 0);
            EXPECT_FALSE(fs::exists(installDir)) << "the folders made for this start stay";
            EXPECT_TRUE(fs::is_empty(disk));
            EXPECT_EQ(view.Text(ctl::kFreeSpaceLine)
                          .rfind("请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 0.0 GB.", 0),
                      0u)
                << view.Text(ctl::kFreeSpaceLine);
            break;
        }
        case Room::kShortByOnePercent: {
            ASSERT_TRUE(WaitStopped()) << ::testing::PrintToString(ErrorTypes());
            dlg.WaitForWorkers();
            const std::string temporary = installDir + "tmp_download/aldmoor.7z.bv!";
            const std::string archive = installDir + "tmp_download/aldmoor.7z";
            if (row.pieces && !row.ignoresRange) {
                // Refused once the index (the archive's last piece) was read, the rest still arriving.
                EXPECT_TRUE(dlg.m_archiveIndexRead.load());
                ExpectRefused(static_cast<double>(figures.tree + figures.packages),
                              static_cast<double>(figures.Need()) + kShownAbove, false);
                // Stopped before the transfer ended; the pieces already fetched are kept for Continue.
                EXPECT_FALSE(fs::exists(archive));
                EXPECT_TRUE(fs::exists(temporary));
                EXPECT_TRUE(fs::exists(installDir + "tmp_download/downinfo.ini"));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nginx logs a cut answer late
                const std::int64_t sent = ArchiveBytesSent();
                std::printf("archive bytes sent before the refusal: %lld of %llu\n",
                            static_cast<long long>(sent), static_cast<unsigned long long>(figures.archive));
                EXPECT_LT(static_cast<std::uint64_t>(sent), figures.archive / 2);
            } else {
                // Whole on one connection: refused once it was whole and checked, before a file was written.
                ExpectRefused(static_cast<double>(figures.tree),
                              static_cast<double>(figures.tree + figures.packages) + kShownAbove, false);
                EXPECT_EQ(static_cast<std::uint64_t>(FileSize64(archive)),
                          static_cast<std::uint64_t>(dlg.ExpectedSize("aldmoor.7z")));
                EXPECT_EQ(FileHash(archive), dlg.ExpectedHash("aldmoor.7z"));
            }
            EXPECT_FALSE(AnyTreeFile()) << "the extraction wrote before the refusal";
            EXPECT_GT(watch->Least(), 0u) << "the disk filled up";
            break;
        }
        case Room::kFilledMidExtraction: {
            ASSERT_TRUE(WaitStopped())
                << ::testing::PrintToString(ErrorTypes()) << view.Text(ctl::kStatusLabel);
            dlg.WaitForWorkers();
            EXPECT_TRUE(filler->Filled());
            EXPECT_FALSE(filler->Trigger().empty());
            // A clean stop naming the folder, with the warning that asks for room.
            EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
            EXPECT_EQ(dlg.m_lastError.load(), kDiskFullError);
            EXPECT_EQ(view.Text(ctl::kStatusLabel), DiskSpaceStatusText(installDir));
            EXPECT_EQ(Messages(), std::vector<std::string>{DiskSpaceWarningText() + "|提示"});
            EXPECT_TRUE(view.Visible(ctl::kContinue));
            EXPECT_EQ(ErrorTypes(), std::vector<std::string>{"28"});
            EXPECT_GT(IndexOf(kEventError), IndexOf(kEventInstall));
            EXPECT_GT(IndexOf(kEventPause), IndexOf(kEventError));
            // Stopped mid-extraction (the disk filled as an item of the tree was made), the archive
            // whole and kept.
            const std::string trigger = filler->Trigger();
            EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const std::string& file) {
                return file.substr(0, file.find('/')) == trigger;
            })) << trigger;
            const std::string archive = installDir + "tmp_download/aldmoor.7z";
            EXPECT_EQ(FileHash(archive), dlg.ExpectedHash("aldmoor.7z"));
            fs::remove(disk + "/filler");
            break;
        }
    }
    // Room made: Continue goes on from what is kept.
    filler.reset();
    watch.reset();
    const std::int64_t sentBefore = ArchiveBytesSent();
    if (row.room != Room::kFilledMidExtraction) {
        ASSERT_TRUE(tmpfs.Resize(figures.Need() * 2));
    }
    dlg.OnContinue();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes()) << view.Text(ctl::kStatusLabel);
    dlg.WaitForWorkers();
    ExpectInstalled();
    EXPECT_EQ(ErrorTypes(), std::vector<std::string>{"28"});
    const std::int64_t sentAfter = ArchiveBytesSent() - sentBefore;
    std::printf("archive bytes sent after Continue: %lld\n", static_cast<long long>(sentAfter));
    if (row.room == Room::kFilledMidExtraction || !row.pieces || row.ignoresRange) {
        if (row.room != Room::kShortOfTheDownloads) {
            EXPECT_EQ(sentAfter, 0) << "the whole archive kept was fetched again";
        }
    } else {
        // Only the rest, give or take the pieces that were in flight at the refusal.
        EXPECT_LE(static_cast<std::uint64_t>(sentAfter), figures.archive);
        EXPECT_LE(static_cast<std::uint64_t>(sentBefore + sentAfter), figures.archive + 8 * kPieceSize);
    }
}

// The rows in pieces are shaped so that the rest of the archive is still on its way when the index
// has been read; the refusal's row asks on one connection, so that what arrives before the refusal
// does not hang on how soon a loaded machine acts on it.
INSTANTIATE_TEST_SUITE_P(
    Rows, DiskTable,
    ::testing::Values(
        DiskRow{"enough_in_pieces", true, false, Room::kEnough, "100k"},
        DiskRow{"enough_whole", false, false, Room::kEnough},
        DiskRow{"short_by_one_percent_in_pieces", true, false, Room::kShortByOnePercent, "150k", 1},
        DiskRow{"short_by_one_percent_host_ignores_range", true, true, Room::kShortByOnePercent},
        DiskRow{"short_of_the_downloads", true, false, Room::kShortOfTheDownloads, "100k"},
        DiskRow{"rest_already_in_place", true, false, Room::kRestInPlace, "100k"},
        DiskRow{"filled_mid_extraction", false, false, Room::kFilledMidExtraction}),
    [](const ::testing::TestParamInfo<DiskRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvex
