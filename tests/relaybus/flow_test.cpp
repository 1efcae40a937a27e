// relaybus_plugin loaded by the plugin host against brokers that would have
// it take more memory than it should: one that ignores the prefetch and
// floods the consumer, one whose alerts fill the store with those of cameras
// that cannot take them, and (the local test broker) alert documents over
// the size limit and at it. Each test measures the resident memory of its own
// process, so each runs in a process of its own (gtest_discover_tests).
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <broker_client.h>
#include <flooding_broker.h>
#include <host_lines.h>
#include <process.h>
#include <waiting.h>
#include <veltrona/host/plugin_host.h>
#include <veltrona/storage/alert_reader.h>

#include "flow_support.h"

namespace {

using namespace std::chrono_literals;
using relaybus_test::alertJson;
using relaybus_test::cameraIds;
using relaybus_test::cameraUuid;
using relaybus_test::ShownAlerts;
using veltrona::test::ResidentPeak;
using veltrona::host::PluginHost;
using veltrona::test::BrokerClient;
using veltrona::test::FloodingBroker;

constexpr char kCameraId[] = "{8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18}";
constexpr char kCameraUuid[] = "8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18";

// The plugin's bounds (plugins/relaybus/src/rabbitmq_client.h and the
// in-channel): the records of the store, and the deliveries held
// unacknowledged.
constexpr size_t kMaxStoredAlerts = 1000;
constexpr size_t kMaxHeld = 2;

constexpr size_t MiB = 1024 * 1024;

std::map<std::string, std::string> settings(const std::string& url, const std::string& queue)
{
    return {
        {"veltrona.relaybus.pluginEnabled", "true"},
        {"veltrona.relaybus.rabbitmqUrl", url},
        {"veltrona.relaybus.rabbitmqQueue", queue},
        {"veltrona.relaybus.saveDetectedObjects", "true"},
    };
}

// Feeds frames to the camera until `done` holds or the timeout passes.
bool feedUntil(PluginHost& host, const std::string& cameraId, const std::function<bool()>& done,
    std::chrono::seconds timeout)
{
    return veltrona::test::feedUntil(host, {cameraId}, done, veltrona::test::Clock::now() + timeout);
}

void report(const char* what, size_t bytes)
{
    std::cout << "[          ] " << what << ": " << bytes / 1024 << " KiB" << std::endl;
}

// Without the bound the plugin acknowledged everything the broker sent and
// kept every alert: 330,000 of them in 8 s, 219 MB. Now it takes the store's
// worth, holds what comes next unacknowledged, cancels the consumer, returns
// what was still under way, and consumes again as the agents empty the
// store; every alert is shown once in the end. The alerts are spread over
// twenty cameras, each of which holds 50 of the full store, half its share.
TEST(RelaybusFlow, ABrokerThatIgnoresThePrefetchCannotFillTheMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr size_t kAlerts = 10'000;
#else
    constexpr size_t kAlerts = 50'000;
#endif
    constexpr size_t kCameras = 20;
    std::vector<std::string> messages;
    for (size_t i = 0; i < kAlerts; ++i)
        messages.push_back(alertJson(cameraUuid(i % kCameras), i));
    FloodingBroker broker(std::move(messages));
    ShownAlerts shown(kAlerts);
    PluginHost host(shown.sink());
    host.load(RELAYBUS_PLUGIN_PATH);
    const std::vector<std::string> cameras = cameraIds(kCameras);
    for (const std::string& camera: cameras)
        host.addCamera(camera);

    ResidentPeak resident;
    host.applySettings(settings(broker.url(), "flooded"));

    // No frames yet: the store fills and the broker is told to stop. Either
    // the consumer is cancelled with no more than the held deliveries left
    // unacknowledged, or (as without the bound) everything went out.
    ASSERT_TRUE(broker.waitFor(
        [](const FloodingBroker::Counts& c) {
            return c.consumes > 0 && c.unacked <= kMaxHeld && (!c.consuming || c.ready == 0);
        },
        60s)) << "the broker did not settle";
    const FloodingBroker::Counts settled = broker.counts();
    std::cout << "[          ] while the store is full: " << settled.acked << " acknowledged, " << settled.unacked
              << " held, " << settled.rejected << " returned, " << settled.cancels << " cancels" << std::endl;
    EXPECT_EQ(settled.acked, kMaxStoredAlerts);
    EXPECT_EQ(settled.cancels, 1U);
    EXPECT_FALSE(settled.consuming);
    const size_t fullGrowth = resident.growth();
    report("resident growth with the store full", fullGrowth);

    // The agents take the alerts: every one is shown once.
    ASSERT_TRUE(veltrona::test::feedUntil(host, cameras, [&] { return shown.total() >= kAlerts; },
        veltrona::test::Clock::now() + 180s))
        << shown.total() << " of " << kAlerts << " shown; broker: " << broker.counts().acked << " acknowledged";
    for (const std::string& camera: cameras)
        host.pushFrames(camera, 200);
    EXPECT_EQ(shown.irregularities(), "");
    // The last acknowledgements may still be on their way.
    EXPECT_TRUE(broker.waitFor([](const FloodingBroker::Counts& c) { return c.acked >= kAlerts; }, 30s));
    const FloodingBroker::Counts end = broker.counts();
    EXPECT_EQ(end.acked, kAlerts);
    EXPECT_EQ(end.ready + end.unacked, 0U);
    // It consumed again after the cancel.
    EXPECT_GE(end.consumes, 2U);
    EXPECT_EQ(end.connections, 1U) << "the connection was replaced";
    EXPECT_TRUE(shown.diagnostics().empty());
    const size_t growth = resident.growth();
    report("resident growth over the whole run", growth);
    std::cout << "[          ] deliveries " << end.delivered << ", returned " << end.rejected << ", cancels "
              << end.cancels << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The store holds some 1000 records of about a kilobyte; the rest is
    // buffers of the connection and of the host. Without the bound the
    // growth was about 600 bytes for each of the 50,000 alerts.
    EXPECT_LT(fullGrowth, 12 * MiB);
    EXPECT_LT(growth, 16 * MiB);
#endif
}

// A broker whose first 1000 alerts belong to ten cameras, each its whole
// share of 100, and the next ten to another camera, all of them with agents:
// the store is full of the ten cameras' alerts until their agents take them
// or they go.
class RelaybusFullStore: public ::testing::Test
{
protected:
    static constexpr char kOtherCameraId[] = "{0b6d2f4a-1c3e-4d5f-8a9b-7c6d5e4f3a2b}";
    static constexpr char kOtherCameraUuid[] = "0b6d2f4a-1c3e-4d5f-8a9b-7c6d5e4f3a2b";

