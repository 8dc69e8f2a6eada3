// The named single-instance guard: an advisory lock on "<name>.lock" in the runtime folder
// ($XDG_RUNTIME_DIR, else /tmp), held while the object lives (in practice, the process's life).
#pragma once

#include <string>

namespace orvex {

class SingleInstance {
public:
    explicit SingleInstance(const std::string& name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another process holds the guard of that name.
    bool IsFirst() const { return first_; }

private:
    int fd_ = -1;
    bool first_ = false;
};

std::string RuntimeDirectory();

}  // namespace orvex
