// The HTTPS multi-file transfer behind NN_Down_nn.
#pragma once

#include "down/engine.h"
#include "down/include/nn_down.h"

namespace orvex {

// 1 when every listed file is complete, else 0.
int RunFileTask(CDownNN* task, const char* urlList, const char* directory, const NN_NotifyTarget* notify,
                int id);

}  // namespace orvex
