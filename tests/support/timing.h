// How long a test may let a step take that a user would see as instant. A sanitized build on a
// loaded two-core machine is slower, ThreadSanitizer most of all, so the bound leaves it room while
// staying far below the waits the step must not fall into.
#pragma once

#include <chrono>

namespace orvex::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr std::chrono::milliseconds kNoticeableDelay{kThreadSanitizer ? 3000 : 1000};

}  // namespace orvex::test
