#include "down/block_task.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "down/block_supervisor.h"
#include "down/ftp.h"
#include "down/net.h"
#include "platform/fd_io.h"

namespace orvex {
namespace {

constexpr std::size_t kMaxEntryChars = 1023;

// The target file, open for positioned writes by every block thread; exclusive to this task, as
// the target's sharing mode asked.
class TargetFile {
public:
    TargetFile() = default;
    ~TargetFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;

    bool Open(const std::string& path) {
        // Read as well: the resume check reads back what the log's checks describe. A link planted
        // where the file goes is refused, never followed.
        fd_ = OpenOwnFile(path, O_RDWR, true);
        if (fd_ < 0) {
            return false;
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            errno = err;
            return false;
        }
        return true;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// What the block transfer can fetch: plain HTTP, and FTP (whose blocks never get data, by design of
// the FTP sources). An HTTPS mirror would pass the length test but never deliver its block.
bool FetchableScheme(int scheme) {
    return scheme == kSchemeHttp || scheme == kSchemeFtp;
}

}  // namespace

bool AdoptCallerSources(const BlockList& blocks, const std::vector<BlockSource>& mirrors) {
    if (mirrors.empty()) {
        return false;
    }
    std::vector<int> users(mirrors.size(), 0);
    std::vector<BlockConn*> strangers;
    for (const auto& b : blocks) {
        const auto it = std::find_if(mirrors.begin(), mirrors.end(),
                                     [&](const BlockSource& m) { return SameMirror(m, b->source); });
        if (it == mirrors.end()) {
            strangers.push_back(b.get());
        } else if (b->done < b->length) {
            ++users[static_cast<std::size_t>(it - mirrors.begin())];
        }
    }
    for (BlockConn* b : strangers) {
        // The least used mirror, the first of equals, so the moved blocks spread over the list.
        const auto least =
            static_cast<std::size_t>(std::min_element(users.begin(), users.end()) - users.begin());
        EngineLog("source replaced: %s -> %s\n", b->source.host.c_str(), mirrors[least].host.c_str());
        std::lock_guard<std::mutex> guard(LogFileLock());
        b->source = mirrors[least];
        if (b->done < b->length) {
            ++users[least];
        }
    }
    return !strangers.empty();
}

bool SplitBlockSource(const std::string& url, BlockSource* out) {
    BlockSource s;
    s.protocol = UrlScheme(url.c_str());
    if (s.protocol == kSchemeHttp) {
        if (SplitHttpUrl(url.c_str(), s.host, s.port, s.path) != 1) {
            return false;
        }
    } else if (s.protocol == kSchemeFtp) {
        FtpUrlParts parts;
        if (SplitFtpUrl(url.c_str(), parts) == -1) {
            return false;
        }
        s.host = parts.host;
        s.port = parts.port;
        s.path = parts.path;
        s.user = parts.user;
        s.password = parts.password;
        s.passwordFromUrl = parts.passwordFromUrl;
    } else {
        return false;
    }
    *out = std::move(s);
    return true;
}

BlockList PlanBlocks(std::int64_t size, const std::vector<BlockSource>& sources, std::int32_t fileId) {
    BlockList blocks;
    if (sources.empty() || size <= 0) {
        return blocks;
    }
    const std::int64_t blockLength = size / static_cast<std::int64_t>(sources.size());
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto b = std::make_unique<BlockConn>();
        b->source = sources[i];
        b->fileId = fileId;
        b->connId = NextConnectionId();
        b->start = offset;
        b->length = i + 1 == sources.size() ? size - offset : blockLength;
        offset += blockLength;
        blocks.push_back(std::move(b));
    }
    return blocks;
}

bool TargetHoldsLoggedBytes(int targetFd, const std::string& logPath, const BlockList& blocks) {
    struct stat target {};
    struct stat log {};
    if (::fstat(targetFd, &target) != 0 || ::lstat(logPath.c_str(), &log) != 0) {
        return false;
    }
    for (const auto& b : blocks) {
        if (b->done > 0 && b->start + b->done > static_cast<std::int64_t>(target.st_size)) {
            return false;
        }
    }
    // The log's checks catch a target replaced by one of the same length, whatever its time says
    // (a copy that keeps times, or an overwrite in place).
    bool unchecked = false;
    if (!TargetMatchesChecks(targetFd, blocks, &unchecked)) {
        return false;
    }
    if (!unchecked) {
        return true;
    }
    // Bytes no check covers (a log from a build without checks): each chunk reaches the target moments before
    // its record reaches the log, so a target written well after the log's last record was replaced or
    // altered by someone else. The slack covers a run killed between a chunk and its record, and coarse
    // file-system clocks.
    constexpr time_t kSlackSeconds = 5;
    return target.st_mtim.tv_sec <= log.st_mtim.tv_sec + kSlackSeconds;
}

bool PlanSources(BlockJob& job, const char* urlList, const char* directory) {
    if (urlList == nullptr || directory == nullptr) {
        EngineLog("input null\n");
        return false;
    }
    std::string dir(directory);
    if (dir.empty()) {
        EngineLog("input szPath error\n");
        return false;
    }
    // One form for the folder that is made and the paths made from it: '\\' is a separator too.
    std::replace(dir.begin(), dir.end(), '\\', '/');
    if (dir.back() != '/') {
        dir += '/';
    }
    if (!JudgeDir(dir.c_str())) {
        EngineLog("JudgeDir error\n");
        return false;
    }
    const std::string list(urlList);
    const std::size_t lastSlash = list.rfind('/');
    if (lastSlash == std::string::npos) {
        EngineLog("input szUrl error\n");
        return false;
    }
    auto file = std::make_unique<FileRec>();
    file->id = NextFileRecordId();
    file->directory = dir;
    file->name = list.substr(lastSlash + 1, list.find("\r\n", lastSlash) - (lastSlash + 1));
    if (list.find("\r\n") == std::string::npos) {
        EngineLog("no find \\r\\n\n");
        return false;
    }

    // Every entry is queried in list order; the first one's length is the file's size.
    auto consider = [&](const std::string& entry, bool adoptSize) {
        const int scheme = UrlScheme(entry.c_str());
        if (!FetchableScheme(scheme)) {
            EngineLog("source refused: %s\n", entry.c_str());
            return;
        }
        const std::int64_t length = job.queryLength(entry.c_str(), &job.task->m_stop);
        if (adoptSize && file->size == 0) {
            file->size = length;
            file->sources.push_back(entry);
        } else if (length == file->size) {
            file->sources.push_back(entry);
        } else {
            EngineLog("size equal fail: %s", entry.c_str());
        }
    };

    std::size_t pos = 0;
    for (std::size_t end; (end = list.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
        const std::string entry = list.substr(pos, end - pos);
        if (entry.size() > kMaxEntryChars || entry.find('/') == std::string::npos) {
            EngineLog("input szUrl error\n");
            return false;
        }
        consider(entry, true);
    }
    const std::string tail = list.substr(pos);
    if (!tail.empty()) {
        if (tail.size() > kMaxEntryChars) {
            EngineLog("input szUrl error\n");
            return false;
        }
        if (tail.find('/') == std::string::npos) {
            EngineLog("input szUrl error\n");
        } else {
            consider(tail, false);
        }
    }
    if (!job.task->StopRequested()) {
        job.file = std::move(file);
    }
    return true;
}

int BlockTransfer(BlockJob& job, const NN_NotifyTarget* notify, unsigned intervalMs) {
    if (!job.file) {
        return 0;
    }
    FileRec& file = *job.file;
    CDownN1& task = *job.task;
    if (file.sources.empty() || file.size <= 0) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(job.progress.lock);
        job.progress.total = file.size;
        job.progress.taskId = task.m_id;
    }
    const std::string fullPath = file.directory + file.name;
    EngineLog("%s", fullPath.c_str());

    TargetFile target;
    if (!target.Open(fullPath)) {
        EngineLog("CreateFile error: %d\n", errno);
        return 0;
    }
    const bool reporting = notify != nullptr;
    if (reporting && !StartProgressReports(job.report, task.m_running, notify, &job.progress, intervalMs)) {
        return 0;
    }

    // The caller's mirrors, in list order.
    std::vector<BlockSource> mirrors;
    for (const std::string& url : file.sources) {
        BlockSource s;
        if (!SplitBlockSource(url, &s)) {
            EngineLog("SplitUrl error: %s\n", url.c_str());
            continue;
        }
        mirrors.push_back(std::move(s));
    }

    BlockList blocks;
    std::unique_ptr<ProgressLog> log;
    bool resumed = loadlog(fullPath, &blocks, &log);
    if (resumed && !BlocksCoverFile(blocks, file.size)) {
        // A log of another file (or another length of it) cannot say which bytes are on disk.
        EngineLog("log size mismatch\n");
        log.reset();
        blocks.clear();
        resumed = false;
    }
    if (resumed && !TargetHoldsLoggedBytes(target.fd(), fullPath + ".dat", blocks)) {
        // Resuming would leave holes (or another file's bytes) where the log says blocks are done.
        EngineLog("log target mismatch\n");
        log.reset();
        blocks.clear();
        resumed = false;
    }
    auto attach = [&](BlockConn& b) {
        b.stopFlag = &task.m_stop;
        b.progress = &job.progress;
        b.outputFd = target.fd();
        b.chunkSize = task.m_chunkSize;
    };
    if (resumed) {
        // The list the caller gives now wins over the sources the log remembers: an old mirror may
        // be gone, and asking it again would only fail.
        const bool moved = AdoptCallerSources(blocks, mirrors);
        // A log without checks (an older build's) is written again with them.
        if (log && (moved || blocks.front()->checkOffset == 0)) {
            log->RewriteAll();
        }
        bool allDone = true;
        std::int64_t done = 0;
        for (auto& b : blocks) {
            attach(*b);
            b->doneAtStart = b->done;
            done += b->done;
            allDone = allDone && b->done == b->length;
        }
        if (allDone) {
            if (reporting) {
                job.report.timer.Stop();
            }
            EngineLog("has down\n");
            return 1;
        }
        std::lock_guard<std::mutex> guard(job.progress.lock);
        job.progress.done += done;
        job.progress.resumed += done;
        job.progress.percent = static_cast<std::int32_t>(static_cast<double>(job.progress.done) /
                                                         static_cast<double>(file.size) * 100);
    } else {
        blocks = PlanBlocks(file.size, mirrors, file.id);
        if (blocks.empty()) {
            if (reporting) {
                FinishProgressReports(job.report, false);
            }
            return 0;
        }
        for (auto& b : blocks) {
            attach(*b);
        }
        // Bytes past the end from an older, longer file would stay behind the last block.
        struct stat st {};
        if (::fstat(target.fd(), &st) == 0 && st.st_size > file.size) {
            if (::ftruncate(target.fd(), static_cast<off_t>(file.size)) != 0) {
                EngineLog("truncate error: %d\n", errno);
            }
        }
        createlog(fullPath, blocks, &log);
    }

    std::vector<BlockConn*> conns;
    for (auto& b : blocks) {
        conns.push_back(b.get());
    }
    SuperviseBlocks(task, conns, mirrors);

    log.reset();
    bool complete = true;
    for (const BlockConn* b : conns) {
        complete = complete && b->done == b->length;
    }
    conns.clear();
    blocks.clear();
    if (complete) {
        ::unlink((fullPath + ".dat").c_str());
    }
    if (reporting) {
        FinishProgressReports(job.report, complete);
    }
    EngineLog("quit\n");
    return complete ? 1 : 0;
}

int RunBlockTask(CDownN1* task, const char* urlList, const char* directory, const NN_NotifyTarget* notify,
                 int id, unsigned intervalMs) {
    (void)id;  // the task already carries the caller's id
    BlockJob job;
    job.task = task;
    if (!PlanSources(job, urlList, directory)) {
        return 0;
    }
    return BlockTransfer(job, notify, intervalMs);
}

}  // namespace orvex
