// The fault matrix: each row injects one fault at one phase of a real installation (the headless
// installer against two nginx content hosts on loopback, or the project's fault server where nginx
// cannot make the fault) or of an engine transfer (nn-down), then checks the same invariants:
//   1 exit 0 only when every file of the archive is in the install folder with its bytes and every
//     listed package is there with its listed bytes, and every other entry of the install folder is
//     one that was there before the run, unchanged; after any run (killed or not) no file of the
//     game's tree has bytes other than the release's or its own from before, and nothing foreign is
//     there
//   2 a run that ended otherwise is completed by a second run once the fault is gone, and that run
//     fetches no more than the bytes still missing plus one block per file
//   3 nothing is written outside the install folder, its download folder, the desktop and the key
//     store
//   4 no run outlives its time bound, a pause is taken and holds
//   5 every Install event is followed by Ready2Play or Error, and no event of one installation
//     comes twice
// Usage: see Usage() below and the README's reliability section.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "down/include/nn_follow.h"
#include "platform/keystore.h"
#include "tests/faults/child_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/test_ca.h"
#include "tools/release-gen/release_gen.h"

namespace orvex::faults {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The engine resumes a file at a block boundary; a second run may fetch this much of a file again.
constexpr std::int64_t kBlockBytes = 204800;
// The release's archive is smaller than the piece threshold: the matrix lowers it (and the piece
// size) for every program it starts, so the archive rows and the nn-down nn row run through pieces.
constexpr const char* kPieceThreshold = "1048576";
constexpr const char* kPieceSize = "262144";
constexpr std::int64_t kPieceConnections = 4;
// Above the release's archive: the archive comes in one transfer, then is checked, then unpacked.
constexpr const char* kWholeArchiveThreshold = "1073741824";
constexpr const char* kArchiveName = "aldmoor.7z";
const std::vector<std::string> kPackageNames = {"glim.pkd", "data.pkd", "glim_1.pkd", "data_1.pkd"};

// ---------------------------------------------------------------------------------------------
// Rows

enum class Phase {
    kAll,  // the fault holds from the start of the run
    kList,
    kArchiveEarly,
    kArchiveMiddle,
    kVerification,
    kPackages,
    kExtractionEarly,
    kExtractionMiddle,
    kFinishing,
    kRandom,  // nn-down: random moments of one transfer
    // The extraction that follows the archive's transfer: its index read, and the extraction past
    // 30 % while the transfer is past 60 % and still running.
    kIndex,
    kExtractionOverlap,
};

enum class Fault {
    kKill,
    kPause,
    kRefused,
    kNeverAccept,
    kUntrusted,
    kServerError,
    kCutBody,
    kStall,
    kIgnoreRange,
    kReplaced,
    kListOneHost,
    kListBothHosts,
    kDiskFull,
    kReadOnly,
};

enum class Scenario { kInstall, kNnDownN1, kNnDownNn };

struct Row {
    Scenario scenario;
    Phase phase;
    Fault fault;
    bool reduced;  // part of the matrix that CI runs
};

const char* PhaseText(Phase p) {
    switch (p) {
        case Phase::kAll:
            return "whole run";
        case Phase::kList:
            return "list fetch";
        case Phase::kArchiveEarly:
            return "archive early";
        case Phase::kArchiveMiddle:
            return "archive middle";
        case Phase::kVerification:
            return "verification";
        case Phase::kPackages:
            return "package transfers";
        case Phase::kExtractionEarly:
            return "extraction early";
        case Phase::kExtractionMiddle:
            return "extraction middle";
        case Phase::kFinishing:
            return "finishing";
        case Phase::kRandom:
            return "random moments";
        case Phase::kIndex:
            return "index read, archive arriving";
        case Phase::kExtractionOverlap:
            return "extraction 30 %, archive 60 %";
    }
    return "?";
}

const char* PhaseKey(Phase p) {
    switch (p) {
        case Phase::kAll:
            return "all";
        case Phase::kList:
            return "list";
        case Phase::kArchiveEarly:
            return "archive-early";
        case Phase::kArchiveMiddle:
            return "archive-middle";
        case Phase::kVerification:
            return "verification";
        case Phase::kPackages:
            return "packages";
        case Phase::kExtractionEarly:
            return "extraction-early";
        case Phase::kExtractionMiddle:
            return "extraction-middle";
        case Phase::kFinishing:
            return "finishing";
        case Phase::kRandom:
            return "random";
        case Phase::kIndex:
            return "index";
        case Phase::kExtractionOverlap:
            return "extraction-overlap";
    }
    return "?";
}

const char* FaultText(Fault f) {
    switch (f) {
        case Fault::kKill:
            return "kill -9, second run";
        case Fault::kPause:
            return "Pause, Continue";
        case Fault::kRefused:
            return "first host refuses";
        case Fault::kNeverAccept:
            return "first host never accepts";
        case Fault::kUntrusted:
            return "first host's certificate untrusted";
        case Fault::kServerError:
            return "first host answers 500";
        case Fault::kCutBody:
            return "archive cut mid-body";
        case Fault::kStall:
            return "archive transfer stalls";
        case Fault::kIgnoreRange:
            return "first host ignores Range on resume";
        case Fault::kReplaced:
            return "archive replaced on the first host";
        case Fault::kListOneHost:
            return "list: wrong hash on one host";
        case Fault::kListBothHosts:
            return "list: wrong size on both hosts";
        case Fault::kDiskFull:
            return "disk full, then space freed";
        case Fault::kReadOnly:
            return "install folder read-only";
    }
    return "?";
}

const char* FaultKey(Fault f) {
    switch (f) {
        case Fault::kKill:
            return "kill";
        case Fault::kPause:
            return "pause";
        case Fault::kRefused:
            return "refused";
        case Fault::kNeverAccept:
            return "never-accept";
        case Fault::kUntrusted:
            return "untrusted";
        case Fault::kServerError:
            return "http500";
        case Fault::kCutBody:
            return "cut";
        case Fault::kStall:
            return "stall";
        case Fault::kIgnoreRange:
            return "no-range";
        case Fault::kReplaced:
            return "replaced";
        case Fault::kListOneHost:
            return "list-one";
        case Fault::kListBothHosts:
            return "list-both";
        case Fault::kDiskFull:
            return "disk-full";
        case Fault::kReadOnly:
            return "read-only";
    }
    return "?";
}

const char* ScenarioText(Scenario s) {
    switch (s) {
        case Scenario::kInstall:
            return "installation";
        case Scenario::kNnDownN1:
            return "nn-down n1";
        case Scenario::kNnDownNn:
            return "nn-down nn";
    }
    return "?";
}

std::string RowName(const Row& row) {
    if (row.scenario == Scenario::kNnDownN1) {
        return "nn-down-n1";
    }
    if (row.scenario == Scenario::kNnDownNn) {
        return "nn-down-nn";
    }
    return std::string(FaultKey(row.fault)) + "@" + PhaseKey(row.phase);
}

std::vector<Row> Matrix() {
    std::vector<Row> rows;
    const Phase every[] = {Phase::kList,         Phase::kArchiveEarly,    Phase::kArchiveMiddle,
                           Phase::kVerification, Phase::kExtractionEarly, Phase::kExtractionMiddle,
                           Phase::kPackages,     Phase::kFinishing};
    for (Phase p : every) {
        const bool reduced = p == Phase::kArchiveMiddle || p == Phase::kExtractionMiddle;
        rows.push_back({Scenario::kInstall, p, Fault::kKill, reduced});
    }
    rows.push_back({Scenario::kInstall, Phase::kIndex, Fault::kKill, true});
    // Its moment depends on the extraction keeping up with the transfer: the whole matrix only.
    rows.push_back({Scenario::kInstall, Phase::kExtractionOverlap, Fault::kKill, false});
    for (Phase p : every) {
        rows.push_back({Scenario::kInstall, p, Fault::kPause, p == Phase::kArchiveMiddle});
    }
    rows.push_back({Scenario::kInstall, Phase::kAll, Fault::kRefused, false});
    rows.push_back({Scenario::kInstall, Phase::kArchiveMiddle, Fault::kRefused, true});
    rows.push_back({Scenario::kInstall, Phase::kPackages, Fault::kRefused, false});
    rows.push_back({Scenario::kInstall, Phase::kAll, Fault::kNeverAccept, false});
    rows.push_back({Scenario::kInstall, Phase::kAll, Fault::kUntrusted, false});
    rows.push_back({Scenario::kInstall, Phase::kAll, Fault::kServerError, false});
    rows.push_back({Scenario::kInstall, Phase::kAll, Fault::kCutBody, true});
    rows.push_back({Scenario::kInstall, Phase::kAll, Fault::kStall, false});
    rows.push_back({Scenario::kInstall, Phase::kArchiveMiddle, Fault::kIgnoreRange, false});
    rows.push_back({Scenario::kInstall, Phase::kArchiveMiddle, Fault::kReplaced, false});
    rows.push_back({Scenario::kInstall, Phase::kAll, Fault::kListOneHost, true});
    rows.push_back({Scenario::kInstall, Phase::kAll, Fault::kListBothHosts, false});
    rows.push_back({Scenario::kInstall, Phase::kArchiveMiddle, Fault::kDiskFull, false});
    rows.push_back({Scenario::kInstall, Phase::kExtractionMiddle, Fault::kDiskFull, false});
    rows.push_back({Scenario::kInstall, Phase::kAll, Fault::kReadOnly, false});
    rows.push_back({Scenario::kNnDownN1, Phase::kRandom, Fault::kKill, true});
    rows.push_back({Scenario::kNnDownNn, Phase::kRandom, Fault::kKill, true});
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Settings of one matrix run

struct Settings {
    std::string headless;  // orvex-headless-under-test
    std::string nnDown;    // nn-down
    std::string work;      // everything the matrix makes, one folder per row
    std::string table;     // the Markdown table's file; empty: standard output only
    bool reduced = false;
    std::vector<std::string> only;  // row names; empty: every row of the chosen matrix
    int kills = -1;                 // nn-down rows; -1: 20, or 5 in the reduced matrix
    unsigned seed = 0;
    int runSeconds = 90;  // invariant 4's bound for one run: several times a run's usual length
};

// ---------------------------------------------------------------------------------------------
// Small file helpers (test code: exceptions are caught by the row)

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteAll(const std::string& path, const std::string& bytes) {
    // A new file renamed over the old one: a server that has the old one open keeps its bytes.
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            return false;
        }
    }
    return ::rename(temp.c_str(), path.c_str()) == 0;
}

