// relaybus_plugin loaded by the plugin host against brokers that would have
// it take more memory than it should: one that ignores the prefetch and
// floods the consumer, and (the local test broker) alerts that fill the
// store, and alert documents over the size limit and at it. Each test measures the resident memory of its own
// process, so each runs in a process of its own (gtest_discover_tests).
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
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

constexpr char kNoVideoReason[] = "its device agent gets no video";
constexpr char kStoreFullReason[] =
    R"(the store of waiting alerts is full and this camera holds the most of it \(.*\))";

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

// The share of the store that each camera's waiting alerts may take.
constexpr size_t kShare = 100;

// "Dropped <count> alert(s) of camera <uuid>: <reason>" for the camera, and
// nothing else; the count.
std::optional<size_t> droppedCount(const std::string& report, const std::string& uuid, const std::string& reason)
{
    const std::regex text("Dropped ([1-9][0-9]*) alerts? of camera " + uuid + ": " + reason);
    std::smatch match;
    if (!std::regex_match(report, match, text))
        return std::nullopt;
    return std::stoul(match[1].str());
}

// Without the bound the plugin acknowledged everything the broker sent and
// kept every alert: 330,000 of them in 8 s, 219 MB. Now it takes every alert
// the broker sends and keeps each camera's newest 100 (the agents get no
// video yet); the rest go, told once per camera. The alerts are spread over
// twenty cameras.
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

    // No frames: the plugin takes the whole flood without pausing.
    ASSERT_TRUE(broker.waitFor([](const FloodingBroker::Counts& c) { return c.acked >= kAlerts; }, 120s))
        << broker.counts().acked << " of " << kAlerts << " acknowledged";
    const FloodingBroker::Counts settled = broker.counts();
    EXPECT_EQ(settled.acked, kAlerts);
    EXPECT_EQ(settled.rejected + settled.cancels, 0U);
    EXPECT_EQ(settled.connections, 1U) << "the connection was replaced";
    const size_t fullGrowth = resident.growth();
    report("resident growth with every camera's share full", fullGrowth);

    // The agents show their cameras' newest alerts, each once.
    const auto newest = [&](size_t i) { return i + kCameras * kShare >= kAlerts; };
    ASSERT_TRUE(veltrona::test::feedUntil(host, cameras, [&] { return shown.total() >= kCameras * kShare; },
        veltrona::test::Clock::now() + 120s))
        << shown.total() << " of " << kCameras * kShare << " shown";
    for (const std::string& camera: cameras)
        host.pushFrames(camera, 200);
    EXPECT_EQ(shown.total(), kCameras * kShare);
    for (size_t i = 0; i < kAlerts; ++i)
    {
        if (shown.timesShown(i) != (newest(i) ? 1U : 0U))
        {
            ADD_FAILURE() << "alert " << i << " shown " << shown.timesShown(i) << " times";
            break;
        }
    }

    // Each camera told once, at its first drop, as without video.
    const std::vector<std::string> reports = shown.diagnostics();
    for (size_t n = 0; n < kCameras; ++n)
    {
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
            [&](const std::string& text) { return droppedCount(text, cameraUuid(n), kNoVideoReason).has_value(); }),
            1) << "camera " << n;
    }
    EXPECT_EQ(reports.size(), kCameras);

    const size_t growth = resident.growth();
    report("resident growth over the whole run", growth);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Some 2000 records of about a kilobyte; the rest is buffers of the
    // connection and of the host. Without the bound the growth was about
    // 600 bytes for each of the 50,000 alerts.
    EXPECT_LT(fullGrowth, 12 * MiB);
    EXPECT_LT(growth, 16 * MiB);
#endif
}

// A store full of alerts of about 1 MiB each (64 MiB hold 63): ten cameras'
// on the local broker, then another camera's, all with agents.
class RelaybusFullStore: public ::testing::Test
{
protected:
    static constexpr char kOtherCameraId[] = "{0b6d2f4a-1c3e-4d5f-8a9b-7c6d5e4f3a2b}";
    static constexpr char kOtherCameraUuid[] = "0b6d2f4a-1c3e-4d5f-8a9b-7c6d5e4f3a2b";
    static constexpr size_t kCameras = 10;
    // Fewer than any of the ten cameras keeps of its seven.
    static constexpr size_t kOtherAlerts = 5;
    // The other camera's alerts have these indexes and up.
    static constexpr size_t kOtherFirst = 1000;

