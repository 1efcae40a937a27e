// The broker ends the plugins' connections or channels with an error: it
// closes every connection, it cancels a consumer whose queue is deleted, it
// closes a publishing channel whose exchange is deleted. Each plugin gives
// the reports its user should see and works again once the cause is gone.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <broker_client.h>
#include <veltrona/host/plugin_host.h>

#include "fault_support.h"

namespace veltrona::faults {
namespace {

using host::LineCollector;
using host::PluginHost;
using test::BrokerClient;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

constexpr char kAlertCamera[] = "{7d3e9a12-4c5b-4e6f-9a8b-1c2d3e4f5a6b}";
constexpr char kAlertCameraUuid[] = "7d3e9a12-4c5b-4e6f-9a8b-1c2d3e4f5a6b";
constexpr char kVideoCamera[] = "{cam-errors}";
constexpr char kSettingsQueue[] = "faults_named_only";

class BrokerErrors: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker().running()) << "the private broker did not start";
        broker().declareDurableQueue(alertQueue);
        declareVideoRoute();
    }

    void TearDown() override
    {
        stopVideo();
        relaybus.unload();
        framecast.unload();
    }

    static test::PrivateBroker& broker() { return BrokerEnvironment::broker(); }

    void declareVideoRoute()
    {
        broker().declareDurableExchange(exchange);
        broker().declareDurableQueue(videoQueue);
        broker().client()->bind(videoQueue, exchange, route);
    }

    void startRelaybus()
    {
        relaybus.load(RELAYBUS_PLUGIN_PATH);
        relaybus.applySettings({
            {"veltrona.relaybus.pluginEnabled", "true"},
            {"veltrona.relaybus.rabbitmqUrl", broker().url()},
            {"veltrona.relaybus.rabbitmqQueue", alertQueue},
        });
        relaybus.addCamera(kAlertCamera);
    }

    // Small packets, so that a publication error, which quotes the message,
    // stays short enough to be reported.
    void startFramecast()
    {
        framecast.load(FRAMECAST_PLUGIN_PATH);
        framecast.applySettings({
            {"veltrona.framecast.pluginEnabled", "true"},
            {"veltrona.framecast.rabbitmqUrl", broker().url()},
            {"veltrona.framecast.rabbitmqExchange", exchange},
            {"veltrona.framecast.rabbitmqQueue", kSettingsQueue},
            {"veltrona.framecast.rabbitmqRoute", route},
        });
        framecast.addCamera(kVideoCamera);
        video = std::thread([this] {
            auto next = Clock::now();
            for (int frame = 0; frame < 30 * 300 && videoRunning; ++frame)
            {
                if (relaybusLoaded)
                    relaybus.pushFrames(kAlertCamera, 1);
                packetsPushed += framecast.pushPackets(kVideoCamera, 1, 100);
                next += 33ms;
                std::this_thread::sleep_until(next);  //< Pacing: the video rate.
            }
        });
    }

    void stopVideo()
    {
        videoRunning = false;
        if (video.joinable())
            video.join();
    }

    // Frames for the alert camera, when no video thread runs.
    bool feedUntilShown(int64_t timestampMs, Clock::time_point deadline)
    {
        for (int round = 0; round < 10000 && Clock::now() < deadline; ++round)
        {
            if (!video.joinable())
                relaybus.pushFrames(kAlertCamera, 10);
            if (relaybusLines.waitFor(
                [&](const auto& lines) { return hasObjectPacketAt(lines, timestampMs * 1000); }, 50ms))
            {
                return true;
            }
        }
        return false;
    }

    bool alertShows(int64_t timestampMs, Clock::time_point deadline)
    {
        broker().client()->publish("", alertQueue, alertJson(kAlertCameraUuid, timestampMs));
        return feedUntilShown(timestampMs, deadline);
    }

    bool videoArrives(int64_t counter, Clock::time_point deadline)
    {
        return faults::videoArrives(videoQueue, counter, deadline);
    }

    const std::string alertQueue = BrokerClient::uniqueName("faults_alerts_");
    const std::string exchange = BrokerClient::uniqueName("faults_video_exchange_");
    const std::string videoQueue = BrokerClient::uniqueName("faults_video_");
    const std::string route = "video";

    LineCollector relaybusLines;
    PluginHost relaybus{relaybusLines.sink()};
    LineCollector framecastLines;
    PluginHost framecast{framecastLines.sink()};
    std::atomic<bool> relaybusLoaded{false};
    std::atomic<bool> videoRunning{true};
    std::atomic<int64_t> packetsPushed{0};
    std::thread video;
};

