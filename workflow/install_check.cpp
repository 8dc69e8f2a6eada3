/*
 * Reads the archive's index, a sparse temporary that holds only the fetched byte ranges, through
 * 7-Zip into an item table, then checks an install folder against that table. ReadItemTable opens
 * the temporary through IndexStream, which records every read that reaches unfetched bytes. It
 * keeps each item's size, CRC and block, and derives each solid block's byte range from the
 * handler's offsets or from summed packed sizes. CheckFolder hands the items, largest first, to a
 * pool of reader threads that share a cursor and a mutex over the damage list and progress. Once
 * the pool has joined, it merges the damaged items' blocks into the byte ranges a heal must fetch.
 */
#include "workflow/install_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fd_io.h"
#include "platform/thread_priority.h"
#include "workflow/seven_zip_callbacks.h"
#include "workflow/seven_zip_library.h"

namespace orvex {
namespace {

// Item properties the extraction does not need.
constexpr sz::PROPID kpidBlock = 27;
constexpr sz::PROPID kpidOffset = 36;

// A read of this size keeps a disk's queue full while the CRC keeps up on one core.
constexpr std::size_t kReadBuffer = 1 << 20;

// Closes only a non-negative descriptor, so holding the -1 of a failed open is harmless.
struct FdOwner {
    int fd = -1;
    ~FdOwner() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The sparse temporary as 7-Zip reads it, noting every read that reaches outside the fetched
// ranges: those would see zeros where the archive has bytes.
class IndexStream final : public IInStream, public IStreamGetSize {
public:
    // The descriptor is borrowed: ReadItemTable's FdOwner closes it. The stream's size comes from
    // the caller, not from the file.
    IndexStream(int fd, std::uint64_t size, std::vector<ByteRange> fetched)
        : m_fd(fd), m_size(size), m_fetched(std::move(fetched)) {}

    // IUnknown, ISequentialInStream and IInStream all answer with the IInStream base, and
    // IStreamGetSize with the other base. Each success adds a reference, as COM requires of
    // QueryInterface.
    sz::HRESULT QueryInterface(const sz::GUID& iid, void** out) override {
        if (iid == sz::kIidIUnknown || iid == ISequentialInStream::kIid || iid == IInStream::kIid) {
            *out = static_cast<IInStream*>(this);
        } else if (iid == IStreamGetSize::kIid) {
            *out = static_cast<IStreamGetSize*>(this);
        } else {
            *out = nullptr;
            return sz::E_NOINTERFACE;
        }
        AddRef();
        return sz::S_OK;
    }
    std::uint32_t AddRef() override { return m_refs.Add(); }
    std::uint32_t Release() override { return m_refs.Drop(); }
    // The read is clamped to the bytes left before m_size, so a read at or past the end succeeds
    // with nothing processed. The range is noted before reading because a hole in the sparse file
    // reads as zeros without any error.
    sz::HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processed) override {
        if (processed != nullptr)
            *processed = 0;
        const std::uint64_t want =
            m_position >= m_size ? 0 : std::min<std::uint64_t>(size, m_size - m_position);
        if (want == 0)
            return sz::S_OK;
        Note({m_position, m_position + want});
        if (!PRead(data, want))
            return sz::E_FAIL;
        m_position += want;
        if (processed != nullptr)
            *processed = static_cast<std::uint32_t>(want);
        return sz::S_OK;
    }
    // Origins 0, 1 and 2 count from the start, the cursor and the end. Any other origin, or a
    // result below zero, gives E_INVALIDARG: at 100, Seek(-150, 1) fails. Seeking past the end is
    // allowed, and a later Read there yields nothing.
    sz::HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* position) override {
        const std::int64_t base = origin == 0   ? 0
                                  : origin == 1 ? static_cast<std::int64_t>(m_position)
                                  : origin == 2 ? static_cast<std::int64_t>(m_size)
                                                : -1;
        if (base < 0 || (offset < 0 && base < -offset))
            return sz::E_INVALIDARG;
        m_position = static_cast<std::uint64_t>(base + offset);
        if (position != nullptr)
            *position = m_position;
        return sz::S_OK;
    }
    sz::HRESULT GetSize(std::uint64_t* size) override {
        *size = m_size;
        return sz::S_OK;
    }

