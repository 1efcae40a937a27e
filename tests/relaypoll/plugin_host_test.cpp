// The plugin library loaded by path into the plugin host, polling an alert
// server run by the test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <veltrona/host/plugin_host.h>
#include <veltrona/storage/alert_reader.h>

#include <alert_documents.h>
#include <alert_server.h>
#include <host_lines.h>
#include <net.h>

namespace veltrona::test {

void PrintTo(AlertServer::Bodies bodies, std::ostream* out)
{
    switch (bodies)
    {
        case AlertServer::Bodies::none: *out << "None"; return;
        case AlertServer::Bodies::length: *out << "ContentLength"; return;
        case AlertServer::Bodies::chunked: *out << "Chunked"; return;
    }
}

} // namespace veltrona::test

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

// Whether and how every answer of the alert server carries a body.
std::string bodiesName(AlertServer::Bodies bodies)
{
    return ::testing::PrintToString(bodies);
}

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

// Whether the server has received a request with this method and target.
std::function<bool(const std::vector<veltrona::test::RecordedRequest>&)> received(
    const std::string& method, const std::string& target, size_t times = 1)
{
    return [=](const auto& requests)
    {
        size_t count = 0;
        for (const auto& request: requests)
            count += request.method == method && request.target == target ? 1 : 0;
        return count >= times;
    };
}

// The object packets shown per alert timestamp (in microseconds).
std::map<int64_t, int> shownPerTimestamp(const std::vector<std::string>& lines)
{
    std::map<int64_t, int> shown;
    for (const auto& line: linesOfType(lines, "objectPacket"))
        ++shown[parseLine(line)["timestampUs"].GetInt64()];
    return shown;
}

// A settings update replaces the poller; the new one forgets nothing of the
// alerts that the one before stored and has not deleted yet. Alerts appear
// one after another; each is stored, then listed again by new pollers while
// it waits to be shown (sometimes while its agent takes it), and must still
// be shown once and deleted once, alert and video, without a failed
// deletion. The server answers a DELETE of what it no longer has with 404.
TEST_F(RelaypollHostTest, EveryAlertIsShownAndDeletedOnceAcrossManySettingsUpdates)
{
    constexpr int kRounds = 20;
    constexpr int64_t kFirstMs = 1700000000000;
    server.deleteOnlyServed();
    server.listServedAlerts();
    host.addCamera(kCamera);
    int updates = 0;
    const auto update =
        [&]()
        {
            ++updates;
            host.applySettings({
                {"veltrona.relaypoll.pluginEnabled", "true"},
                {"veltrona.relaypoll.talvexURL", server.baseUrl()},
                {"veltrona.relaypoll.doRequestEverySec", "0"},
                {"veltrona.relaypoll.durationEventSec", std::to_string(3 + updates % 2)},
            });
        };
    const std::string listTarget = "/list?Order=1&MaxAlert=10";
    const auto listed = [&]() { return server.countRequests("GET", listTarget); };
    update();

    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string target = "/alerts/" + std::to_string(round) + "?";
        const int64_t timestampUs = (kFirstMs + round) * 1000;
        server.serveAlert("/alerts/" + std::to_string(round), alertDocument(kCameraId, kFirstMs + round));
        ASSERT_TRUE(server.waitFor(received("GET", target))) << "the alert is never fetched";
        // Stored once the cycle that fetched it has ended, that is when the
        // next one lists.
        const size_t fetchedAt = listed();
        ASSERT_TRUE(server.waitFor(received("GET", listTarget, fetchedAt + 1)));

        // A new poller runs a whole cycle while the alert waits to be shown:
        // the old one has ended, so two more list requests mean that the new
        // one has ended a cycle.
        update();
        const size_t before = listed();
        ASSERT_TRUE(server.waitFor(received("GET", listTarget, before + 2))) << "the new poller does not list";

        // Then more pollers, one after the other, while frames flow and the
        // agent shows the alert.
        std::atomic<bool> shown{false};
        std::thread frames(
            [&]()
            {
                shown = veltrona::test::feedUntil(host, kCamera, lines,
                    [&](const auto& all) { return veltrona::test::hasObjectPacketAt(all, timestampUs); },
                    std::chrono::steady_clock::now() + 30s, 1);
            });
        for (int i = 0; i < 3; ++i)
            update();
        frames.join();
        ASSERT_TRUE(shown) << "the alert is never shown";
    }

    // Every alert deleted, alert and video.
    for (int round = 0; round < kRounds; ++round)
    {
        ASSERT_TRUE(server.waitFor(received("DELETE", "/videos/alerts/" + std::to_string(round) + "?")))
            << "alert " << round << " is not deleted";
    }
    // A copy stored twice would be shown by the next frames and then deleted
    // a second time: give it the frames and a cycle to do so.
    host.pushFrames(kCamera, 10 * (kRounds + 1));
    const size_t before = listed();
    ASSERT_TRUE(server.waitFor(received("GET", listTarget, before + 2)));

    EXPECT_GE(updates, 4 * kRounds);
    const auto shown = shownPerTimestamp(lines.lines());
    EXPECT_EQ(shown.size(), (size_t) kRounds);
    for (int round = 0; round < kRounds; ++round)
    {
        const std::string name = std::to_string(round);
        EXPECT_EQ(shown.count((kFirstMs + round) * 1000) ? shown.at((kFirstMs + round) * 1000) : 0, 1)
            << "alert " << name << " shown";
        EXPECT_EQ(server.countRequests("DELETE", "/videos/alerts/" + name + "?"), 1U) << "video " << name;
        // Twice only when a settings update cut the first one short.
        EXPECT_LE(server.countRequests("DELETE", "/alerts/" + name + "?"), 2U) << "alert " << name;
    }
    EXPECT_EQ(linesOfType(lines.lines(), "diagnosticEvent"), std::vector<std::string>{});
    host.unload();
}

