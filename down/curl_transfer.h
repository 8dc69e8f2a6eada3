// One HTTPS file transfer through libcurl: the job record, libcurl's write and progress callbacks
// and the thread body that runs the transfer. The file task (file_task.h) makes the jobs and
// starts one thread per job.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "down/http_parse.h"
#include "down/include/nn_down.h"
#include "down/net.h"

namespace orvex {

class PieceRanges;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// One file's transfer. Only its own thread touches it while the transfer runs; the task reads it
// after joining that thread.
struct CurlJob {
    std::int32_t kind = NN_JOB_KIND_OTHER;
    std::int32_t status = 1;  // 1 pending, 0 complete
    // The temporary file opened for appending at the first data; closed after the transfer.
    std::unique_ptr<std::FILE, FileCloser> output;
    const NN_NotifyTarget* notify = nullptr;
    std::int32_t lastPercent = 0;
    const std::string* tempPath = nullptr;  // into the file record
    std::string url;                        // "https:/" + the path SplitHttpUrl gave
    std::int64_t localLength = 0;           // resume offset
    std::int64_t current = 0;               // resume offset + bytes received
    double remoteLength = 0;
    // The rate counts what this run fetched: a sample starts from the bytes the temporary held when
    // the transfer began, never from zero, so a resumed file's old bytes are no speed.
    std::uint32_t lastSampleTick = 0;
    std::int64_t bytesAtLastSample = 0;
    std::int64_t bytesAtLastReport = 0;
    double speed = 0;       // bytes per millisecond; 0 until the first sample of this run
    bool sampling = false;  // lastSampleTick and bytesAtLastSample hold this run's start
    bool reported = false;  // the first report (posted at the first progress call) was sent
    const StopFlag* stop = nullptr;
    const std::string* finalPath = nullptr;  // into the file record
    std::int64_t written = 0;                // bytes appended to the temporary file by this transfer
    CURL* handle = nullptr;                  // the transfer's handle while it runs

    // Resume checks. The validator (strong ETag, else Last-Modified) of the answer whose bytes
    // started the temporary file is kept beside it, in validatorPath; a resumed request sends it
    // as If-Range, so a changed file comes back whole (200) instead of its tail being appended.
    std::string validatorPath;
    std::string validator;  // the one read from validatorPath; empty: none kept
    // The answer being received, from its header lines (a redirect's answer comes first).
    AnswerHead answer;
    bool restarted = false;        // the temporary was emptied for a whole new body
    bool writeFailed = false;      // a write, flush or close of the temporary failed
    bool toldNoValidator = false;  // standard error was told the host gives no validator
    // A file large enough for pieces that comes on one connection (its host ignores Range) is still
    // followed as it grows: registered as one piece written from its start (nn_follow.h).
    bool followable = false;
    std::shared_ptr<PieceRanges> followed;
    std::int64_t followedPresent = 0;  // the bytes the record names: flushed into the temporary
};

// Opens one of a transfer's own files (the temporary, its ".tag" and its piece record) with the given
// open(2) flags plus O_NOFOLLOW and O_CLOEXEC (mode 0644 when created): a link planted at the path
// is never followed (ELOOP), and anything but a regular file is refused (EINVAL). -1 on failure,
// errno set.
int OpenTransferFile(const std::string& path, int flags);

// "<temporary path>.tag": the validator kept beside a temporary file.
std::string ValidatorPathFor(const std::string& tempPath);

// The job kind by exact, case-sensitive file name (NN_JOB_KIND_*).
std::int32_t JobKindForName(std::string_view name);

// The record posted for a job: a copy that owns everything it holds.
NN_CurlJob SnapshotJob(const CurlJob& job);

// CURLOPT_HEADERFUNCTION: notes the status, validator and Content-Range of the answer.
std::size_t CurlHeaderLine(char* data, std::size_t size, std::size_t count, void* job);

// CURLOPT_WRITEFUNCTION: appends to the job's temporary file, opening it at the first data.
// A 206 must start where the temporary ends; a 200 to a resumed request (a changed file, or a
// server that ignores Range) empties the temporary and writes the whole body from byte 0. The
// first byte written to an empty temporary saves the answer's validator beside it. Returns count
// when every byte was written (a 416's body is dropped), else -1 (libcurl then fails the transfer).
std::size_t CurlWriteToFile(char* data, std::size_t size, std::size_t count, void* job);

// CURLOPT_XFERINFOFUNCTION: 1 aborts the transfer (stop flag raised, or a remote length of 0),
// else 0. Keeps the job's byte count and speed (sampled every 5 s from the bytes this run fetched:
// the resume offset counts for none), prints "%s, %lld, %d\n"
// (temporary path, bytes, percent) when the percentage changed and posts the job to the notify
// target (WM_ENGINE_PROGRESS, tag 999) at each sample and once 4 to 5 s after it if bytes came.
int CurlProgress(void* job, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                 curl_off_t uploaded);

// The reporting half of CurlProgress for a transfer that counts its own bytes: current is what the
// temporary holds of the file. 1 when the remote length is 0 (abort), else 0. The first call of a
// transfer that did not start its samples takes current as their start.
int ReportProgress(CurlJob& job, std::int64_t current);

// Starts the speed samples of a request (or of a run of pieces) at now: present is what the
// temporary holds of the file before its first byte arrives. The speed is 0 until a sample is taken.
void StartSpeedSamples(CurlJob& job, std::int64_t present);

// The thread body: the length the task's list query found for this URL (CurlTakeOrQueryLength),
// else a length query of its own (at most 5 redirects, HTTPS to HTTPS), resume from the temporary
// file's length (If-Range with the kept validator), one transfer of the URL the length query ended
// on with a connection of its own (a connect over 10 s or less than 1 byte/s for 10 s fails, peer
// checked against the embedded roots, a raised stop flag ends it within about 100 ms). A temporary
// longer than the remote file, one of its length without a kept validator, or one the server
// answers with 416 while it is shorter, is started again from zero. Sets the job's status to 0 only
// when the temporary was flushed and closed without error and its size on disk is the remote
// length. A host that sends the bytes without a validator is named once on standard error (nothing
// could see the file change during the transfer). Returns 1 when the transfer itself succeeded,
// else 0.
int CurlFileThread(CurlJob* job);

}  // namespace orvex
