// Waiting on conditions and pacing work in the tests: waits poll with a
// deadline and report whether the condition came; loops are bounded in count
// and time.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>

namespace veltrona::test {

using Clock = std::chrono::steady_clock;

// Checks the condition every `step` until it holds or the timeout passes;
// returns whether it held.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
    std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Seconds since the time point, for messages.
double secondsSince(Clock::time_point start);

// Runs step(0), step(1), ... on a thread of its own, one every period, until
// stop() (or the destructor), or until maxSteps steps have run. Each step is
// due one period after the one before was due, so a late step is made up at
// once: the rate holds on average.
class Ticker
{
public:
    Ticker(std::chrono::microseconds period, std::function<void(long step)> step, long maxSteps = LONG_MAX);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // Returns once the step that runs has ended; no step runs afterwards.
    void stop();

private:
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

} // namespace veltrona::test
