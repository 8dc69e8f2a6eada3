#include "workflow/first_host_watch.h"

#include <sys/stat.h>

#include <algorithm>

#include "down/include/nn_down.h"
#include "down/include/nn_follow.h"

namespace orvex {

namespace {

constexpr auto kLook = std::chrono::milliseconds(250);

}  // namespace

FirstHostWatch::FirstHostWatch(std::vector<std::string> files, int engineId, std::chrono::milliseconds window,
                               std::uint64_t minBytes)
    : m_files(std::move(files)), m_engineId(engineId), m_window(window), m_minBytes(minBytes) {
    m_thread = std::thread([this] { Run(); });
}

FirstHostWatch::~FirstHostWatch() {
    {
        std::lock_guard guard(m_lock);
        m_done = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

std::uint64_t FirstHostWatch::Written() const {
    std::uint64_t total = 0;
    for (const std::string& file : m_files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += static_cast<std::uint64_t>(st.st_size);
        }
        // A temporary fetched in pieces has the file's length from its first piece on (the last one
        // of the file): its record says what arrives. Without one, it grows by writing.
        const std::string temp = TemporaryPathFor(file);
        if (const std::int64_t length = RecordedFileLength(temp); length >= 0) {
            total += static_cast<std::uint64_t>(std::max<std::int64_t>(BytesPresent(temp, length), 0));
        } else if (::stat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return total;
}

void FirstHostWatch::Run() {
    using Clock = std::chrono::steady_clock;
    // A file already complete counts from where it stands: only what this call adds is progress.
    std::uint64_t mark = Written();
    Clock::time_point markTime = Clock::now();
    std::unique_lock guard(m_lock);
    while (!m_wake.wait_for(guard, kLook, [this] { return m_done; })) {
        const std::uint64_t now = Written();
        if (now >= mark + m_minBytes || now < mark) {
            mark = now;
            markTime = Clock::now();
            continue;
        }
        if (Clock::now() - markTime < m_window) {
            continue;
        }
        m_fired.store(true);
        // A call that has not registered its task yet (a slow proxy lookup can take that long) is
        // not found by the stop, and starts stopped instead (m_stopOnStart). NN_Stop returns once
        // the call has left its transfer, and the call then answers -199.
        guard.unlock();
        NN_Stop(m_engineId);
        return;
    }
}

}  // namespace orvex