    static std::vector<std::string> messages()
    {
        std::vector<std::string> messages;
        for (size_t i = 0; i < kMaxStoredAlerts; ++i)
            messages.push_back(alertJson(cameraUuid(i % 10), i));
        for (size_t i = 0; i < 10; ++i)
            messages.push_back(alertJson(kOtherCameraUuid, kMaxStoredAlerts + i));
        return messages;
    }

    RelaybusFullStore()
    {
        host.load(RELAYBUS_PLUGIN_PATH);
        for (const std::string& camera: cameras)
            host.addCamera(camera);
        host.addCamera(kOtherCameraId);
    }

    ~RelaybusFullStore() override { host.unload(); }

    // Feeds the other camera until its ten alerts are shown; each must be
    // shown once, and nothing else.
    void expectTheOtherCamerasAlertsShown(std::chrono::seconds timeout)
    {
        ASSERT_TRUE(feedUntil(host, kOtherCameraId, [&] { return shown.total() >= 10; }, timeout))
            << shown.total() << " shown";
        host.pushFrames(kOtherCameraId, 100);
        for (size_t i = 0; i < 10; ++i)
            EXPECT_EQ(shown.timesShown(kMaxStoredAlerts + i), 1U) << i;
        EXPECT_EQ(shown.total(), 10U);
    }

    FloodingBroker broker{messages()};
    const std::vector<std::string> cameras = cameraIds(10);
    ShownAlerts shown{kMaxStoredAlerts + 10};
    PluginHost host{shown.sink()};
};

// Records of cameras whose agents are gone wait in the store for agents of
// those cameras; once they fill it, they would keep every other camera's
// alerts on the broker for good. A full store lets them go (they would be
// dropped on arrival now), and the other camera's alerts come in.
TEST_F(RelaybusFullStore, DropsTheAlertsOfCamerasWithoutAnAgent)
{
    host.applySettings(settings(broker.url(), "flooded"));
    ASSERT_TRUE(broker.waitFor(
        [](const FloodingBroker::Counts& c) { return c.acked >= kMaxStoredAlerts && c.unacked > 0; }, 60s));
    for (const std::string& camera: cameras)
        ASSERT_TRUE(host.removeCamera(camera));

    expectTheOtherCamerasAlertsShown(60s);
    EXPECT_TRUE(broker.waitFor([](const FloodingBroker::Counts& c) { return c.acked == kMaxStoredAlerts + 10; },
        30s));
}

// The same with ten cameras whose agents get no video: once none of a
// camera's alerts has been taken for 30 s, a full store lets them go, and
// the camera is reported. Before, they held the store, and every other
// camera's alerts waited on the broker, for good.
TEST_F(RelaybusFullStore, DropsTheAlertsOfCamerasWhoseAgentsTakeNone)
{
    const auto start = veltrona::test::Clock::now();
    host.applySettings(settings(broker.url(), "flooded"));
    expectTheOtherCamerasAlertsShown(120s);
    const double after = veltrona::test::secondsSince(start);
    std::cout << "[          ] the other camera's alerts shown after " << after << " s" << std::endl;
    // Not before the ten cameras' first alerts had waited 30 s untaken.
    EXPECT_GE(after, 30.0);

    // The cameras whose first alerts came first went first; the store had
    // room again once they were gone, and kept the others' alerts (on a slow
    // machine the ten cameras' first alerts come over a few seconds).
    std::set<size_t> dropped;
    for (const std::string& report: shown.diagnostics())
    {
        size_t n = 0;
        while (n < 10 && report != "Dropped 100 alerts of camera " + cameraUuid(n) + ": its device agent gets no video")
            ++n;
        EXPECT_LT(n, 10U) << report;
        EXPECT_TRUE(dropped.insert(n).second) << "reported twice: " << report;
    }
    EXPECT_FALSE(dropped.empty());
    std::cout << "[          ] " << dropped.size() << " of the ten cameras dropped" << std::endl;
    for (size_t n = 0; n < 10; ++n)
    {
        host.pushFrames(cameras[n], 100);
        size_t shownOfCamera = 0;
        for (size_t i = n; i < kMaxStoredAlerts; i += 10)
            shownOfCamera += shown.timesShown(i);
        EXPECT_EQ(shownOfCamera, dropped.count(n) != 0 ? 0U : 10U) << "camera " << n;
    }
}

class RelaybusLargeAlerts: public ::testing::Test
{
protected:
    void SetUp() override
    {
        queue = BrokerClient::uniqueName("relaybus_large_");
        broker.declareQueue(queue);
        host.load(RELAYBUS_PLUGIN_PATH);
        host.addCamera(kCameraId);
    }

