// relaybus_plugin loaded by the plugin host, consuming alerts from queues on
// the local test broker.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <alert_documents.h>
#include <broker_client.h>
#include <host_lines.h>
#include <net.h>
#include <stderr_capture.h>
#include <waiting.h>
#include <veltrona/host/plugin_host.h>

namespace {

using namespace std::chrono_literals;
using veltrona::host::LineCollector;
using veltrona::host::PluginHost;
using veltrona::test::BrokerClient;

constexpr char kCameraId[] = "{8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18}";
constexpr char kCameraUuid[] = "8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18";
constexpr char kOtherCameraId[] = "{0b6d2f4a-1c3e-4d5f-8a9b-7c6d5e4f3a2b}";
constexpr char kOtherCameraUuid[] = "0b6d2f4a-1c3e-4d5f-8a9b-7c6d5e4f3a2b";

std::string key(const std::string& name)
{
    return "veltrona.relaybus." + name;
}

using Alert = veltrona::test::AlertDocument;
using veltrona::test::countOfType;
using veltrona::test::isOfType;
using veltrona::test::parseJson;

std::vector<rapidjson::Document> packets(const LineCollector& lines, const char* type)
{
    return veltrona::test::documentsOfType(lines.lines(), type);
}

class RelaybusPlugin: public ::testing::Test
{
protected:
    void SetUp() override
    {
        queue = BrokerClient::uniqueName("relaybus_test_");
        broker.declareQueue(queue);
        host.load(RELAYBUS_PLUGIN_PATH);
    }

    void TearDown() override
    {
        host.unload();
        broker.deleteQueue(queue);
    }

    std::map<std::string, std::string> settings(std::map<std::string, std::string> more = {}) const
    {
        std::map<std::string, std::string> values = {
            {key("pluginEnabled"), "true"},
            {key("rabbitmqUrl"), BrokerClient::url()},
            {key("rabbitmqQueue"), queue},
        };
        for (auto& [name, value]: more)
            values[key(name)] = value;
        return values;
    }

    void publish(const Alert& alert) { broker.publish("", queue, alert.json()); }

    // Publishes `count` alerts of the camera, at 1000, 1001, ... ms, on a
    // connection of its own (for another thread).
    void publishAlerts(int count) const
    {
        BrokerClient own;
        for (int i = 0; i < count; ++i)
            own.publish("", queue, Alert{kCameraUuid, 1000 + i}.json());
    }

    // The times (ms) of the object packets so far.
    std::multiset<int64_t> shownTimes() const
    {
        std::multiset<int64_t> times;
        for (const auto& packet: packets(lines, "objectPacket"))
            times.insert(packet["timestampUs"].GetInt64() / 1000);
        return times;
    }

    // Each of publishAlerts(count), and the last alert at 5000 ms, once.
    static std::multiset<int64_t> eachOnce(int count)
    {
        std::multiset<int64_t> times;
        for (int i = 0; i < count; ++i)
            times.insert(1000 + i);
        times.insert(5000);
        return times;
    }

    // Feeds frames to the camera until the predicate holds or 30 s pass.
    bool feedUntil(const std::string& cameraId, const veltrona::test::LinesPredicate& done)
    {
        return veltrona::test::feedUntil(host, cameraId, lines, done, std::chrono::steady_clock::now() + 30s);
    }

    bool feedUntilCount(const std::string& cameraId, const char* type, size_t n)
    {
        return feedUntil(cameraId, [&](const auto& all) { return countOfType(all, type) >= n; });
    }

    // The messages ready on the queue, once there are any (at most 10 s):
    // with no consumer on the queue, what is published stays there.
    uint32_t readyOnQueue()
    {
        uint32_t ready = 0;
        veltrona::test::pollUntil([&] { return (ready = broker.messageCount(queue)) != 0; }, 10s, 10ms);
        return ready;
    }

