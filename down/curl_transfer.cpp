#include "down/curl_transfer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "down/curl_ca.h"
#include "down/curl_global.h"
#include "down/curl_handle.h"
#include "down/curl_length.h"
#include "platform/clock.h"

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

std::size_t CurlWriteToFile(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* job = static_cast<CurlJob*>(userData);
    constexpr auto kFail = static_cast<std::size_t>(-1);
    if (job == nullptr) {
        return kFail;
    }
    // An error page (the file vanished, the server refuses) must not land in the temporary file as
    // if it were the file's bytes. A 416 to a complete temporary file brings no body at all.
    long status = 0;
    if (job->handle != nullptr &&
        curl_easy_getinfo(job->handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 400) {
        return kFail;
    }
    if (!job->output) {
        job->output.reset(std::fopen(TempName(*job), "ab+"));
        if (!job->output) {
            return kFail;
        }
    }
    std::size_t done = std::fwrite(data, size, count, job->output.get());
    job->written += static_cast<std::int64_t>(done * size);
    return done == count ? count : kFail;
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
    const auto total = static_cast<std::int64_t>(job->remoteLength);
    const std::int64_t current = static_cast<std::int64_t>(downloaded) + job->localLength;
    if (current > total) {
        return 0;
    }
    job->current = current;
    const std::uint32_t now = GetTickCount32();
    bool sampled = false;
    if (now - job->lastSampleTick > kSampleMs) {
        job->speed = static_cast<double>(current - job->bytesAtLastSample) / (now - job->lastSampleTick);
        job->bytesAtLastSample = current;
        job->lastSampleTick = now;
        sampled = true;
    }
    if ((current != job->bytesAtLastReport && now - job->lastSampleTick > kReportMs) || sampled) {
        job->bytesAtLastReport = current;
        if (job->remoteLength == 0) {
            return 1;
        }
        const auto percent = static_cast<std::int32_t>(current * 100 / total);
        if (percent != job->lastPercent) {
            std::printf("%s, %lld, %d\n", TempName(*job), static_cast<long long>(current), percent);
            job->lastPercent = percent;
        }
        if (job->notify != nullptr && job->notify->post != nullptr) {
            // The receiver gets a copy: the job dies with its transfer, the message may outlive it.
            const NN_CurlJob record = SnapshotJob(*job);
            job->notify->post(job->notify->context, WM_ENGINE_PROGRESS, &record, sizeof record, kProgressTag);
        }
    }
    return 0;
}

int CurlFileThread(CurlJob* job) {
    if (job == nullptr) {
        return 0;
    }
    job->remoteLength = CurlGetLength(job->url.c_str());
    if (job->remoteLength == -1) {
        std::printf("%s, get remote file length error\n", TempName(*job));
        return 0;
    }
    struct stat st {};
    if (::stat(TempName(*job), &st) != 0) {
        std::printf("%s, get local file length error\n", TempName(*job));
        return 0;
    }
    job->localLength = static_cast<std::int64_t>(st.st_size);
    job->current = job->localLength;

    int result = 0;
    if (CurlGlobalInit()) {
        CurlHandle curl(curl_easy_init());
        if (curl) {
            CURL* h = curl.get();
            curl_easy_setopt(h, CURLOPT_URL, job->url.c_str());
            curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(job->localLength));
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlWriteToFile);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, job);
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &LoadCaBundle);
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlProgress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, job);
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 10L);
            curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
            DisableSystemRoots(h);
            job->handle = h;

            CURLcode rc = curl_easy_perform(h);
            if (rc != CURLE_OK) {
                std::fprintf(stderr, "curl_easy_perform() failed: %s, %s\n", TempName(*job),
                             curl_easy_strerror(rc));
            } else {
                result = 1;
            }
            job->output.reset();
            job->handle = nullptr;
        }
    }
    // What is on disk decides, not the last progress call: libcurl need not report after the
    // final bytes.
    job->current = job->localLength + job->written;
    if (job->current == static_cast<std::int64_t>(job->remoteLength)) {
        job->status = 0;
    }
    return result;
}

}  // namespace orvex