    // Gaps in the order they were read; a region read twice appears twice.
    const std::vector<ByteRange>& outside() const { return m_outside; }

private:
    // Reads at m_position plus what is already done, but does not move m_position, which Read
    // advances afterwards. EINTR retries; an end of file before size bytes fails, so a file
    // shorter than the given size makes Read return E_FAIL.
    bool PRead(void* data, std::uint64_t size) {
        auto* p = static_cast<char*>(data);
        std::uint64_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(m_fd, p + done, size - done, static_cast<off_t>(m_position + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::uint64_t>(n);
        }
        return true;
    }
    // The parts of the read that no fetched range covers.
    void Note(ByteRange read) {
        // Walks the fetched ranges by start, jumping `at` past each covered part and recording
        // each gap. With fetched [0,32) and [100,200), a read of [20,150) moves at to 32, notes
        // [32,100), then jumps to 200, so nothing more is noted.
        std::uint64_t at = read.begin;
        std::vector<ByteRange> sorted = m_fetched;
        std::sort(sorted.begin(), sorted.end(),
                  [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
        for (const ByteRange& range : sorted) {
            if (at >= read.end)
                break;
            if (range.end <= at)
                continue;
            if (range.begin > at)
                m_outside.push_back({at, std::min(range.begin, read.end)});
            at = std::max(at, range.end);
        }
        if (at < read.end)
            m_outside.push_back({at, read.end});
    }

    EmbeddedRefCount m_refs;
    int m_fd;
    std::uint64_t m_size;
    std::vector<ByteRange> m_fetched;
    std::vector<ByteRange> m_outside;
    // The cursor that Seek sets and Read advances.
    std::uint64_t m_position = 0;
};

// Gives nothing when the handler fails the call or gives the value as anything but a 32- or 64-bit
// unsigned number.
std::optional<std::uint64_t> NumberProperty(const SevenZipLibrary& library, IInArchive* archive,
                                            std::uint32_t index, sz::PROPID id) {
    PropValue value(library);
    if (archive->GetProperty(index, id, value.get()) != sz::S_OK)
        return std::nullopt;
    switch (value->vt) {
        case sz::VT_UI4:
            return value->ulVal;
        case sz::VT_UI8:
            return value->uhVal;
        default:
            return std::nullopt;
    }
}

// One item against the disk; nothing when it matches.
std::optional<DamageKind> CheckItem(const std::string& folder, const IndexItem& item,
                                    std::vector<char>& buffer, const std::atomic<std::int32_t>* stop,
                                    const std::function<void(std::uint64_t)>& advance) {
    const std::optional<std::vector<std::string>> parts = SafeItemParts(item.path);
    if (!parts || parts->empty()) {
        return std::nullopt;  // the extraction refuses such items: nothing of them can be on disk
    }
    // Joins the parts with single slashes: folder "/g/" and parts "a" and "b" give "/g/a/b".
    std::string path = folder;
    for (const std::string& part : *parts) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += part;
    }
    // A folder only has to exist as a directory. It advances nothing because CheckFolder's total
    // counts folders as zero bytes.
    if (item.isFolder) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return DamageKind::kMissing;
        return std::nullopt;
    }
    // O_NOFOLLOW makes a link at the path fail to open, so it counts as missing. O_NONBLOCK keeps
    // a FIFO from blocking the open, and fstat then rejects it as not regular.
    FdOwner file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Every early return advances the item's whole size, so the checked count still reaches
        // the total when items are damaged.
        advance(item.size);
        return DamageKind::kMissing;
    }
    if (static_cast<std::uint64_t>(st.st_size) != item.size) {
        advance(item.size);
        return DamageKind::kSize;
    }
    // An item without a CRC passes on its size alone.
    if (!item.crc) {
        advance(item.size);
        return std::nullopt;
    }
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint32_t crc = 0;
    std::uint64_t read = 0;
    while (read < item.size) {
        // A stop reports no damage and advances no more bytes; CheckFolder's stopped flag tells
        // the caller the answer is partial.
        if (stop != nullptr && stop->load() != 0)
            return std::nullopt;
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        crc = Crc32(crc, buffer.data(), static_cast<std::size_t>(n));
        read += static_cast<std::uint64_t>(n);
        advance(static_cast<std::uint64_t>(n));
    }
    if (read < item.size) {
        advance(item.size - read);
        return DamageKind::kSize;  // shrank while it was read
    }
    return crc == *item.crc ? std::nullopt : std::optional<DamageKind>(DamageKind::kCrc);
}

}  // namespace

