#include "down/file_task.h"

namespace orvex {

int RunFileTask(CDownNN* task, const char* urlList, const char* directory, const NN_NotifyTarget* notify,
                int id) {
    (void)task;
    (void)urlList;
    (void)directory;
    (void)notify;
    (void)id;
    return 0;
}

}  // namespace orvex
