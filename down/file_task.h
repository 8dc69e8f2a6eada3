// The HTTPS multi-file transfer behind NN_Down_nn: one thread per listed file, each writing
// "<name>.bv!" and resuming from its length; a complete file is renamed to its final name.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "down/engine.h"
#include "down/include/nn_down.h"

namespace orvex {

// One listed file of a file task.
struct HttpsFileRec {
    std::string name;        // text after the entry's last '/'
    std::string directory;   // ends with '/'
    std::int64_t size = -1;  // from the length query; -1 when unknown
    std::string source;      // the listed URL
    std::string host;        // from SplitHttpUrl: empty for "https://" URLs
    int port = 0;
    std::string path;          // from SplitHttpUrl: "//HOST/..." for "https://" URLs
    std::int32_t status = -1;  // 0 when the final file was found complete
    std::string finalPath;     // directory + name
    std::string tempPath;      // finalPath + ".bv!"
};

// Parses the list (entries ending in "\r\n"; the last may lack it), queries each file's length
// and runs FileTransfer. Writes its complaints to the engine log: "input null\n",
// "input szPath error\n", "JudgeDir error\n", "no find \\r\\n\n", "input szUrl error\n" (an entry
// without '/' or of 2048 characters or more ends the list), "SplitHttpUrl error\n". Entries read
// before a bad one are still transferred. A stop raised during the length queries transfers
// nothing. Returns 1 when every listed file is complete, else 0.
int RunFileTask(CDownNN* task, const char* urlList, const char* directory, const NN_NotifyTarget* notify,
                int id);

// Starts one transfer thread per file that is not already complete under its final name (a final
// file of another known length is deleted first), waits for all of them, signals the task's end
// event and renames every complete temporary file. 0 when there is no file, a temporary file
// cannot be made ("CreateFile error: %d\n" in the engine log), a file stayed incomplete or a
// rename failed; else 1.
int FileTransfer(CDownNN* task, std::vector<HttpsFileRec>& files, const NN_NotifyTarget* notify);

}  // namespace orvex
