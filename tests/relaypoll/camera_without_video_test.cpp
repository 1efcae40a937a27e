// A camera whose agent gets no video beside one whose video keeps up, for a
// few seconds (the five-minute run, with the memory and the reports of a
// whole window, is camera_without_video_long_test.cpp): the store of alerts
// waiting to be shown keeps the newest of the dark camera only, tells the
// first drop at once, and the other camera loses nothing.
#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <veltrona/storage/drop_reports.h>

#include "camera_without_video.h"

namespace {

using namespace relaypoll_test;
using veltrona::test::pollUntil;

constexpr size_t kShare = veltrona::storage::kMaxAlertsPerCamera;

TEST(RelaypollCameraWithoutVideo, KeepsItsNewestAlertsUnshownAndDropsTheRestBesideACameraThatLosesNone)
{
    CameraWithoutVideo run(/*seconds*/ 8, /*liveAlertsPerSecond*/ 2);
    run.start();
    ASSERT_TRUE(run.stream()) << "the alerts were not put up in time";
    ASSERT_TRUE(pollUntil([&] { return run.caughtUp(); }, 60s))
        << "the newest dark alerts are not all fetched, or a live alert is not shown and deleted";

    run.expectLiveShownAndDarkLeftOnTheServer();
    // The first drop is told at once; the later ones wait for the end of
    // the camera's 300 s.
    EXPECT_EQ(run.darkDropReports(), std::vector<size_t>{1});

    // Once nothing more is listed, what the dark camera kept is what its
    // agent shows when it gets video: the last alerts fetched, as many as
    // its share holds (the list is read newest first, so the order of
    // fetching is not quite that of the alerts), each once, nothing else.
    run.server.stopListing();
    const size_t lists = run.server.listRequests();
    ASSERT_TRUE(pollUntil([&] { return run.server.listRequests() >= lists + 2; }, 20s)) << "polling stopped";
    const std::vector<size_t> order = run.server.fetchOrder(kDark);
    ASSERT_GT(order.size(), 2 * kShare);
    const std::set<size_t> kept(order.end() - long(kShare), order.end());
    const bool allShown = veltrona::test::feedUntil(run.host, {run.dark.id()},
        [&] { return std::all_of(kept.begin(), kept.end(), [&](size_t i) { return run.shown.timesShown(i) != 0; }); },
        veltrona::test::Clock::now() + 30s, 10);
    run.host.pushFrames(run.dark.id(), 100); //< Whatever else the store held would come out now.
    EXPECT_TRUE(allShown) << "the kept dark alerts are not all shown";
    ASSERT_TRUE(pollUntil([&] {
        return std::all_of(kept.begin(), kept.end(), [&](size_t i) { return run.server.videoDeletes(i) != 0; });
    }, 30s)) << "the shown dark alerts are not all deleted";

    for (const size_t index: run.server.alertsOf(kDark))
    {
        const size_t times = kept.count(index);
        EXPECT_EQ(run.shown.timesShown(index), times) << "dark alert " << index;
        EXPECT_EQ(run.server.alertDeletes(index), times) << "dark alert " << index;
    }
    EXPECT_EQ(run.darkDropReports(), std::vector<size_t>{1});
}

} // namespace
