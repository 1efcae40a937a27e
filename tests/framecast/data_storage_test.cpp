#include "data_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using veltrona::vms_server_plugins::streaming_plugin::DataStorage;
using veltrona::vms_server_plugins::streaming_plugin::DataStorageFull;
using veltrona::vms_server_plugins::streaming_plugin::NoData;

namespace {

TEST(DataStorage, RefusesTheEleventhMessageAndKeepsTheFirstTen)
{
    DataStorage storage(10);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(storage.push("m" + std::to_string(i)));

    try
    {
        storage.push("refused");
        FAIL() << "a full store took an eleventh message";
    }
    catch (const DataStorageFull& e)
    {
        EXPECT_STREQ(e.what(), "Data storage full!");
    }

    EXPECT_EQ(storage.pop(0), "m0");
    EXPECT_TRUE(storage.push("m10")) << "one pop makes room for one push";
    EXPECT_THROW(storage.push("refused again"), DataStorageFull);

    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(storage.pop(0), "m" + std::to_string(i));
    EXPECT_THROW(storage.pop(0), NoData);
}

TEST(DataStorage, RestoredMessagesGoBackToTheFrontUpToTheCapacity)
{
    DataStorage storage(10);
    storage.push("new");
    EXPECT_EQ(storage.restore({"old0", "old1"}), 0U);
    EXPECT_EQ(storage.pop(0), "old0");
    EXPECT_EQ(storage.pop(0), "old1");
    EXPECT_EQ(storage.pop(0), "new");

    // The oldest ten are kept; what came last goes.
    storage.push("new");
    std::vector<std::string> taken;
    for (int i = 0; i < 12; ++i)
        taken.push_back("old" + std::to_string(i));
    EXPECT_EQ(storage.restore(taken), 3U);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(storage.pop(0), "old" + std::to_string(i));
    EXPECT_THROW(storage.pop(0), NoData);
    EXPECT_TRUE(storage.push("room again"));
}

TEST(DataStorage, KeepsAnyBytesUnchanged)
{
    DataStorage storage(10);
    const std::string withNul("a\0b\0\xff#", 6);
    storage.push("");
    storage.push(withNul);
    EXPECT_EQ(storage.pop(0), "");
    EXPECT_EQ(storage.pop(0), withNul);
}

TEST(DataStorage, PopOnAnEmptyStoreThrowsNoDataAtTheDeadline)
{
    DataStorage storage(10);
    try
    {
        storage.pop(0);
        FAIL() << "pop(0) on an empty store returned";
    }
    catch (const NoData& e)
    {
        EXPECT_STREQ(e.what(), "No data");
    }

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(storage.pop(100), NoData);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "pop gave up before its deadline";
}

// A message pushed while pop waits ends the wait, also when the timeout is the
// largest one (its deadline must not overflow into the past).
TEST(DataStorage, PushDuringTheWaitWakesPop)
{
    for (const unsigned timeoutMs: {30'000U, UINT_MAX})
    {
        DataStorage storage(10);
        std::promise<void> waiting;
        auto popped = std::async(std::launch::async, [&] {
            waiting.set_value();
            return storage.pop(timeoutMs);
        });
        waiting.get_future().wait();
        storage.push("late");
        ASSERT_EQ(popped.wait_for(30s), std::future_status::ready) << timeoutMs;
        EXPECT_EQ(popped.get(), "late") << timeoutMs;
    }
}

TEST(DataStorage, MessagesOfDifferentThreadsLeaveInTheOrderTheyWerePushed)
{
    DataStorage storage(10);
    for (const char* message: {"first", "second", "third"})
        std::thread([&] { storage.push(message); }).join();
    EXPECT_EQ(storage.pop(0), "first");
    EXPECT_EQ(storage.pop(0), "second");
    EXPECT_EQ(storage.pop(0), "third");
}

// Producers that retry on a full store and one consumer: nothing is lost,
// duplicated or reordered within a producer.
TEST(DataStorage, ConcurrentProducersAndOneConsumer)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    DataStorage storage(10);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
    {
        producers.emplace_back([&storage, p] {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            for (int i = 0; i < kPerProducer && std::chrono::steady_clock::now() < deadline;)
            {
                try
                {
                    storage.push(std::to_string(p) + ":" + std::to_string(i));
                    ++i;
                }
                catch (const DataStorageFull&)
                {
                    std::this_thread::yield();
                }
            }
        });
    }

    std::vector<int> next(kProducers, 0);
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline)
    {
        std::string message;
        try
        {
            message = storage.pop(1000);
        }
        catch (const NoData&)
        {
            continue;
        }
        const size_t colon = message.find(':');
        const int producer = std::stoi(message.substr(0, colon));
        const int index = std::stoi(message.substr(colon + 1));
        EXPECT_EQ(index, next[producer]) << "producer " << producer;
        next[producer] = index + 1;
        ++received;
    }
    for (auto& producer: producers)
        producer.join();
    EXPECT_EQ(received, kProducers * kPerProducer);
    EXPECT_THROW(storage.pop(0), NoData);
}

} // namespace
