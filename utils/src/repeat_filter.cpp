#include <veltrona/repeat_filter.h>

#include <chrono>

namespace veltrona::utils {

int64_t systemClockTicks()
{
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool RepeatFilter::admit(const std::string& message, int64_t now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A time up to kClockJitterTicks before the last one is a caller that
    // read the clock first and reached the lock second: the same moment.
    if (message == m_lastMessage && now >= m_lastTime - kClockJitterTicks && now - m_lastTime <= kRepeatTicks)
        return false;
    m_lastMessage = message;
    m_lastTime = now;
    return true;
}

} // namespace veltrona::utils
