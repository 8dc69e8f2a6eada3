// Collects the engine's log lines for the life of the object, so tests can assert on them.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "down/engine.h"

namespace orvex::test {

class LogCapture {
public:
    // The time prefix "MM-DD hh:mm:ss\t\t" that starts every line.
    static constexpr std::size_t kPrefixLength = 16;

    LogCapture() {
        SetEngineLogSink([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { SetEngineLogSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // The lines without their time prefix.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const std::string& line : Lines()) {
            out.push_back(line.size() >= kPrefixLength ? line.substr(kPrefixLength) : line);
        }
        return out;
    }

    int Count(std::string_view message) const {
        const auto m = Messages();
        return static_cast<int>(std::count(m.begin(), m.end(), std::string(message)));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace orvex::test
