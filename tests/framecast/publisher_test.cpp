#include "rabbitmq_pub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <silent_peer.h>

#include "test_support.h"

using namespace framecast_test;
using namespace std::chrono_literals;
using namespace veltrona::vms_server_plugins::streaming_plugin;
using async_amqp::severity_level_t;
using nx::sdk::Ptr;

namespace {

const std::string kPrefix = "async_amqp::detail::out_channel_t_::on_publish_error_:";

// A line of exactly `size` bytes: the prefix, then the rest filled up.
std::string errorLineOfSize(size_t size)
{
    std::string line = kPrefix + " Frame could not be sent, ex:q, ";
    line.resize(size, 'b');
    return line;
}

TEST(PublishErrorReport, ForwardsOnlyShortPublicationErrors)
{
    struct Case
    {
        std::string line;
        std::optional<std::string> report;
    };
    const std::vector<Case> cases = {
        {kPrefix + " Frame could not be sent, ex:q, cam#0000000001#x",
            " Frame could not be sent, ex:q, cam#0000000001#x"},
        {errorLineOfSize(1023), errorLineOfSize(1023).substr(kPrefix.size())},
        {errorLineOfSize(1024), std::nullopt},
        {"x " + kPrefix + " y " + kPrefix, "x  y "},
        {"async_amqp::detail::out_channel_t_::on_publish_lost_: ex:q, body", std::nullopt},
        {"async_amqp::channels_t::on_connection_error_: async_amqp::connection_t::on_connect_: Connection refused",
            std::nullopt},
        {"async_amqp::detail::channel_t_::on_channel_error_: ex:q, channel closed", std::nullopt},
        {"async_amqp::detail::out_channel_t_::on_publish_ack_: ex:q, body", std::nullopt},
        {"async_amqp::detail::out_channel_t_::on_publish_error_ without the colon", std::nullopt},
    };
    for (const Case& c: cases)
        EXPECT_EQ(publishErrorReport(c.line), c.report) << c.line.substr(0, 120);
}

class PublisherTest: public ::testing::Test
{
protected:
    void SetUp() override { engine->setHandler(&events); }
    void TearDown() override
    {
        engine->setHandler(nullptr);
        engine.reset();
    }

    std::unique_ptr<RabbitMqPub> makePublisher(const std::string& url)
    {
        return std::make_unique<RabbitMqPub>(engine.get(), url, "ex", "q", "route", storage);
    }

    // Pushes "m<from>", "m<from + 1>", ... up to "m<to - 1>" into the store,
    // each retried while the store is full, for at most 30 s; returns the
    // number of the message that did not go in (`to` when all went in).
    int pushRetrying(int from, int to)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        int next = from;
        for (long round = 0; round < 100'000'000 && next < to && std::chrono::steady_clock::now() < deadline; ++round)
        {
            try
            {
                storage->push("m" + std::to_string(next));
                ++next;
            }
            catch (const DataStorageFull&)
            {
                std::this_thread::yield();
            }
        }
        return next;
    }

    PrintCapture print;
    DiagnosticCollector events;
    Ptr<TestEngine> engine{new TestEngine};
    std::shared_ptr<DataStorage> storage = std::make_shared<DataStorage>(10);
};

TEST_F(PublisherTest, LogFilterReportsToTheEngine)
{
    const auto publisher = makePublisher(closedPortUrl());
    publisher->onLog(severity_level_t::error, kPrefix + " Frame could not be sent, ex:q, body");
    publisher->onLog(severity_level_t::trace, kPrefix + " any severity, ex:q, body");
    publisher->onLog(severity_level_t::error, errorLineOfSize(1024));
    EXPECT_EQ(events.descriptions(),
        (std::vector<std::string>{" Frame could not be sent, ex:q, body", " any severity, ex:q, body"}));
}

// With the broker unreachable the sender keeps emptying the store (the client
// drops the messages): a producer that retries on a full store gets every
// message in, and nothing is reported.
TEST_F(PublisherTest, UnreachableBrokerDoesNotFillTheStore)
{
    const auto publisher = makePublisher(closedPortUrl());
    EXPECT_EQ(pushRetrying(0, 200), 200);
    publisher->stop();
    EXPECT_TRUE(events.events().empty());
}

TEST_F(PublisherTest, StoppedPublisherLeavesNewMessagesInTheStore)
{
    const auto publisher = makePublisher(closedPortUrl());
    EXPECT_TRUE(publisher->isRunning());
    publisher->stop();
    EXPECT_FALSE(publisher->isRunning());
    storage->push("kept");
    publisher->stop();  //< A second stop joins nothing.
    EXPECT_EQ(storage->pop(0), "kept");
}

// Stopped while it still waits for its first connection (a peer that never
// answers), the publisher puts what it has taken back into the store: the
// oldest first, ahead of what came meanwhile, as much as the store holds.
TEST_F(PublisherTest, StoppedWhileWaitingForTheBrokerItPutsBackWhatItTook)
{
    veltrona::test::SilentPeer peer;
    const auto publisher =
        makePublisher("amqp://veltrona:relay@127.0.0.1:" + std::to_string(peer.port()) + "/veltro");
    int pushed = 0;
    for (; pushed < 10; ++pushed)
        storage->push("m" + std::to_string(pushed));
    // The sender takes them into its hold: room comes free in the store.
    ASSERT_EQ(pushRetrying(pushed, 15), 15) << "the sender took nothing while it waited";
    publisher->stop();

    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(storage->pop(0), "m" + std::to_string(i));
    EXPECT_THROW(storage->pop(0), NoData);
    EXPECT_TRUE(events.events().empty());
}

TEST_F(PublisherTest, UrlRefusedByTheAmqpLayerFailsConstruction)
{
    for (const char* url: {"http://u:p@127.0.0.1/v", "amqp://u:p@127.0.0.1:99999/v", "amqp:///v"})
        EXPECT_THROW(makePublisher(url), std::exception) << url;
}

} // namespace
