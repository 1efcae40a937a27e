// The plugin library loaded by path into the plugin host, polling an alert
// server run by the test.
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <veltrona/host/plugin_host.h>

#include <alert_documents.h>
#include <alert_server.h>
#include <host_lines.h>
#include <net.h>

namespace {

using namespace std::chrono_literals;
using veltrona::host::LineCollector;
using veltrona::host::PluginHost;
using veltrona::test::AlertServer;
using veltrona::test::alertDocument;
using veltrona::test::countOfType;
using veltrona::test::linesOfType;
using veltrona::test::parseLine;

constexpr char kCamera[] = "{0b7a6a3e-55f1-4d8e-9f43-8f1c2d3e4a5b}";
constexpr char kCameraId[] = "0b7a6a3e-55f1-4d8e-9f43-8f1c2d3e4a5b";

class RelaypollHostTest: public ::testing::Test
{
protected:
    RelaypollHostTest() { host.load(RELAYPOLL_PLUGIN_PATH); }

    // Feeds frames ten at a time until n object packets have come.
    bool feedUntilObjectPackets(size_t n)
    {
        return veltrona::test::feedUntil(host, kCamera, lines,
            [&](const auto& all) { return countOfType(all, "objectPacket") >= n; },
            std::chrono::steady_clock::now() + 20s);
    }

