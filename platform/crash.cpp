/*
 * Writes a crash record when a fatal signal arrives, using only fixed buffers and direct system
 * calls, since the handler may run on a broken heap or an overflowed stack. InstallCrashHandler
 * first does everything that allocates or loads code: it sets the fallback path, warms backtrace
 * and sets up the alternate stacks. Only then does it register Handler, which calls WriteCrashDump
 * and ends the process. OpenCrashRecord chooses between the current folder and the state folder
 * using the two globals set by the setters below.
 */
#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/user_dirs.h"

namespace orvex {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Formatting without the C library's allocating functions.
struct Out {
    char buf[512];
    std::size_t len = 0;
    void Put(const char* s) {
        while (*s != '\0' && len < sizeof buf)
            buf[len++] = *s++;
    }
    void Dec(std::uint64_t v) {
        char tmp[24];
        int n = 0;
        // Digits come out lowest first and are copied back reversed, so 139 becomes "931" in tmp
        // and then "139". The do-while makes zero print as "0".
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0 && len < sizeof buf)
            buf[len++] = tmp[--n];
    }
    void Hex(std::uint64_t v) {
        Put("0x");
        char tmp[16];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (n > 0 && len < sizeof buf)
            buf[len++] = tmp[--n];
    }
    void Flush(int fd) {
        std::size_t done = 0;
        while (done < len) {
            ssize_t n = ::write(fd, buf + done, len - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        len = 0;
    }
};

const char* SignalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// The user's state folder, ending with '/', for when the program folder (the current folder) takes no
// new file, as a packaged program's does not. Filled before any crash: the handler cannot allocate.
char g_stateFolder[4096];
volatile sig_atomic_t g_inCurrentFolder = 1;

int OpenCrashRecord() {
    int fd =
        g_inCurrentFolder != 0 ? ::open("Orvex.dmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    // The state folder is tried only when the current folder is not allowed or its open failed,
    // and only when it holds an absolute path.
    if (fd >= 0 || g_stateFolder[0] != '/') {
        return fd;
    }
    char path[sizeof g_stateFolder + 16];
    std::size_t n = 0;
    for (; g_stateFolder[n] != '\0'; ++n) {
        path[n] = g_stateFolder[n];
        // Makes each ancestor in turn, and then the folder itself because the path ends with '/':
        // for "/a/b/" it makes "/a", then "/a/b". A failing mkdir, such as for an existing folder,
        // is ignored; open reports any real failure.
        if (n > 0 && path[n] == '/') {
            path[n] = '\0';
            ::mkdir(path, 0700);
            path[n] = '/';
        }
    }
    std::memcpy(path + n, "Orvex.dmp", sizeof "Orvex.dmp");
    // The fallback record is readable by the user only and is never written through a symbolic
    // link.
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void Handler(int sig, siginfo_t* info, void*) {
    // The exit status is 128 plus the signal, as a shell reports it: SIGSEGV (11) gives 139. _exit
    // skips atexit handlers and stream flushing.
    WriteCrashDump(sig, info != nullptr ? info->si_addr : nullptr);
    ::_exit(128 + sig);
}

}  // namespace

void SetCrashRecordInCurrentFolder(bool allowed) {
    g_inCurrentFolder = allowed ? 1 : 0;
}

void SetCrashRecordFallback(const char* folder) {
    const std::size_t length = folder != nullptr ? std::strlen(folder) : 0;
    // OpenCrashRecord appends the file name directly, so the path needs its trailing '/'. The
    // length bound leaves room for the terminator. Any other input clears the fallback.
    const bool fits = length > 0 && folder[length - 1] == '/' && length < sizeof g_stateFolder;
    if (fits) {
        std::memcpy(g_stateFolder, folder, length + 1);
    } else {
        g_stateFolder[0] = '\0';
    }
}

int WriteCrashDump(int sig, const void* addr) {
    int fd = OpenCrashRecord();
    if (fd < 0) {
        return 1;
    }
    Out out;
    out.Put("Orvex crash record\nsignal: ");
    out.Dec(static_cast<std::uint64_t>(sig));
    out.Put(" ");
    out.Put(SignalName(sig));
    out.Put("\naddress: ");
    out.Hex(reinterpret_cast<std::uintptr_t>(addr));
    out.Put("\nprocess: ");
    out.Dec(static_cast<std::uint64_t>(::getpid()));
    out.Put("\nthread: ");
    out.Dec(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
    out.Put("\nbacktrace:\n");
    out.Flush(fd);
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    ::close(fd);
    return 1;
}

void InstallCrashHandler() {
    SetCrashRecordFallback(StateFolder().c_str());
    // backtrace() loads libgcc on first use, which is not safe inside a handler: do it now.
    void* warm[1];
    ::backtrace(warm, 1);

    static std::vector<char> altStack(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t ss{};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    ::sigaltstack(&ss, nullptr);

    EnableThreadAltStacks();

    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    // SA_ONSTACK lets the handler run after a stack overflow. SA_RESETHAND restores the default
    // action, so a fault inside the handler ends the process instead of recursing.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) {
        ::sigaction(sig, &sa, nullptr);
    }
}

}  // namespace orvex
