// Five minutes of a camera whose agent gets no video, its alerts at 40 a
// second, beside a camera at 30 frames a second with one alert every 2 s.
// Before the store of alerts waiting to be shown had a share per camera, it
// kept every alert of the dark camera for good, and the poller's ledger its
// address: some 15 MB in these five minutes, nothing told.
#include <chrono>
#include <iostream>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include <process.h>
#include <veltrona/storage/drop_reports.h>

#include "camera_without_video.h"

namespace {

using namespace relaypoll_test;
using veltrona::test::Clock;
using veltrona::test::pollUntil;
using veltrona::test::secondsSince;

constexpr size_t MiB = 1024 * 1024;
constexpr size_t kShare = veltrona::storage::kMaxAlertsPerCamera;
constexpr auto kReportInterval = veltrona::storage::DropReports::kInterval;

TEST(RelaypollCameraWithoutVideoFiveMinutes, MemoryStaysBoundedTheLiveCameraLosesNoneAndTheDropsAreToldOncePer300s)
{
    CameraWithoutVideo run(/*seconds*/ 300, /*liveAlertsPerSecond*/ 0.5);
    run.start();
    // Polling and showing run before the memory is measured.
    const size_t first = run.server.add(kLive);
    ASSERT_TRUE(pollUntil([&] { return run.shown.timesShown(first) == 1; }, 30s)) << "the plugin shows no alert";

    veltrona::test::ResidentPeak resident;
    const auto start = Clock::now();
    ASSERT_TRUE(run.stream()) << "the alerts were not put up in time";
    std::cout << "[          ] alerts put up for " << secondsSince(start) << " s" << std::endl;
    ASSERT_TRUE(pollUntil([&] { return run.caughtUp(); }, 60s))
        << "the newest dark alerts are not all fetched, or a live alert is not shown and deleted";

    // The first drop was told at once; what the camera dropped since is told
    // 300 s later.
    const bool firstTold = !run.shown.diagnosticTimes().empty();
    const bool secondTold = firstTold
        && pollUntil([&] { return run.shown.diagnosticTimes().size() >= 2; },
            std::chrono::duration_cast<std::chrono::milliseconds>(
                run.shown.diagnosticTimes().front() + kReportInterval + 60s - Clock::now()),
            100ms);
    const size_t growth = resident.growth();

    const std::vector<size_t> live = run.server.alertsOf(kLive);
    const size_t darkAlerts = run.server.alertsOf(kDark).size();
    const size_t fetched = run.server.fetchOrder(kDark).size();
    const std::vector<Clock::time_point> times = run.shown.diagnosticTimes();
    std::cout << "[          ] live camera: " << live.size() << " alerts, "
              << std::accumulate(live.begin(), live.end(), size_t(0),
                     [&](size_t sum, size_t i) { return sum + run.shown.timesShown(i); })
              << " shown" << std::endl;
    std::cout << "[          ] dark camera: " << darkAlerts << " alerts, " << fetched << " fetched" << std::endl;
    for (const std::string& report: run.shown.diagnostics())
        std::cout << "[          ] reported: " << report << std::endl;
    if (times.size() >= 2)
    {
        std::cout << "[          ] " << std::chrono::duration<double>(times[1] - times[0]).count()
                  << " s between the reports" << std::endl;
    }
    std::cout << "[          ] resident growth: " << growth / 1024 << " KiB" << std::endl;

    // The store holds the dark camera's 100 newest records of about 700
    // bytes, the ledger as many addresses; the rest is buffers of the
    // connections and of the host. (The test is built in the plain build
    // only.)
    EXPECT_LT(growth, 4 * MiB);
    EXPECT_TRUE(firstTold) << "no drop is told";
    EXPECT_TRUE(secondTold) << "the drops after the first are not told";
    run.expectLiveShownAndDarkLeftOnTheServer();
    const std::vector<size_t> counts = run.darkDropReports();
    ASSERT_EQ(counts.size(), 2U);
    EXPECT_EQ(counts[0], 1U);
    EXPECT_GE(times[1] - times[0], kReportInterval - 1s);
    // Of what was fetched of the dark camera the store kept its share; every
    // other alert was dropped, and told.
    EXPECT_GE(fetched, darkAlerts * 9 / 10) << "most dark alerts are never fetched";
    EXPECT_EQ(counts[0] + counts[1], fetched - kShare);
}

} // namespace
