#include "down/curl_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "down/curl_global.h"
#include "down/curl_handle.h"
#include "down/curl_length.h"
#include "down/curl_options.h"
#include "down/curl_pieces.h"
#include "down/curl_proxy.h"
#include "down/http_parse.h"
#include "down/piece_ranges.h"
#include "down/rate_limit.h"
#include "platform/clock.h"
#include "platform/fd_io.h"

namespace orvex {
namespace {

constexpr int kProgressTag = 999;
constexpr std::uint32_t kSampleMs = 5000;
constexpr std::uint32_t kReportMs = 4000;

template <std::size_t N>
void CopyText(char (&out)[N], const std::string* text) {
    std::size_t n = text == nullptr ? 0 : std::min(text->size(), N - 1);
    if (n > 0) {
        std::memcpy(out, text->data(), n);
    }
    out[n] = '\0';
}

const char* TempName(const CurlJob& job) {
    return job.tempPath != nullptr ? job.tempPath->c_str() : "";
}

}  // namespace

std::int32_t JobKindForName(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kNames = {
        "checkdownloadlist.dat", "aldmoor.7z", "glim.pkd", "data.pkd", "glim_1.pkd", "data_1.pkd",
    };
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) {
            return static_cast<std::int32_t>(i);
        }
    }
    return NN_JOB_KIND_OTHER;
}

NN_CurlJob SnapshotJob(const CurlJob& job) {
    NN_CurlJob r{};
    r.kind = job.kind;
    r.status = job.status;
    r.lastPercent = job.lastPercent;
    r.localLength = job.localLength;
    r.current = job.current;
    r.remoteLength = job.remoteLength;
    r.lastSampleTick = job.lastSampleTick;
    r.bytesAtLastSample = job.bytesAtLastSample;
    r.bytesAtLastReport = job.bytesAtLastReport;
    r.speed = job.speed;
    CopyText(r.url, &job.url);
    CopyText(r.tempPath, job.tempPath);
    CopyText(r.finalPath, job.finalPath);
    return r;
}

int OpenTransferFile(const std::string& path, int flags) {
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        // A new file only: O_EXCL never follows a link and never opens anything already there.
        return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    return OpenOwnFile(path, flags & ~O_CREAT, (flags & O_CREAT) != 0);
}

namespace {

// A stream over a transfer file opened without following links; null on failure.
std::FILE* OpenTransferStream(const std::string& path, int flags, const char* mode) {
    const int fd = OpenTransferFile(path, flags);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        ::close(fd);
    }
    return f;
}

}  // namespace

std::string ValidatorPathFor(const std::string& tempPath) {
    return tempPath + ".tag";
}

std::size_t CurlHeaderLine(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* job = static_cast<CurlJob*>(userData);
    const std::size_t length = size * count;
    if (job != nullptr) {
        NoteHeaderLine(std::string_view(data, length), job->answer);
    }
    return length;
}

