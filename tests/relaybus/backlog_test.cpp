// relaybus_plugin started while a large backlog of alerts waits on its queue,
// on a RabbitMQ node of the test's own. The plugin takes what its store
// holds and leaves the rest on the broker, unacknowledged, until the device
// agents have shown what it took; a cut connection in the middle loses
// nothing; in the end every alert is shown exactly once and the process grew
// by a bounded amount all along. The backlog is spread over twenty cameras,
// so that each holds half its share of the full store (and none of its
// alerts is dropped for its share). Before, the plugin acknowledged the whole
// backlog at once and kept it in memory (172,361 alerts and 100 MB within
// 30 s out of 300,000), where a stop would have lost it.
//
// VELTRONA_BACKLOG_ALERTS sets the size of the backlog (default 100,000).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <broker_client.h>
#include <host_lines.h>
#include <private_broker.h>
#include <process.h>
#include <waiting.h>
#include <veltrona/host/plugin_host.h>

#include "flow_support.h"

namespace {

using namespace std::chrono_literals;
using relaybus_test::alertJson;
using relaybus_test::cameraIds;
using relaybus_test::cameraUuid;
using relaybus_test::ShownAlerts;
using veltrona::host::PluginHost;
using veltrona::test::Clock;
using veltrona::test::pollUntil;
using veltrona::test::PrivateBroker;
using veltrona::test::ResidentPeak;
using veltrona::test::secondsSince;

// The plugin's bound on its store (plugins/relaybus/src/rabbitmq_client.h).
constexpr size_t kMaxStoredAlerts = 1000;
constexpr size_t kCameras = 20;
constexpr size_t MiB = 1024 * 1024;

PrivateBroker& node()
{
    static PrivateBroker broker("backlog");
    return broker;
}

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new veltrona::test::PrivateBrokerEnvironment(node(), 60));

size_t backlogSize()
{
    const char* text = std::getenv("VELTRONA_BACKLOG_ALERTS");
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 ? size_t(value) : 100'000;
}

TEST(RelaybusBacklog, WaitsOnTheBrokerAndShowsEveryAlertOnce)
{
    ASSERT_TRUE(node().running()) << "the private broker did not start";
    const size_t alerts = backlogSize();
    const std::string queue = "relaybus_backlog";
    node().declareDurableQueue(queue);
    auto client = node().client();

    ShownAlerts shown(alerts);
    auto start = Clock::now();
    for (size_t i = 0; i < alerts; ++i)
        client->publish("", queue, alertJson(cameraUuid(i % kCameras), i));
    // Published without confirms: wait until the node has them all.
    pollUntil([&] { return client->messageCount(queue) >= alerts; }, 120s);
    ASSERT_EQ(client->messageCount(queue), alerts);
    std::cout << "[          ] " << alerts << " alerts published in " << secondsSince(start) << " s" << std::endl;

    PluginHost host(shown.sink());

    host.load(RELAYBUS_PLUGIN_PATH);
    const std::vector<std::string> cameras = cameraIds(kCameras);
    for (const std::string& camera: cameras)
        host.addCamera(camera);

    const std::map<std::string, std::string> settings = {
        {"veltrona.relaybus.pluginEnabled", "true"},
        {"veltrona.relaybus.rabbitmqUrl", node().url()},
        {"veltrona.relaybus.rabbitmqQueue", queue},
    };
    ResidentPeak resident;
    host.applySettings(settings);

    // No frames yet: the plugin fills its store, holds the next delivery
    // unacknowledged, and the broker (prefetch one) sends nothing more.
    const size_t waiting = alerts - kMaxStoredAlerts - 1;
    start = Clock::now();
    pollUntil([&] { return client->messageCount(queue) <= waiting; }, 120s, 10ms);
    ASSERT_LE(client->messageCount(queue), waiting) << "the plugin did not fill its store";
    std::cout << "[          ] store filled in " << secondsSince(start) << " s" << std::endl;
    // It stays that way while nobody shows alerts: watched for 3 s, or (as
    // without the bound, which took the whole backlog into memory at a few
    // thousand alerts a second) until it has taken 20,000 more.
    const size_t overrun = std::min<size_t>(20'000, waiting);
    size_t lowest = waiting;
    const auto watched = Clock::now();
    pollUntil(
        [&] {
            lowest = std::min<size_t>(lowest, client->messageCount(queue));
            return lowest <= waiting - overrun || (lowest >= waiting && secondsSince(watched) >= 3.0);
        },
        120s, 50ms);
    EXPECT_GE(lowest, waiting) << "the plugin took more than its store holds";
    const size_t fullGrowth = resident.growth();
    std::cout << "[          ] resident growth with the store full: " << fullGrowth / 1024 << " KiB" << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A thousand records of about a kilobyte, and buffers of the connection
    // and of the host.
    EXPECT_LT(fullGrowth, 12 * MiB);
#endif

    // A settings update replaces the consumer while the store is full, then
    // the broker cuts the connection: each time the held delivery goes back
    // to the queue and comes again to the next consumer.
    host.applySettings(settings);
    std::string output;
    ASSERT_EQ(node().ctl({"close_all_connections", "-p", PrivateBroker::vhost(), "backlog test"}, &output), 0)
        << output;
    client = node().client();  // the test's own went too

    // The agents show the alerts as fast as the test feeds them frames. They
    // got none since the store filled: a full store lets the alerts of
    // cameras whose agents take none go after 30 s, so this has to come
    // well before that.
    const double withoutFrames = secondsSince(start);
    std::cout << "[          ] no frames for " << withoutFrames << " s with the store full" << std::endl;
    start = Clock::now();
    ASSERT_TRUE(veltrona::test::feedUntil(host, cameras, [&] { return shown.total() >= alerts; }, start + 600s))
        << "shown in time: " << shown.total() << " (after " << withoutFrames << " s without frames)";
    for (const std::string& camera: cameras)
        host.pushFrames(camera, 100);
    std::cout << "[          ] " << alerts << " alerts shown in " << secondsSince(start) << " s" << std::endl;
    EXPECT_EQ(shown.irregularities(), "");

    // Every alert was acknowledged (the last acknowledgements may still be on
    // their way).
    pollUntil([&] { return client->messageCount(queue) == 0; }, 30s);
    EXPECT_EQ(client->messageCount(queue), 0U);
    // Reports: only the cut connection.
    for (const std::string& description: shown.diagnostics())
        EXPECT_NE(description.find("CONNECTION_FORCED"), std::string::npos) << description;

    const size_t growth = resident.growth();
    std::cout << "[          ] resident growth over the whole run: " << growth / 1024 << " KiB" << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(growth, 16 * MiB);
#endif
    host.unload();
    client->deleteQueue(queue);
}

} // namespace
