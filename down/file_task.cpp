/*
 * Runs the multi-file HTTPS download. RunFileTask splits the caller's \r\n-separated list into
 * HttpsFileRec records, querying each URL's length as it goes, and FileTransfer then works through
 * those records. For each file not already complete, FileTransfer creates the temporary file,
 * builds a CurlJob that points into the record's paths and the task's stop flag, and starts
 * CurlFileThread on it. All threads are joined before the end event is set and before any job is
 * read or destroyed, because each thread uses its job and the record strings it points to; the
 * files vector is not resized meanwhile. Finished temporary files are then renamed to their final
 * names, and their side records are deleted.
 */
#include "down/file_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "down/curl_pieces.h"
#include "down/curl_transfer.h"
#include "down/http.h"
#include "down/include/nn_follow.h"
#include "down/net.h"
#include "platform/fd_io.h"
#include "platform/files.h"

namespace orvex {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kMaxEntry = 2048;
constexpr const char* kTempSuffix = ".bv!";

// Both separators are accepted; the paths made from the folder use '/'.
std::string FolderSpelling(std::string folder) {
    // Example: "dl\\sub" becomes "dl/sub/", and an empty folder becomes "/".
    std::replace(folder.begin(), folder.end(), '\\', '/');
    if (folder.empty() || folder.back() != '/') {
        folder.push_back('/');
    }
    return folder;
}

enum class EntryResult { Added, Bad };

EntryResult AddEntry(CDownNN* task, std::string_view entry, const std::string& directory,
                     std::vector<HttpsFileRec>& files) {
    // Entries of 2048 characters or more, or with no '/', are refused. The '/' test also
    // guarantees that rfind below finds a slash, so the name is the text after the last one (empty
    // for an entry ending in '/').
    if (entry.size() >= kMaxEntry || entry.find('/') == std::string_view::npos) {
        EngineLog("input szUrl error\n");
        return EntryResult::Bad;
    }
    HttpsFileRec file;
    file.source.assign(entry);
    file.name = file.source.substr(file.source.rfind('/') + 1);
    file.directory = directory;
    // The entry holds no \r\n, so JudgeProtocol sees a single URL and returns that URL's length,
    // or -1 when it is unknown.
    file.size = JudgeProtocol(file.source.c_str(), &task->m_stop);
    if (SplitHttpUrl(file.source.c_str(), file.host, file.port, file.path) != 1) {
        EngineLog("SplitHttpUrl error\n");
        return EntryResult::Bad;
    }
    files.push_back(std::move(file));
    return EntryResult::Added;
}

bool IsRegularFile(const std::string& path, std::int64_t& size) {
    // A link is not taken for the file it names: it is no download of ours.
    struct stat st {};
    // lstat examines the path itself, so a symbolic link fails S_ISREG and is treated as if no
    // file were there.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = static_cast<std::int64_t>(st.st_size);
    return true;
}

// Creates the temporary file when it is missing and keeps what it holds otherwise; a link or
// anything but a regular file at its path is refused.
bool TouchTempFile(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash != std::string::npos) {
        // Creates the folders above the temporary file before it is opened.
        MakeDirectories(path.substr(0, slash + 1));
    }
    // A link planted where the file goes is refused, never followed.
    int fd = OpenOwnFile(path, O_WRONLY, true);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

std::string TemporaryPathFor(const std::string& finalPath) {
    return finalPath + kTempSuffix;
}

std::string TemporaryPathIn(const std::string& folder, const std::string& name) {
    return TemporaryPathFor(FolderSpelling(folder) + name);
}

int RunFileTask(CDownNN* task, const char* urlList, const char* directory, const NN_NotifyTarget* notify,
                int /*id: the task carries it*/) {
    if (task == nullptr || urlList == nullptr || directory == nullptr) {
        EngineLog("input null\n");
        return 0;
    }
    if (directory[0] == '\0') {
        EngineLog("input szPath error\n");
        return 0;
    }
    const std::string dir = FolderSpelling(directory);
    if (!JudgeDir(dir.c_str())) {
        EngineLog("JudgeDir error\n");
        return 0;
    }
    const std::string_view list = urlList;
    if (list.find(kLineEnd) == std::string_view::npos) {
        EngineLog("no find \\r\\n\n");
        return 0;
    }

    std::vector<HttpsFileRec> files;
    std::size_t pos = 0;
    bool bad = false;
    // Each pass takes the text up to the next \r\n. Example: "h/a\r\nh/b\r\nh/c" yields h/a and
    // h/b here and leaves pos at the start of "h/c".
    for (auto end = list.find(kLineEnd); end != std::string_view::npos; end = list.find(kLineEnd, pos)) {
        if (AddEntry(task, list.substr(pos, end - pos), dir, files) == EntryResult::Bad) {
            bad = true;
            break;
        }
        pos = end + kLineEnd.size();
    }
    if (!bad) {
        // The text after the last \r\n is added only if it contains '/', so a list ending in \r\n
        // adds nothing more. This call's result is not checked, since no entry follows it.
        std::string_view rest = list.substr(pos);
        if (rest.find('/') != std::string_view::npos) {
            AddEntry(task, rest, dir, files);
        }
    }
    // A stop raised during the length queries empties the list, and FileTransfer returns 0 for an
    // empty list.
    if (task->StopRequested()) {
        files.clear();
    }
    return FileTransfer(task, files, notify);
}

int FileTransfer(CDownNN* task, std::vector<HttpsFileRec>& files, const NN_NotifyTarget* notify) {
    if (files.empty()) {
        return 0;
    }
    int result = 1;
    bool startFailed = false;
    std::vector<std::unique_ptr<CurlJob>> jobs;
    std::vector<std::thread> threads;
    for (HttpsFileRec& file : files) {
        file.finalPath = file.directory + file.name;
        std::int64_t existing = 0;
        if (IsRegularFile(file.finalPath, existing)) {
            // A final file whose length equals the queried one counts as done and gets no job. An
            // unknown length is -1 and a file size is never negative, so an unknown length never
            // matches.
            if (existing == file.size) {
                file.status = 0;
                continue;
            }
            // With a known but different length the stale final file is deleted. With an unknown
            // length it stays, and the rename after the download replaces it.
            if (file.size != -1) {
                ::unlink(file.finalPath.c_str());
            }
        }
        file.tempPath = TemporaryPathFor(file.finalPath);
        if (!TouchTempFile(file.tempPath)) {
            EngineLog("CreateFile error: %d\n", errno);
            startFailed = true;
            // After this break, the threads already started are still joined below; the call then
            // returns 0 without renaming anything.
            break;
        }
        auto job = std::make_unique<CurlJob>();
        job->kind = JobKindForName(file.name);
        job->status = 1;
        job->notify = notify;
        // The job keeps pointers into this record; they stay valid because files is not resized
        // while the threads run.
        job->tempPath = &file.tempPath;
        job->finalPath = &file.finalPath;
        job->url = "https:/" + file.path;
        job->stop = &task->m_stop;
        try {
            threads.emplace_back(CurlFileThread, job.get());
        } catch (const std::system_error&) {
            EngineLog("CreateThread error\n");
            startFailed = true;
            break;
        }
        jobs.push_back(std::move(job));
    }

    // Every file has a thread of its own, however many there are; wait for each of them.
    for (std::thread& t : threads) {
        // Joining before the end event is set and before job status is read ensures that every
        // thread has finished with its job.
        t.join();
    }
    task->m_endEvent.Set();
    if (startFailed) {
        return 0;
    }

    for (const auto& job : jobs) {
        // Status 0 means the thread finished its file. Any other value makes the result 0, but the
        // loop still renames the remaining finished files.
        if (job->status != 0) {
            result = 0;
        } else if (std::rename(job->tempPath->c_str(), job->finalPath->c_str()) != 0) {
            // Reporting success without the final file would send the caller after a missing file.
            EngineLog("MoveFile error: %d\n", errno);
            result = 0;
        } else {
            ::unlink(ValidatorPathFor(*job->tempPath).c_str());
            ::unlink(PieceRecordPathFor(*job->tempPath).c_str());
        }
    }
    // The jobs are destroyed only after every thread has been joined.
    jobs.clear();
    return result;
}

}  // namespace orvex