namespace {

// Said once per transfer: without a validator neither If-Range nor a comparison of answers can see
// the file replaced on the host, so the temporary may end as a mix of two versions. Nothing else
// changes; a caller with a hash of the file (the installer's list) still catches that.
void TellNoValidator(CurlJob& job) {
    if (job.toldNoValidator) {
        return;
    }
    job.toldNoValidator = true;
    std::fprintf(stderr,
                 "%s, the host gives no validator (ETag or Last-Modified): a change of the file during the "
                 "transfer cannot be detected\n",
                 TempName(job));
}

// Replaces the kept validator with this answer's (none: the file is removed).
bool SaveValidator(CurlJob& job) {
    if (job.validatorPath.empty()) {
        return true;
    }
    if (job.answer.validator.empty()) {
        return ::unlink(job.validatorPath.c_str()) == 0 || errno == ENOENT;
    }
    // Made new each time, so that whatever stood at the path (a link among others) is replaced, never
    // written through.
    if (::unlink(job.validatorPath.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> f(
        OpenTransferStream(job.validatorPath, O_WRONLY | O_CREAT | O_EXCL, "wb"));
    if (!f) {
        return false;
    }
    const bool written = std::fwrite(job.answer.validator.data(), 1, job.answer.validator.size(), f.get()) ==
                         job.answer.validator.size();
    return written && std::fclose(f.release()) == 0;
}

// How many bytes a followed transfer writes between two flushes: the reader's hash waits for a
// megabyte at a time, so a wake-up per 16 KiB write would be wasted.
constexpr std::int64_t kFollowStep = std::int64_t{256} * 1024;

// The record a reader follows for this answer's bytes: a new one (a new lineage) for a body from
// byte 0, one continuing the last for a range appended under the kept validator.
void FollowOutput(CurlJob& job, bool fromZero) {
    if (!job.followable || job.remoteLength <= 0) {
        return;
    }
    const auto length = static_cast<std::int64_t>(job.remoteLength);
    std::shared_ptr<PieceRanges> before = std::move(job.followed);
    job.followed = RegisterPieceRanges(TempName(job), length, length, !fromZero);
    job.followedPresent = fromZero ? 0 : job.localLength;
    job.followed->SetWritten(0, job.followedPresent);
    if (before) {
        before->End(false);
    }
}

// Names the bytes written so far present once they are in the temporary (not in stdio's buffer).
bool ShowFollowed(CurlJob& job, bool always) {
    const std::int64_t written = job.localLength + job.written;
    if (!job.followed || written == job.followedPresent ||
        (!always && written - job.followedPresent < kFollowStep)) {
        return true;
    }
    if (job.output && std::fflush(job.output.get()) != 0) {
        return false;
    }
    job.followedPresent = written;
    job.followed->SetWritten(0, written);
    return true;
}

// Opens the temporary for the first data of an answer: appending to what it holds, or emptied for
// a whole body.
bool OpenOutput(CurlJob& job) {
    if (job.answer.validator.empty()) {
        TellNoValidator(job);
    }
    const bool fromZero = job.localLength == 0 || job.answer.status == 200;
    if (job.answer.status == 200 && job.localLength > 0) {
        job.restarted = true;
        job.localLength = 0;
        job.current = 0;
    }
    if (fromZero && !SaveValidator(job)) {
        return false;
    }
    FollowOutput(job, fromZero);
    job.output.reset(fromZero ? OpenTransferStream(TempName(job), O_WRONLY | O_CREAT | O_TRUNC, "wb")
                              : OpenTransferStream(TempName(job), O_WRONLY | O_CREAT | O_APPEND, "ab"));
    return static_cast<bool>(job.output);
}

}  // namespace

std::size_t CurlWriteToFile(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* job = static_cast<CurlJob*>(userData);
    constexpr auto kFail = static_cast<std::size_t>(-1);
    if (job == nullptr) {
        return kFail;
    }
    // Every byte received counts against the cap, a dropped page's too. A stop that ends the wait is
    // seen by the progress callback next.
    RateTake(size * count, job->stop);
    // A 416 to a complete temporary file brings a small page: nothing of the file.
    if (job->answer.status == 416) {
        return count;
    }
    // An error page (the file vanished, the server refuses) must not land in the temporary file as
    // if it were the file's bytes; nor may a range that does not start where the temporary ends.
    if (job->answer.status >= 300 || job->answer.status < 200 ||
        (job->answer.status == 206 && job->answer.rangeStart != job->localLength)) {
        return kFail;
    }
    if (!job->output && !OpenOutput(*job)) {
        job->writeFailed = true;
        return kFail;
    }
    std::size_t done = std::fwrite(data, size, count, job->output.get());
    job->written += static_cast<std::int64_t>(done * size);
    if (done != count || !ShowFollowed(*job, false)) {
        job->writeFailed = true;
        return kFail;
    }
    return count;
}

void StartSpeedSamples(CurlJob& job, std::int64_t present) {
    job.lastSampleTick = GetTickCount32();
    job.bytesAtLastSample = present;
    job.speed = 0;
    job.sampling = true;
}

int ReportProgress(CurlJob& job, std::int64_t current) {
    const auto total = static_cast<std::int64_t>(job.remoteLength);
    if (current > total) {
        return 0;
    }
    job.current = current;
    if (!job.sampling || current < job.bytesAtLastSample) {
        // What the temporary held when the samples started came before this run. Fewer bytes than
        // at the last sample means the file started again from zero: the bytes in between were
        // never this run's speed either.
        StartSpeedSamples(job, current);
    }
    // The first call reports at once, with no speed yet.
    bool sampled = !job.reported;
    job.reported = true;
    const std::uint32_t now = GetTickCount32();
    if (now - job.lastSampleTick > kSampleMs) {
        job.speed = static_cast<double>(current - job.bytesAtLastSample) / (now - job.lastSampleTick);
        job.bytesAtLastSample = current;
        job.lastSampleTick = now;
        sampled = true;
    }
    if ((current != job.bytesAtLastReport && now - job.lastSampleTick > kReportMs) || sampled) {
        job.bytesAtLastReport = current;
        if (job.remoteLength == 0) {
            return 1;
        }
        const auto percent = static_cast<std::int32_t>(current * 100 / total);
        if (percent != job.lastPercent) {
            std::printf("%s, %lld, %d\n", TempName(job), static_cast<long long>(current), percent);
            job.lastPercent = percent;
        }
        if (job.notify != nullptr && job.notify->post != nullptr) {
            // The receiver gets a copy: the job dies with its transfer, the message may outlive it.
            const NN_CurlJob record = SnapshotJob(job);
            job.notify->post(job.notify->context, WM_ENGINE_PROGRESS, &record, sizeof record, kProgressTag);
        }
    }
    return 0;
}

int CurlProgress(void* userData, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
                 curl_off_t /*uploadTotal*/, curl_off_t /*uploaded*/) {
    auto* job = static_cast<CurlJob*>(userData);
    if (job == nullptr) {
        return 0;
    }
    if (job->stop != nullptr && job->stop->load(std::memory_order_relaxed) != 0) {
        return 1;
    }
    return ReportProgress(*job, static_cast<std::int64_t>(downloaded) + job->localLength);
}

namespace {

// Empties the temporary and forgets its validator: the next request fetches the file from byte 0.
bool RestartFromZero(CurlJob& job) {
    job.localLength = 0;
    job.current = 0;
    job.validator.clear();
    ::unlink(job.validatorPath.c_str());
    std::unique_ptr<std::FILE, FileCloser> f(
        OpenTransferStream(TempName(job), O_WRONLY | O_CREAT | O_TRUNC, "wb"));
    return f && std::fclose(f.release()) == 0;
}

std::string ReadValidator(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(OpenTransferStream(path, O_RDONLY, "rb"));
    if (!f) {
        return {};
    }
    char buffer[512];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f.get());
    std::string text(buffer, n);
    // Only what a header line may carry.
    return text.find_first_of("\r\n") == std::string::npos ? text : std::string();
}

// Closes the temporary, checking what the buffered writes left to do.
void CloseOutput(CurlJob& job) {
    if (!job.output) {
        return;
    }
    std::FILE* f = job.output.release();
    const bool flushed = std::fflush(f) == 0;
    if (std::fclose(f) != 0 || !flushed) {
        job.writeFailed = true;
    }
}

// One request from the temporary's end; the curl result.
CURLcode Fetch(CurlJob& job) {
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        return CURLE_FAILED_INIT;
    }
    CURL* h = curl.get();
    job.answer = AnswerHead{};
    job.written = 0;
    StartSpeedSamples(job, job.localLength);
    const std::string range = std::to_string(job.localLength) + "-";
    const std::string ifRange = "If-Range: " + job.validator;
    struct SlistFree {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, SlistFree> headers;
    curl_easy_setopt(h, CURLOPT_URL, job.url.c_str());
    ApplyProxy(h, job.url);
    if (job.localLength > 0) {
        // The range is asked for directly (not through libcurl's resume), so that an answer with
        // the whole file reaches the write callback instead of failing the transfer.
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        if (!job.validator.empty()) {
            headers.reset(curl_slist_append(nullptr, ifRange.c_str()));
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        }
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlWriteToFile);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &job);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &job);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    SetCommonOptions(h, false);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &job);
    job.handle = h;
    const CURLcode rc = PerformUnlessStopped(h, job.stop);
    CloseOutput(job);
    if (!job.writeFailed) {
        ShowFollowed(job, true);  // closed: every byte written is in the temporary
    }
    job.handle = nullptr;
    return rc;
}

}  // namespace

