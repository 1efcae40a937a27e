#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drop_reports.h"

namespace veltrona::vms_server_plugins::relaybus_plugin {
namespace {

using namespace std::chrono_literals;
using Reason = DropReports::Reason;

class DropReportsTest: public ::testing::Test
{
protected:
    // The reports since the last call.
    std::vector<std::string> reported()
    {
        std::vector<std::string> result;
        result.swap(texts);
        return result;
    }

    DropReports::TimePoint now{std::chrono::hours(1)};
    std::vector<std::string> texts;
    DropReports reports{[this](const std::string& text) { texts.push_back(text); }, [this] { return now; }};
};

TEST_F(DropReportsTest, TellsTheTextsWithTheCountAndTheReason)
{
    EXPECT_EQ(DropReports::text("cam-1", 1, Reason::fasterThanVideo),
        "Dropped 1 alert of camera cam-1: its alerts arrive faster than its video shows them "
        "(at most 100 alerts or 8 MiB wait per camera)");
    EXPECT_EQ(DropReports::text("cam-2", 250, Reason::noVideo),
        "Dropped 250 alerts of camera cam-2: its device agent gets no video");
}

// Each camera is reported at its first drop, then at most once per 300 s
// with what it dropped meanwhile; the other cameras have windows of their
// own.
TEST_F(DropReportsTest, ReportsEachCameraAtMostOncePer300Seconds)
{
    reports.dropped("A", 1, Reason::fasterThanVideo);
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("A", 1, Reason::fasterThanVideo)});
    now += 1s;
    reports.dropped("A", 1, Reason::fasterThanVideo);
    reports.dropped("B", 100, Reason::noVideo);
    reports.dropped("A", 2, Reason::fasterThanVideo);
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("B", 100, Reason::noVideo)});
    now += 298s;
    reports.dropped("A", 4, Reason::noVideo);
    reports.flush();
    EXPECT_TRUE(reported().empty());

    // 300 s after A's report: what it dropped since, with the latest reason.
    now += 1s;
    reports.dropped("A", 8, Reason::noVideo);
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("A", 15, Reason::noVideo)});
    now += 1s;
    reports.dropped("A", 1, Reason::noVideo);
    reports.dropped("B", 1, Reason::noVideo);
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("B", 1, Reason::noVideo)});
}

// What a camera dropped after its report goes out once its 300 s have
// passed, without a new drop; a camera with nothing held is forgotten then.
TEST_F(DropReportsTest, FlushTellsWhatWasHeldBackOnceTheWindowHasPassed)
{
    reports.dropped("A", 1, Reason::fasterThanVideo);
    reports.dropped("B", 1, Reason::fasterThanVideo);
    now += 10s;
    reports.dropped("A", 5, Reason::fasterThanVideo);
    EXPECT_EQ(reported().size(), 2U);
    now += 289s;
    reports.flush();
    EXPECT_TRUE(reported().empty());
    now += 1s;
    reports.flush();
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("A", 5, Reason::fasterThanVideo)});
    reports.flush();
    EXPECT_TRUE(reported().empty());

    // B's window passed with nothing held: its next drop is reported at once.
    now += 1s;
    reports.dropped("B", 3, Reason::noVideo);
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("B", 3, Reason::noVideo)});
    // A's new window runs from its second report.
    now += 290s;
    reports.dropped("A", 2, Reason::fasterThanVideo);
    EXPECT_TRUE(reported().empty());
    now += 10s;
    reports.flush();
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("A", 2, Reason::fasterThanVideo)});
}

} // namespace
} // namespace veltrona::vms_server_plugins::relaybus_plugin
