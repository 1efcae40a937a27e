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

using host::LineCollector;
using host::PluginHost;
using test::BrokerClient;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

constexpr char kAlertCamera[] = "{5a1c7e30-2b4d-4f6a-8e9c-0d1f2a3b4c5d}";
constexpr char kAlertCameraUuid[] = "5a1c7e30-2b4d-4f6a-8e9c-0d1f2a3b4c5d";
constexpr char kVideoCamera[] = "{cam-restart}";

// Three restarts; VELTRONA_FAULT_RESTARTS may ask for another number (the
// sanitizer build, where each cycle costs more, asks for two).
int restarts()
{
    const char* value = std::getenv("VELTRONA_FAULT_RESTARTS");
    const int count = value != nullptr ? std::atoi(value) : 0;
    return count > 0 && count <= 20 ? count : 3;
}

class BrokerRestarts: public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto& broker = BrokerEnvironment::broker();
        ASSERT_TRUE(broker.running()) << "the private broker did not start";
        declareTopology();

        relaybus.load(RELAYBUS_PLUGIN_PATH);
        relaybus.applySettings({
            {"veltrona.relaybus.pluginEnabled", "true"},
            {"veltrona.relaybus.rabbitmqUrl", broker.url()},
            {"veltrona.relaybus.rabbitmqQueue", alertQueue},
        });
        relaybus.addCamera(kAlertCamera);

        framecast.load(FRAMECAST_PLUGIN_PATH);
        framecast.applySettings({
            {"veltrona.framecast.pluginEnabled", "true"},
            {"veltrona.framecast.rabbitmqUrl", broker.url()},
            {"veltrona.framecast.rabbitmqExchange", exchange},
            {"veltrona.framecast.rabbitmqQueue", "unused"},
            {"veltrona.framecast.rabbitmqRoute", route},
        });
        framecast.addCamera(kVideoCamera);
    }

    // Durable, so that they outlive the node's restarts. A node killed soon
    // after a declaration may still lose it (the broker writes its definitions
    // to disk lazily), so the test declares them again after every restart:
    // what is tested is the plugins' recovery, not the broker's durability.
    void declareTopology()
    {
        auto& broker = BrokerEnvironment::broker();
        broker.declareDurableQueue(alertQueue);
        broker.declareDurableExchange(exchange);
        broker.declareDurableQueue(videoQueue);
        broker.client()->bind(videoQueue, exchange, route);
    }

    void TearDown() override
    {
        stopLoad();
        relaybus.unload();
        framecast.unload();
    }

    // Video at 30 frames a second for both plugins, and an alert every half
    // second, until stopLoad(). The alerts come slower than the agent shows
    // them (one per ten frames), so they do not pile up.
    void startLoad()
    {
        video = std::thread([this] {
            auto next = Clock::now();
            for (int frame = 0; frame < 30 * 600 && running; ++frame)
            {
                relaybus.pushFrames(kAlertCamera, 1);
                packetsPushed += framecast.pushPackets(kVideoCamera, 1, 1000);
                next += 33ms;
                std::this_thread::sleep_until(next);  //< Pacing: the video rate.
            }
        });
        alerts = std::thread([this] {
            const auto& broker = BrokerEnvironment::broker();
            std::unique_ptr<BrokerClient> client;
            auto next = Clock::now();
            for (int i = 0; i < 2 * 600 && running; ++i)
            {
                try
                {
                    if (!client)
                        client = broker.client();
                    client->publish("", alertQueue, alertJson(kAlertCameraUuid, 1'000'000 + i));
                }
                catch (const std::exception&)
                {
                    client.reset();  //< The broker is down: try again with the next alert.
                }
                next += 500ms;
                std::this_thread::sleep_until(next);  //< Pacing: the alert rate.
            }
        });
    }

    void stopLoad()
    {
        running = false;
        if (video.joinable())
            video.join();
        if (alerts.joinable())
            alerts.join();
    }

    // Publishes an alert with a timestamp of its own; true once the camera's
    // agent has shown it before the deadline.
    bool alertShows(int64_t timestampMs, Clock::time_point deadline)
    {
        BrokerEnvironment::broker().client()->publish("", alertQueue, alertJson(kAlertCameraUuid, timestampMs));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return relaybusLines.waitFor(
            [&](const auto& lines) { return hasObjectPacketAt(lines, timestampMs * 1000); },
            std::max(left, std::chrono::milliseconds(0)));
    }

    // True once a video packet pushed after `counter` reached the queue
    // before the deadline.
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

    std::atomic<bool> running{true};
    std::atomic<int64_t> packetsPushed{0};
    std::thread video;
    std::thread alerts;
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