// A settings update stops the poller while a DELETE waits for its answer.
// The server may have done the deletion already (and answers late) or not:
// either way the next poller finishes the alert's deletion, the video is
// deleted too, and no false error is reported; also when the server's
// answers, its 404 among them, carry a body.
TEST_F(RelaypollHostTest, ADeletionCutShortBySettingsUpdateIsFinishedByTheNextPoller)
{
    struct Case
    {
        std::string name;
        std::string held;           //< The DELETE target whose answer waits.
        bool deletedBeforeHolding;  //< The deletion took effect before the wait.
        size_t alertDeletes;        //< DELETE requests of the alert in the end.
        size_t videoDeletes;        //< DELETE requests of the video in the end.
    };
    const std::vector<Case> cases = {
        {"alert deleted, answer late", "/alerts/1?", true, 2, 1},
        {"alert not deleted yet", "/alerts/1?", false, 2, 1},
        {"video deleted, answer late", "/videos/alerts/1?", true, 1, 2},
        {"video not deleted yet", "/videos/alerts/1?", false, 1, 2},
    };
    for (const AlertServer::Bodies bodies:
        {AlertServer::Bodies::none, AlertServer::Bodies::length, AlertServer::Bodies::chunked})
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.name + ", bodies: " + bodiesName(bodies));
        // Declared first: the server's hook uses them until the server ends.
        std::promise<void> heldPromise;
        std::future<void> held = heldPromise.get_future();
        std::promise<void> releasePromise;
        std::shared_future<void> release = releasePromise.get_future().share();
        std::atomic<bool> holding{true};

        AlertServer server;
        LineCollector lines;
        PluginHost host{lines.sink()};
        host.load(RELAYPOLL_PLUGIN_PATH);
        server.answerWithBodies(bodies);
        server.deleteOnlyServed();
        server.serveAlert("/alerts/1", alertDocument(kCameraId, 1700000000000));
        server.listServedAlerts();
        const auto hold =
            [&, release](const veltrona::test::RecordedRequest& request)
            {
                if (request.method != "DELETE" || request.target != testCase.held || !holding.exchange(false))
                    return;
                heldPromise.set_value();
                release.wait_for(30s);
            };
        if (testCase.deletedBeforeHolding)
            server.setBeforeSending(hold);
        else
            server.setBeforeAnswer(hold);

        const std::map<std::string, std::string> settings = {
            {"veltrona.relaypoll.pluginEnabled", "true"},
            {"veltrona.relaypoll.talvexURL", server.baseUrl()},
            {"veltrona.relaypoll.doRequestEverySec", "0"},
        };
        host.addCamera(kCamera);
        host.applySettings(settings);
        const bool shown = veltrona::test::feedUntil(host, kCamera, lines,
            [](const auto& all) { return countOfType(all, "objectPacket") != 0; },
            std::chrono::steady_clock::now() + 20s);
        const bool wasHeld = shown && held.wait_for(20s) == std::future_status::ready;
        if (wasHeld)
            host.applySettings(settings); //< Stops the poller in the middle of the DELETE.
        const bool retried = wasHeld && server.waitFor(received("DELETE", testCase.held, 2));
        releasePromise.set_value();
        ASSERT_TRUE(shown) << "the alert is never shown";
        ASSERT_TRUE(wasHeld) << "the DELETE never comes";
        ASSERT_TRUE(retried) << "the cut DELETE is never sent again";

        // The cycle after the retry has begun: the retry's cycle is over.
        const size_t lists = server.countRequests("GET", "/list?Order=1&MaxAlert=10");
        ASSERT_TRUE(server.waitFor(received("GET", "/list?Order=1&MaxAlert=10", lists + 2)));
        EXPECT_EQ(server.countRequests("DELETE", "/alerts/1?"), testCase.alertDeletes);
        EXPECT_EQ(server.countRequests("DELETE", "/videos/alerts/1?"), testCase.videoDeletes);
        EXPECT_EQ(linesOfType(lines.lines(), "objectPacket").size(), 1U);
        EXPECT_EQ(linesOfType(lines.lines(), "diagnosticEvent"), std::vector<std::string>{});
        host.unload();
    }
}