// The table is reset first; a failure leaves whatever was filled in up to that point.
bool ReadItemTable(const ArchiveIndex& index, ItemTable* table, std::string* error) {
    *table = {};
    const SevenZipLibrary* library = SevenZipLibrary::Get(error);
    if (library == nullptr)
        return false;
    const std::optional<sz::GUID> format = library->FindFormat("7z");
    if (!format) {
        *error = "7-Zip's library " + library->path() + " has no 7z format";
        return false;
    }
    FdOwner file{OpenOwnFile(index.path, O_RDONLY, false)};
    if (file.fd < 0) {
        *error = "cannot open " + index.path;
        return false;
    }
    // The stream and the callback outlive the handler, which holds them until released.
    IndexStream stream(file.fd, index.archiveSize, index.ranges);
    CKv7zOpenCallBack openCallback(nullptr);
    ComPtr<IInArchive> archive(library->CreateArchive(*format));
    if (!archive) {
        *error = "7-Zip's library " + library->path() + " cannot make a 7z handler";
        return false;
    }
    // A start position of zero lets the handler look for the signature only at the file's start.
    const std::uint64_t atStartOnly = 0;
    if (archive->Open(&stream, &atStartOnly, &openCallback) != sz::S_OK) {
        *error = "7-Zip cannot open the archive's index";
        // On a failed open, the unfetched ranges the handler tried to read say which bytes the
        // index lacked.
        table->readsOutsideIndex = stream.outside();
        return false;
    }
    std::uint32_t count = 0;
    if (archive->GetNumberOfItems(&count) != sz::S_OK) {
        archive->Close();
        *error = "7-Zip cannot count the archive's items";
        return false;
    }
    // Per block: its first item's offset and packed size, where the handler gives them.
    std::map<std::uint32_t, std::optional<std::uint64_t>> offsets;
    std::map<std::uint32_t, std::uint64_t> packedSizes;
    for (std::uint32_t i = 0; i < count; ++i) {
        ArchiveItem read;
        if (!ReadArchiveItem(*library, archive.get(), i, &read)) {
            archive->Close();
            *error = "7-Zip gives item " + std::to_string(i) + " an unexpected property";
            return false;
        }
        IndexItem item;
        item.path = read.path.value_or(std::string());
        item.size = read.size;
        item.isFolder = read.isFolder;
        // Keeps 7-Zip's own item number, which skips the numbers of links left out of the table.
        item.number = i;
        if (const auto crc = NumberProperty(*library, archive.get(), i, sz::kpidCRC); crc && !read.isFolder)
            item.crc = static_cast<std::uint32_t>(*crc);
        if (const auto block = NumberProperty(*library, archive.get(), i, kpidBlock);
            block && !read.isFolder) {
            item.block = static_cast<std::uint32_t>(*block);
            // If a block's first item gives no packed size, each later item of the block is tried
            // until one does.
            if (packedSizes.count(*item.block) == 0) {
                // Only a block's first item carries the block's packed size (and offset).
                if (const auto packed = NumberProperty(*library, archive.get(), i, sz::kpidPackSize)) {
                    packedSizes[*item.block] = *packed;
                    offsets[*item.block] = NumberProperty(*library, archive.get(), i, kpidOffset);
                }
            }
        }
        // The extraction never writes links: nothing of them is on disk to check, though their
        // block still counts.
        if (!read.isLink)
            table->items.push_back(std::move(item));
    }
    archive->Close();
    table->readsOutsideIndex = stream.outside();

    // Blocks are numbered in the order their packed streams follow one another after the start
    // header; a handler that gives no offsets lets them be added up.
    const std::uint32_t blocks = packedSizes.empty() ? 0 : packedSizes.rbegin()->first + 1;
    // One block without an offset switches every block to summed packed sizes. With no blocks, the
    // flag stays false and no ranges are made.
    bool allOffsets = !packedSizes.empty();
    for (const auto& [block, offset] : offsets)
        allOffsets = allOffsets && offset.has_value();
    table->blockRangesFrom = allOffsets ? "offset" : "packed sizes";
    // Blocks with packed sizes 100 and 50 give [H,H+100) and [H+100,H+150), where H is the start
    // header's size.
    std::uint64_t at = kSevenZipStartHeaderSize;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const auto size = packedSizes.find(b);
        // A missing block number fails the whole read rather than leaving a gap.
        if (size == packedSizes.end()) {
            *error = "the archive's block " + std::to_string(b) + " has no packed size";
            return false;
        }
        const std::uint64_t begin = allOffsets ? *offsets[b] : at;
        // Compared by subtraction so that begin plus size cannot overflow.
        if (begin > index.archiveSize || size->second > index.archiveSize - begin) {
            *error = "the archive's block " + std::to_string(b) + " lies beyond its size";
            return false;
        }
        table->blocks.push_back({begin, begin + size->second});
        at = begin + size->second;
    }
    return true;
}