int CurlFileThread(CurlJob* job) {
    if (job == nullptr) {
        return 0;
    }
    // The list's length query already measured the file for this task: its answer is taken, not
    // asked for again (a handshake and a round trip per file before the first byte).
    RemoteLength remoteFile = CurlTakeOrQueryLength(job->url.c_str(), job->stop, false);
    job->remoteLength = remoteFile.length;
    if (job->remoteLength == -1) {
        std::printf("%s, get remote file length error\n", TempName(*job));
        return 0;
    }
    // The bytes must come from the answer that was measured, not from the start of the chain again.
    job->url = std::move(remoteFile.finalUrl);
    struct stat st {};
    if (::lstat(TempName(*job), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::printf("%s, get local file length error\n", TempName(*job));
        return 0;
    }
    job->localLength = static_cast<std::int64_t>(st.st_size);
    job->current = job->localLength;
    if (job->validatorPath.empty()) {
        job->validatorPath = ValidatorPathFor(TempName(*job));
    }
    job->validator = ReadValidator(job->validatorPath);
    const auto remote = static_cast<std::int64_t>(job->remoteLength);
    // A large file goes in pieces over several connections, unless its host turns out to ignore
    // Range; a piece record left for a file now under the threshold says its temporary may hold holes.
    const PieceSettings pieceSettings = CurrentPieceSettings();
    const std::string recordPath = PieceRecordPathFor(TempName(*job));
    struct stat recordStat {};
    if (remote >= pieceSettings.threshold && remote > 0 && CurlGlobalInit()) {
        const PiecesResult pieces = FetchInPieces(*job, pieceSettings);
        if (pieces != PiecesResult::kOneConnection) {
            // The record names the validator of the answers whose bytes it holds.
            PieceRecord record;
            if (ReadPieceRecord(recordPath, record) && record.validator.empty() &&
                record.BytesPresent() > 0) {
                TellNoValidator(*job);
            }
            struct stat whole {};
            if (pieces == PiecesResult::kComplete && !job->writeFailed &&
                ::lstat(TempName(*job), &whole) == 0 && S_ISREG(whole.st_mode) &&
                static_cast<std::int64_t>(whole.st_size) == remote) {
                job->current = remote;
                job->status = 0;
                return 1;
            }
            if (pieces == PiecesResult::kStopped) {
                std::fprintf(stderr, "curl_easy_perform() failed: %s, %s\n", TempName(*job),
                             curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
            }
            return 0;
        }
        std::fprintf(stderr, "%s, the host ignores Range: fetched on one connection\n", TempName(*job));
        // The temporary is emptied before its record goes: a reader never finds its pieces'
        // full length without the record that says what it holds.
        if (!RestartFromZero(*job)) {
            return 0;
        }
        ::unlink(recordPath.c_str());
    } else if (::lstat(recordPath.c_str(), &recordStat) == 0) {
        if (!RestartFromZero(*job)) {
            return 0;
        }
        ::unlink(recordPath.c_str());
    }
    job->followable = remote >= pieceSettings.threshold;
    // Without a validator, a 416 to a temporary of the file's length proves nothing about its bytes
    // (it may be another file's, or hold zeros): it is fetched again.
    const bool unprovable = remote > 0 && job->localLength == remote && job->validator.empty();

    int result = 0;
    if (CurlGlobalInit()) {
        // A temporary longer than the file cannot be a part of it: the file changed.
        bool ready = remote < 0 || (job->localLength <= remote && !unprovable) || RestartFromZero(*job);
        // At most two requests: the second only after a 416 to a temporary that is not complete.
        for (int pass = 0; ready && pass < 2; ++pass) {
            const CURLcode rc = Fetch(*job);
            if (rc == CURLE_OK && job->answer.status == 416 && job->localLength != remote && pass == 0 &&
                (job->stop == nullptr || job->stop->load() == 0)) {
                ready = RestartFromZero(*job);
                continue;
            }
            if (rc != CURLE_OK) {
                std::fprintf(stderr, "curl_easy_perform() failed: %s, %s\n", TempName(*job),
                             curl_easy_strerror(rc));
                ExplainRedirectFailure(rc, job->url.c_str());
            } else if (job->writeFailed) {
                std::fprintf(stderr, "%s, write error\n", TempName(*job));
            } else {
                result = 1;
            }
            break;
        }
    }
    if (job->followed) {
        job->followed->End(job->stop != nullptr && job->stop->load() != 0);
    }
    // What is on disk decides, not the last progress call nor what fwrite accepted: a write that
    // failed at flush or close leaves the file short.
    job->current = job->localLength + job->written;
    struct stat done {};
    if (!job->writeFailed && ::lstat(TempName(*job), &done) == 0 && S_ISREG(done.st_mode) &&
        static_cast<std::int64_t>(done.st_size) == remote && remote >= 0) {
        job->current = remote;
        job->status = 0;
    }
    return result;
}

}  // namespace orvex