// An alert whose document is larger than the alert reader takes is passed
// over with its report (once per 300 s), and the alerts after it are shown
// and deleted on every cycle, also by the pollers that settings updates
// make. The large alert is neither deleted nor fetched again while listed.
TEST_F(RelaypollHostTest, AnOversizedAlertIsPassedOverWhileTheOthersAreShownAndDeleted)
{
    constexpr size_t kLimit = veltrona::storage::kMaxAlertDocumentSize;
    constexpr int64_t kFirstMs = 1700000000000;
    const std::string listTarget = "/list?Order=1&MaxAlert=10";
    server.deleteOnlyServed();
    // Listed in this order.
    server.serveAlert("/alerts/1", alertDocument(kCameraId, kFirstMs + 1));
    server.serveAlert("/alerts/2", veltrona::test::paddedTo(alertDocument(kCameraId, kFirstMs + 2), kLimit + 1));
    server.serveAlert("/alerts/3", veltrona::test::paddedTo(alertDocument(kCameraId, kFirstMs + 3), kLimit));
    server.listServedAlerts();
    host.addCamera(kCamera);
    const auto update =
        [&]()
        {
            host.applySettings({
                {"veltrona.relaypoll.pluginEnabled", "true"},
                {"veltrona.relaypoll.talvexURL", server.baseUrl()},
                {"veltrona.relaypoll.doRequestEverySec", "0"},
            });
        };
    update();
    ASSERT_TRUE(feedUntilObjectPackets(2));
    ASSERT_TRUE(server.waitFor(received("DELETE", "/videos/alerts/1?")));
    ASSERT_TRUE(server.waitFor(received("DELETE", "/videos/alerts/3?")));

    // A later alert, listed after the large one, on a later cycle of a new
    // poller.
    update();
    server.serveAlert("/alerts/4", alertDocument(kCameraId, kFirstMs + 4));
    ASSERT_TRUE(feedUntilObjectPackets(3));
    ASSERT_TRUE(server.waitFor(received("DELETE", "/videos/alerts/4?")));
    const size_t lists = server.countRequests("GET", listTarget);
    ASSERT_TRUE(server.waitFor(received("GET", listTarget, lists + 2)));

    std::map<int64_t, int> expected;
    for (const int i: {1, 3, 4})
        expected[(kFirstMs + i) * 1000] = 1;
    EXPECT_EQ(shownPerTimestamp(lines.lines()), expected);
    EXPECT_EQ(server.countRequests("GET", "/alerts/2?"), 1U);
    EXPECT_EQ(server.countRequests("DELETE", "/alerts/2?"), 0U);
    const auto reports = linesOfType(lines.lines(), "diagnosticEvent");
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_STREQ(parseLine(reports[0])["description"].GetString(), veltrona::storage::kOversizedAlertReport);
    host.unload();
}

class RelaypollBodiesTest: public RelaypollHostTest, public ::testing::WithParamInterface<AlertServer::Bodies>
{
};

