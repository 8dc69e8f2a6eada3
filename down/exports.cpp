// The five C exports: input copies, task registration, the stop calls and the rate cap.
#include <cstring>
#include <memory>
#include <string>

#include "down/block_task.h"
#include "down/engine.h"
#include "down/exports.h"
#include "down/file_task.h"
#include "down/include/nn_down.h"
#include "down/rate_limit.h"

namespace {

// Directory strings longer than this are refused; one of exactly this length passes.
constexpr std::size_t kMaxDirectory = NN_MAX_DIRECTORY;

// Copies both caller strings into owned std::string objects before the task is registered, and the
// transfer reads those copies through c_str(). A null pointer, an over-long directory or a failed
// allocation yields false, and the export then returns 0 with nothing registered.
bool CopyInputs(const char* urlList, const char* directory, std::string& urls, std::string& dir) {
    if (urlList == nullptr || directory == nullptr) {
        orvex::EngineLog("input null\n");
        return false;
    }
    if (std::strlen(directory) > kMaxDirectory) {
        orvex::EngineLog("input szPath error\n");
        return false;
    }
    try {
        urls = urlList;
        dir = directory;
    } catch (...) {
        return false;  // no memory for the copies
    }
    return true;
}

}  // namespace

namespace orvex {

int DownN1With(const char* urlList, const char* directory, const NN_NotifyTarget* notify, int id,
               unsigned intervalMs, const BlockTransferFn& transfer) {
    std::string urls;
    std::string dir;
    if (!CopyInputs(urlList, directory, urls, dir)) {
        return 0;
    }
    // Unlike DownNNWith, this path has no network-readiness check. The cast back to CDownN1 holds
    // because the task made on this line is the one RunRegisteredTask passes to the lambda.
    return RunRegisteredTask(std::make_unique<CDownN1>(id), [&](CDownBase& task) {
        return transfer(static_cast<CDownN1*>(&task), urls.c_str(), dir.c_str(), notify, id, intervalMs);
    });
}

int DownNNWith(const char* urlList, const char* directory, const NN_NotifyTarget* notify, int id,
               const FileTransferFn& transfer) {
    if (!NetworkReady()) {
        EngineLog("init fail");
        return 0;
    }
    EngineLog("NN_nn in --> id: %d", id);
    std::string urls;
    std::string dir;
    if (!CopyInputs(urlList, directory, urls, dir)) {
        return 0;
    }
    bool stopped = false;
    int exitCode = RunRegisteredTask(
        std::make_unique<CDownNN>(id),
        [&](CDownBase& task) {
            return transfer(static_cast<CDownNN*>(&task), urls.c_str(), dir.c_str(), notify, id);
        },
        &stopped);
    // A stop flag found set at unregistration replaces whatever the transfer returned, even 1, so
    // a stopped call always reports NN_DOWN_STOPPED.
    if (stopped) {
        exitCode = NN_DOWN_STOPPED;
    }
    EngineLog("NN_nn out <-- id: %d, exit: %d", id, exitCode);
    return exitCode;
}

}  // namespace orvex

extern "C" {

NN_DOWN_API int NN_Down_n1(const char* urlList, const char* directory, const NN_NotifyTarget* notify, int id,
                           unsigned intervalMs) {
    return orvex::DownN1With(urlList, directory, notify, id, intervalMs, orvex::RunBlockTask);
}

NN_DOWN_API int NN_Down_nn(const char* urlList, const char* directory, const NN_NotifyTarget* notify, int id,
                           int reserved) {
    (void)reserved;
    return orvex::DownNNWith(urlList, directory, notify, id, orvex::RunFileTask);
}

// Uses StopTask's default settle time of 100 ms.
NN_DOWN_API int NN_Stop(int id) {
    return orvex::StopTask(id);
}

NN_DOWN_API int New_Stop(void) {
    return orvex::StopAllTasks();
}

// Negative caps are refused with -1 before the limiter is touched; zero and positive values are
// passed on unchanged.
NN_DOWN_API int NN_SetRateLimit(long long bytesPerSecond) {
    if (bytesPerSecond < 0) {
        return -1;
    }
    orvex::SetRateLimit(static_cast<std::int64_t>(bytesPerSecond));
    return 0;
}

}  // extern "C"
