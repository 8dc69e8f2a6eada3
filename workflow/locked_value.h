// A value that several threads read and write whole, such as a folder text that the UI thread and
// the workers share. Reads return a copy.
#pragma once

#include <mutex>
#include <utility>

namespace orvex {

template <typename T>
class LockedValue {
public:
    LockedValue() = default;
    explicit LockedValue(T value) : value_(std::move(value)) {}
    LockedValue(const LockedValue&) = delete;
    LockedValue& operator=(const LockedValue&) = delete;

    T Get() const {
        std::lock_guard guard(lock_);
        return value_;
    }
    void Set(T value) {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex lock_;
    T value_{};
};

}  // namespace orvex
