// The engine's diagnostic log, which the installer's own modules write to as well, so that one
// place holds the lines of a run in order.
#pragma once

#include <functional>
#include <string_view>

namespace orvex {

// Writes one line: the local time as "%02d-%02d %02d:%02d:%02d\t\t" (month, day, hour, minute,
// second), then the formatted message cut to 1023 characters. A sink gets the line as the message
// made it; standard error gets it ending in exactly one "\n" (added unless the message ends with
// one). Each line reaches the sink, or standard error, in one call. Safe on any thread.
void EngineLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces where lines go; an empty function restores the default (one write(2) of the whole line
// to standard error). The sink is called with lines of all threads, one at a time, and must not
// call EngineLog itself.
void SetEngineLogSink(std::function<void(std::string_view line)> sink);

}  // namespace orvex