    BrokerClient broker;
    std::string queue;
    LineCollector lines;
    PluginHost host{lines.sink()};
};

TEST_F(RelaybusPlugin, PublishesItsManifests)
{
    const std::string manifest = host.pluginManifest();
    ASSERT_FALSE(manifest.empty());
    EXPECT_EQ(manifest.front(), '\n');
    const auto document = parseJson(manifest);
    ASSERT_TRUE(document.IsObject());
    EXPECT_STREQ(document["id"].GetString(), "veltrona.relaybus");
    EXPECT_STREQ(document["name"].GetString(), "Veltrona Rabbitmq Event Receiver");
    EXPECT_STREQ(document["description"].GetString(), "Veltrona Event Receiver");
    EXPECT_STREQ(document["version"].GetString(), "1.0.1");
    EXPECT_STREQ(document["vendor"].GetString(), "Veltrona");
    const auto& model = document["engineSettingsModel"];
    EXPECT_STREQ(model["type"].GetString(), "Settings");

    struct Item
    {
        const char* type;
        const char* name;
        const char* caption;
        const char* description;
    };
    const std::vector<std::pair<const char*, std::vector<Item>>> groups = {
        {"RabbitMQ setup", {
            {"SwitchButton", "pluginEnabled", "Enable plugin", "Enable plugin"},
            {"TextField", "rabbitmqUrl", "RabbitmqURL", "RabbitmqURL"},
            {"TextField", "rabbitmqQueue", "Rabbitmq queue", "Rabbitmq queue"},
            {"TextField", "rabbitmqExchange", "Rabbitmq exchange", "Rabbitmq exchange"},
            {"CheckBox", "saveDetectedObjects", "Save detected objects", "Save detected objects"},
            {"CheckBox", "saveRejectedEvents", "Save rejected events", "Save events"},
            {"SpinBox", "durationEventSec", "Event duration", "Sets how long the bounding box is displayed."}}},
        {"Event category settings (requires restarting VMS to apply)", {
            {"SwitchButton", "useEventCategoryFile", "Reading available events from file",
                "Reading available events from file"},
            {"TextField", "eventCategoryFileFullPath", "File path", "File path"}}},
        {"Category settings (requires restarting VMS to apply)", {
            {"SwitchButton", "useObjectCategoryFile", "Reading available objects from file", "Use category file"},
            {"TextField", "objectCategoryFileFullPath", "File path", "File path"}}},
    };
    const auto& items = model["items"];
    ASSERT_EQ(items.Size(), groups.size());
    std::map<std::string, const rapidjson::Value*> byName;
    for (size_t g = 0; g < groups.size(); ++g)
    {
        const auto& group = items[(rapidjson::SizeType) g];
        EXPECT_STREQ(group["type"].GetString(), "GroupBox");
        EXPECT_STREQ(group["caption"].GetString(), groups[g].first);
        ASSERT_EQ(group["items"].Size(), groups[g].second.size());
        for (size_t i = 0; i < groups[g].second.size(); ++i)
        {
            const auto& expected = groups[g].second[i];
            const auto& item = group["items"][(rapidjson::SizeType) i];
            EXPECT_STREQ(item["type"].GetString(), expected.type);
            EXPECT_EQ(std::string(item["name"].GetString()), key(expected.name));
            EXPECT_STREQ(item["caption"].GetString(), expected.caption);
            EXPECT_STREQ(item["description"].GetString(), expected.description);
            byName[expected.name] = &item;
        }
    }
    EXPECT_TRUE((*byName["pluginEnabled"])["defaultValue"].IsTrue());
    EXPECT_STREQ((*byName["rabbitmqUrl"])["defaultValue"].GetString(), "amqp://veltrona:relay@localhost/veltro");
    EXPECT_STREQ((*byName["rabbitmqQueue"])["defaultValue"].GetString(), "talvex_dl_queue");
    EXPECT_STREQ((*byName["rabbitmqExchange"])["defaultValue"].GetString(), "veltro_exchange");
    EXPECT_TRUE((*byName["saveDetectedObjects"])["defaultValue"].IsFalse());
    EXPECT_TRUE((*byName["saveRejectedEvents"])["defaultValue"].IsFalse());
    EXPECT_TRUE((*byName["useEventCategoryFile"])["defaultValue"].IsFalse());
    EXPECT_TRUE((*byName["useObjectCategoryFile"])["defaultValue"].IsFalse());
    EXPECT_STREQ((*byName["eventCategoryFileFullPath"])["defaultValue"].GetString(), "");
    EXPECT_STREQ((*byName["objectCategoryFileFullPath"])["defaultValue"].GetString(), "");
    const auto& duration = *byName["durationEventSec"];
    EXPECT_TRUE(duration["defaultValue"].IsInt() && duration["defaultValue"].GetInt() == 3);
    EXPECT_TRUE(duration["minValue"].IsInt() && duration["minValue"].GetInt() == 0);
    EXPECT_TRUE(duration["maxValue"].IsInt() && duration["maxValue"].GetInt() == 1024);

    EXPECT_EQ(host.engineManifest(),
        "\n    {\n        \"capabilities\": \"needUncompressedVideoFrames_bgr\"\n    }\n    ");
}

TEST_F(RelaybusPlugin, AnAcceptedAlertBecomesAnObjectAndAnEventPacket)
{
    host.applySettings(settings({{"saveDetectedObjects", "true"}, {"durationEventSec", "7"}}));
    host.addCamera(kCameraId);
    publish(Alert{kCameraUuid});
    ASSERT_TRUE(feedUntilCount(kCameraId, "eventPacket", 1));

    const auto objects = packets(lines, "objectPacket");
    ASSERT_EQ(objects.size(), 1U);
    const auto& objectPacket = objects[0];
    EXPECT_STREQ(objectPacket["cameraId"].GetString(), kCameraId);
    EXPECT_EQ(objectPacket["timestampUs"].GetInt64(), 1'700'000'000'000'000);
    EXPECT_EQ(objectPacket["durationUs"].GetInt64(), 7'000'000);
    const auto& items = objectPacket["items"];
    ASSERT_EQ(items.Size(), 2U);

    const auto& detection = items[0];
    EXPECT_STREQ(detection["typeId"].GetString(), "veltrona.object.car");
    EXPECT_FLOAT_EQ((float) detection["boundingBox"]["x"].GetDouble(), 0.1F);
    EXPECT_FLOAT_EQ((float) detection["boundingBox"]["y"].GetDouble(), 0.2F);
    EXPECT_FLOAT_EQ((float) detection["boundingBox"]["width"].GetDouble(), 0.5F);
    EXPECT_FLOAT_EQ((float) detection["boundingBox"]["height"].GetDouble(), 0.6F);
    EXPECT_FLOAT_EQ((float) detection["confidence"].GetDouble(), 0.87F);
    const auto& attributes = detection["attributes"];
    ASSERT_EQ(attributes.Size(), 3U);
    const std::pair<const char*, const char*> expectedAttributes[] = {
        {"Car brand", "Toyota"}, {"Car plate", "AB123CD"}, {"Score", "87%"}};
    for (rapidjson::SizeType i = 0; i < 3; ++i)
    {
        EXPECT_STREQ(attributes[i]["name"].GetString(), expectedAttributes[i].first);
        EXPECT_STREQ(attributes[i]["value"].GetString(), expectedAttributes[i].second);
        EXPECT_EQ(attributes[i]["type"].GetInt(), 3);
    }

    const auto& region = items[1];
    EXPECT_STREQ(region["typeId"].GetString(), "veltrona.event.linecrossing");
    EXPECT_FLOAT_EQ((float) region["boundingBox"]["x"].GetDouble(), 0.05F);
    EXPECT_FLOAT_EQ((float) region["boundingBox"]["y"].GetDouble(), 0.1F);
    EXPECT_FLOAT_EQ((float) region["boundingBox"]["width"].GetDouble(), 0.5F);
    EXPECT_FLOAT_EQ((float) region["boundingBox"]["height"].GetDouble(), 0.8F);
    EXPECT_DOUBLE_EQ(region["confidence"].GetDouble(), 1.0);
    EXPECT_NE(std::string(region["trackId"].GetString()), detection["trackId"].GetString());

    const auto events = packets(lines, "eventPacket");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["timestampUs"].GetInt64(), 1'700'000'000'000'000);
    EXPECT_EQ(events[0]["durationUs"].GetInt64(), 7'000'000);
    ASSERT_EQ(events[0]["items"].Size(), 1U);
    const auto& event = events[0]["items"][0];
    EXPECT_STREQ(event["typeId"].GetString(), "veltrona.analitics.newEvent");
    EXPECT_STREQ(event["caption"].GetString(), "Line Crossing");
    EXPECT_STREQ(event["description"].GetString(), "\nAlertType: Line Crossing\nMatchedRules: rule-7\n");
    EXPECT_STREQ(event["key"].GetString(), "Line Crossing");
    EXPECT_TRUE(event["isActive"].GetBool());

    const std::string agentManifest = host.agentManifest(kCameraId);
    EXPECT_NE(agentManifest.find("\"veltrona.object.car\""), std::string::npos);
    EXPECT_EQ(countOfType(lines.lines(), "diagnosticEvent"), 0U);
}

TEST_F(RelaybusPlugin, RejectedAlertsGiveAnEventOnlyWhenTheyAreSaved)
{
    for (const bool saveRejected: {false, true})
    {
        SCOPED_TRACE(saveRejected);
        lines.clear();
        host.applySettings(settings({{"saveRejectedEvents", saveRejected ? "true" : "false"}}));
        host.addCamera(kCameraId);
        Alert rejected{kCameraUuid};
        rejected.accepted = false;
        rejected.timestampMs = 1;
        publish(rejected);
        Alert accepted{kCameraUuid};
        accepted.timestampMs = 2;
        publish(accepted);
        ASSERT_TRUE(feedUntilCount(kCameraId, "objectPacket", 2));
        host.pushFrames(kCameraId, 20);

        const auto objects = packets(lines, "objectPacket");
        ASSERT_EQ(objects.size(), 2U);
        for (const auto& packet: objects)
            EXPECT_EQ(packet["items"].Size(), 1U) << "detections are off";
        std::set<int64_t> eventTimes;
        for (const auto& packet: packets(lines, "eventPacket"))
            eventTimes.insert(packet["timestampUs"].GetInt64());
        EXPECT_EQ(eventTimes, (saveRejected ? std::set<int64_t>{1000, 2000} : std::set<int64_t>{2000}));
        host.removeAllCameras();
    }
}

TEST_F(RelaybusPlugin, AlertsOfCamerasWithoutAnAgentAreDropped)
{
    host.applySettings(settings());
    host.addCamera(kCameraId);
    Alert other{kCameraUuid};
    other.camera = kOtherCameraUuid;
    other.timestampMs = 1;
    publish(other);
    Alert own{kCameraUuid};
    own.timestampMs = 2;
    publish(own);
    // The queue is consumed in order: once the second alert shows, the first
    // has been handled.
    ASSERT_TRUE(feedUntilCount(kCameraId, "objectPacket", 1));

    host.addCamera(kOtherCameraId);
    host.pushFrames(kOtherCameraId, 50);
    host.pushFrames(kCameraId, 20);
    const auto objects = packets(lines, "objectPacket");
    ASSERT_EQ(objects.size(), 1U);
    EXPECT_STREQ(objects[0]["cameraId"].GetString(), kCameraId);
    EXPECT_EQ(objects[0]["timestampUs"].GetInt64(), 2000);
}

TEST_F(RelaybusPlugin, ARefusingBrokerIsReportedOnceNotOnEveryAttempt)
{
    const std::string url = BrokerClient::url(veltrona::test::freeLoopbackPort());
    host.applySettings(settings({{"rabbitmqUrl", url}}));
    ASSERT_TRUE(lines.waitForCount("diagnosticEvent", 1, 20s));
    const auto first = packets(lines, "diagnosticEvent");
    ASSERT_EQ(first.size(), 1U);
    EXPECT_STREQ(first[0]["caption"].GetString(), "Error");
    EXPECT_STREQ(first[0]["level"].GetString(), "error");
    const std::string description = first[0]["description"].GetString();
    EXPECT_EQ(description.rfind(" async_amqp::connection_t::on_connect_: ", 0), 0U) << description;
    EXPECT_NE(description.find("refused"), std::string::npos) << description;

    // The client retries every 5 s; two more attempts report nothing.
    EXPECT_FALSE(lines.waitForCount("diagnosticEvent", 2, 12s));
    EXPECT_EQ(lines.countContaining("diagnosticEvent"), 1U);
}

constexpr char kTlsReport[] =
    "Cannot connect to RabbitMQ: TLS connections (amqps://) are not supported, use an amqp:// URL";

// The client does not speak TLS: the user is told so once (like any report,
// not again within 300 s), and no consumer runs.
TEST_F(RelaybusPlugin, AnAmqpsUrlIsToldToTheUserOnce)
{
    const std::string url = "amqps://veltrona:relay@127.0.0.1:" + std::to_string(veltrona::test::freeLoopbackPort()) + "/veltro";
    host.applySettings(settings({{"rabbitmqUrl", url}}));
    host.applySettings(settings({{"rabbitmqUrl", url}, {"durationEventSec", "4"}}));
    EXPECT_EQ(veltrona::test::diagnostics(lines), std::vector<std::string>{kTlsReport});
    for (const auto& event: packets(lines, "diagnosticEvent"))
    {
        EXPECT_STREQ(event["caption"].GetString(), "Error");
        EXPECT_STREQ(event["level"].GetString(), "error");
    }

    // No consumer takes the queue's messages meanwhile.
    host.addCamera(kCameraId);
    publish(Alert{kCameraUuid});
    EXPECT_EQ(readyOnQueue(), 1U);
    host.pushFrames(kCameraId, 30);
    EXPECT_EQ(lines.countContaining("objectPacket"), 0U);
}

// A password typed into the URL reaches no log line and no diagnostic event,
// whatever is wrong with the URL (here: no "@host", TLS, a broker that
// refuses).
TEST_F(RelaybusPlugin, APasswordIsShownInNoLogLineAndNoEvent)
{
    const std::string secret = "s3cr3tPW";
    const std::string refused = "amqp://veltrona:" + secret + "@127.0.0.1:" + std::to_string(veltrona::test::freeLoopbackPort()) + "/veltro";
    veltrona::test::StderrCapture log;
    host.applySettings(settings({{"rabbitmqUrl", "amqp://veltrona:" + secret}}));
    host.applySettings(settings({{"rabbitmqUrl", "amqp://veltrona:" + secret + "/veltro"}}));
    host.applySettings(settings({{"rabbitmqUrl", "amqps://veltrona:" + secret + "@127.0.0.1/veltro"}}));
    host.applySettings(settings({{"rabbitmqUrl", refused}}));
    ASSERT_TRUE(lines.waitForCount("diagnosticEvent", 3, 20s)) << lines.count();
    host.applySettings(settings({{"pluginEnabled", "false"}}));

    const auto reported = veltrona::test::diagnostics(lines);
    ASSERT_EQ(reported.size(), 3U);
    // The second URL gives the same text as the first: a repeat, suppressed.
    EXPECT_EQ(reported[0], "Cannot connect to RabbitMQ: invalid URL \"amqp://veltrona:****\"");
    EXPECT_EQ(reported[1], kTlsReport);
    EXPECT_EQ(reported[2].rfind(" async_amqp::connection_t::on_connect_: ", 0), 0U) << reported[2];
    for (const auto& description: reported)
        EXPECT_EQ(description.find(secret), std::string::npos) << description;
    const std::string printed = log.text();
    EXPECT_NE(printed.find(reported[0]), std::string::npos) << printed;  //< The log is captured.
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
}

TEST_F(RelaybusPlugin, SettingsUpdatesWhileAlertsArriveHandleEachAlertOnce)
{
    constexpr int kAlerts = 40;
    host.applySettings(settings());
    host.addCamera(kCameraId);

    std::thread publisher([&] { publishAlerts(kAlerts); });
    for (int i = 0; i < 6; ++i)
        host.applySettings(settings({{"durationEventSec", std::to_string(3 + i)}}));
    publisher.join();
    // The last alert goes in after the updates; messages that an old client
    // left unacknowledged are back in the queue before it.
    Alert last{kCameraUuid};
    last.timestampMs = 5000;
    publish(last);

    ASSERT_TRUE(feedUntil(kCameraId, [&](const auto& all) {
        size_t found = 0;
        bool sawLast = false;
        for (const auto& line: all)
        {
            if (!isOfType(line, "objectPacket"))
                continue;
            ++found;
            sawLast = sawLast || parseJson(line)["timestampUs"].GetInt64() == 5'000'000;
        }
        return sawLast && found >= kAlerts + 1;
    }));
    // Whatever else is stored would come out within these frames.
    host.pushFrames(kCameraId, 200);

    EXPECT_EQ(shownTimes(), eachOnce(kAlerts));
}

TEST_F(RelaybusPlugin, ADisabledPluginLeavesTheQueueAlone)
{
    host.applySettings(settings());
    host.addCamera(kCameraId);
    publish(Alert{kCameraUuid});
    ASSERT_TRUE(feedUntilCount(kCameraId, "objectPacket", 1));

    host.applySettings(settings({{"pluginEnabled", "false"}}));
    publish(Alert{kCameraUuid});
    // No consumer is left on the queue, so the message stays ready there.
    EXPECT_EQ(readyOnQueue(), 1U);
    host.pushFrames(kCameraId, 30);
    EXPECT_EQ(lines.countContaining("objectPacket"), 1U);
}

// Frames and manifest requests go on from another thread while settings
// updates refill the category sets and replace the consumer and alerts
// arrive: each alert is still shown exactly once.
TEST_F(RelaybusPlugin, FramesAndManifestsGoOnWhileSettingsUpdatesReplaceTheConsumer)
{
    constexpr int kAlerts = 30;
    host.applySettings(settings());
    host.addCamera(kCameraId);

    std::atomic<bool> done{false};
    std::thread frames([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (int i = 0; i < 1'000'000 && !done && std::chrono::steady_clock::now() < deadline; ++i)
        {
            host.pushFrames(kCameraId, 1);
            if (i % 16 == 0)
                host.agentManifest(kCameraId);
        }
    });
    std::thread publisher([&] { publishAlerts(kAlerts); });
    for (int i = 0; i < 6; ++i)
    {
        host.applySettings(settings({
            {"durationEventSec", std::to_string(3 + i % 2)},
            {"saveRejectedEvents", i % 2 == 0 ? "true" : "false"},
            {"useObjectCategoryFile", "false"}}));
    }
    publisher.join();
    Alert last{kCameraUuid};
    last.timestampMs = 5000;
    publish(last);

    const bool allShown = lines.waitFor(
        [&](const auto& all) {
            size_t found = 0;
            for (const auto& line: all)
                found += isOfType(line, "objectPacket") ? 1 : 0;
            return found >= kAlerts + 1;
        },
        60s);
    done = true;
    frames.join();
    ASSERT_TRUE(allShown);
    // Whatever else is stored would come out within these frames.
    host.pushFrames(kCameraId, 200);

    EXPECT_EQ(shownTimes(), eachOnce(kAlerts));
}

} // namespace
