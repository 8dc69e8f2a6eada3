// libFuzzer target: any bytes as a progress log. The loader must never crash or read out of bounds;
// a log it accepts must survive being written again and read back unchanged, and the resume check
// must take any values it holds without overflowing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "down/progress_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    orvex::BlockList blocks;
    if (!orvex::ParseProgressLog(bytes, &blocks)) {
        return 0;
    }
    std::vector<orvex::BlockConn*> pointers;
    for (const auto& b : blocks) {
        pointers.push_back(b.get());
    }
    const std::string again = orvex::SerializeProgressLog(pointers, nullptr);
    orvex::BlockList reread;
    if (!orvex::ParseProgressLog(again, &reread) || reread.size() != blocks.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const orvex::BlockConn& a = *blocks[i];
        const orvex::BlockConn& b = *reread[i];
        if (a.start != b.start || a.length != b.length || a.done != b.done || a.status != b.status ||
            a.source.host != b.source.host || a.source.path != b.source.path ||
            a.source.port != b.source.port) {
            std::abort();
        }
    }
    for (std::int64_t total : {std::int64_t{0}, std::int64_t{1000}, blocks.front()->length, INT64_MAX}) {
        (void)orvex::BlocksCoverFile(blocks, total);
    }
    return 0;
}
