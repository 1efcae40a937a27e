#include <veltrona/storage/event_storage.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace veltrona::storage {
namespace {

EventInfo record(const std::string& camera, const std::string& tag)
{
    EventInfo event;
    event.cameraUuid = camera;
    event.alertType = tag;
    return event;
}

std::string take(EventStorage& store, const std::string& camera)
{
    return store.takeEventForDevice(camera).alertType;
}

size_t countOf(const std::vector<DroppedEvents>& dropped)
{
    size_t count = 0;
    for (const DroppedEvents& camera: dropped)
        count += camera.count;
    return count;
}

// Empties the store from the back: the remaining order, last record first.
std::vector<std::string> drainFromBack(EventStorage& store)
{
    std::vector<std::string> tags;
    while (!store.isEmpty())
        tags.push_back(store.takeLastEvent().alertType);
    return tags;
}

TEST(EventStorage, takeMovesTheLastRecordIntoTheGap)
{
    EventStorage store;
    for (const auto& [camera, tag]: {std::pair{"A", "A1"}, {"B", "B1"}, {"A", "A2"}, {"B", "B2"}})
        store.addEvent(record(camera, tag));

    EXPECT_EQ(take(store, "A"), "A1"); //< Leaves B2, B1, A2.
    EXPECT_EQ(take(store, "A"), "A2"); //< Leaves B2, B1.
    EXPECT_EQ(take(store, "B"), "B2");
    EXPECT_EQ(drainFromBack(store), (std::vector<std::string>{"B1"}));
}

TEST(EventStorage, takeOfAnotherCameraCanPutANewerRecordFirst)
{
    EventStorage store;
    for (const auto& [camera, tag]: {std::pair{"B", "B1"}, {"A", "A1"}, {"A", "A2"}})
        store.addEvent(record(camera, tag));

    EXPECT_EQ(take(store, "B"), "B1"); //< Leaves A2, A1.
    EXPECT_EQ(take(store, "A"), "A2");
    EXPECT_EQ(drainFromBack(store), (std::vector<std::string>{"A1"}));
}

TEST(EventStorage, cameraIdsMatchExactly)
{
    EventStorage store;
    store.addEvent(record("e3e9a385-7fe0-3ba5-5482-a86cde7faf48", "x"));
    for (const std::string other: {"E3E9A385-7FE0-3BA5-5482-A86CDE7FAF48",
        "{e3e9a385-7fe0-3ba5-5482-a86cde7faf48}", "e3e9a385-7fe0-3ba5-5482-a86cde7faf4", ""})
    {
        EXPECT_FALSE(store.hasEventForDevice(other)) << other;
        try
        {
            store.takeEventForDevice(other);
            ADD_FAILURE() << "no exception for " << other;
        }
        catch (const NotFoundEventInfo& e)
        {
            EXPECT_EQ(std::string(e.what()), "Not found " + other);
        }
    }
    EXPECT_TRUE(store.hasEventForDevice("e3e9a385-7fe0-3ba5-5482-a86cde7faf48"));
    EXPECT_EQ(take(store, "e3e9a385-7fe0-3ba5-5482-a86cde7faf48"), "x");
    EXPECT_TRUE(store.isEmpty());
}

TEST(EventStorage, emptyStoreHasNothingToTake)
{
    EventStorage store;
    EXPECT_TRUE(store.isEmpty());
    EXPECT_FALSE(store.hasEventForDevice("A"));
    EXPECT_THROW(store.takeEventForDevice("A"), NotFoundEventInfo);
    EXPECT_THROW(store.takeLastEvent(), NotFoundEventInfo);
}

TEST(EventStorage, takeLastReturnsNewestFirstAndKeepsDuplicates)
{
    EventStorage store;
    const EventInfo same = record("A", "dup");
    store.addEvent(record("A", "1"));
    store.addEvent(same);
    store.addEvent(same);
    store.addEvent(record("B", "2"));
    EXPECT_EQ(drainFromBack(store), (std::vector<std::string>{"2", "dup", "dup", "1"}));
}

// Adders race with takers of every camera; within a share, the adders also
// drop the oldest records of their camera while the takers take others.
class EventStorageConcurrency: public ::testing::TestWithParam<size_t> {};

TEST_P(EventStorageConcurrency, addersAndTakersLoseAndDuplicateNothing)
{
    constexpr int kCameras = 4;
    constexpr int kPerCamera = 2000;
    const size_t shareEvents = GetParam();
    EventStorage store;

    std::atomic<size_t> dropped{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kCameras; ++c)
    {
        threads.emplace_back(
            [&, c]
            {
                for (int i = 0; i < kPerCamera; ++i)
                {
                    EventInfo event = record(std::to_string(c), std::to_string(c) + ":" + std::to_string(i));
                    if (shareEvents == 0)
                        store.addEvent(std::move(event));
                    else
                        dropped += countOf(store.addEventWithinShare(std::move(event), {shareEvents, SIZE_MAX}));
                }
            });
    }

    // Two takers per camera race on has/take; a lost race throws.
    std::mutex takenMutex;
    std::multiset<std::string> taken;
    std::atomic<int> notFound{0};
    for (int t = 0; t < 2 * kCameras; ++t)
    {
        threads.emplace_back(
            [&, camera = std::to_string(t % kCameras)]
            {
                for (int attempt = 0; attempt < 5'000'000; ++attempt)
                {
                    {
                        const std::lock_guard<std::mutex> lock(takenMutex);
                        if (taken.size() + dropped == size_t{kCameras} * kPerCamera)
                            return;
                    }
                    if (!store.hasEventForDevice(camera))
                    {
                        std::this_thread::yield();
                        continue;
                    }
                    try
                    {
                        EventInfo event = store.takeEventForDevice(camera);
                        EXPECT_EQ(event.cameraUuid, camera);
                        const std::lock_guard<std::mutex> lock(takenMutex);
                        taken.insert(event.alertType);
                    }
                    catch (const NotFoundEventInfo&)
                    {
                        ++notFound;
                    }
                }
            });
    }
    for (std::thread& thread: threads)
        thread.join();

    ASSERT_EQ(taken.size() + dropped, size_t{kCameras} * kPerCamera);
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size());
    EXPECT_TRUE(store.isEmpty());
    EXPECT_EQ(store.approximateBytes(), 0u);
    // Each camera's count started again from nothing: a full share takes no
    // drop.
    if (shareEvents != 0)
    {
        for (size_t i = 0; i < shareEvents; ++i)
            EXPECT_EQ(countOf(store.addEventWithinShare(record("0", "again"), {shareEvents, SIZE_MAX})), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Adding, EventStorageConcurrency, ::testing::Values(size_t{0}, size_t{20}),
    [](const auto& info) { return info.param == 0 ? std::string("Unbounded") : "WithinAShareOf20"; });

TEST(EventStorage, countsItsRecordsAndTheirBytes)
{
    EventStorage store;
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.approximateBytes(), 0u);

    EventInfo large = record("A", "large");
    large.matchedRules = std::string(100'000, 'r');
    large.detectedObjects.resize(10);
    for (DetectedObject& object: large.detectedObjects)
        object.attributes["Score"] = "1%";
    const size_t largeSize = approximateSize(large);
    EXPECT_GT(largeSize, 100'000u + 10 * sizeof(DetectedObject));
    const size_t smallSize = approximateSize(record("B", "small"));
    EXPECT_LT(smallSize, 1024u);

    store.addEvent(large);
    store.addEvent(record("B", "small"));
    store.addEvent(record("A", "other"));
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.approximateBytes(), largeSize + 2 * smallSize);
    EXPECT_EQ(take(store, "A"), "large");
    EXPECT_EQ(store.approximateBytes(), 2 * smallSize);
    store.takeLastEvent();
    store.takeLastEvent();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.approximateBytes(), 0u);
}

TEST(EventStorage, removesTheRecordsOfOtherDevicesAndKeepsTheOrderOfTheRest)
{
    EventStorage store;
    for (const char* tag: {"A1", "X1", "B1", "A2", "Y1", "B2"})
        store.addEvent(record(std::string(1, tag[0]), tag));
    EXPECT_EQ(store.removeEventsOfOtherDevices({"A", "B"}), 2u);
    EXPECT_EQ(store.size(), 4u);
    EXPECT_EQ(store.approximateBytes(), 4 * approximateSize(record("A", "A1")));
    EXPECT_EQ(drainFromBack(store), (std::vector<std::string>{"B2", "A2", "B1", "A1"}));
    EXPECT_EQ(store.approximateBytes(), 0u);
    EXPECT_EQ(store.removeEventsOfOtherDevices({}), 0u);
}

// One step of a share case: "+A1" adds record A1 of camera A and expects
// no drop, "+A4-A1" expects one record of A to go over A's share, "+C1-B2r"
// two of B for room in the store, "+A1$" adds a large record; "<A=A2" takes
// a record of camera A and expects A2.
struct ShareCase
{
    const char* name;
    CameraShare share;
    std::vector<std::string> steps;
    // The records left, from the back of the store to its front.
    std::vector<std::string> left;
    CameraShare total{SIZE_MAX, SIZE_MAX};
};

// A record whose approximate size is about 10 kB.
EventInfo largeRecord(const std::string& camera, const std::string& tag)
{
    EventInfo event = record(camera, tag);
    event.matchedRules = std::string(10'000, 'r');
    return event;
}

const size_t kSmall = approximateSize(record("A", "A1"));
const size_t kLarge = approximateSize(largeRecord("A", "A1"));

// The drops that a step expects: "-A1-B2r" is one of A over its share, then
// two of B for room.
std::vector<DroppedEvents> expectedDrops(const std::string& step)
{
    std::vector<DroppedEvents> drops;
    for (size_t minus = step.find('-'); minus != std::string::npos; minus = step.find('-', minus + 1))
    {
        const size_t end = std::min(step.find('-', minus + 1), step.size());
        const std::string drop = step.substr(minus + 1, end - minus - 1);
        const bool forRoom = drop.back() == 'r';
        drops.push_back({drop.substr(0, 1), std::stoul(drop.substr(1)), forRoom, {}});
    }
    return drops;
}

class EventStorageShare: public ::testing::TestWithParam<ShareCase> {};

TEST_P(EventStorageShare, dropsTheOldestRecordsOfTheCameraOverItsShareOrOfTheLargestOverTheTotal)
{
    const ShareCase& c = GetParam();
    EventStorage store;
    for (const std::string& step: c.steps)
    {
        SCOPED_TRACE(step);
        const std::string camera = step.substr(1, 1);
        if (step[0] == '<')
        {
            EXPECT_EQ(take(store, camera), step.substr(3));
            continue;
        }
        const std::string tag = step.substr(1, std::min(step.find('-'), step.find('$')) - 1);
        const bool large = step.find('$') != std::string::npos;
        EXPECT_EQ(store.addEventWithinShare(large ? largeRecord(camera, tag) : record(camera, tag), c.share, c.total),
            expectedDrops(step));
        EXPECT_LE(store.size(), c.total.maxEvents);
    }
    EXPECT_EQ(drainFromBack(store), c.left);
    EXPECT_EQ(store.approximateBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventStorageShare, ::testing::Values(
    ShareCase{"ByCount", {3, SIZE_MAX},
        {"+A1", "+B1", "+A2", "+A3", "+A4-A1", "+B2"}, {"B2", "A4", "A3", "A2", "B1"}},
    ShareCase{"OtherCamerasCountApart", {2, SIZE_MAX},
        {"+A1", "+B1", "+B2", "+C1", "+A2"}, {"A2", "C1", "B2", "B1", "A1"}},
    // A take of B moves A3 in front of A2; the oldest is still A1, then A2.
    ShareCase{"OldestByTheOrderOfAddingNotThePlace", {3, SIZE_MAX},
        {"+A1", "+B1", "+A2", "+A3", "<B=B1", "+A4-A1", "+A5-A1"}, {"A5", "A4", "A3"}},
    ShareCase{"ByBytes", {100, 2 * kLarge + kSmall},
        {"+A1", "+A2$", "+A3$", "+A4-A1", "+B1$", "+B2$"}, {"B2", "B1", "A4", "A3", "A2"}},
    // One record over the bytes of the share is kept: the newest always is.
    ShareCase{"TheNewestIsKeptAlone", {100, kSmall},
        {"+A1$", "+A2$-A1", "+A3-A1", "+A4-A1"}, {"A4"}},
    ShareCase{"ALargeRecordPushesOutSeveral", {100, 3 * kSmall},
        {"+A1", "+A2", "+A3", "+A4$-A3"}, {"A4"}},
    ShareCase{"AShareOfNoneStillKeepsTheNewest", {0, 0},
        {"+A1", "+A2-A1", "+B1"}, {"B1", "A2"}},
    // Within the share the takes keep their order: the first record of the
    // camera by place, the last record moved into the gap.
    ShareCase{"TakesAsWithoutTheShare", {10, SIZE_MAX},
        {"+A1", "+B1", "+A2", "+B2", "<A=A1", "<A=A2", "<B=B2"}, {"B1"}},
    // Emptied by takes, a camera counts again from nothing.
    ShareCase{"TakenCamerasStartAgain", {2, SIZE_MAX},
        {"+A1", "+A2", "<A=A1", "<A=A2", "+A3", "+A4", "+A5-A1"}, {"A5", "A4"}},
    // Over the total count, the camera with the most records loses its
    // oldest, whichever camera's record came; of cameras that hold alike,
    // the one whose oldest record came first.
    ShareCase{"OverTheTotalTheCameraWithTheMostGivesWay", {3, SIZE_MAX},
        {"+A1", "+A2", "+A3", "+B1", "+B2-A1r", "+C1-A1r", "+C2-B1r", "+A4-A1r", "+D1-C1r"},
        {"D1", "A4", "C2", "B2"}, {4, SIZE_MAX}},
    // Its share first, then room in the store; the camera of the record
    // just added holds the most bytes but nothing else to let go.
    ShareCase{"OverTheShareThenTheTotal", {100, kLarge},
        {"+A1", "+B1", "+B2", "+A2$-A1-B1r"}, {"A2", "B2"}, {100, kLarge + kSmall}},
    // Over the total bytes, the camera with the most bytes gives way, not
    // the one with the most records; never the record just added.
    ShareCase{"OverTheTotalBytesTheCameraWithTheMostBytesGivesWay", {100, SIZE_MAX},
        {"+A1$", "+B1", "+B2", "+B3", "+B4-A1r", "+C1$-B1r", "+C2-C1r"},
        {"C2", "B4", "B3", "B2"}, {100, kLarge + 3 * kSmall}},
    // Takes move records about; the oldest of each camera still goes first.
    ShareCase{"OverTheTotalAfterTakes", {10, SIZE_MAX},
        {"+A1", "+B1", "+A2", "+A3", "<B=B1", "+B2", "+B3-A1r", "<A=A3", "+C1", "+C2-B1r"},
        {"C2", "C1", "A2", "B3"}, {4, SIZE_MAX}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventStorage, dropsTellTheAlertPathsOfWhatWent)
{
    EventStorage store;
    const auto withPath = [](const std::string& camera, const std::string& path) {
        EventInfo event = record(camera, path);
        event.alertPath = path;
        return event;
    };
    store.addEventWithinShare(withPath("A", "/alerts/1"), {2, SIZE_MAX}, {3, SIZE_MAX});
    store.addEventWithinShare(withPath("A", "/alerts/2"), {2, SIZE_MAX}, {3, SIZE_MAX});
    store.addEventWithinShare(withPath("B", "/alerts/3"), {2, SIZE_MAX}, {3, SIZE_MAX});
    EXPECT_EQ(store.addEventWithinShare(withPath("A", "/alerts/4"), {2, SIZE_MAX}, {3, SIZE_MAX}),
        (std::vector<DroppedEvents>{{"A", 1, false, {"/alerts/1"}}}));
    EXPECT_EQ(store.addEventWithinShare(withPath("C", "/alerts/5"), {2, SIZE_MAX}, {3, SIZE_MAX}),
        (std::vector<DroppedEvents>{{"A", 1, true, {"/alerts/2"}}}));
    EXPECT_EQ(drainFromBack(store), (std::vector<std::string>{"/alerts/5", "/alerts/4", "/alerts/3"}));
}

TEST(EventStorage, camerasRemovedAsOtherDevicesCountAgainFromNothing)
{
    EventStorage store;
    const CameraShare share{2, SIZE_MAX};
    store.addEventWithinShare(record("A", "A1"), share);
    store.addEventWithinShare(record("A", "A2"), share);
    store.addEventWithinShare(record("B", "B1"), share);
    EXPECT_EQ(store.removeEventsOfOtherDevices({"B"}), 2u);
    EXPECT_FALSE(store.hasEventForDevice("A"));
    EXPECT_TRUE(store.isFull({1, SIZE_MAX}, record("C", "C1")));
    EXPECT_FALSE(store.isFull({2, SIZE_MAX}, record("C", "C1")));
    EXPECT_TRUE(store.isFull({2, 2 * kSmall - 1}, record("C", "C1")));
    EXPECT_FALSE(store.isFull({2, 2 * kSmall}, record("C", "C1")));
    // It has its whole share again.
    store.addEventWithinShare(record("A", "A3"), share);
    EXPECT_TRUE(store.addEventWithinShare(record("A", "A4"), share).empty());
    EXPECT_EQ(drainFromBack(store), (std::vector<std::string>{"A4", "A3", "B1"}));
}

} // namespace
} // namespace veltrona::storage
