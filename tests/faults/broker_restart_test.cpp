// The broker is killed and started again (three times; see restarts())
// while framecast_plugin publishes video packets and relaybus_plugin consumes
// alerts. After each restart both work again within one reconnection period:
// a new alert shows up as packets, new video packets reach the consumer.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <broker_client.h>
#include <veltrona/host/plugin_host.h>

#include "fault_support.h"

namespace veltrona::faults {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

constexpr char kAlertCamera[] = "{5a1c7e30-2b4d-4f6a-8e9c-0d1f2a3b4c5d}";
constexpr char kVideoCamera[] = "{cam-restart}";

// Three restarts; VELTRONA_FAULT_RESTARTS may ask for another number (the
// sanitizer build, where each cycle costs more, asks for two).
int restarts()
{
    const char* value = std::getenv("VELTRONA_FAULT_RESTARTS");
    const int count = value != nullptr ? std::atoi(value) : 0;
    return count > 0 && count <= 20 ? count : 3;
}

class BrokerRestarts: public AlertsAndVideo
{
protected:
    BrokerRestarts(): AlertsAndVideo(kAlertCamera, kVideoCamera, "unused") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AlertsAndVideo::SetUp());
        startRelaybus();
        startFramecast();
    }

    void TearDown() override
    {
        stopLoad();
        AlertsAndVideo::TearDown();
    }

    // Video at 30 frames a second for both plugins, and an alert every half
    // second, until stopLoad(), for at most 600 s. The alerts come slower
    // than the agent shows them (one per ten frames), so they do not pile up.
    void startLoad()
    {
        video = std::make_unique<test::Ticker>(33ms, [this](long) {
            relaybus.pushFrames(kAlertCamera, 1);
            packetsPushed += framecast.pushPackets(kVideoCamera, 1, 1000);
        }, 30 * 600);
        alerts = std::make_unique<test::Ticker>(500ms, [this](long i) {
            try
            {
                if (!alertClient)
                    alertClient = broker().client();
                alertClient->publish("", alertQueue, alertDocument(alertCameraUuid, 1'000'000 + i));
            }
            catch (const std::exception&)
            {
                alertClient.reset();  //< The broker is down: try again with the next alert.
            }
        }, 2 * 600);
    }

    void stopLoad()
    {
        video.reset();
        alerts.reset();
    }

    std::unique_ptr<test::BrokerClient> alertClient;  //< The alert thread's.
    std::unique_ptr<test::Ticker> alerts;
};

TEST_F(BrokerRestarts, BothPluginsWorkAgainWithinAWatchdogPeriodAfterEachRestart)
{
    auto& broker = BrokerEnvironment::broker();
    startLoad();
    ASSERT_TRUE(alertShows(9'000'000, Clock::now() + 30s)) << "relaybus does not work to begin with";
    ASSERT_TRUE(videoArrives(0, Clock::now() + 30s)) << "framecast does not work to begin with";
    EXPECT_TRUE(diagnostics(relaybusLines).empty());

    const int cycles = restarts();
    for (int cycle = 1; cycle <= cycles; ++cycle)
    {
        SCOPED_TRACE("restart " + std::to_string(cycle));
        const size_t reportsBefore = diagnostics(relaybusLines).size();
        broker.kill();
        if (cycle == 1)
        {
            // The lost connection reaches the user; on later cycles the same
            // texts within 300 s are suppressed.
            EXPECT_TRUE(relaybusLines.waitFor(
                [&](const auto& lines) { return diagnostics(lines).size() > reportsBefore; }, 20s));
        }
        ASSERT_NO_THROW(broker.restart()) << broker.logTail();
        ASSERT_NO_THROW(declareTopology());
        const auto back = Clock::now();
        const int64_t pushedWhenBack = packetsPushed;

        EXPECT_TRUE(alertShows(9'000'000 + cycle, back + kRecoveryDeadline))
            << "relaybus shows no new alert " << secondsSince(back) << " s after the broker is back";
        const double alertAfter = secondsSince(back);
        EXPECT_TRUE(videoArrives(pushedWhenBack, back + kRecoveryDeadline))
            << "framecast sends no new packet " << secondsSince(back) << " s after the broker is back";
        std::printf("restart %d: alert shown %.1f s, video flowing %.1f s after the broker was back\n", cycle,
            alertAfter, secondsSince(back));
    }
    stopLoad();

    // relaybus reports its connection errors; framecast reports none of them.
    const auto reports = diagnostics(relaybusLines);
    EXPECT_FALSE(reports.empty());
    for (const auto& report: reports)
        EXPECT_EQ(report.rfind(" async_amqp::connection_t::", 0), 0U) << report;
    expectErrorEvents(relaybusLines);
    EXPECT_TRUE(diagnostics(framecastLines).empty()) << diagnostics(framecastLines).front();
}

} // namespace
} // namespace veltrona::faults
