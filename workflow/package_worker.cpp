// The package sets' workers: each set's two files fetched, hashed and credited, beside the archive's
// worker.
#include <cstdio>
#include <functional>
#include <vector>

#include "down/include/nn_down.h"
#include "platform/files.h"
#include "workflow/download_phase.h"
#include "workflow/file_hash.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"

namespace orvex {

namespace {

// Holds the two file names of one package set and the error codes recorded when a file of that set
// fails verification. Each failure records its "first" code before the restart and its "second"
// code after it.
struct PackageSet {
    const char* glimName;
    const char* dataName;
    const char* glimFirstError;
    const char* glimSecondError;
    const char* dataFirstError;
    const char* dataSecondError;
};

// The base and alternate sets differ only in these names and codes. Everything else, such as
// credits, busy flags and the ready flag, is picked by the same `alternate` flag.
constexpr PackageSet kBaseSet = {"glim.pkd", "data.pkd", "21", "31", "22", "32"};
constexpr PackageSet kAltSet = {"glim_1.pkd", "data_1.pkd", "34", "36", "35", "37"};

}  // namespace

// Returns -1 for missing inputs and NN_DOWN_STOPPED when halted. It returns 2 when both files of
// the alternate set are already on disk and verified. Otherwise it returns the engine's result.
// For the base set, files that are already whole are credited, but the engine download still runs.
int OrvexDlg::DownloadPackages(const std::string& installFolder, const std::string& baseUrl,
                               const NN_NotifyTarget* window, int id, std::string& glimPath,
                               std::string& dataPath, bool alternate) {
    if (installFolder.empty() || baseUrl.empty() || window == nullptr) {
        return -1;
    }
    const PackageSet& set = alternate ? kAltSet : kBaseSet;
    const std::string urlList = UrlList(baseUrl, alternate ? AltPackageUrls() : PackageUrls());
    // Joining with "/" and collapsing removes the doubled separator a folder ending in '/' would
    // leave. For example, "D:/Game/" gives "D:/Game//glim.pkd", which becomes "D:/Game/glim.pkd".
    glimPath = CollapseDoubledSeparators(installFolder + "/" + set.glimName);
    dataPath = CollapseDoubledSeparators(installFolder + "/" + set.dataName);
    std::atomic<double>& glimCredit = alternate ? m_altGlimDoneBytes : m_glimDoneBytes;
    std::atomic<double>& dataCredit = alternate ? m_altDataDoneBytes : m_dataDoneBytes;
    std::atomic<bool>& verifyBusy = alternate ? m_altPackageVerifyBusy : m_packageVerifyBusy;

    if (Halted()) {
        return NN_DOWN_STOPPED;
    }
    // Only files that exist are hashed, side by side. The lambdas capture these stack requests by
    // reference, which holds because RunAndWait returns only after every hash has finished.
    HashRequest glim{glimPath, 0, this};
    HashRequest data{dataPath, 0, this};
    const bool hashGlim = FileExists(glimPath);
    const bool hashData = FileExists(dataPath);
    std::vector<std::function<void()>> hashes;
    if (hashGlim) {
        hashes.emplace_back([&glim] { HashWorker(glim); });
    }
    if (hashData) {
        hashes.emplace_back([&data] { HashWorker(data); });
    }
    verifyBusy.store(true);
    RunAndWait(std::move(hashes));
    verifyBusy.store(false);
    // A file is credited its full expected size only when both its hash and its size match. Any
    // other case clears the credit. A file that existed but did not match is deleted and its
    // cached hash forgotten, so a later pass cannot reuse the stale result.
    const auto credit = [this](bool hashed, const HashRequest& request, const char* name,
                               std::atomic<double>& bytes) {
        if (hashed && request.result == ExpectedHash(name) &&
            FileSize64(request.path) == ExpectedSize(name)) {
            bytes.store(ExpectedSize(name));
            return;
        }
        // Absent or damaged: whatever credit an earlier check gave no longer holds.
        bytes.store(0);
        if (hashed) {
            std::remove(request.path.c_str());
            ForgetFileHash(request.path);
        }
    };
    credit(hashGlim, glim, set.glimName, glimCredit);
    credit(hashData, data, set.dataName, dataCredit);

    // Only the set's own files make it ready: the base set's credits say nothing about these.
    if (alternate && m_altDataDoneBytes.load() != 0 && m_altGlimDoneBytes.load() != 0) {
        return 2;
    }
    std::atomic<bool>& downloadBusy = alternate ? m_altPackageDownloadBusy : m_packageDownloadBusy;
    // The set's own busy flag is raised around the engine run, matching the verify flag raised
    // around hashing.
    SetDownloadBusy(downloadBusy, true);
    const int rc = RunEngineDownload(urlList, installFolder, window, id);
    SetDownloadBusy(downloadBusy, false);
    return rc;
}

void OrvexDlg::StartPackageWorker(std::shared_ptr<DownloadJob> job) {
    // The set is fixed now: a queued start must not take the alternate set because the archive was
    // verified in the meantime.
    const bool alternate = job->alternate.load() != 0;
    // Each set passes its own worker object to RunSerial. The job is moved into the task, which
    // keeps it alive until the task runs.
    RunSerial(alternate ? m_altPackageWorker : m_packageWorker,
              [this, job = std::move(job), alternate] { PackageSetWorker(job, alternate); });
}

// Runs the set worker on the calling thread, with the set read from the job at this moment.
void OrvexDlg::PackageWorker(std::shared_ptr<DownloadJob> job) {
    const bool alternate = job->alternate.load() != 0;
    PackageSetWorker(std::move(job), alternate);
}

// Maps the download result to an outcome. 2 means already ready; NN_DOWN_STOPPED returns silently;
// any value other than 1 is a failure; 1 means both files are verified before being counted.
void OrvexDlg::PackageSetWorker(std::shared_ptr<DownloadJob> job, bool alternate) {
    const PackageSet& set = alternate ? kAltSet : kBaseSet;
    std::atomic<bool>& ready = alternate ? m_altPackagesReady : m_packagesReady;
    std::atomic<double>& glimCredit = alternate ? m_altGlimDoneBytes : m_glimDoneBytes;
    std::atomic<double>& dataCredit = alternate ? m_altDataDoneBytes : m_dataDoneBytes;
    std::string glimPath;
    std::string dataPath;
    const std::string installDir = m_installDir.Get();
    const int rc = DownloadPackages(installDir, job->baseUrl, job->window, kPackageEngineId, glimPath,
                                    dataPath, alternate);
    if (rc == 2) {
        ready.store(true);
        CheckAllDone();
        return;
    }
    if (rc == NN_DOWN_STOPPED) {
        return;
    }
    // Lack of disk space is checked first, then an unwritable folder. Only when neither applies is
    // the generic "11" error recorded and the workflow restarted.
    if (rc != 1) {
        ready.store(false);
        if (OutOfSpace(installDir, alternate ? AltPackageUrls() : PackageUrls())) {
            StopForDiskSpace(installDir);
            return;
        }
        if (StopIfFolderUnwritable(installDir)) {
            return;
        }
        RecordError("11");
        RestartAfterFailure(true);
        return;
    }
    if (Halted()) {
        return;
    }

    VerifyRequest glim{set.glimName, false, glimPath, this};
    VerifyRequest data{set.dataName, false, dataPath, this};
    std::atomic<bool>& verifyBusy = alternate ? m_altPackageVerifyBusy : m_packageVerifyBusy;
    verifyBusy.store(true);
    // Both files are verified in parallel, and the requests are captured by reference as in the
    // hashing above.
    RunAndWait({[&glim] { VerifyWorker(glim); }, [&data] { VerifyWorker(data); }});
    verifyBusy.store(false);

    // The order is: record the first code, delete the file and forget its hash, clear the credit
    // and ready flag, restart, then record the second code. The glim file is checked first, so
    // when both fail only its codes are recorded.
    const auto fail = [&](const char* first, const char* second, const std::string& path,
                          std::atomic<double>& credit) {
        RecordError(first);
        std::remove(path.c_str());
        ForgetFileHash(path);
        credit.store(0);
        ready.store(false);
        RestartAfterFailure(false);
        RecordError(second);
    };
    if (!glim.result) {
        fail(set.glimFirstError, set.glimSecondError, glimPath, glimCredit);
        return;
    }
    if (!data.result) {
        fail(set.dataFirstError, set.dataSecondError, dataPath, dataCredit);
        return;
    }
    // Verified: the files count whole, also when a transfer was too quick to report its bytes.
    glimCredit.store(ExpectedSize(set.glimName));
    dataCredit.store(ExpectedSize(set.dataName));
    ready.store(true);
    CheckAllDone();
}

}  // namespace orvex
