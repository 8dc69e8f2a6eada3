// Extraction progress: the sink interface the extraction callbacks report to, and the sink that turns
// progress into WM_EXTRACT_PROGRESS messages for the main window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvex {

inline constexpr unsigned WM_EXTRACT_PROGRESS = 1326;  // WM_USER + 302
inline constexpr std::intptr_t kExtractProgressTag = 5665;

// Total and completed bytes of one extraction, in this order.
struct ProgressBlock {
    std::uint64_t total = 0;
    std::uint64_t completed = 0;
};

// One file the archive's index names: its path as the archive spells it and its unpacked size.
struct IndexedFile {
    std::string path;
    std::uint64_t size = 0;
};

// What the extraction reports to: the archive's files once its index is read, the total and completed
// byte counts, and the full disk path of each file once it has been written and closed. The extraction
// asks StopRequested at every progress step and item, and ends (result 4) once it answers true. The
// calls may come from the library's threads, one at a time.
class ISevenZipCallback {
public:
    virtual ~ISevenZipCallback() = default;
    // Once the index is read, before anything is written: every file item (folders and links, which
    // take no data, left out). False ends the extraction there (result 4) without writing anything.
    virtual bool IndexRead(const std::vector<IndexedFile>& files) {
        (void)files;
        return true;
    }
    virtual int SetTotal(std::uint64_t total) = 0;
    virtual int SetCompleted(const std::uint64_t* completed) = 0;
    virtual void Reserved() {}
    virtual int FileDone(const std::string& path) = 0;
    virtual bool StopRequested() { return false; }
};

// Delivers one progress message to the window without waiting for it. The block travels by value, so
// the receiver owns its copy and nothing it reads can be freed while the message is queued. True when
// the message was posted.
using ExtractProgressPoster =
    std::function<bool(unsigned message, const ProgressBlock& block, std::intptr_t tag)>;
// True once the extraction must stop (the user paused); called from the extraction's threads.
using ExtractStopQuery = std::function<bool()>;

// The archive worker's sink. Every SetCompleted posts WM_EXTRACT_PROGRESS with a snapshot of the
// block and the tag 5665. Lives on the archive worker; not shared between threads.
class CDeCompressProgress final : public ISevenZipCallback {
public:
    CDeCompressProgress() = default;
    explicit CDeCompressProgress(ExtractProgressPoster window) { Bind(std::move(window)); }

    // Gives the sink its window, a fresh block and what tells it to stop, just before an extraction
    // starts.
    void Bind(ExtractProgressPoster window, ExtractStopQuery stop = {});

    // Stores total in the sink and in the block; 0.
    int SetTotal(std::uint64_t total) override;
    // Stores *completed in the sink and the block, then posts; 1 when posted, 0 when not (no window,
    // a null value or a refused post).
    int SetCompleted(const std::uint64_t* completed) override;
    int FileDone(const std::string& path) override;
    bool StopRequested() override { return m_stop && m_stop(); }

    std::uint64_t total() const { return m_total; }
    std::uint64_t completed() const { return m_completed; }

private:
    std::uint64_t m_total = 0;
    std::uint64_t m_completed = 1;
    ExtractProgressPoster m_window;
    ExtractStopQuery m_stop;
    std::unique_ptr<ProgressBlock> m_block = std::make_unique<ProgressBlock>();
};

}  // namespace orvex
