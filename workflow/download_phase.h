// What the download phase's files share: the engine ids of its transfers and two small helpers. Not
// for use outside workflow/.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_priority.h"

namespace orvex {

inline constexpr int kArchiveEngineId = 1;
inline constexpr int kPackageEngineId = 0;

// The engine's URL list: one line per path on baseUrl.
inline std::string UrlList(const std::string& baseUrl, const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths) {
        list += baseUrl + path + "\r\n";
    }
    return list;
}

// Runs the steps side by side and returns once all have ended. The steps are the file checks (hashes
// of whole files): each thread runs at background priority, so that the user's own work comes first.
inline void RunAndWait(std::vector<std::function<void()>> steps) {
    std::vector<std::jthread> threads;
    threads.reserve(steps.size());
    for (auto& step : steps) {
        threads.emplace_back([step = std::move(step)] {
            LowerThisThreadPriority();
            step();
        });
    }
}

}  // namespace orvex