// A server that sends a body with every answer, whatever its status and the
// request, drives the plugin exactly as one that sends none: each alert is
// shown once and deleted, alert and video; the errors are named by their
// status; an alert whose GET fails for a while (the server is writing it) is
// fetched again and shown once it is there.
TEST_P(RelaypollBodiesTest, AServerThatAnswersWithABodyDrivesThePluginAsOneWithout)
{
    constexpr int64_t kFirstMs = 1700000000000;
    const std::string listTarget = "/list?Order=1&MaxAlert=10";
    server.answerWithBodies(GetParam());
    server.setList("", 500);
    host.addCamera(kCamera);
    host.applySettings({
        {"veltrona.relaypoll.pluginEnabled", "true"},
        {"veltrona.relaypoll.talvexURL", server.baseUrl()},
        {"veltrona.relaypoll.doRequestEverySec", "0"},
    });
    const auto reported = [&](const std::string& text)
    {
        return lines.waitFor(
            [&](const auto& all)
            {
                const auto reports = veltrona::test::diagnostics(all);
                return std::find(reports.begin(), reports.end(), text) != reports.end();
            },
            20s);
    };
    ASSERT_TRUE(reported("Network error: Status 500"));

    server.serveAlert("/alerts/1", alertDocument(kCameraId, kFirstMs + 1));
    server.serveAlert("/alerts/2", alertDocument(kCameraId, kFirstMs + 2));
    server.setGetStatus("/alerts/2?", 503);
    server.setDeleteStatus("/videos/alerts/1?", 404);
    server.listServedAlerts();
    ASSERT_TRUE(reported("Network error: Status 503"));
    ASSERT_TRUE(feedUntilObjectPackets(1));
    ASSERT_TRUE(reported("Network delete error: Status 404"));

    server.setGetStatus("/alerts/2?", 200);
    ASSERT_TRUE(feedUntilObjectPackets(2));
    ASSERT_TRUE(server.waitFor(received("DELETE", "/videos/alerts/2?")));
    // A copy stored twice would be shown by the next frames and deleted a
    // second time: give it the frames and a cycle to do so.
    host.pushFrames(kCamera, 30);
    const size_t lists = server.countRequests("GET", listTarget);
    ASSERT_TRUE(server.waitFor(received("GET", listTarget, lists + 2)));

    EXPECT_EQ(shownPerTimestamp(lines.lines()),
        (std::map<int64_t, int>{{(kFirstMs + 1) * 1000, 1}, {(kFirstMs + 2) * 1000, 1}}));
    for (const std::string path: {"/alerts/1?", "/videos/alerts/1?", "/alerts/2?", "/videos/alerts/2?"})
        EXPECT_EQ(server.countRequests("DELETE", path), 1U) << path;
    EXPECT_EQ(server.countRequests("GET", "/alerts/1?"), 1U);
    EXPECT_GE(server.countRequests("GET", "/alerts/2?"), 2U);
    EXPECT_EQ(veltrona::test::diagnostics(lines), (std::vector<std::string>{
        "Network error: Status 500", "Network error: Status 503", "Network delete error: Status 404"}));
    host.unload();
}

INSTANTIATE_TEST_SUITE_P(Bodies, RelaypollBodiesTest,
    ::testing::Values(AlertServer::Bodies::none, AlertServer::Bodies::length, AlertServer::Bodies::chunked),
    [](const auto& info) { return bodiesName(info.param); });

// How a raw answer is made from a body.
using Framing = std::function<std::string(const std::string& body)>;

using veltrona::test::chunked;
using veltrona::test::sized;

