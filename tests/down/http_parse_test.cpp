// The engine's reading of HTTP answers and of progress logs, case by case; rows marked "fuzz" are
// inputs the fuzz targets found.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "down/http_parse.h"
#include "down/progress_log.h"

namespace orvex {
namespace {

// Each case feeds its lines in order into one AnswerHead, as they would arrive for one transfer.
// The rows show the rules kept: a strong ETag is the validator, a weak one gives way to
// Last-Modified, a later status line drops what an earlier answer's headers set, and a tag holding
// a control character is dropped rather than kept.
TEST(AnswerHeadTest, HeaderLinesOfOneAnswer) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        // Zero is expected when the status line carries no digits, as in the last row.
        long status;
        std::string validator;
        // The first byte from Content-Range, e.g. 100 for "bytes 100-199/1000"; -1 when no
        // Content-Range was seen.
        std::int64_t rangeStart;
    } cases[] = {
        {"206 with a strong tag",
         {"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 100-199/1000\r\n",
          "ETag: \"5f-3e8\"\r\n"},
         206,
         "\"5f-3e8\"",
         100},
        {"a weak tag gives way to the date",
         {"HTTP/1.1 200 OK\r\n", "etag: W/\"x\"\r\n", "Last-Modified: Wed, 16 Dec 2026 10:00:00 GMT\r\n"},
         200,
         "Wed, 16 Dec 2026 10:00:00 GMT",
         -1},
        {"a redirect's headers do not carry over",
         {"HTTP/1.1 301 Moved\r\n", "ETag: \"old\"\r\n", "Location: https://x/\r\n", "HTTP/1.1 200 OK\r\n"},
         200,
         "",
         -1},
        // fuzz: a CR inside the line would have gone back to the server inside If-Range.
        {"a tag with a control character is not kept",
         {"HTTP/1.1 200 OK\r\n", "ETag: \"5f-3e8\"\r'\r\n"},
         200,
         "",
         -1},
        {"no status digits", {"HTTP/1.1 abc\r\n"}, 0, "", -1},
    };
    for (const Case& c : cases) {
        // A fresh head per case, so nothing set by one case's lines reaches the next.
        AnswerHead head;
        for (const auto& line : c.lines) {
            // Order matters: in the redirect row the final "HTTP/1.1 200 OK" line must clear the
            // ETag the 301 brought, leaving the validator empty.
            NoteHeaderLine(line, head);
        }
        EXPECT_EQ(head.status, c.status) << c.name;
        EXPECT_EQ(head.validator, c.validator) << c.name;
        EXPECT_EQ(head.rangeStart, c.rangeStart) << c.name;
    }
}

// A 206 carries the range only when its Content-Range starts at the start asked for. A 200 carries
// it only when the start is 0 and its Content-Length covers the count: length 1000 covers a
// 400-byte block at 0, but not one of 2000, and a block at 400 never matches since the body begins
// at byte 0.
TEST(CarriesRangeTest, OnlyTheBytesAskedFor) {
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    struct Case {
        const char* name;
        int status;
        std::string header;
        std::int64_t start;
        std::int64_t count;
        bool carries;
    } cases[] = {
        {"206 from the start asked", 206, "Content-Range: bytes 500-999/1000\r\n\r\n", 500, 500, true},
        {"206 from elsewhere", 206, "Content-Range: bytes 0-499/1000\r\n\r\n", 500, 500, false},
        {"200 for a block that is the file", 200, whole, 0, 1000, true},
        {"200 for the first block of several: its first bytes", 200, whole, 0, 400, true},
        {"200 for a later block", 200, whole, 400, 600, false},
        {"200 shorter than the block", 200, whole, 0, 2000, false},
        {"200 without a length", 200, "HTTP/1.1 200 OK\r\n\r\n", 0, 400, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CarriesRange(c.status, c.header, c.start, c.count), c.carries) << c.name;
    }
}

// Loaded blocks are checked against the file before anything is added up from them.
TEST(BlocksCoverFileTest, AnyValuesOfALog) {
    // Builds a BlockConn on the heap with only start, length and done set, the three values a
    // progress log gives each block.
    auto block = [](std::int64_t start, std::int64_t length, std::int64_t done) {
        auto b = std::make_unique<BlockConn>();
        b->start = start;
        b->length = length;
        b->done = done;
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::array<std::int64_t, 3>> blocks;
        std::int64_t size;
        bool covers;
    } cases[] = {
        {"two blocks", {{0, 500, 10}, {500, 500, 0}}, 1000, true},
        {"a gap", {{0, 400, 0}, {500, 500, 0}}, 1000, false},
        {"done past the block", {{0, 1000, 1001}}, 1000, false},
        // fuzz-style extremes: lengths whose sum overflows 64 bits.
        {"lengths that overflow", {{0, INT64_MAX, 0}, {INT64_MAX, INT64_MAX, 0}}, 1000, false},
        {"a negative length", {{0, -5, 0}, {-5, 1005, 0}}, 1000, false},
    };
    // A fresh BlockList per case; each row's triples become blocks in the order listed.
    for (const Case& c : cases) {
        BlockList blocks;
        for (const auto& b : c.blocks) {
            blocks.push_back(block(b[0], b[1], b[2]));
        }
        // The overflow row pins that INT64_MAX plus INT64_MAX, which cannot be held in 64 bits,
        // yields false, as does a negative length.
        EXPECT_EQ(BlocksCoverFile(blocks, c.size), c.covers) << c.name;
    }
}

}  // namespace
}  // namespace orvex