std::int64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string Sha256(const std::string& path) {
    const std::string bytes = ReadAll(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

std::string Megabytes(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Path -> size and modification time of every entry under root, except the skipped subtrees.
using Snapshot = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;

Snapshot TakeSnapshot(const std::string& root, const std::vector<std::string>& skipped) {
    Snapshot snap;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string path = it->path().string();
        if (std::any_of(skipped.begin(), skipped.end(), [&](const std::string& s) { return path == s; })) {
            if (it->is_directory()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        snap[path] = {S_ISDIR(st.st_mode) ? 0 : st.st_size,
                      S_ISDIR(st.st_mode)
                          ? 0
                          : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return snap;
}

std::vector<std::string> SnapshotChanges(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> changed;
    for (const auto& [path, info] : after) {
        const auto old = before.find(path);
        if (old == before.end() || old->second != info) {
            changed.push_back(path);
        }
    }
    return changed;
}

int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 9;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        port = ntohs(sa.sin_port);
    }
    ::close(fd);
    return port;
}

// ---------------------------------------------------------------------------------------------
// The release the hosts serve, made once per matrix run

struct Release {
    std::string game;  // the game folder that the archive packs
    std::string tree;  // a host's base folder
    std::string version;
    std::int64_t archiveBytes = 0;
    std::int64_t totalBytes = 0;  // archive and packages
    std::string limitRate;        // nginx limit_rate that makes the archive take a few seconds
};

bool MakeRelease(const Settings& settings, Release& release, std::string& error) {
    release.game = settings.work + "/release/game";
    release.tree = settings.work + "/release/tree";
    fs::remove_all(settings.work + "/release");
    fs::create_directories(release.game);
    release::GameSpec game;
    // Big enough that each phase lasts several of the installer's 100 ms polls under a sanitizer.
    const int files = settings.reduced ? 6 : 16;
    game.dataSizes.clear();
    for (int i = 0; i < files; ++i) {
        game.dataSizes.push_back(1u << 20);
    }
    release::ReleaseSpec spec;
    spec.gameFolder = release.game;
    spec.outFolder = release.tree;
    spec.level = 1;
    spec.packageSize = settings.reduced ? (256u << 10) : (1u << 20);
    if (!release::GenerateGameFolder(release.game, game, &error) ||
        !release::WriteRelease(spec, nullptr, &error)) {
        return false;
    }
    release.version = spec.version;
    release.archiveBytes = SizeOf(release.tree + "/1/" + kArchiveName);
    release.totalBytes = release.archiveBytes;
    for (const auto& name : kPackageNames) {
        release.totalBytes += SizeOf(release.tree + "/2/" + name);
    }
    // About four seconds for the archive on one connection.
    release.limitRate = std::to_string(std::max<std::int64_t>(release.archiveBytes / 4 / 1024, 64)) + "k";
    return release.archiveBytes > 0;
}

// ---------------------------------------------------------------------------------------------
// Content hosts

enum class HostMode {
    kNormal,
    kClosed,
    kNeverAccept,
    kUntrusted,
    kServerError,
    kCutBody,
    kStall,
    kIgnoreRange
};

class Host {
public:
    Host(std::string root, const Release& release) : root_(std::move(root)), release_(release) {}

    bool Start(HostMode mode, std::string& error) {
        Stop();
        mode_ = mode;
        switch (mode) {
            case HostMode::kClosed: {
                const int port = ClosedPort();
                http_ = "http://127.0.0.1:" + std::to_string(port) + "/";
                https_ = "https://127.0.0.1:" + std::to_string(port) + "/";
                return true;
            }
            case HostMode::kNeverAccept:
                server_ = std::make_unique<test::FaultServer>(test::FaultServer::Mode::kNeverAccept);
                http_ = server_->Url("/");
                https_ = http_;
                return true;
            case HostMode::kCutBody:
                server_ = std::make_unique<test::FaultServer>();
                server_->SetHandler(ServeRoot(root_, /*cutFirstArchive=*/true));
                http_ = server_->Url("/");
                https_ = http_;
                return true;
            default:
                break;
        }
        test::NginxServer plain = test::NginxServer::Http(root_);
        test::NginxServer tls = test::NginxServer::Https(
            root_, mode == HostMode::kUntrusted ? test::NginxTls::Untrusted : test::NginxTls::Trusted);
        if (mode == HostMode::kStall) {
            // Full speed for half the archive, then one byte a second: a transfer that stalls.
            tls.WithLimitRate("1", std::to_string(release_.archiveBytes / 2));
        } else {
            tls.WithLimitRate(release_.limitRate);
        }
        if (mode == HostMode::kServerError) {
            plain.WithExtra("    return 500;");
            tls.WithExtra("    return 500;");
        }
        if (mode == HostMode::kIgnoreRange) {
            plain.WithExtra("    max_ranges 0;");
            tls.WithExtra("    max_ranges 0;");
        }
        nginx_ = std::make_unique<test::Nginx>(std::vector<test::NginxServer>{plain, tls});
        if (!nginx_->ok()) {
            error = nginx_->error();
            return false;
        }
        http_ = nginx_->Url(0, "");
        https_ = nginx_->Url(1, "");
        return true;
    }

    void Stop() {
        nginx_.reset();
        server_.reset();
    }

    // Body bytes the host has sent so far (nginx only; the fault servers send what they are told).
    std::int64_t BytesSent() const {
        std::int64_t total = 0;
        if (nginx_) {
            for (std::size_t s = 0; s < 2; ++s) {
                for (const auto& access : nginx_->Accesses(s)) {
                    total += access.bytesSent;
                }
            }
        }
        return total;
    }

    const std::string& root() const { return root_; }
    const std::string& http() const { return http_; }
    const std::string& https() const { return https_; }

private:
    // Serves the files under root with Range, as nginx would; with cutFirstArchive the first answer
    // for the archive ends halfway through its body.
    static test::Handler ServeRoot(const std::string& root, bool cutFirstArchive) {
        auto cut = std::make_shared<std::atomic<bool>>(cutFirstArchive);
        return [root, cut](const std::string& request, int) {
            const auto space = request.find(' ');
            const auto end = request.find(' ', space + 1);
            const std::string method = request.substr(0, space);
            std::string path = request.substr(space + 1, end - space - 1);
            path = path.substr(0, path.find('?'));
            const std::string file = root + path;
            struct stat st {};
            if (path.find("..") != std::string::npos || ::stat(file.c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode)) {
                return test::Reply::Whole(test::HttpResponseWithLength(404, {{"Connection", "close"}}, ""));
            }
            const std::string bytes = ReadAll(file);
            const auto size = static_cast<std::int64_t>(bytes.size());
            std::int64_t first = 0;
            std::int64_t last = size - 1;
            int status = 200;
            std::vector<test::Header> headers = {{"Connection", "close"}};
            if (test::RequestRange(request, first, last) && first < size) {
                if (last < 0 || last >= size) {
                    last = size - 1;
                }
                status = 206;
                headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(last) + "/" + std::to_string(size)});
            } else {
                first = 0;
                last = size - 1;
            }
            const std::string body =
                bytes.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
            if (method == "HEAD") {
                headers.push_back({"Content-Length", std::to_string(body.size())});
                return test::Reply::Whole(test::HttpResponse(status, headers));
            }
            const std::string whole = test::HttpResponseWithLength(status, headers, body);
            if (path.find(kArchiveName) != std::string::npos && body.size() > 1024 && cut->exchange(false)) {
                return test::Reply::Truncated(whole, whole.size() - body.size() / 2);
            }
            return test::Reply::Whole(whole);
        };
    }

    std::string root_;
    const Release& release_;
    HostMode mode_ = HostMode::kNormal;
    std::unique_ptr<test::Nginx> nginx_;
    std::unique_ptr<test::FaultServer> server_;
    std::string http_;
    std::string https_;
};

// ---------------------------------------------------------------------------------------------
// One row's result

struct RowResult {
    std::string outcome;
    std::string phaseSeen;
    std::map<int, std::vector<std::string>> broken;  // invariant -> what broke it
    bool skipped = false;
    double seconds = 0;

    void Break(int invariant, const std::string& why) { broken[invariant].push_back(why); }
    std::string Held() const {
        if (skipped) {
            return "skipped";
        }
        if (broken.empty()) {
            return "all 5";
        }
        std::string text = "broken:";
        for (const auto& [n, why] : broken) {
            text += " " + std::to_string(n);
        }
        return text;
    }
};

// What one installer run did.
struct Run {
    int status = -1;
    bool killed = false;    // by the fault, on purpose
    bool timedOut = false;  // by the time bound
    bool fired = false;     // the fault's moment came
    std::string phaseSeen;
    std::vector<std::string> events;
    std::string transcript;
};

// ---------------------------------------------------------------------------------------------
// Phases from the installer's "phase:" lines

int PhaseRank(Phase p) {
    switch (p) {
        case Phase::kList:
            return 0;
        case Phase::kArchiveEarly:
            return 1;
        case Phase::kArchiveMiddle:
            return 2;
        case Phase::kVerification:
        case Phase::kPackages:
            return 3;
        case Phase::kExtractionEarly:
            return 4;
        case Phase::kExtractionMiddle:
            return 5;
        case Phase::kFinishing:
            return 6;
        default:
            return -1;
    }
}

// The phase a line announces, or nothing. "phase: archive 40%" is the archive's middle.
std::optional<Phase> LinePhase(const std::string& line) {
    static const std::regex pattern("phase: ([a-z]+)(?: ([0-9]+)%)?$");
    std::smatch m;
    if (!std::regex_search(line, m, pattern)) {
        return std::nullopt;
    }
    const std::string name = m[1];
    const int percent = m[2].matched ? std::atoi(m[2].str().c_str()) : -1;
    if (name == "list") {
        return Phase::kList;
    }
    if (name == "archive") {
        return percent >= 40 ? Phase::kArchiveMiddle : Phase::kArchiveEarly;
    }
    if (name == "verification") {
        return Phase::kVerification;
    }
    if (name == "packages") {
        return Phase::kPackages;
    }
    if (name == "extraction") {
        return percent >= 40 ? Phase::kExtractionMiddle : Phase::kExtractionEarly;
    }
    if (name == "finishing") {
        return Phase::kFinishing;
    }
    return std::nullopt;
}

// Where an installation is, from its lines: the extraction that follows the archive's transfer
// prints its own lines while the transfer still runs, and those are moments of their own, not the
// extraction's phases after the transfer.
class PhaseTracker {
public:
    // The phase this line puts the installation in, or nothing.
    std::optional<Phase> Next(const std::string& line) {
        static const std::regex archive("phase: archive ([0-9]+)%$");
        static const std::regex extraction("phase: extraction ([0-9]+)%$");
        std::smatch m;
        if (line.find("phase: index") != std::string::npos) {
            return transferOver_ ? std::nullopt : std::optional<Phase>(Phase::kIndex);
        }
        if (std::regex_search(line, m, archive)) {
            archivePercent_ = std::atoi(m[1].str().c_str());
            transferOver_ = transferOver_ || archivePercent_ >= 100;
        }
        const std::optional<Phase> phase = LinePhase(line);
        if (phase == Phase::kVerification || phase == Phase::kPackages || phase == Phase::kFinishing) {
            transferOver_ = true;
        }
        middleEarly_ = false;
        if (line.find("phase: extraction") != std::string::npos && !transferOver_ && archivePercent_ >= 0) {
            const bool counted = std::regex_search(line, m, extraction);
            const int percent = counted ? std::atoi(m[1].str().c_str()) : -1;
            // Past 40 % it is also the extraction's middle, which may now come before the transfer's end.
            middleEarly_ = percent >= 40;
            if (percent >= 30 && archivePercent_ >= 60) {
                return Phase::kExtractionOverlap;
            }
            return middleEarly_ ? std::optional<Phase>(Phase::kExtractionMiddle) : std::nullopt;
        }
        return phase;
    }
    // The last line was the extraction's middle while the transfer still ran: only the row that names
    // that phase acts on it, the phases before it in the usual order have not been.
    bool MiddleEarly() const { return middleEarly_; }

private:
    bool middleEarly_ = false;
    int archivePercent_ = -1;
    bool transferOver_ = false;
};

// The event a line announces, or empty. The extraction's own messages end without a newline, so
// a line may begin with one of them.
std::string EventOf(const std::string& line) {
    const auto at = line.find("event: ");
    return at == std::string::npos ? std::string() : line.substr(at + 7);
}

// ---------------------------------------------------------------------------------------------
// An installation row

class InstallRow {
public:
    InstallRow(const Settings& settings, const Release& release, const Row& row)
        : settings_(settings), release_(release), row_(row) {}

    RowResult Execute();

private:
    bool Prepare(std::string& error);
    std::string Config() const;
    Run RunInstaller(bool withFault);
    void Act(ChildProcess& child, Run& run);
    void Pause(ChildProcess& child, Run& run);
    void RemoveFault();
    std::int64_t DownloadedBytes() const;
    std::int64_t MissingBytes() const;
    std::vector<std::string> CheckInstalled() const;
    std::vector<std::string> ForeignEntries(bool finished) const;
    void CheckEvents(const Run& run, int number);

    const Settings& settings_;
    const Release& release_;
    Row row_;
    RowResult result_;
    std::string dir_;
    std::string home_;
    std::string games_;    // the install folder's parent: the mount point of the disk faults
    std::string install_;  // the install folder
    std::unique_ptr<Host> first_;
    std::unique_ptr<Host> second_;
    bool mounted_ = false;
    bool readOnlyBind_ = false;
    std::string filler_;
    int runs_ = 0;
    std::map<std::string, std::string> installBefore_;  // relative path -> bytes ("/" ends a folder)
};

// Every entry of an install folder but its download folder: a file with its bytes, a folder (a
// trailing '/') with nothing.
std::map<std::string, std::string> InstallContents(const std::string& root) {
    std::map<std::string, std::string> contents;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (relative == "tmp_download") {
            it.disable_recursion_pending();
        } else if (it->is_symlink(ec)) {
            contents[relative] = "<link>";
        } else if (it->is_directory(ec)) {
            contents[relative + "/"] = "";
        } else {
            contents[relative] = ReadAll(it->path().string());
        }
    }
    return contents;
}

bool InstallRow::Prepare(std::string& error) {
    dir_ = settings_.work + "/rows/" + RowName(row_);
    fs::remove_all(dir_);
    home_ = dir_ + "/home";
    games_ = home_ + "/Games";
    install_ = games_ + "/Aldmoor";
    for (const char* sub : {"/home/config", "/home/desktop", "/home/tmp", "/home/Games", "/logs"}) {
        fs::create_directories(dir_ + sub);
    }
    std::ofstream(home_ + "/config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << home_ << "/desktop\"\n";
    // The key store's key belongs to whoever installs the system; the installer only writes values.
    ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    if (!keystore::CreateKey("SOFTWARE\\Brevant")) {
        error = "cannot create the key store's key";
        return false;
    }
    for (const char* host : {"/host1", "/host2"}) {
        fs::copy(release_.tree, dir_ + host,
                 fs::copy_options::recursive | fs::copy_options::create_hard_links);
    }
    first_ = std::make_unique<Host>(dir_ + "/host1", release_);
    second_ = std::make_unique<Host>(dir_ + "/host2", release_);
    if (row_.fault == Fault::kDiskFull) {
        // Room for the whole release twice (the archive and what it unpacks to) and a little more.
        const std::string options = "size=" + std::to_string(release_.totalBytes * 3 + (8 << 20));
        if (::mount("tmpfs", games_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error = "cannot mount a tmpfs (root needed): " + std::string(std::strerror(errno));
            result_.skipped = true;
            return false;
        }
        mounted_ = true;
        filler_ = games_ + "/.filler";
    }
    HostMode firstMode = HostMode::kNormal;
    switch (row_.fault) {
        case Fault::kRefused:
            firstMode = row_.phase == Phase::kAll ? HostMode::kClosed : HostMode::kNormal;
            break;
        case Fault::kNeverAccept:
            firstMode = HostMode::kNeverAccept;
            break;
        case Fault::kUntrusted:
            firstMode = HostMode::kUntrusted;
            break;
        case Fault::kServerError:
            firstMode = HostMode::kServerError;
            break;
        case Fault::kCutBody:
            firstMode = HostMode::kCutBody;
            break;
        case Fault::kStall:
            firstMode = HostMode::kStall;
            break;
        default:
            break;
    }
    if (!first_->Start(firstMode, error) || !second_->Start(HostMode::kNormal, error)) {
        return false;
    }
    if (row_.fault == Fault::kListOneHost || row_.fault == Fault::kListBothHosts) {
        // data.pkd's line: a wrong hash (one host) or a wrong size (both hosts).
        const bool both = row_.fault == Fault::kListBothHosts;
        for (Host* host : {first_.get(), second_.get()}) {
            if (host == second_.get() && !both) {
                break;
            }
            const std::string list = host->root() + "/" + release_.version + "/checkdownloadlist.dat";
            std::string text = ReadAll(list);
            const auto at = text.find("data.pkd ");
            const auto end = text.find("\r\n", at);
            if (at == std::string::npos || end == std::string::npos) {
                error = "no data.pkd line in the list";
                return false;
            }
            std::istringstream fields(text.substr(at, end - at));
            std::vector<std::string> parts;
            for (std::string part; fields >> part;) {
                parts.push_back(part);
            }
            if (parts.size() < 4) {
                error = "the data.pkd line has too few fields";
                return false;
            }
            // Fields after the name are bracketed: "[1048576] [d9e64158]".
            if (both) {
                parts[2] = "[" + std::to_string(std::stoll(parts[2].substr(1)) + 1) + "]";
            } else {
                parts[3] = parts[3] == "[00000000]" ? "[00000001]" : "[00000000]";
            }
            std::string line;
            for (const auto& part : parts) {
                line += (line.empty() ? "" : " ") + part;
            }
            text.replace(at, end - at, line);
            fs::remove(list);  // a hard link to the release's list
            WriteAll(list, text);
        }
    }
    if (row_.fault == Fault::kReplaced) {
        // The first host's own copy, which the fault rewrites in place.
        const std::string archive = first_->root() + "/1/" + kArchiveName;
        fs::remove(archive);
        fs::copy_file(release_.tree + "/1/" + kArchiveName, archive);
    }
    if (row_.fault == Fault::kReadOnly) {
        if (::geteuid() == 0) {
            if (::mount(games_.c_str(), games_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, games_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                error = "cannot make a read-only bind mount: " + std::string(std::strerror(errno));
                ::umount2(games_.c_str(), MNT_DETACH);
                result_.skipped = true;
                return false;
            }
            readOnlyBind_ = true;
        } else {
            fs::permissions(games_, fs::perms::owner_read | fs::perms::owner_exec);
        }
    }
    return true;
}

std::string InstallRow::Config() const {
    return "[config]\ndomainurl=" + first_->https() + "\nsourceip=" + second_->https() +
           "\ndomainurlhttp=" + first_->http() + "\nsourceiphttp=" + second_->http() +
           "\ninstallpath=Games/Aldmoor\n[lnks]\nisnormal=0\nautoUpdatelnkname=AldmoorUpdate\n"
           "playlnkname=Aldmoor\n";
}

// Bytes the transfers have put on the disk so far: the download folder and the packages.
std::int64_t InstallRow::DownloadedBytes() const {
    std::int64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(install_ + "/tmp_download", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        if (it->is_regular_file(ec)) {
            total += SizeOf(it->path().string());
        }
    }
    for (const auto& name : kPackageNames) {
        for (const std::string suffix : {"", ".bv!"}) {
            total += std::max<std::int64_t>(SizeOf(install_ + "/" + name + suffix), 0);
        }
    }
    return total;
}

// What a second run still has to fetch: each file's size less what is on the disk of it.
std::int64_t InstallRow::MissingBytes() const {
    const auto missing = [](const std::string& path, std::int64_t size) {
        const std::int64_t whole = SizeOf(path);
        if (whole == size) {
            return std::int64_t{0};
        }
        // The piece record says what a temporary holds; without one, its length does.
        const std::int64_t partial = BytesPresent(path + ".bv!", size);
        return partial > 0 && partial <= size ? size - partial : size;
    };
    std::int64_t total = missing(install_ + "/tmp_download/" + kArchiveName, release_.archiveBytes);
    for (const auto& name : kPackageNames) {
        total += missing(install_ + "/" + name, SizeOf(release_.tree + "/2/" + name));
    }
    return total;
}

std::vector<std::string> InstallRow::CheckInstalled() const {
    std::vector<std::string> problems;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(release_.game, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || !it->is_regular_file()) {
            continue;
        }
        const std::string relative = fs::relative(it->path(), release_.game).string();
        const std::string installed = install_ + "/" + relative;
        if (SizeOf(installed) < 0) {
            problems.push_back(relative + " missing");
        } else if (ReadAll(installed) != ReadAll(it->path().string())) {
            problems.push_back(relative + " differs");
        }
    }
    for (const auto& name : kPackageNames) {
        const std::string installed = install_ + "/" + name;
        if (SizeOf(installed) < 0) {
            problems.push_back(name + " missing");
        } else if (ReadAll(installed) != ReadAll(release_.tree + "/2/" + name)) {
            problems.push_back(name + " differs");
        }
    }
    for (const auto& problem : ForeignEntries(true)) {
        problems.push_back(problem);
    }
    return problems;
}

std::vector<std::string> InstallRow::ForeignEntries(bool finished) const {
    std::vector<std::string> problems;
    const auto unchanged = [this](const std::string& path, const std::string& bytes) {
        const auto old = installBefore_.find(path);
        return old != installBefore_.end() && old->second == bytes;
    };
    for (const auto& [path, bytes] : InstallContents(install_)) {
        const std::string game = release_.game + "/" + path;
        if (path.back() == '/') {
            if (!fs::is_directory(game) && !unchanged(path, bytes)) {
                problems.push_back("foreign folder " + path);
            }
            continue;
        }
        const bool package =
            std::any_of(kPackageNames.begin(), kPackageNames.end(),
                        [&path](const std::string& name) { return path.rfind(name, 0) == 0; });
        if (package) {
            continue;  // the packages' transfer writes here; whole packages are checked above
        }
        if (fs::is_regular_file(game)) {
            if (bytes != ReadAll(game) && (finished || !unchanged(path, bytes))) {
                problems.push_back(path + " has bytes of no release");
            }
        } else if (!unchanged(path, bytes)) {
            problems.push_back("foreign file " + path);
        }
    }
    return problems;
}

void InstallRow::CheckEvents(const Run& run, int number) {
    std::map<std::string, int> counts;
    bool installOpen = false;
    for (const auto& event : run.events) {
        ++counts[event];
        if (event == "Install") {
            installOpen = true;
        } else if (event == "Ready2Play" || event == "Error") {
            installOpen = false;
        }
    }
    const std::string which = "run " + std::to_string(number) + ": ";
    for (const char* once : {"Install", "Ready2Play", "Md5Check"}) {
        if (counts[once] > 1) {
            result_.Break(5, which + once + " " + std::to_string(counts[once]) + " times");
        }
    }
    if (installOpen && !run.killed && !run.timedOut) {
        result_.Break(5, which + "Install without Ready2Play or Error");
    }
    if (run.status == 0 && counts["Ready2Play"] == 0) {
        result_.Break(5, which + "exit 0 without Ready2Play");
    }
}

void InstallRow::Pause(ChildProcess& child, Run& run) {
    child.Signal(SIGUSR1);
    bool paused = false;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!paused && Clock::now() < until && !child.Ended()) {
        if (auto line = child.NextLine(200)) {
            paused = line->find("phase: paused") != std::string::npos;
            if (line->find("phase: finish") != std::string::npos) {
                break;  // nothing left to pause
            }
        }
    }
    if (child.Ended() || !paused) {
        const bool finished = child.Transcript().find("phase: finishing") != std::string::npos;
        if (!finished && !child.Ended()) {
            result_.Break(4, "Pause not taken within 30 s at " + run.phaseSeen);
        }
        child.Signal(SIGUSR2);
        return;
    }
    // A pause that holds: nothing more arrives on the disk once the stop has settled.
    child.ReadUntil(Clock::now() + std::chrono::seconds(1));
    const std::int64_t before = DownloadedBytes();
    child.ReadUntil(Clock::now() + std::chrono::seconds(3));
    const std::int64_t grown = DownloadedBytes() - before;
    if (grown > kBlockBytes) {
        result_.Break(4, "transfers went on while paused (" + Megabytes(grown) + " in 3 s)");
    }
    child.Signal(SIGUSR2);
}

void InstallRow::Act(ChildProcess& child, Run& run) {
    std::string error;
    switch (row_.fault) {
        case Fault::kKill:
        case Fault::kIgnoreRange:
            child.Signal(SIGKILL);
            run.killed = true;
            break;
        case Fault::kPause:
            Pause(child, run);
            break;
        case Fault::kRefused:
            first_->Stop();
            break;
        case Fault::kReplaced: {
            // Same size, other bytes from the middle on, written in place: the host's open file
            // changes under the transfer, which goes on with the new bytes.
            const std::string path = first_->root() + "/1/" + kArchiveName;
            std::string bytes = ReadAll(path);
            for (std::size_t i = bytes.size() / 2; i < bytes.size(); i += 97) {
                bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
            }
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(static_cast<std::streamoff>(bytes.size() / 2));
            file.write(bytes.data() + bytes.size() / 2,
                       static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
            break;
        }
        case Fault::kDiskFull: {
            std::ofstream fill(filler_, std::ios::binary);
            const std::string chunk(1 << 16, '\0');
            while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
            }
            break;
        }
        default:
            break;
    }
}

Run InstallRow::RunInstaller(bool withFault) {
    Run run;
    const int number = ++runs_;
    const std::string config = dir_ + "/logs/config-" + std::to_string(number) + ".ini";
    std::ofstream(config) << Config();
    ChildProcess child;
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home_},
        {"XDG_CONFIG_HOME", home_ + "/config"},
        {"TMPDIR", home_ + "/tmp"},
        {"ORVEX_FAULTS_CA", test::GetTestCa().caFile},
        {"ORVEX_FAULTS_FREE_GB", "100"},
    };
    if (row_.phase == Phase::kVerification || row_.phase == Phase::kExtractionEarly) {
        // The archive's own check and the start of its extraction are moments of their own only
        // when the archive comes whole (no pieces): in pieces both follow the transfer, and these
        // rows would land wherever the followed extraction happened to be.
        env.emplace_back("ORVEX_PIECES_THRESHOLD", kWholeArchiveThreshold);
    }
    if (!child.Start({settings_.headless, config, install_}, env, home_,
                     dir_ + "/logs/stderr-" + std::to_string(number) + ".txt")) {
        result_.Break(4, "cannot start the installer");
        return run;
    }
    const bool atStart = row_.phase == Phase::kAll;
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.runSeconds);
    bool fillerGone = false;
    PhaseTracker tracker;
    while (!child.Ended()) {
        if (Clock::now() > deadline) {
            child.Signal(SIGKILL);
            run.timedOut = true;
            break;
        }
        const auto line = child.NextLine(200);
        if (!line) {
            continue;
        }
        // The disk fault lasts until the installer has met it.
        if (!filler_.empty() && run.fired && !fillerGone && EventOf(*line) == "Error") {
            fs::remove(filler_);
            fillerGone = true;
        }
        if (!withFault || run.fired || atStart) {
            continue;
        }
        const auto phase = tracker.Next(*line);
        if (!phase) {
            continue;
        }
        const bool middleEarly = tracker.MiddleEarly();
        const bool exact = *phase == row_.phase || (middleEarly && row_.phase == Phase::kExtractionMiddle);
        // A phase that went by between two polls: the fault lands at the next one. The overlap's
        // moments are caught exactly or not at all.
        const bool overlapRow = row_.phase == Phase::kIndex || row_.phase == Phase::kExtractionOverlap;
        const bool later = !overlapRow && !middleEarly && row_.phase != Phase::kPackages &&
                           PhaseRank(*phase) >= 0 && PhaseRank(*phase) > PhaseRank(row_.phase);
        const bool packagesLate = row_.phase == Phase::kPackages && *phase == Phase::kFinishing;
        if (exact || later || packagesLate) {
            run.fired = true;
            run.phaseSeen = line->substr(line->find("phase: ") + 7);
            Act(child, run);
        }
    }
    run.status = child.Wait(10000);
    if (!filler_.empty() && !fillerGone) {
        fs::remove(filler_);
    }
    run.transcript = child.Transcript();
    for (const auto& line : child.Lines()) {
        if (auto event = EventOf(line); !event.empty()) {
            run.events.push_back(event);
        }
    }
    std::ofstream(dir_ + "/logs/stdout-" + std::to_string(number) + ".txt") << run.transcript;
    if (withFault && atStart) {
        run.fired = true;
        run.phaseSeen = "start";
    }
    CheckEvents(run, number);
    if (run.timedOut) {
        result_.Break(4, "run " + std::to_string(number) + " exceeded " +
                             std::to_string(settings_.runSeconds) +
                             " s (last line: " + (child.Lines().empty() ? "" : child.Lines().back()) + ")");
    }
    return run;
}

