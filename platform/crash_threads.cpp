// An alternate signal stack for every thread of the process. A thread that runs out of stack can
// only run the crash handler on a stack of its own; the kernel gives a new thread none, and most
// threads are started by libraries (the C++ runtime, Qt, libcurl), so the thread start itself is
// wrapped: this program's pthread_create comes before the C library's for every caller.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "platform/crash.h"

namespace orvex {
namespace {

std::atomic<bool> g_threadStacks{false};

std::size_t AltStackSize() {
    return std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
}

// The calling thread's own stack, given up when the thread ends. A thread that already has one
// (a sanitizer's runtime sets up its own) keeps it.
class ThreadAltStack {
public:
    ThreadAltStack() {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
            return;
        }
        const std::size_t size = AltStackSize();
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return;
        }
        stack_t ss{};
        ss.ss_sp = memory;
        ss.ss_size = size;
        if (::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(memory, size);
            return;
        }
        m_memory = memory;
        m_size = size;
    }
    ~ThreadAltStack() {
        if (m_memory == nullptr) {
            return;
        }
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(m_memory, m_size);
    }
    ThreadAltStack(const ThreadAltStack&) = delete;
    ThreadAltStack& operator=(const ThreadAltStack&) = delete;

private:
    void* m_memory = nullptr;
    std::size_t m_size = 0;
};

struct ThreadStart {
    void* (*routine)(void*);
    void* arg;
};

void* StartWithAltStack(void* raw) {
    const ThreadStart start = *std::unique_ptr<ThreadStart>(static_cast<ThreadStart*>(raw));
    EnsureThreadAltStack();
    return start.routine(start.arg);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate NextPthreadCreate() {
    static const PthreadCreate next = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

}  // namespace

void EnsureThreadAltStack() {
    thread_local ThreadAltStack stack;
    (void)stack;
}

void EnableThreadAltStacks() {
    NextPthreadCreate();  // looked up now, not in the first thread start
    g_threadStacks.store(true, std::memory_order_relaxed);
}

}  // namespace orvex

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) noexcept {
    const orvex::PthreadCreate next = orvex::NextPthreadCreate();
    if (next == nullptr) {
        return EAGAIN;
    }
    if (!orvex::g_threadStacks.load(std::memory_order_relaxed)) {
        return next(thread, attr, routine, arg);
    }
    auto start = std::make_unique<orvex::ThreadStart>(orvex::ThreadStart{routine, arg});
    const int result = next(thread, attr, orvex::StartWithAltStack, start.get());
    if (result == 0) {
        (void)start.release();  // the new thread owns it now
    }
    return result;
}