    void TearDown() override
    {
        host.unload();
        broker.deleteQueue(queue);
    }

    BrokerClient broker;
    std::string queue;
    ShownAlerts shown{4};
    PluginHost host{shown.sink()};
};

// Bodies over the limit are dropped by the size their content header
// announces: acknowledged, their frames skipped as they stream in, reported
// once. Before, the plugin buffered the whole body, then copied it several
// times.
TEST_F(RelaybusLargeAlerts, AnOversizedAlertIsDroppedUnreadReportedOnceAndTheNextIsShown)
{
    {
        const std::string huge(64 * MiB, 'x');
        broker.publish("", queue, huge);
        broker.publish("", queue, std::string(veltrona::storage::kMaxAlertDocumentSize + 1, ' ') + "{}");
    }
    broker.publish("", queue, alertJson(kCameraUuid, 0));
    // Published without confirms: wait until the broker has them all.
    veltrona::test::pollUntil([&] { return broker.messageCount(queue) >= 3; }, 30s);
    ASSERT_EQ(broker.messageCount(queue), 3U);

    ResidentPeak resident;
    host.applySettings(settings(BrokerClient::url(), queue));
    ASSERT_TRUE(feedUntil(host, kCameraId, [&] { return shown.total() >= 1; }, 60s)) << "the alert was not shown";
    host.pushFrames(kCameraId, 100);
    EXPECT_EQ(shown.total(), 1U);
    EXPECT_EQ(shown.diagnostics(), std::vector<std::string>{veltrona::storage::kOversizedAlertReport});
    // All three were acknowledged.
    EXPECT_EQ(broker.messageCount(queue), 0U);

    const size_t growth = resident.growth();
    report("resident growth while 68 MiB of oversized bodies streamed in", growth);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(growth, 16 * MiB);
#endif
}

// The largest document that is read, made of the shape that cost most: a
// "Detected" array of tiny elements. It is shown with the first detections
// only, and the process grows by a small multiple of its size (before: some
// 475 MB for 4 MB).
TEST_F(RelaybusLargeAlerts, TheLargestAlertOfTinyDetectionsCostsASmallMultipleOfItsSize)
{
    std::string document = alertJson(kCameraUuid, 0);
    const std::string detected = R"("Detected":[)";
    const size_t at = document.find(detected) + detected.size();
    const size_t room = veltrona::storage::kMaxAlertDocumentSize - document.size();
    std::string tiny;
    tiny.reserve(room);
    while (tiny.size() + 2 <= room)
        tiny += "0,";
    document.insert(at, tiny);
    ASSERT_EQ(document.size(), veltrona::storage::kMaxAlertDocumentSize - room % 2);
    broker.publish("", queue, document);
    document = std::string();

    ResidentPeak resident;
    host.applySettings(settings(BrokerClient::url(), queue));
    ASSERT_TRUE(feedUntil(host, kCameraId, [&] { return shown.total() >= 1; }, 60s)) << "the alert was not shown";
    EXPECT_TRUE(shown.diagnostics().empty());
    // The detections up to the cap, and the alert's region.
    EXPECT_EQ(shown.lastPacketItems(), veltrona::storage::kMaxDetections + 1);

    const size_t growth = resident.growth();
    report("resident growth for one alert of 4 MiB", growth);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(growth, 32 * MiB);
#endif
}

} // namespace
