// libFuzzer target: any bytes as a progress log, with or without its check trailer. The loader must
// never crash or read out of bounds; a log it accepts must survive being written again and read
// back unchanged (checks included), and the resume checks must take any values it holds without
// overflowing or reading outside the target.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "down/progress_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    orvex::BlockList blocks;
    bool hasChecks = false;
    if (!orvex::ParseProgressLog(bytes, &blocks, &hasChecks)) {
        return 0;
    }
    std::vector<orvex::BlockConn*> pointers;
    for (const auto& b : blocks) {
        pointers.push_back(b.get());
    }
    const std::string again = orvex::SerializeProgressLog(pointers, nullptr);
    orvex::BlockList reread;
    bool rereadChecks = false;
    if (!orvex::ParseProgressLog(again, &reread, &rereadChecks) || !rereadChecks ||
        reread.size() != blocks.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const orvex::BlockConn& a = *blocks[i];
        const orvex::BlockConn& b = *reread[i];
        if (a.start != b.start || a.length != b.length || a.done != b.done || a.status != b.status ||
            a.source.host != b.source.host || a.source.path != b.source.path ||
            a.source.port != b.source.port || a.check != b.check) {
            std::abort();
        }
    }
    for (std::int64_t total : {std::int64_t{0}, std::int64_t{1000}, blocks.front()->length, INT64_MAX}) {
        (void)orvex::BlocksCoverFile(blocks, total);
    }
    // A small target in memory: the checks read only inside what it holds.
    static const int target = [] {
        const int fd = memfd_create("target", MFD_CLOEXEC);
        static const char bytes[8192] = {};
        (void)!write(fd, bytes, sizeof bytes);
        return fd;
    }();
    bool unchecked = false;
    (void)orvex::TargetMatchesChecks(target, blocks, &unchecked);
    return 0;
}
