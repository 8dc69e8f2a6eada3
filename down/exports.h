// The bodies of the download exports with the transfer as a parameter, so tests can drive the
// registry and the result codes with transfers of their own.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <functional>

#include "down/engine.h"
#include "down/include/nn_down.h"

namespace orvex {

using BlockTransferFn = std::function<int(CDownN1* task, const char* urlList, const char* directory,
                                          const NN_NotifyTarget* notify, int id, unsigned intervalMs)>;
using FileTransferFn = std::function<int(CDownNN* task, const char* urlList, const char* directory,
                                         const NN_NotifyTarget* notify, int id)>;

int DownN1With(const char* urlList, const char* directory, const NN_NotifyTarget* notify, int id,
               unsigned intervalMs, const BlockTransferFn& transfer);
int DownNNWith(const char* urlList, const char* directory, const NN_NotifyTarget* notify, int id,
               const FileTransferFn& transfer);

}  // namespace orvex