// Returns "?" for a value outside the three kinds.
const char* DamageKindName(DamageKind kind) {
    switch (kind) {
        case DamageKind::kMissing:
            return "missing";
        case DamageKind::kSize:
            return "size";
        case DamageKind::kCrc:
            return "crc";
    }
    return "?";
}

FolderCheck CheckFolder(const std::string& folder, const ItemTable& table, const CheckOptions& options) {
    FolderCheck result;
    for (const IndexItem& item : table.items)
        result.totalBytes += item.isFolder ? 0 : item.size;

    // Largest first: the longest reads start early and the threads end together.
    std::vector<std::size_t> order(table.items.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Stable, so items of equal size keep their table order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return table.items[a].size > table.items[b].size; });

    // Each fetch_add hands one item to exactly one thread.
    std::atomic<std::size_t> next{0};
    std::mutex lock;  // the damage list, the count and the progress calls
    std::uint64_t checked = 0;
    std::vector<DamagedItem> damaged;
    // Progress fires about every half percent, but at most once per read buffer: a 1 GiB total
    // gives a step of 5368709 bytes, while a 100 MiB total falls back to 1 MiB. It also fires on
    // the last byte.
    const std::uint64_t step = std::max<std::uint64_t>(result.totalBytes / 200, kReadBuffer);
    std::uint64_t reported = 0;
    const auto advance = [&](std::uint64_t bytes) {
        std::lock_guard guard(lock);
        checked += bytes;
        // The callback runs on a reader thread while it holds the lock, so the calls never
        // overlap.
        if (options.progress && (checked - reported >= step || checked == result.totalBytes)) {
            reported = checked;
            options.progress(checked, result.totalBytes);
        }
    };
    const auto work = [&] {
        // Each reader is a thread of its own, lowered for good; the caller keeps its priority.
        LowerThisThreadPriority();
        std::vector<char> buffer(kReadBuffer);
        for (;;) {
            if (options.stop != nullptr && options.stop->load() != 0)
                return;
            const std::size_t at = next.fetch_add(1);
            if (at >= order.size())
                return;
            const IndexItem& item = table.items[order[at]];
            if (const auto kind = CheckItem(folder, item, buffer, options.stop, advance)) {
                std::lock_guard guard(lock);
                damaged.push_back({item.path, *kind, item.block});
            }
        }
    };
    // Zero means one thread per hardware thread, at least one. The count is capped at the number
    // of items, and an empty table still starts one thread, which ends at once.
    unsigned threads =
        options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(order.size(), 1)));
    {
        // The jthreads join when the block ends, so every count read below is final.
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back(work);
    }
    result.stopped = options.stop != nullptr && options.stop->load() != 0;
    result.checkedBytes = checked;
    // Sorting by path makes the order independent of thread timing.
    std::sort(damaged.begin(), damaged.end(),
              [](const DamagedItem& a, const DamagedItem& b) { return a.path < b.path; });
    std::set<std::uint32_t> blocks;
    for (const DamagedItem& item : damaged) {
        // Items with no block, or a block beyond the table, add no range; the set removes
        // duplicate blocks and orders them.
        if (item.block && *item.block < table.blocks.size())
            blocks.insert(*item.block);
    }
    result.damaged = std::move(damaged);
    result.blocks.assign(blocks.begin(), blocks.end());
    for (const std::uint32_t block : result.blocks) {
        const ByteRange range = table.blocks[block];
        // Touching blocks merge: [100,200) and [200,260) become [100,260), and healBytes grows by
        // 160.
        if (!result.ranges.empty() && result.ranges.back().end == range.begin)
            result.ranges.back().end = range.end;
        else
            result.ranges.push_back(range);
        result.healBytes += range.size();
    }
    return result;
}

}  // namespace orvex
