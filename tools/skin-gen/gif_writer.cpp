/*
 * Encodes palette-index frames as a GIF89a file. LzwEncode turns each frame's indices into a
 * variable-width LZW code stream, packed least significant bit first by BitWriter. WriteGif wraps
 * the streams in the header, the 256-colour global palette, a looping extension and each frame's
 * control block and image descriptor, cutting every stream into 255-byte sub-blocks. The whole
 * file is built in memory and written with one fwrite.
 */
#include "tools/skin-gen/gif_writer.h"

#include <cstdio>
#include <memory>
#include <unordered_map>

namespace orvex::skin {

namespace {

class BitWriter {
public:
    void Put(unsigned code, int bits) {
        // New bits go above those still pending, and whole bytes leave from the low end; with at
        // most 7 bits pending and codes of at most 12 bits, the accumulator needs no more than 19
        // bits.
        m_acc |= static_cast<std::uint32_t>(code) << m_count;
        m_count += bits;
        while (m_count >= 8) {
            m_out.push_back(static_cast<std::uint8_t>(m_acc & 0xFF));
            m_acc >>= 8;
            m_count -= 8;
        }
    }
    std::vector<std::uint8_t> Finish() {
        // A partial last byte is emitted with its upper bits zero; resetting afterwards leaves the
        // writer ready for another stream.
        if (m_count > 0) {
            m_out.push_back(static_cast<std::uint8_t>(m_acc & 0xFF));
        }
        m_acc = 0;
        m_count = 0;
        return std::move(m_out);
    }

private:
    std::vector<std::uint8_t> m_out;
    std::uint32_t m_acc = 0;
    int m_count = 0;
};

// GIF stores 16-bit values little-endian.
void Put16(std::vector<std::uint8_t>& out, int value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

}  // namespace

std::vector<std::uint8_t> LzwEncode(const std::vector<std::uint8_t>& indices) {
    // With an 8-bit minimum code size, 256 is the clear code and 257 the end code, so new table
    // entries start at 258.
    constexpr unsigned kClear = 256;
    constexpr unsigned kEnd = 257;
    BitWriter bits;
    int codeSize = 9;
    unsigned maxCode = kEnd;  // the last code in the table
    std::unordered_map<std::uint32_t, unsigned> table;
    bits.Put(kClear, codeSize);
    if (indices.empty()) {
        bits.Put(kEnd, codeSize);
        return bits.Finish();
    }
    unsigned prefix = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const std::uint8_t next = indices[i];
        // Prefix codes stay below 4096, so the prefix shifted left 8 bits plus the next byte is a
        // unique key per (prefix, byte) pair.
        const std::uint32_t key = (prefix << 8) | next;
        if (auto found = table.find(key); found != table.end()) {
            prefix = found->second;
            continue;
        }
        // The longest known string is emitted, and that string plus the next byte becomes the next
        // code.
        bits.Put(prefix, codeSize);
        table.emplace(key, ++maxCode);
        // The decoder widens its codes once its table reaches the current width's limit.
        if (maxCode >= (1u << codeSize) && codeSize < 12) {
            // For example, taking code 512 at 9 bits makes every later code 10 bits wide.
            ++codeSize;
        }
        if (maxCode == 4095) {
            // At code 4095 the 12-bit table is full: a clear code is written at 12 bits and both
            // sides restart at 9 bits with 258 as the next code.
            bits.Put(kClear, codeSize);
            table.clear();
            codeSize = 9;
            maxCode = kEnd;
        }
        // The new string starts from the single byte, whose code is its own value.
        prefix = next;
    }
    // The pending string is flushed before the end code.
    bits.Put(prefix, codeSize);
    bits.Put(kEnd, codeSize);
    return bits.Finish();
}

bool WriteGif(const std::string& path, int width, int height, const std::array<std::uint32_t, 256>& palette,
              const std::vector<GifFrame>& frames, int transparent) {
    std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    Put16(out, width);
    Put16(out, height);
    // 0xF7 sets the global-table flag, 8-bit colour resolution and size 2^(7 + 1) = 256 entries.
    out.push_back(0xF7);  // global table of 256 colours, 8 bits per primary
    out.push_back(0);     // background index
    out.push_back(0);     // no aspect ratio
    for (std::uint32_t rgb : palette) {
        out.push_back(static_cast<std::uint8_t>((rgb >> 16) & 0xFF));
        out.push_back(static_cast<std::uint8_t>((rgb >> 8) & 0xFF));
        out.push_back(static_cast<std::uint8_t>(rgb & 0xFF));
    }
    // Loop forever.
    const std::uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                                 'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};
    // NETSCAPE2.0 application extension whose loop count of 0 means repeat forever.
    out.insert(out.end(), std::begin(loop), std::end(loop));
    for (const GifFrame& frame : frames) {
        out.insert(out.end(), {0x21, 0xF9, 0x04});
        out.push_back(
            static_cast<std::uint8_t>((2 << 2) | (transparent >= 0 ? 1 : 0)));  // restore to background
        Put16(out, frame.delayHundredths);
        // The index is ignored by decoders when the flag is clear, so 0 stands there when there is
        // no transparency.
        out.push_back(static_cast<std::uint8_t>(transparent >= 0 ? transparent : 0));
        out.push_back(0);
        // Each image covers the whole canvas from (0, 0), which the read-back in WriteBusyGif
        // relies on.
        out.push_back(0x2C);
        Put16(out, 0);
        Put16(out, 0);
        Put16(out, width);
        Put16(out, height);
        out.push_back(0);  // no local table, not interlaced
        out.push_back(8);  // minimum code size
        const std::vector<std::uint8_t> code = LzwEncode(frame.indices);
        // Each sub-block carries a length byte and up to 255 bytes of code; 600 bytes of code
        // become blocks of 255, 255 and 90.
        for (std::size_t at = 0; at < code.size(); at += 255) {
            const std::size_t n = std::min<std::size_t>(255, code.size() - at);
            out.push_back(static_cast<std::uint8_t>(n));
            out.insert(out.end(), code.begin() + static_cast<long>(at),
                       code.begin() + static_cast<long>(at + n));
        }
        // A zero-length block ends the image's data.
        out.push_back(0);
    }
    out.push_back(0x3B);
    // The unique_ptr closes the file on either return.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        return false;
    }
    return std::fwrite(out.data(), 1, out.size(), file.get()) == out.size();
}

}  // namespace orvex::skin