// Answers as alert servers write them that a lenient HTTP/1.1 client reads
// (cpp-httplib does): the alert is shown and deleted, also when the
// deletions' answers carry a body. Answers whose body framing is ambiguous or
// that are no HTTP/1.x answer are refused with their report, and no alert is
// read from them; an error status is reported by its number, with or without
// a page. A status stands once the head is read: a deletion's 200 or an error
// status whose body is beyond the bound of unused bodies or cut short by the
// close is what its status says; only a body that is used must come whole.
// Every answer of the raw server, list, alert and deletions, is framed the
// same way.
TEST(RelaypollRawAnswers, AreReadLenientlyByTheirStatusButNeverWithAmbiguousFraming)
{
    struct Case
    {
        std::string name;
        Framing frame;
        std::string report; //< Empty: the alert is read, shown and deleted.
    };
    const std::string interims = "HTTP/1.1 100 Continue\r\nServer: alerts\r\n\r\n"
        "HTTP/1.1 102\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    std::string endlessInterims;
    while (endlessInterims.size() <= 64 * 1024)
        endlessInterims += "HTTP/1.1 100 Continue\r\n\r\n";
    // Every answer's body; a deletion's, which is empty, becomes a body too.
    const auto orDeleted = [](const std::string& body) { return body.empty() ? R"({"deleted": true})" : body; };
    const std::vector<Case> cases = {
        {"no reason phrase", [](const auto& b) { return sized("HTTP/1.1 200\r\n", b); }, ""},
        {"reason phrase of any text",
            [](const auto& b) { return sized("HTTP/1.1 200 \xc3\x9c\x62\x65rall OK \x01\r\n", b); }, ""},
        {"interim 100 Continue",
            [](const auto& b) { return "HTTP/1.1 100 Continue\r\n\r\n" + sized("HTTP/1.1 200 OK\r\n", b); }, ""},
        {"several interim answers with fields",
            [&](const auto& b) { return interims + sized("HTTP/1.1 200 OK\r\n", b); }, ""},
        {"header lines without colon",
            [](const auto& b) { return sized("HTTP/1.1 200 OK\r\nServer alerts 2.1\r\nX-Trace\r\n", b); }, ""},
        {"folded line of another field",
            [](const auto& b) { return sized("HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\n", b); }, ""},
        {"line feeds alone", [](const auto& b) { return "HTTP/1.1 200 OK\nContent-Length: "
            + std::to_string(b.size()) + "\nServer: alerts\n\n" + b; }, ""},
        {"equal Content-Length twice", [](const auto& b) { return sized("HTTP/1.1 200 OK\r\nContent-Length: "
            + std::to_string(b.size()) + "\r\n", b); }, ""},
        {"chunked, no reason phrase, line without colon", [](const auto& b) {
            return "HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\nno colon\r\n\r\n" + chunked(b); }, ""},
        {"HTTP/1.0 body up to the end of the connection, after an interim answer", [](const auto& b) {
            return "HTTP/1.0 100\r\n\r\nHTTP/1.0 200\r\nno colon here\r\n\r\n" + b; }, ""},
        // Bodies where none is needed: the deletions' answers.
        {"a body with every deletion's answer", [&](const auto& b) {
            return sized("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", orDeleted(b)); }, ""},
        {"a chunked body with every deletion's answer", [&](const auto& b) {
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(orDeleted(b)); }, ""},
        {"a body up to the end of the connection with every deletion's answer", [&](const auto& b) {
            return "HTTP/1.0 200 OK\r\n\r\n" + orDeleted(b); }, ""},
        // A deletion's 200 stands, also when its body cannot be read to its
        // end: the video's deletion follows.
        {"every deletion's body cut short by the close", [](const auto& b) {
            return b.empty() ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"deleted\"")
                : sized("HTTP/1.1 200 OK\r\n", b); }, ""},
        {"a chunked body of 3 MiB with every deletion's answer", [](const auto& b) {
            return b.empty() ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                + chunked(std::string(3 << 20, ' ')) : sized("HTTP/1.1 200 OK\r\n", b); }, ""},

        {"two different Content-Length values", [](const auto& b) { return sized("HTTP/1.1 200 OK\r\n"
            "Content-Length: " + std::to_string(b.size() + 1) + "\r\n", b); }, "Network error: Read"},
        {"Content-Length that is no number", [](const auto& b) {
            return "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n" + b; }, "Network error: Read"},
        {"blank before the colon of Content-Length", [](const auto& b) {
            return "HTTP/1.1 200 OK\r\nContent-Length : " + std::to_string(b.size()) + "\r\n\r\n" + b; },
            "Network error: Read"},
        {"Content-Length continued on the next line", [](const auto& b) {
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n 7\r\n\r\n" + b; },
            "Network error: Read"},
        {"Content-Length and chunked", [](const auto& b) {
            return sized("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", chunked(b)); },
            "Network error: Read"},
        {"status that is no number", [](const auto& b) { return sized("HTTP/1.1 2OO OK\r\n", b); },
            "Network error: Read"},
        {"status glued to the reason", [](const auto& b) { return sized("HTTP/1.1 200OK\r\n", b); },
            "Network error: Read"},
        {"another protocol version", [](const auto& b) { return sized("HTTP/2 200 OK\r\n", b); },
            "Network error: Read"},
        {"switching protocols", [](const auto&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); },
            "Network error: Status 101"},
        {"interim answers without end", [&](const auto& b) { return endlessInterims + sized("HTTP/1.1 200\r\n", b); },
            "Network error: Answer too large"},
        // An error status with its page, as servers send one.
        {"status 500 with a page", [](const auto&) {
            return sized("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n",
                veltrona::test::errorPage(500)); }, "Network error: Status 500"},
        {"status 404 with a chunked page", [](const auto&) {
            return "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
                + chunked(veltrona::test::errorPage(404)); }, "Network error: Status 404"},
        {"status 503 with a page up to the end of the connection", [](const auto&) {
            return "HTTP/1.0 503 Service Unavailable\r\n\r\n" + veltrona::test::errorPage(503); },
            "Network error: Status 503"},
        // The status stands when the page cannot be read to its end.
        {"status 500 with a page of 3 MiB", [](const auto&) {
            return sized("HTTP/1.1 500 Internal Server Error\r\n", std::string(3 << 20, 'x')); },
            "Network error: Status 500"},
        {"status 503 with a chunked page cut short by the close", [](const auto&) {
            const std::string page = chunked(veltrona::test::errorPage(503));
            return "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n"
                + page.substr(0, page.size() / 2); }, "Network error: Status 503"},
        // A body that is used must come whole.
        {"every body cut short by the close", [](const auto& b) {
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size() + 100) + "\r\n\r\n" + b; },
            "Network error: Read"},
    };

    const std::string list =
        R"([{"alertURL":"http://alerts.example/alerts/1","alertVideoURL":"http://alerts.example/videos/alerts/1"}])";
    const std::string document = alertDocument(kCameraId, 1700000000000);
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.name);
        std::atomic<bool> deleted{false};
        veltrona::test::RawServer raw(
            [&](const std::string& head)
            {
                const auto starts = [&](const std::string& text) { return head.rfind(text, 0) == 0; };
                if (starts("GET /list?"))
                    return testCase.frame(deleted ? "[]" : list);
                if (starts("GET /alerts/1? "))
                    return testCase.frame(document);
                if (starts("DELETE /alerts/1? "))
                {
                    deleted = true;
                    return testCase.frame("");
                }
                if (starts("DELETE /videos/alerts/1? "))
                    return testCase.frame("");
                return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            });
        LineCollector lines;
        PluginHost host{lines.sink()};
        host.load(RELAYPOLL_PLUGIN_PATH);
        host.addCamera(kCamera);
        host.applySettings({
            {"veltrona.relaypoll.pluginEnabled", "true"},
            {"veltrona.relaypoll.talvexURL", raw.baseUrl()},
            {"veltrona.relaypoll.doRequestEverySec", "0"},
        });
        const auto count = [](const std::vector<std::string>& all, const std::string& line)
        {
            return (size_t) std::count(all.begin(), all.end(), line);
        };

        if (!testCase.report.empty())
        {
            ASSERT_TRUE(lines.waitForCount("diagnosticEvent", 1, 20s)) << "no report";
            EXPECT_EQ(parseLine(linesOfType(lines.lines(), "diagnosticEvent")[0])["description"].GetString(),
                testCase.report);
            host.pushFrames(kCamera, 30);
            host.unload();
            EXPECT_EQ(count(raw.requestLines(), "GET /alerts/1?"), 0U);
            EXPECT_TRUE(linesOfType(lines.lines(), "objectPacket").empty());
            continue;
        }

        const bool shown = veltrona::test::feedUntil(host, kCamera, lines,
            [](const auto& all) { return countOfType(all, "objectPacket") != 0; },
            std::chrono::steady_clock::now() + 20s);
        ASSERT_TRUE(shown) << "the alert is never shown";
        ASSERT_TRUE(raw.waitFor([&](const auto& all) { return count(all, "DELETE /videos/alerts/1?") == 1; }))
            << "the alert is never deleted";
        // The cycle after the deletions has listed: nothing more to show.
        const size_t lists = count(raw.requestLines(), "GET /list?Order=1&MaxAlert=10");
        ASSERT_TRUE(raw.waitFor([&](const auto& all) { return count(all, "GET /list?Order=1&MaxAlert=10") > lists; }));
        host.pushFrames(kCamera, 30);
        host.unload();
        EXPECT_EQ(linesOfType(lines.lines(), "objectPacket").size(), 1U);
        EXPECT_EQ(count(raw.requestLines(), "GET /alerts/1?"), 1U);
        EXPECT_EQ(count(raw.requestLines(), "DELETE /alerts/1?"), 1U);
        EXPECT_EQ(linesOfType(lines.lines(), "diagnosticEvent"), std::vector<std::string>{});
    }
}

} // namespace
