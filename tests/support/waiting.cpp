#include "waiting.h"

#include <algorithm>

namespace veltrona::test {

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
    std::chrono::milliseconds step)
{
    const auto deadline = Clock::now() + timeout;
    const long rounds = timeout / std::max(step, std::chrono::milliseconds(1)) + 2;
    for (long round = 0; round < rounds; ++round)
    {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);  //< Polling: the condition has no event to wait on.
    }
    return condition();
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Ticker::Ticker(std::chrono::microseconds period, std::function<void(long)> step, long maxSteps)
    : m_thread([this, period, step = std::move(step), maxSteps] {
          auto next = Clock::now();
          for (long i = 0; i < maxSteps && m_running; ++i)
          {
              step(i);
              next += period;
              std::this_thread::sleep_until(next);  //< Pacing: the rate of the steps.
          }
      })
{
}

Ticker::~Ticker()
{
    stop();
}

void Ticker::stop()
{
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace veltrona::test