    // An alert whose record takes about 1 MiB: its matched rules, twice
    // (they are also in its description).
    static std::string largeAlert(const std::string& cameraUuid, size_t index)
    {
        std::string document = alertJson(cameraUuid, index);
        const std::string rules = R"("MatchedRules":"rule-7")";
        document.replace(document.find(rules), rules.size(),
            R"("MatchedRules":")" + std::string(512 * 1024, 'r') + "\"");
        return document;
    }

    void SetUp() override
    {
        queue = BrokerClient::uniqueName("relaybus_full_");
        broker.declareQueue(queue);
        host.load(RELAYBUS_PLUGIN_PATH);
        for (const std::string& camera: cameras)
            host.addCamera(camera);
        host.addCamera(kOtherCameraId);
        host.applySettings(settings(BrokerClient::url(), queue));
    }

    void TearDown() override
    {
        host.unload();
        broker.deleteQueue(queue);
    }

    // Publishes `perCamera` alerts of each of the ten cameras, by turns
    // (alert i of camera i % 10), and waits until the plugin took them.
    void fill(size_t perCamera)
    {
        for (size_t i = 0; i < perCamera * kCameras; ++i)
            broker.publish("", queue, largeAlert(cameraUuid(i % kCameras), i));
        waitUntilTaken();
    }

    void waitUntilTaken()
    {
        ASSERT_TRUE(veltrona::test::pollUntil([&] { return broker.messageCount(queue) == 0; }, 60s))
            << broker.messageCount(queue) << " alerts left on the broker";
    }

    // Publishes the other camera's alerts, lets the plugin take them, then
    // feeds the camera until they are shown; each must be shown once.
    void expectTheOtherCamerasAlertsShown()
    {
        for (size_t i = 0; i < kOtherAlerts; ++i)
            broker.publish("", queue, largeAlert(kOtherCameraUuid, kOtherFirst + i));
        waitUntilTaken();
        ASSERT_TRUE(feedUntil(host, kOtherCameraId,
            [&] { return shown.total() >= kOtherAlerts; }, 60s)) << shown.total() << " shown";
        host.pushFrames(kOtherCameraId, 100);
        for (size_t i = 0; i < kOtherAlerts; ++i)
            EXPECT_EQ(shown.timesShown(kOtherFirst + i), 1U) << i;
        EXPECT_EQ(shown.total(), kOtherAlerts);
    }

    BrokerClient broker;
    std::string queue;
    const std::vector<std::string> cameras = cameraIds(kCameras);
    ShownAlerts shown{kOtherFirst + kOtherAlerts};
    PluginHost host{shown.sink()};
};

// Records of cameras whose agents are gone would be dropped if they arrived
// now: a full store lets them go first, untold, before any camera with an
// agent loses an alert.
TEST_F(RelaybusFullStore, DropsTheAlertsOfCamerasWithoutAnAgentFirst)
{
    fill(6);
    for (const std::string& camera: cameras)
        ASSERT_TRUE(host.removeCamera(camera));
    expectTheOtherCamerasAlertsShown();
    EXPECT_EQ(shown.diagnostics(), std::vector<std::string>{});
}

// A full store lets the camera that holds the most lose its oldest waiting
// alert, told as a full store; every camera keeps its newest, and another
// camera's alerts are shown as they come. Before, a full store made the
// consumer wait, and every other camera's alerts waited behind it.
TEST_F(RelaybusFullStore, TheCameraThatHoldsTheMostGivesWay)
{
    fill(7);
    expectTheOtherCamerasAlertsShown();

    // Each of the ten cameras shows its newest alerts, as many as the store
    // kept of it.
    for (const std::string& camera: cameras)
        host.pushFrames(camera, 100);
    size_t kept = 0;
    for (size_t n = 0; n < kCameras; ++n)
    {
        bool older = true;
        for (size_t i = n; i < 7 * kCameras; i += kCameras)
        {
            const size_t times = shown.timesShown(i);
            EXPECT_LE(times, 1U) << i;
            EXPECT_FALSE(times == 0 && !older) << "camera " << n << " lost alert " << i << " but kept an older one";
            older = times == 0 && older;
            kept += times;
        }
    }
    // 64 MiB hold 63 records of about 1 MiB: 7 of the ten cameras' 70 went,
    // then one for the other camera's first, and one for each of the others
    // that came before its agent began to take them.
    std::cout << "[          ] kept " << kept << " of the ten cameras' 70 alerts" << std::endl;
    EXPECT_GE(kept, 63U - kOtherAlerts);
    EXPECT_LE(kept, 62U);

    // Each camera that lost alerts is told so once, as a full store.
    std::set<size_t> told;
    for (const std::string& text: shown.diagnostics())
    {
        size_t n = 0;
        while (n < kCameras && !droppedCount(text, cameraUuid(n), kStoreFullReason))
            ++n;
        EXPECT_LT(n, kCameras) << text;
        EXPECT_TRUE(told.insert(n).second) << "told twice: " << text;
    }
    for (size_t n = 0; n < kCameras; ++n)
    {
        size_t lost = 0;
        for (size_t i = n; i < 7 * kCameras; i += kCameras)
            lost += shown.timesShown(i) == 0 ? 1 : 0;
        EXPECT_EQ(told.count(n), lost != 0 ? 1U : 0U) << "camera " << n;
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
