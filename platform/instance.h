// The named single-instance guard: an advisory lock on "<name>.lock" in the runtime folder
// ($XDG_RUNTIME_DIR, else /tmp), held while the object lives (in practice, the process's life).
// The holder listens on a socket beside it ("<name>.raise"), where a second start asks it to bring
// its window to the front.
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

    // The first instance: the listening socket (non-blocking, close-on-exec; owned by this object)
    // on which a later start knocks, or -1 when none could be made.
    int Listen();
    // Takes one knock off the listening socket; true when there was one.
    bool TakeKnock();
    // A later start: asks the first to come to the front. False when nobody answered.
    bool KnockOnFirst() const;

private:
    std::string SocketPath() const;

    std::string name_;
    int fd_ = -1;
    int listen_ = -1;
    bool first_ = false;
};

std::string RuntimeDirectory();

}  // namespace orvex