void InstallRow::RemoveFault() {
    std::string error;
    switch (row_.fault) {
        case Fault::kRefused:
        case Fault::kNeverAccept:
        case Fault::kUntrusted:
        case Fault::kServerError:
        case Fault::kCutBody:
        case Fault::kStall:
            first_->Start(HostMode::kNormal, error);
            break;
        case Fault::kIgnoreRange:
            // The fault is the resume itself: the second run meets a host that ignores Range.
            first_->Start(HostMode::kIgnoreRange, error);
            break;
        case Fault::kReplaced:
            fs::remove(first_->root() + "/1/" + kArchiveName);
            fs::copy_file(release_.tree + "/1/" + kArchiveName, first_->root() + "/1/" + kArchiveName);
            break;
        case Fault::kListOneHost:
        case Fault::kListBothHosts:
            for (Host* host : {first_.get(), second_.get()}) {
                const std::string list = "/" + release_.version + "/checkdownloadlist.dat";
                fs::remove(host->root() + list);
                fs::copy_file(release_.tree + list, host->root() + list);
            }
            break;
        case Fault::kReadOnly:
            if (readOnlyBind_) {
                ::umount2(games_.c_str(), MNT_DETACH);
                readOnlyBind_ = false;
            } else {
                fs::permissions(games_, fs::perms::owner_all);
            }
            break;
        case Fault::kDiskFull:
            fs::remove(filler_);
            break;
        default:
            break;
    }
    if (!error.empty()) {
        result_.Break(2, "cannot remove the fault: " + error);
    }
}

