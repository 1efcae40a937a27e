#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltrona/storage/drop_reports.h>

namespace veltrona::storage {
namespace {

using namespace std::chrono_literals;
using Reason = DropReports::Reason;

size_t countOf(const std::vector<DroppedEvents>& dropped)
{
    size_t count = 0;
    for (const DroppedEvents& camera: dropped)
        count += camera.count;
    return count;
}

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
    EXPECT_EQ(DropReports::text("cam-3", 2, Reason::storeFull),
        "Dropped 2 alerts of camera cam-3: the store of waiting alerts is full and this camera holds the most of "
        "it (at most 50000 alerts or 64 MiB wait in all)");
    EXPECT_EQ(DropReports::text("cam-4", {3000, 100, 0}),
        "Dropped 3100 alerts of camera cam-4: 3000 because its alerts arrive faster than its video shows them "
        "(at most 100 alerts or 8 MiB wait per camera), 100 because its device agent gets no video");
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

    // 300 s after A's report: what it dropped since, each reason with its
    // own count.
    now += 1s;
    reports.dropped("A", 8, Reason::noVideo);
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("A", {3, 12, 0})});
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

// The reason of a drop: over the share, as faster than the video while an
// agent of the camera got a frame within 10 s, else as no video; for room,
// as a full store. Each is counted apart.
TEST_F(DropReportsTest, KeepingAnAlertTellsWhyTheStoreLetOthersGo)
{
    EventStorage store;
    DeviceIds devices;
    devices.add("A");
    devices.add("B");
    const auto keep = [&](const std::string& camera) {
        EventInfo event;
        event.cameraUuid = camera;
        return countOf(keepWaitingAlert(store, std::move(event), devices, reports, now));
    };
    const auto fill = [&](const std::string& camera, size_t count) {
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(keep(camera), 0U);
    };

    // A has never had a frame: no video from its first drop.
    fill("A", kMaxAlertsPerCamera);
    EXPECT_EQ(keep("A"), 1U);
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("A", 1, Reason::noVideo)});

    // B gets video: faster than its video, until its frames stop for 10 s.
    devices.sawVideo("B", now);
    fill("B", kMaxAlertsPerCamera);
    now += 9s;
    EXPECT_EQ(keep("B"), 1U);
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("B", 1, Reason::fasterThanVideo)});
    now += 1s;
    EXPECT_EQ(keep("B"), 1U);
    devices.sawVideo("B", now);
    EXPECT_EQ(keep("B"), 1U);
    now += 300s;
    devices.sawVideo("B", now);
    EXPECT_EQ(keep("B"), 1U);
    EXPECT_EQ(reported(), std::vector<std::string>{DropReports::text("B", {2, 1, 0})});

    // A camera whose agent is gone gets no video either.
    devices.remove("B");
    devices.sawVideo("B", now);
    EXPECT_FALSE(devices.getsVideo("B", now));
}

TEST_F(DropReportsTest, AFullStoreIsToldAsSuch)
{
    EventStorage store;
    DeviceIds devices;
    // Records of a quarter MiB: the store fills by bytes with 26 of each of
    // ten cameras, within their shares.
    EventInfo large;
    large.matchedRules = std::string(256 * 1024, 'r');
    const size_t perCamera = kMaxStoredAlertBytes / approximateSize(large) / 10 + 1;
    size_t dropped = 0;
    for (size_t camera = 0; camera < 10; ++camera)
    {
        for (size_t i = 0; i < perCamera; ++i)
        {
            EventInfo event = large;
            event.cameraUuid = "cam-" + std::to_string(camera);
            dropped += countOf(keepWaitingAlert(store, std::move(event), devices, reports, now));
        }
    }
    EXPECT_LE(store.approximateBytes(), kMaxStoredAlertBytes);
    EXPECT_GT(dropped, 0U);
    const std::vector<std::string> texts = reported();
    ASSERT_FALSE(texts.empty());
    for (const std::string& text: texts)
        EXPECT_NE(text.find(": the store of waiting alerts is full"), std::string::npos) << text;
}

} // namespace
} // namespace veltrona::storage
