// The repeat rule of the error reports, with the times given.
#include <veltrona/repeat_filter.h>

#include <gtest/gtest.h>

namespace {

using veltrona::utils::RepeatFilter;

TEST(RepeatFilter, HoldsBackARepeatForThreeHundredSecondsOnly)
{
    constexpr int64_t t0 = 17'000'000'000'000'000;
    constexpr int64_t limit = RepeatFilter::kRepeatTicks;
    struct Step
    {
        const char* message;
        int64_t now;
        bool admitted;
    };
    const Step steps[] = {
        {"A", t0, true},
        {"A", t0 + 1, false},
        {"A", t0 + limit, false},
        {"A", t0 + limit + 1, true},  //< counts from here on
        {"B", t0 + limit + 2, true},  //< another text goes out at once
        {"A", t0 + limit + 3, true},  //< and A is no longer the last one
        {"A", t0 + limit + 2, false},  //< another caller's earlier reading of the clock
        {"A", t0 + limit + 3 - RepeatFilter::kClockJitterTicks, false},
        {"A", t0, true},  //< the clock set back: not held back for years
        {"A", t0 + 10, false},
    };
    RepeatFilter filter;
    for (const auto& step: steps)
    {
        SCOPED_TRACE(std::string(step.message) + " at t0 + " + std::to_string(step.now - t0));
        EXPECT_EQ(filter.admit(step.message, step.now), step.admitted);
    }
}

} // namespace