RowResult InstallRow::Execute() {
    const auto start = Clock::now();
    std::string error;
    if (!Prepare(error)) {
        result_.outcome = (result_.skipped ? "skipped: " : "harness error: ") + error;
        if (!result_.skipped) {
            result_.Break(4, error);
        }
    } else {
        const std::vector<std::string> skipped = {install_, home_ + "/desktop", home_ + "/config/orvex",
                                                  filler_};
        const Snapshot before = TakeSnapshot(home_, skipped);
        installBefore_ = InstallContents(install_);
        const Run first = RunInstaller(true);
        result_.phaseSeen = first.fired ? first.phaseSeen : "not reached";
        // The overlap's moments exist only when the archive arrives in pieces: a run without them
        // tests nothing of what the row names.
        if (!first.fired && (row_.phase == Phase::kIndex || row_.phase == Phase::kExtractionOverlap)) {
            result_.Break(4, std::string("the moment \"") + PhaseText(row_.phase) + "\" never came");
        }
        std::string outcome = "run 1: ";
        outcome += first.killed        ? "killed at " + first.phaseSeen
                   : first.timedOut    ? "timed out"
                   : first.status == 0 ? "installed"
                                       : "exit " + std::to_string(first.status);
        if (!first.killed && !first.timedOut && first.status > 128) {
            outcome += " (crashed: signal " + std::to_string(first.status - 128) + ")";
        }
        if (first.status == 0 && !first.killed) {
            for (const auto& problem : CheckInstalled()) {
                result_.Break(1, "exit 0 but " + problem);
            }
        } else {
            for (const auto& problem : ForeignEntries(false)) {
                result_.Break(1, "run 1 ended so, but " + problem);
            }
        }
        if (first.status == 0 && !first.killed) {
            // No file can have the size that both lists give: the installation cannot be whole.
            if (row_.fault == Fault::kListBothHosts) {
                result_.Break(1, "exit 0 although data.pkd's listed size matches no copy");
            }
        }
        const bool again =
            first.status != 0 || first.killed || first.timedOut || row_.fault == Fault::kIgnoreRange;
        RemoveFault();
        if (again) {
            // Connections the kill cut are logged once nginx notices; they belong to run 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const std::int64_t missing = MissingBytes();
            const std::int64_t sentBefore = first_->BytesSent() + second_->BytesSent();
            const Run second = RunInstaller(false);
            const std::int64_t fetched = first_->BytesSent() + second_->BytesSent() - sentBefore;
            outcome += "; run 2: " + std::string(second.status == 0 ? "installed"
                                                 : second.timedOut  ? "timed out"
                                                                   : "exit " + std::to_string(second.status));
            outcome += " (fetched " + Megabytes(fetched) + ", " + Megabytes(missing) + " missing)";
            if (second.status != 0) {
                result_.Break(2,
                              "the second run did not install (exit " + std::to_string(second.status) + ")");
                for (const auto& problem : ForeignEntries(false)) {
                    result_.Break(1, "run 2 ended so, but " + problem);
                }
            } else {
                for (const auto& problem : CheckInstalled()) {
                    result_.Break(1, "run 2 exit 0 but " + problem);
                }
            }
            // Small files (version, list) are always fetched again; each file may lose one block.
            const std::int64_t allowed =
                missing + static_cast<std::int64_t>(1 + kPackageNames.size()) * kBlockBytes + 64 * 1024;
            if (row_.fault != Fault::kIgnoreRange && second.status == 0 && fetched > allowed) {
                result_.Break(
                    2, "run 2 fetched " + Megabytes(fetched) + " with " + Megabytes(missing) + " missing");
            }
        }
        const auto changes = SnapshotChanges(before, TakeSnapshot(home_, skipped));
        for (const auto& path : changes) {
            result_.Break(3, "written: " + path.substr(dir_.size() + 1));
        }
        result_.outcome = outcome;
    }
    if (readOnlyBind_ || mounted_) {
        if (readOnlyBind_) {
            ::umount2(games_.c_str(), MNT_DETACH);
        }
        if (mounted_) {
            ::umount2(games_.c_str(), MNT_DETACH);
        }
    }
    first_.reset();
    second_.reset();
    result_.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result_;
}

