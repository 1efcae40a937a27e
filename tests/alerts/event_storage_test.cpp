#include <veltrona/storage/event_storage.h>

#include <atomic>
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

TEST(EventStorage, concurrentAddersAndTakersLoseAndDuplicateNothing)
{
    constexpr int kCameras = 4;
    constexpr int kPerCamera = 2000;
    EventStorage store;

    std::vector<std::thread> threads;
    for (int c = 0; c < kCameras; ++c)
    {
        threads.emplace_back(
            [&store, c]
            {
                for (int i = 0; i < kPerCamera; ++i)
                    store.addEvent(record(std::to_string(c), std::to_string(c) + ":" + std::to_string(i)));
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
                        if (taken.size() == size_t{kCameras} * kPerCamera)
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

    ASSERT_EQ(taken.size(), size_t{kCameras} * kPerCamera);
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size());
    EXPECT_TRUE(store.isEmpty());
}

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

} // namespace
} // namespace veltrona::storage
