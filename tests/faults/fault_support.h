// What the fault tests share beyond the test support library: the private
// broker node of a test program, the recovery deadline, and the two AMQP
// plugins against that node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <alert_documents.h>
#include <broker_client.h>
#include <frame_messages.h>
#include <host_lines.h>
#include <private_broker.h>
#include <waiting.h>
#include <veltrona/host/plugin_host.h>

namespace veltrona::faults {

using namespace std::chrono_literals;
using test::alertDocument;
using test::Clock;
using test::diagnostics;
using test::expectErrorEvents;
using test::frameCounter;
using test::hasObjectPacketAt;
using test::secondsSince;

// The reconnection watchdog of the AMQP client ticks every 5 s: a plugin
// works again at most one period (plus a connection set-up) after its broker
// is back. The margin covers a loaded test machine (a broker that boots
// slowly there takes a while to finish a connection's handshake).
constexpr auto kWatchdogPeriod = 5s;
constexpr auto kRecoveryDeadline = kWatchdogPeriod + 15s;

// One private RabbitMQ node for the whole test program, started before the
// first test and stopped after the last.
class BrokerEnvironment: public test::PrivateBrokerEnvironment
{
public:
    BrokerEnvironment(): PrivateBrokerEnvironment(broker()) {}

    static test::PrivateBroker& broker()
    {
        static test::PrivateBroker node("faults");
        return node;
    }
};

// True once a video packet counted after `counter` reached the queue of the
// private node before the deadline.
inline bool videoArrives(const std::string& queue, int64_t counter, Clock::time_point deadline)
{
    auto client = BrokerEnvironment::broker().client();
    for (int round = 0; round < 10000 && Clock::now() < deadline; ++round)
    {
        const auto message = client->get(queue, std::chrono::milliseconds(100));
        if (message && frameCounter(message->body) > counter)
            return true;
    }
    return false;
}

// relaybus_plugin consuming alerts from a queue of the private node, and
// framecast_plugin publishing video to an exchange of it, each loaded by a
// plugin host of its own. The queues and the exchange are durable, so that
// they outlive the node's restarts.
class AlertsAndVideo: public ::testing::Test
{
protected:
    // The camera of the alerts and the camera of the video (ids in braces),
    // and the queue name framecast is given (it only names its channel).
    AlertsAndVideo(std::string alertCamera, std::string videoCamera, std::string settingsQueue)
        : alertCamera(std::move(alertCamera)),
          alertCameraUuid(this->alertCamera.substr(1, this->alertCamera.size() - 2)),
          videoCamera(std::move(videoCamera)),
          settingsQueue(std::move(settingsQueue))
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(broker().running()) << "the private broker did not start";
        declareTopology();
    }

    void TearDown() override
    {
        video.reset();
        relaybus.unload();
        framecast.unload();
    }

    static test::PrivateBroker& broker() { return BrokerEnvironment::broker(); }

    // A node killed soon after a declaration may still lose it (the broker
    // writes its definitions to disk lazily): declare again after a restart.
    void declareTopology()
    {
        broker().declareDurableQueue(alertQueue);
        declareVideoRoute();
    }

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
        relaybus.addCamera(alertCamera);
    }

    void startFramecast()
    {
        framecast.load(FRAMECAST_PLUGIN_PATH);
        framecast.applySettings({
            {"veltrona.framecast.pluginEnabled", "true"},
            {"veltrona.framecast.rabbitmqUrl", broker().url()},
            {"veltrona.framecast.rabbitmqExchange", exchange},
            {"veltrona.framecast.rabbitmqQueue", settingsQueue},
            {"veltrona.framecast.rabbitmqRoute", route},
        });
        framecast.addCamera(videoCamera);
    }

    // Publishes an alert of the alert camera with a timestamp of its own;
    // true once the camera's agent has shown it before the deadline. Feeds
    // the camera frames unless the video does.
    bool alertShows(int64_t timestampMs, Clock::time_point deadline)
    {
        broker().client()->publish("", alertQueue, alertDocument(alertCameraUuid, timestampMs));
        return test::feedUntil(relaybus, alertCamera, relaybusLines,
            [&](const auto& lines) { return hasObjectPacketAt(lines, timestampMs * 1000); }, deadline,
            video ? 0 : 10);
    }

    // True once a video packet counted after `counter` reached the video
    // queue before the deadline.
    bool videoArrives(int64_t counter, Clock::time_point deadline) const
    {
        return faults::videoArrives(videoQueue, counter, deadline);
    }

    const std::string alertCamera;
    const std::string alertCameraUuid;
    const std::string videoCamera;
    const std::string settingsQueue;
    const std::string alertQueue = test::BrokerClient::uniqueName("faults_alerts_");
    const std::string exchange = test::BrokerClient::uniqueName("faults_video_exchange_");
    const std::string videoQueue = test::BrokerClient::uniqueName("faults_video_");
    const std::string route = "video";

    host::LineCollector relaybusLines;
    host::PluginHost relaybus{relaybusLines.sink()};
    host::LineCollector framecastLines;
    host::PluginHost framecast{framecastLines.sink()};
    std::atomic<int64_t> packetsPushed{0};
    // The video of the test, when it runs one; stopped first.
    std::unique_ptr<test::Ticker> video;
};

} // namespace veltrona::faults