// ---------------------------------------------------------------------------------------------
// nn-down rows: kill -9 at random moments of one transfer, a resume after each, the file's SHA-256

RowResult RunNnDownRow(const Settings& settings, const Release& release, const Row& row,
                       std::mt19937& random) {
    RowResult result;
    const auto start = Clock::now();
    const bool blocks = row.scenario == Scenario::kNnDownN1;
    const std::string dir = settings.work + "/rows/" + RowName(row);
    fs::remove_all(dir);
    fs::create_directories(dir + "/home/out");
    fs::create_directories(dir + "/logs");
    const std::string source = release.tree + "/1/" + kArchiveName;
    // Slow enough that every kill lands inside the transfer: about one second of progress per run.
    const std::int64_t perSecond =
        std::max<std::int64_t>(release.archiveBytes / (settings.kills + 4), 16 * 1024);
    const std::string rate = std::to_string(perSecond / (blocks ? 2 : kPieceConnections) / 1024) + "k";
    // n1 takes mirrors over plain HTTP, nn takes HTTPS files.
    const auto server = [&] {
        return (blocks ? test::NginxServer::Http(release.tree) : test::NginxServer::Https(release.tree))
            .WithLimitRate(rate);
    };
    test::Nginx nginx({server(), server()});
    if (!nginx.ok()) {
        result.outcome = "harness error: " + nginx.error();
        result.Break(4, nginx.error());
        return result;
    }
    std::vector<std::string> args = {settings.nnDown, blocks ? "n1" : "nn", "-o", dir + "/home/out",
                                     nginx.Url(0, std::string("1/") + kArchiveName)};
    if (blocks) {
        args.push_back(nginx.Url(1, std::string("1/") + kArchiveName));
    }
    const std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", dir + "/home"}, {"TMPDIR", dir + "/home"}, {"ORVEX_FAULTS_CA", test::GetTestCa().caFile}};
    const Snapshot before = TakeSnapshot(dir + "/home", {dir + "/home/out"});
    int kills = 0;
    int runs = 0;
    bool done = false;
    std::uniform_int_distribution<int> moment(0, 1200);
    while (!done && kills <= settings.kills) {
        ChildProcess child;
        ++runs;
        if (!child.Start(args, env, dir + "/home", dir + "/logs/stderr.txt")) {
            result.Break(4, "cannot start nn-down");
            break;
        }
        const bool last = kills == settings.kills;
        const auto deadline = Clock::now() + std::chrono::seconds(settings.runSeconds);
        bool progress = false;
        while (!child.Ended() && Clock::now() < deadline) {
            const auto line = child.NextLine(200);
            if (!last && line && line->find(" bytes ") != std::string::npos && !progress) {
                progress = true;
                child.ReadUntil(Clock::now() + std::chrono::milliseconds(moment(random)));
                if (!child.Ended()) {
                    child.Signal(SIGKILL);
                    ++kills;
                }
            }
        }
        if (!child.Ended()) {
            child.Signal(SIGKILL);
            result.Break(
                4, "run " + std::to_string(runs) + " exceeded " + std::to_string(settings.runSeconds) + " s");
            break;
        }
        const int status = child.Wait(5000);
        std::ofstream(dir + "/logs/stdout.txt", std::ios::app) << child.Transcript();
        if (status == 0) {
            done = true;
        } else if (status != 128 + SIGKILL) {
            result.Break(2, "run " + std::to_string(runs) + " exited " + std::to_string(status));
            if (runs > settings.kills + 3) {
                break;
            }
        }
    }
    const std::string target = dir + "/home/out/" + kArchiveName;
    std::int64_t sent = 0;
    for (std::size_t s = 0; s < 2; ++s) {
        for (const auto& access : nginx.Accesses(s)) {
            sent += access.bytesSent;
        }
    }
    result.phaseSeen = "random moments";
    const bool same = done && Sha256(target) == Sha256(source);
    result.outcome = std::to_string(kills) + " kills, " + (done ? "completed" : "not completed") +
                     ", SHA-256 " + (same ? "equal" : "differs") + " (hosts sent " + Megabytes(sent) +
                     " for " + Megabytes(release.archiveBytes) + ")";
    if (!done) {
        result.Break(2, "the transfer never completed");
    } else if (!same) {
        result.Break(1, "the file's SHA-256 differs from the source's");
    }
    // Each resume may fetch again, per connection, what the killed run had received but not yet
    // logged (up to one block) and what the host had already handed to the socket (the access log
    // counts those bytes as sent; nobody ever read them).
    const std::int64_t sources = blocks ? 2 : kPieceConnections;
    const std::int64_t allowed = release.archiveBytes + runs * (sources * 2 * kBlockBytes + 64 * 1024);
    if (done && sent > allowed) {
        result.Break(2, "the hosts sent " + Megabytes(sent) + " for " + std::to_string(runs) +
                            " runs, more than " + Megabytes(allowed) +
                            " (the file and two blocks per connection for each run)");
    }
    for (const auto& path : SnapshotChanges(before, TakeSnapshot(dir + "/home", {dir + "/home/out"}))) {
        result.Break(3, "written: " + path.substr(dir.size() + 1));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

// ---------------------------------------------------------------------------------------------

void Usage() {
    std::fprintf(stderr,
                 "usage: orvex-fault-matrix --headless PATH --nn-down PATH [--work DIR] [--table FILE]\n"
                 "         [--reduced] [--row NAME]... [--kills N] [--seed N] [--run-seconds N] [--list]\n");
}

int Main(int argc, char** argv) {
    ::setenv("ORVEX_PIECES_THRESHOLD", kPieceThreshold, 1);
    ::setenv("ORVEX_PIECES_SIZE", kPieceSize, 1);
    ::setenv("ORVEX_PIECES_CONNECTIONS", std::to_string(kPieceConnections).c_str(), 1);
    Settings settings;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--headless") {
            settings.headless = value();
        } else if (arg == "--nn-down") {
            settings.nnDown = value();
        } else if (arg == "--work") {
            settings.work = value();
        } else if (arg == "--table") {
            settings.table = value();
        } else if (arg == "--reduced") {
            settings.reduced = true;
        } else if (arg == "--row") {
            settings.only.push_back(value());
        } else if (arg == "--kills") {
            settings.kills = std::atoi(value().c_str());
        } else if (arg == "--seed") {
            settings.seed = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (arg == "--run-seconds") {
            settings.runSeconds = std::atoi(value().c_str());
        } else if (arg == "--list") {
            list = true;
        } else {
            Usage();
            return 2;
        }
    }
    std::vector<Row> rows;
    for (const Row& row : Matrix()) {
        const bool named =
            std::find(settings.only.begin(), settings.only.end(), RowName(row)) != settings.only.end();
        if (settings.only.empty() ? (!settings.reduced || row.reduced) : named) {
            rows.push_back(row);
        }
    }
    if (list) {
        for (const Row& row : rows) {
            std::printf("%s%s\n", RowName(row).c_str(), row.reduced ? " (reduced)" : "");
        }
        return 0;
    }
    if (settings.headless.empty() || settings.nnDown.empty() || rows.empty()) {
        Usage();
        return 2;
    }
    if (settings.kills < 0) {
        settings.kills = settings.reduced ? 5 : 20;
    }
    if (settings.seed == 0) {
        settings.seed = static_cast<unsigned>(std::random_device{}());
    }
    if (settings.work.empty()) {
        char pattern[] = "/tmp/orvex-faults-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        settings.work = pattern;
    }
    settings.headless = fs::absolute(settings.headless).string();
    settings.nnDown = fs::absolute(settings.nnDown).string();
    settings.work = fs::absolute(settings.work).string();
    // SIGPIPE from a fault server's client that went away must not end the harness.
    ::signal(SIGPIPE, SIG_IGN);

    const test::TestCa& ca = test::GetTestCa();
    if (!ca.ok) {
        std::fprintf(stderr, "fault matrix: no test CA: %s\n", ca.error.c_str());
        return 1;
    }
    Release release;
    std::string error;
    if (!MakeRelease(settings, release, error)) {
        std::fprintf(stderr, "fault matrix: cannot make the release: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "fault matrix: %zu rows in %s, seed %u, archive %s, release %s\n", rows.size(),
                 settings.work.c_str(), settings.seed, Megabytes(release.archiveBytes).c_str(),
                 Megabytes(release.totalBytes).c_str());
    std::mt19937 random(settings.seed);

    std::ostringstream table;
    std::ostringstream notes;
    table << "| # | scenario | phase | fault | outcome | invariants held | seconds |\n"
          << "|---|---|---|---|---|---|---|\n";
    int held = 0;
    int failed = 0;
    int skipped = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        std::fprintf(stderr, "fault matrix: [%zu/%zu] %s ...\n", i + 1, rows.size(), RowName(row).c_str());
        RowResult result;
        try {
            if (row.scenario == Scenario::kInstall) {
                InstallRow install(settings, release, row);
                result = install.Execute();
            } else {
                result = RunNnDownRow(settings, release, row, random);
            }
        } catch (const std::exception& e) {
            result.outcome = std::string("harness error: ") + e.what();
            result.Break(4, e.what());
        }
        std::string phase = PhaseText(row.phase);
        if (!result.phaseSeen.empty() && row.phase != Phase::kAll && row.phase != Phase::kRandom) {
            phase += " (at \"" + result.phaseSeen + "\")";
        }
        char seconds[16];
        std::snprintf(seconds, sizeof seconds, "%.1f", result.seconds);
        const std::string fault =
            row.scenario == Scenario::kInstall
                ? FaultText(row.fault)
                : "kill -9 x" + std::to_string(settings.kills) + ", a resume after each";
        table << "| " << (i + 1) << " | " << ScenarioText(row.scenario) << " | " << phase << " | " << fault
              << " | " << result.outcome << " | " << result.Held() << " | " << seconds << " |\n";
        if (result.skipped) {
            ++skipped;
        } else if (result.broken.empty()) {
            ++held;
        } else {
            ++failed;
            notes << "- row " << (i + 1) << " (" << RowName(row) << "):";
            for (const auto& [n, why] : result.broken) {
                for (const auto& w : why) {
                    notes << " [" << n << "] " << w << ";";
                }
            }
            notes << "\n";
        }
        std::fprintf(stderr, "fault matrix: %s: %s; %s (%.1f s)\n", RowName(row).c_str(),
                     result.outcome.c_str(), result.Held().c_str(), result.seconds);
        for (const auto& [n, why] : result.broken) {
            for (const auto& w : why) {
                std::fprintf(stderr, "  invariant %d: %s\n", n, w.c_str());
            }
        }
    }
    std::ostringstream whole;
    whole << table.str() << "\n" << held << " of " << rows.size() << " rows held every invariant";
    if (skipped > 0) {
        whole << ", " << skipped << " skipped";
    }
    whole << " (seed " << settings.seed << ").\n";
    if (failed > 0) {
        whole << "\nBroken invariants:\n" << notes.str();
    }
    std::printf("%s", whole.str().c_str());
    if (!settings.table.empty()) {
        std::ofstream(settings.table) << whole.str();
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace orvex::faults

int main(int argc, char** argv) {
    return orvex::faults::Main(argc, argv);
}