TEST_F(BrokerErrors, ConnectionsClosedByTheBrokerAreOpenedAgain)
{
    startRelaybus();
    relaybusLoaded = true;
    startFramecast();
    ASSERT_TRUE(alertShows(1'000, Clock::now() + 30s)) << "relaybus does not work to begin with";
    ASSERT_TRUE(videoArrives(0, Clock::now() + 30s)) << "framecast does not work to begin with";

    std::string output;
    ASSERT_EQ(broker().ctl({"close_all_connections", "-p", test::PrivateBroker::vhost(), "fault test"}, &output), 0) << output;
    const auto closed = Clock::now();
    const int64_t pushedWhenClosed = packetsPushed;

    // The consumer reports the broker's reason once.
    ASSERT_TRUE(relaybusLines.waitFor([](const auto& lines) { return !diagnostics(lines).empty(); }, 20s));
    const auto reports = diagnostics(relaybusLines);
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0], " CONNECTION_FORCED - fault test");
    expectErrorEvents(relaybusLines);

    EXPECT_TRUE(alertShows(2'000, closed + kRecoveryDeadline))
        << "relaybus shows no new alert " << secondsSince(closed) << " s after the close";
    EXPECT_TRUE(videoArrives(pushedWhenClosed, closed + kRecoveryDeadline))
        << "framecast sends no new packet " << secondsSince(closed) << " s after the close";
    // Still once, with the consumer back at work.
    EXPECT_EQ(diagnostics(relaybusLines), reports);
    // Connection errors are not the frame streamer's user's business; only
    // a message that happened to await its confirmation fails as a
    // publication and is reported, with the broker's reason.
    const std::string publicationError =
        " CONNECTION_FORCED - fault test, " + exchange + ":" + kSettingsQueue + ", cam-errors#";
    for (const auto& description: diagnostics(framecastLines))
        EXPECT_EQ(description.rfind(publicationError, 0), 0U) << description;
}

// The broker cancels the consumer of a deleted queue; the channel is closed,
// the connection replaced, and once the queue is back it is consumed again.
TEST_F(BrokerErrors, AQueueDeletedUnderItsConsumerIsConsumedAgainOnceItIsBack)
{
    startRelaybus();
    ASSERT_TRUE(alertShows(1'000, Clock::now() + 30s)) << "relaybus does not work to begin with";

    broker().client()->deleteQueue(alertQueue);
    broker().declareDurableQueue(alertQueue);
    const auto back = Clock::now();
    EXPECT_TRUE(alertShows(2'000, back + kRecoveryDeadline))
        << "relaybus shows no new alert " << secondsSince(back) << " s after its queue is back";
    // Channel errors are not connection errors: nothing for the user.
    EXPECT_TRUE(diagnostics(relaybusLines).empty()) << diagnostics(relaybusLines).front();
}

// Publishing to a deleted exchange fails the channel: the publication error
// is reported, the connection replaced, and once the exchange is back (with
// its binding) the packets arrive again.
TEST_F(BrokerErrors, AnExchangeDeletedUnderItsPublisherIsPublishedToAgainOnceItIsBack)
{
    startFramecast();
    ASSERT_TRUE(videoArrives(0, Clock::now() + 30s)) << "framecast does not work to begin with";

    broker().client()->deleteExchange(exchange);
    ASSERT_TRUE(framecastLines.waitFor([](const auto& lines) { return !diagnostics(lines).empty(); }, 20s))
        << "the failed publication is not reported";
    const std::string report = diagnostics(framecastLines).front();
    // " " + the broker's error + ", " + the channel name + ", " + the message.
    EXPECT_EQ(report.rfind(" ", 0), 0U) << report;
    EXPECT_NE(report.find("NOT_FOUND"), std::string::npos) << report;
    EXPECT_NE(report.find(", " + exchange + ":" + kSettingsQueue + ", cam-errors#"), std::string::npos) << report;
    expectErrorEvents(framecastLines);

    declareVideoRoute();
    const auto back = Clock::now();
    const int64_t pushedWhenBack = packetsPushed;
    EXPECT_TRUE(videoArrives(pushedWhenBack, back + kRecoveryDeadline))
        << "framecast sends no new packet " << secondsSince(back) << " s after its exchange is back";
    for (const auto& description: diagnostics(framecastLines))
        EXPECT_NE(description.find("NOT_FOUND"), std::string::npos) << description;
}

} // namespace
} // namespace veltrona::faults
