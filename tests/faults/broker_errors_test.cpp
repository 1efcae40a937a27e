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

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

constexpr char kAlertCamera[] = "{7d3e9a12-4c5b-4e6f-9a8b-1c2d3e4f5a6b}";
constexpr char kVideoCamera[] = "{cam-errors}";
constexpr char kSettingsQueue[] = "faults_named_only";

class BrokerErrors: public AlertsAndVideo
{
protected:
    BrokerErrors(): AlertsAndVideo(kAlertCamera, kVideoCamera, kSettingsQueue) {}

    // Small packets, so that a publication error, which quotes the message,
    // stays short enough to be reported; the video rate, for at most 300 s.
    void startFramecast()
    {
        AlertsAndVideo::startFramecast();
        video = std::make_unique<test::Ticker>(33ms, [this](long) {
            if (relaybusLoaded)
                relaybus.pushFrames(kAlertCamera, 1);
            packetsPushed += framecast.pushPackets(kVideoCamera, 1, 100);
        }, 30 * 300);
    }

    std::atomic<bool> relaybusLoaded{false};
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