    AlertServer server;
    LineCollector lines;
    PluginHost host{lines.sink()};
};

TEST_F(RelaypollHostTest, ShowsListedAlertsOnTheirCameraAndDeletesThemAfterwards)
{
    EXPECT_EQ(host.sdkVersion(), "5.1.2 R2");
    EXPECT_STREQ(parseLine(host.pluginManifest())["id"].GetString(), "veltrona.relaypoll");
    EXPECT_STREQ(parseLine(host.engineManifest())["capabilities"].GetString(), "needUncompressedVideoFrames_bgr");

    server.serveAlert("/alerts/1", alertDocument(kCameraId, 1700000000000, "Left Object", true));
    server.serveAlert("/alerts/2", alertDocument(kCameraId, 1700000001000, "Speed", false));
    server.serveAlert("/alerts/9", alertDocument("5e5e5e5e-0000-0000-0000-000000000000", 1));
    server.listServedAlerts();

    host.addCamera(kCamera);
    host.applySettings({
        {"veltrona.relaypoll.pluginEnabled", "true"},
        {"veltrona.relaypoll.talvexURL", server.baseUrl()},
        {"veltrona.relaypoll.doRequestEverySec", "0"},
        {"veltrona.relaypoll.maxAlert", "5"},
        {"veltrona.relaypoll.saveDetectedObjects", "true"},
        {"veltrona.relaypoll.durationEventSec", "4"},
    });
    const std::string manifest = host.agentManifest(kCamera);
    EXPECT_NE(manifest.find(R"({"id":"veltrona.event.leftobject","name":"LeftObject")"), std::string::npos);

    ASSERT_TRUE(server.waitFor(
        [](const auto& requests)
        {
            for (const auto& request: requests)
            {
                if (request.target == "/alerts/2?")
                    return true;
            }
            return false;
        }));
    ASSERT_TRUE(feedUntilObjectPackets(2));

    // Both alerts shown on the camera, each as an object packet; only the
    // accepted one with an event.
    const auto objects = linesOfType(lines.lines(), "objectPacket");
    const auto events = linesOfType(lines.lines(), "eventPacket");
    ASSERT_EQ(events.size(), 1U);
    const auto event = parseLine(events[0]);
    EXPECT_STREQ(event["cameraId"].GetString(), kCamera);
    EXPECT_EQ(event["timestampUs"].GetInt64(), 1700000000000000);
    EXPECT_EQ(event["durationUs"].GetInt64(), 4000000);
    const auto& eventItem = event["items"][0];
    EXPECT_STREQ(eventItem["typeId"].GetString(), "veltrona.analitics.newEvent");
    EXPECT_STREQ(eventItem["caption"].GetString(), "Left Object");
    EXPECT_STREQ(eventItem["description"].GetString(), "\nAlertType: Left Object\nMatchedRules: rule-7\n");
    EXPECT_STREQ(eventItem["key"].GetString(), "Left Object");
    EXPECT_TRUE(eventItem["isActive"].GetBool());

    std::set<int64_t> timestamps;
    for (const auto& line: objects)
    {
        const auto packet = parseLine(line);
        EXPECT_STREQ(packet["cameraId"].GetString(), kCamera);
        EXPECT_EQ(packet["durationUs"].GetInt64(), 4000000);
        timestamps.insert(packet["timestampUs"].GetInt64());
        const auto& items = packet["items"];
        ASSERT_EQ(items.Size(), 2U); // The detection, then the alert's region.
        EXPECT_STREQ(items[0]["typeId"].GetString(), "veltrona.object.car");
        EXPECT_NEAR(items[0]["confidence"].GetDouble(), 0.87, 1e-6);
        EXPECT_NEAR(items[0]["boundingBox"]["x"].GetDouble(), 0.1, 1e-6);
        EXPECT_NEAR(items[0]["boundingBox"]["height"].GetDouble(), 0.6, 1e-6);
        EXPECT_STREQ(items[0]["attributes"][0]["name"].GetString(), "Car brand");
        EXPECT_STREQ(items[0]["attributes"][0]["value"].GetString(), "Toyota");
        const std::string regionType = items[1]["typeId"].GetString();
        EXPECT_TRUE(regionType == "veltrona.event.leftobject" || regionType == "veltrona.event.speed") << regionType;
        EXPECT_NEAR(items[1]["boundingBox"]["x"].GetDouble(), 0.05, 1e-6);
        EXPECT_NEAR(items[1]["boundingBox"]["width"].GetDouble(), 0.5, 1e-6);
        EXPECT_NEAR(items[1]["boundingBox"]["height"].GetDouble(), 0.8, 1e-6);
    }
    EXPECT_EQ(timestamps, (std::set<int64_t>{1700000000000000, 1700000001000000}));

    // Deleted on the server once shown, alert and video; the alert of the
    // unknown camera stays.
    ASSERT_TRUE(server.waitFor(
        [](const auto& requests)
        {
            size_t deletions = 0;
            for (const auto& request: requests)
                deletions += request.method == "DELETE" ? 1 : 0;
            return deletions >= 4;
        }));
    for (const std::string path: {"/alerts/1?", "/videos/alerts/1?", "/alerts/2?", "/videos/alerts/2?"})
        EXPECT_EQ(server.countRequests("DELETE", path), 1U) << path;
    EXPECT_EQ(server.countRequests("DELETE", "/alerts/9?"), 0U);
    EXPECT_GE(server.countRequests("GET", "/list?Order=1&MaxAlert=5"), 1U);
    EXPECT_TRUE(linesOfType(lines.lines(), "diagnosticEvent").empty());

    host.applySettings({{"veltrona.relaypoll.pluginEnabled", "false"}});
    host.unload();
}

TEST_F(RelaypollHostTest, ReportsAnUnreachableServerOnceAsAnEngineError)
{
    host.applySettings({
        {"veltrona.relaypoll.pluginEnabled", "true"},
        {"veltrona.relaypoll.talvexURL", "http://127.0.0.1:" + std::to_string(veltrona::test::freeLoopbackPort())},
        {"veltrona.relaypoll.doRequestEverySec", "0"},
    });
    ASSERT_TRUE(lines.waitForCount("diagnosticEvent", 1, 20s));
    const auto event = parseLine(linesOfType(lines.lines(), "diagnosticEvent")[0]);
    EXPECT_STREQ(event["source"].GetString(), "engine");
    EXPECT_STREQ(event["level"].GetString(), "error");
    EXPECT_STREQ(event["caption"].GetString(), "Error");
    EXPECT_STREQ(event["description"].GetString(), "Network error: Connection");
    host.unload();
    EXPECT_EQ(linesOfType(lines.lines(), "diagnosticEvent").size(), 1U);
}

// Settings updates stop and replace the poller while frames are fed, agent
// manifests are read and new alerts appear on the server: every alert is
// still shown on its camera and then deleted.
TEST_F(RelaypollHostTest, SettingsUpdatesWhileFramesFlowAndAlertsArrive)
{
    constexpr int kAlerts = 20;
    const std::map<std::string, std::string> base = {
        {"veltrona.relaypoll.pluginEnabled", "true"},
        {"veltrona.relaypoll.talvexURL", server.baseUrl()},
        {"veltrona.relaypoll.doRequestEverySec", "0"},
    };
    server.listServedAlerts();
    host.addCamera(kCamera);
    host.applySettings(base);

    std::atomic<bool> done{false};
    std::thread frames(
        [&]()
        {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            for (int i = 0; i < 1'000'000 && !done && std::chrono::steady_clock::now() < deadline; ++i)
            {
                host.pushFrames(kCamera, 1);
                if (i % 16 == 0)
                    host.agentManifest(kCamera);
            }
        });
    std::thread alerts(
        [&]()
        {
            for (int i = 0; i < kAlerts; ++i)
                server.serveAlert("/alerts/" + std::to_string(i), alertDocument(kCameraId, 1700000000000 + i));
        });
    for (int i = 0; i < 8; ++i)
    {
        auto settings = base;
        settings["veltrona.relaypoll.pluginEnabled"] = i == 3 ? "false" : "true";
        settings["veltrona.relaypoll.durationEventSec"] = std::to_string(3 + i % 2);
        settings["veltrona.relaypoll.saveRejectedEvents"] = i % 2 == 0 ? "true" : "false";
        host.applySettings(settings);
    }
    alerts.join();
    host.applySettings(base);

    const bool allDeleted = server.waitFor(
        [&](const auto& requests)
        {
            std::set<std::string> deleted;
            for (const auto& request: requests)
            {
                if (request.method == "DELETE" && request.target.rfind("/alerts/", 0) == 0)
                    deleted.insert(request.target);
            }
            return deleted.size() >= (size_t) kAlerts;
        },
        60s);
    done = true;
    frames.join();
    ASSERT_TRUE(allDeleted);

    std::set<int64_t> shown;
    for (const auto& line: linesOfType(lines.lines(), "objectPacket"))
        shown.insert(parseLine(line)["timestampUs"].GetInt64());
    for (int i = 0; i < kAlerts; ++i)
        EXPECT_EQ(shown.count((1700000000000 + i) * 1000), 1U) << "alert " << i;
    host.unload();
}

} // namespace
