// Keeps a silent first content host from holding the installation: while one engine call fetches
// from the first host, a watcher thread sums what the files it writes hold (the final names' sizes,
// and what their ".bv!" temporaries hold: by the piece record when fetched in pieces, whose temporary
// has its full length early); when that grows by less than minBytes within `window`, the watcher stops
// that call (NN_Stop with its id) and says so, and the caller asks the second host instead. The
// second host, the last one, is never watched: there a slow transfer is better than none. The call
// is made on the thread that made the watch, while the watch lives: a call whose task registers
// after the watch fired starts stopped (StopOnStart), so one stop is enough.
//
//     FirstHostWatch watch({folder + "/aldmoor.7z"}, 1);
//     int rc = NN_Down_nn(list, folder, window, 1, 500);
//     if (watch.Fired()) rc = 0;   // a failure of the first host, not a pause
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "down/include/nn_stop_on_start.h"

namespace orvex {

class FirstHostWatch {
public:
    static constexpr std::chrono::milliseconds kWindow{10000};
    static constexpr std::uint64_t kMinBytes = 64 * 1024;

    FirstHostWatch(std::vector<std::string> files, int engineId, std::chrono::milliseconds window = kWindow,
                   std::uint64_t minBytes = kMinBytes);
    ~FirstHostWatch();  // ends the watcher
    FirstHostWatch(const FirstHostWatch&) = delete;
    FirstHostWatch& operator=(const FirstHostWatch&) = delete;

    // True once the watcher stopped the call for silence.
    bool Fired() const { return m_fired.load(); }

private:
    void Run();
    std::uint64_t Written() const;

    const std::vector<std::string> m_files;
    const int m_engineId;
    const std::chrono::milliseconds m_window;
    const std::uint64_t m_minBytes;
    std::atomic<bool> m_fired{false};
    StopOnStart m_stopOnStart{[this] { return m_fired.load(); }};
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;  // last: started once every member above is ready
};

}  // namespace orvex
