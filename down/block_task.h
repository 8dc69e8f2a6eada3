// The multi-source block transfer behind NN_Down_n1: one file from several mirrors of equal length,
// cut into one block per mirror, each fetched by its own thread and written at its place in the
// target, with a progress log beside the target so that a later call resumes.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "down/block_conn.h"
#include "down/engine.h"
#include "down/http.h"
#include "down/include/nn_down.h"
#include "down/progress_log.h"
#include "down/progress_report.h"

namespace orvex {

// The file a block task fetches.
struct FileRec {
    std::int32_t status = -1;
    std::int32_t id = 0;
    std::int64_t size = 0;
    std::string name;
    std::string directory;  // ends in '/'
    std::vector<std::string> sources;
};

// Everything one call keeps besides the task itself.
struct BlockJob {
    CDownN1* task = nullptr;
    std::unique_ptr<FileRec> file;  // absent when the task was stopped during the length queries
    SharedProgress progress;
    ProgressContext report;
    // The length query of one entry; JudgeProtocol unless a test replaces it.
    std::int64_t (*queryLength)(const char* url, const StopFlag* stop) = &JudgeProtocol;
};

// 1 when the file is complete on disk, else 0.
int RunBlockTask(CDownN1* task, const char* urlList, const char* directory, const NN_NotifyTarget* notify,
                 int id, unsigned intervalMs);

// Reads the list into job.file: the name after the list's last '/', and as sources the entries whose
// length equals the first entry's. Returns false (with its log line) for input errors.
bool PlanSources(BlockJob& job, const char* urlList, const char* directory);

// Runs the planned or resumed blocks of job.file to the end; 1 when the whole file is on disk.
int BlockTransfer(BlockJob& job, const NN_NotifyTarget* notify, unsigned intervalMs);

// Splits one source into where its blocks fetch from; false for a source that cannot be split.
bool SplitBlockSource(const std::string& url, BlockSource* out);

// Cuts `size` bytes into one block per source, in order: every block size / count bytes, the last
// running to the end of the file.
BlockList PlanBlocks(std::int64_t size, const std::vector<BlockSource>& sources, std::int32_t fileId);

// Gives every block whose source is none of `mirrors` (the caller's list) one of them instead, the
// one fewest unfinished blocks use. True when some block changed; its log is not rewritten here.
bool AdoptCallerSources(const BlockList& blocks, const std::vector<BlockSource>& mirrors);

// True when the target (open as targetFd) can be resumed with the loaded blocks: it holds every byte
// they claim done, the bytes the log's checks describe, and, where a block claims bytes no check
// covers, it was not written more than a few seconds after the log at logPath was.
bool TargetHoldsLoggedBytes(int targetFd, const std::string& logPath, const BlockList& blocks);

}  // namespace orvex
