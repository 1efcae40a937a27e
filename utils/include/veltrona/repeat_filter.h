// The rule every Engine applies to its error reports: a text that repeats
// the last one let through is held back for 300 s.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace veltrona::utils {

// The system clock as 100-nanosecond ticks since 1970-01-01 00:00 UTC.
int64_t systemClockTicks();

class RepeatFilter
{
public:
    // How long a repeated text is held back, in 100-ns ticks (300 s).
    static constexpr int64_t kRepeatTicks = 3'000'000'000;
    // Callers read the clock before they take the filter's lock, so two of
    // them may hand in their times in the reverse order; a time at most this
    // much (1 s) before the last one is taken for the same moment.
    static constexpr int64_t kClockJitterTicks = 10'000'000;

    // True when `message` may go out at `now` (100-ns ticks), which then
    // counts as its last time; false for a repeat of the last text let
    // through at most kRepeatTicks earlier (or at most kClockJitterTicks
    // later). A clock set back further does not stretch the silence: the
    // repeat goes out. Thread-safe; the caller reports after this returns,
    // outside the filter's lock.
    bool admit(const std::string& message, int64_t now);

private:
    std::mutex m_mutex;
    std::string m_lastMessage;
    int64_t m_lastTime = 0;
};

} // namespace veltrona::utils
