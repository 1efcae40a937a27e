// Plugin manifest, Engine settings and error report, device agent, and the
// reading of the alert-server address.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <nx/sdk/analytics/data_packet.h>
#include <veltrona/storage/type_catalog.h>

#include <net.h>
#include <sdk_capture.h>

#include "device_agent.h"
#include "engine.h"
#include "http_connection.h"
#include "plugin.h"
#include "server_address.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {
namespace {

using nx::sdk::Ptr;
using storage::EventInfo;
using storage::EventStorage;

// Gives protected operations of the SDK helpers to the tests.
class TestPlugin: public Plugin
{
public:
    using Plugin::manifestString;
};

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof(name) - 1);
    return name[0] != '\0' ? name : "localhost";
}

TEST(PluginManifest, HoldsTheSettingsModel)
{
    const Ptr<TestPlugin> first(new TestPlugin());
    const Ptr<TestPlugin> second(new TestPlugin());
    EXPECT_EQ(first->manifestString(), second->manifestString());
    const std::string text = static_cast<nx::sdk::IPlugin*>(first.get())->manifest();
    ASSERT_EQ(text.substr(0, 2), "\n{");

    rapidjson::Document manifest;
    manifest.Parse(text.c_str());
    ASSERT_FALSE(manifest.HasParseError());
    EXPECT_STREQ(manifest["id"].GetString(), "veltrona.relaypoll");
    EXPECT_STREQ(manifest["name"].GetString(), "Veltrona Event Receiver (Legacy)");
    EXPECT_STREQ(manifest["description"].GetString(), "Veltrona Event Receiver (Legacy)");
    EXPECT_STREQ(manifest["version"].GetString(), "1.0.1");
    EXPECT_STREQ(manifest["vendor"].GetString(), "Veltrona");
    const auto& model = manifest["engineSettingsModel"];
    EXPECT_STREQ(model["type"].GetString(), "Settings");

    struct Item { std::string type, name, caption, description; };
    const std::vector<std::pair<std::string, std::vector<Item>>> expected = {
        {"HTTP request setup", {
            {"SwitchButton", "pluginEnabled", "Enable plugin", "Enable plugin"},
            {"TextField", "talvexURL", "talvexUrl", "Name or IP address of a video analytics server"},
            {"SpinBox", "doRequestEverySec", "Download data every seconds", "Download data every seconds"},
            {"SpinBox", "maxAlert", "maxAlert", "maxAlert"},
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
    const auto& groups = model["items"];
    ASSERT_EQ(groups.Size(), expected.size());
    for (rapidjson::SizeType g = 0; g < groups.Size(); ++g)
    {
        EXPECT_STREQ(groups[g]["type"].GetString(), "GroupBox");
        EXPECT_EQ(groups[g]["caption"].GetString(), expected[g].first);
        const auto& items = groups[g]["items"];
        ASSERT_EQ(items.Size(), expected[g].second.size());
        for (rapidjson::SizeType i = 0; i < items.Size(); ++i)
        {
            const Item& want = expected[g].second[i];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(items[i]["type"].GetString(), want.type);
            EXPECT_EQ(items[i]["name"].GetString(), "veltrona.relaypoll." + want.name);
            EXPECT_EQ(items[i]["caption"].GetString(), want.caption);
            EXPECT_EQ(items[i]["description"].GetString(), want.description);
            ASSERT_TRUE(items[i].HasMember("defaultValue"));
            const bool spinBox = want.type == "SpinBox";
            EXPECT_EQ(items[i].HasMember("minValue"), spinBox);
            EXPECT_EQ(items[i].HasMember("maxValue"), spinBox);
            if (spinBox)
            {
                EXPECT_EQ(items[i]["minValue"].GetInt(), 0);
                EXPECT_EQ(items[i]["maxValue"].GetInt(), 1024);
            }
        }
    }
    const auto& setup = groups[0]["items"];
    EXPECT_TRUE(setup[0]["defaultValue"].GetBool());
    EXPECT_EQ(setup[1]["defaultValue"].GetString(), "http://" + hostName() + ":8123");
    EXPECT_EQ(setup[2]["defaultValue"].GetInt(), 10);
    EXPECT_EQ(setup[3]["defaultValue"].GetInt(), 10);
    EXPECT_FALSE(setup[4]["defaultValue"].GetBool());
    EXPECT_FALSE(setup[5]["defaultValue"].GetBool());
    EXPECT_EQ(setup[6]["defaultValue"].GetInt(), 3);
    EXPECT_STREQ(groups[1]["items"][1]["defaultValue"].GetString(), "");
}

class EngineTest: public ::testing::Test
{
protected:
    EngineTest() { engine->setHandler(&diagnostics); }
    ~EngineTest() override { engine->setHandler(nullptr); }

    test::DiagnosticCollector diagnostics;
    Ptr<Engine> engine{new Engine()};
};

TEST_F(EngineTest, SuppressesARepeatedErrorFor300Seconds)
{
    const int64_t t0 = 17000000000000000;
    EXPECT_TRUE(engine->reportError("A", t0));
    EXPECT_FALSE(engine->reportError("A", t0 + Engine::kErrorRepeatTicks));
    EXPECT_TRUE(engine->reportError("A", t0 + Engine::kErrorRepeatTicks + 1));
    EXPECT_TRUE(engine->reportError("B", t0 + Engine::kErrorRepeatTicks + 2));
    EXPECT_TRUE(engine->reportError("A", t0 + Engine::kErrorRepeatTicks + 3));
    EXPECT_EQ(diagnostics.descriptions(), (std::vector<std::string>{"A", "A", "B", "A"}));
    EXPECT_TRUE(diagnostics.allErrorsCaptionedError());
}

TEST_F(EngineTest, ReportsEachTextOnceWhenTwoThreadsRepeatIt)
{
    // Each thread reports the same text many times; exactly one goes out.
    const auto reporter =
        [this]()
        {
            for (int i = 0; i < 2000; ++i)
                engine->reportError("Network error: Connection");
        };
    std::thread first(reporter);
    std::thread second(reporter);
    first.join();
    second.join();
    EXPECT_EQ(diagnostics.descriptions(), (std::vector<std::string>{"Network error: Connection"}));
}

TEST_F(EngineTest, ReportsAUrlThatCannotBePolledAndRunsNoPoller)
{
    struct Case { std::string url; std::string reason; };
    for (const auto& [url, reason]: std::vector<Case>{
        {"ftp://127.0.0.1:8123", "'ftp' scheme is not supported."},
        {"http://127.0.0.1:99999999999", "the port number 99999999999 is too large"}})
    {
        const auto result = engine->setSettings({
            {"veltrona.relaypoll.pluginEnabled", "true"}, {"veltrona.relaypoll.talvexURL", url}});
        EXPECT_TRUE(result.isOk());
        EXPECT_FALSE(engine->isPolling());
        ASSERT_FALSE(diagnostics.descriptions().empty());
        EXPECT_EQ(diagnostics.descriptions().back(),
            "Cannot start polling the alert server \"" + url + "\": " + reason);
    }
}

TEST_F(EngineTest, EachUpdateRestartsThePollerOnlyWhenEnabled)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
    EXPECT_FALSE(engine->isPolling());
    engine->setSettings({{"veltrona.relaypoll.talvexURL", url}, {"veltrona.relaypoll.doRequestEverySec", "-1"}});
    EXPECT_FALSE(engine->isPolling()); // Disabled until a setting says otherwise.
    engine->setSettings({{"veltrona.relaypoll.pluginEnabled", "true"}});
    EXPECT_TRUE(engine->isPolling());
    engine->setSettings({{"veltrona.relaypoll.pluginEnabled", "false"}});
    EXPECT_FALSE(engine->isPolling());
    engine->setSettings({{"veltrona.relaypoll.pluginEnabled", "true"}});
    EXPECT_TRUE(engine->isPolling());
    EXPECT_TRUE(diagnostics.descriptions().empty());
}

// The ids of the manifest's object types that begin with the prefix, in
// their order.
std::vector<std::string> typeIds(const std::string& manifest, const std::string& prefix)
{
    rapidjson::Document document;
    document.Parse(manifest.c_str());
    std::vector<std::string> ids;
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("objectTypes"))
        return {"unreadable manifest: " + manifest.substr(0, 100)};
    for (const auto& type: document["objectTypes"].GetArray())
    {
        const std::string id = type["id"].GetString();
        if (id.rfind(prefix, 0) == 0)
            ids.push_back(id);
    }
    return ids;
}

TEST_F(EngineTest, AMissingCategoryFileIsReportedOnceAndKeepsTheSet)
{
    nx::sdk::DeviceInfo info;
    info.setId("{cam}");
    const Ptr<nx::sdk::analytics::IDeviceAgent> agent(engine->obtainDeviceAgent(&info).value());

    const std::string path = testing::TempDir() + "/relaypoll_missing_categories.txt";
    std::remove(path.c_str());
    const nx::sdk::StringMap settings = {
        {"veltrona.relaypoll.useEventCategoryFile", "true"},
        {"veltrona.relaypoll.eventCategoryFileFullPath", path}};
    engine->setSettings(settings);
    engine->setSettings(settings);
    EXPECT_EQ(diagnostics.descriptions(), (std::vector<std::string>{"File " + path + " not found"}));
    // Never filled: the agent declares no event kind, and the built-in
    // object categories.
    EXPECT_EQ(typeIds(agent->manifest(), "veltrona.event."), std::vector<std::string>{});
    EXPECT_EQ(typeIds(agent->manifest(), "veltrona.object.").size(), 149U);

    {
        std::ofstream file(path);
        file << "Speed\nwine glass\n";
    }
    engine->setSettings(settings);
    EXPECT_EQ(typeIds(agent->manifest(), "veltrona.event."),
        (std::vector<std::string>{"veltrona.event.speed", "veltrona.event.wineglass"}));
    EXPECT_EQ(typeIds(agent->manifest(), "veltrona.object.").size(), 149U);

    engine->setSettings({{"veltrona.relaypoll.useEventCategoryFile", "false"}});
    const std::vector<std::string> builtIn = typeIds(agent->manifest(), "veltrona.event.");
    EXPECT_EQ(std::set<std::string>(builtIn.begin(), builtIn.end()), (std::set<std::string>{
        "veltrona.event.areacount", "veltrona.event.density", "veltrona.event.directional",
        "veltrona.event.distance", "veltrona.event.entering", "veltrona.event.exiting", "veltrona.event.heatmap",
        "veltrona.event.leftobject", "veltrona.event.overcrowded", "veltrona.event.quorl", "veltrona.event.speed",
        "veltrona.event.tripwire", "veltrona.event.unusualbehaviour"}));
    EXPECT_EQ(builtIn.size(), 13U);
    const std::vector<std::string> objects = typeIds(agent->manifest(), "veltrona.object.");
    EXPECT_EQ(objects.size(), 149U);
    EXPECT_NE(std::find(objects.begin(), objects.end(), "veltrona.object.wineglass"), objects.end());
    EXPECT_EQ(diagnostics.descriptions().size(), 1U) << "the file was read, or no longer used, without a report";
    std::remove(path.c_str());
}

TEST_F(EngineTest, KnowsTheCamerasOfLiveAgents)
{
    engine->registerDevice("a");
    engine->registerDevice("a");
    engine->registerDevice("b");
    engine->unregisterDevice("a");
    engine->unregisterDevice("unknown");
    EXPECT_TRUE(engine->hasDevice("a"));
    engine->unregisterDevice("a");
    EXPECT_FALSE(engine->hasDevice("a"));
    EXPECT_TRUE(engine->hasDevice("b"));
    EXPECT_FALSE(engine->hasDevice("B"));
}

class DeviceAgentTest: public EngineTest
{
protected:
    Ptr<DeviceAgent> makeAgent(const std::string& id)
    {
        nx::sdk::DeviceInfo info;
        info.setId(id);
        Ptr<DeviceAgent> agent(new DeviceAgent(engine.get(), &info, newEvents, emittedEvents,
            std::make_shared<storage::CategorySet>(), std::make_shared<storage::CategorySet>()));
        agent->setHandler(&packets);
        return agent;
    }

    // Feeds frames; returns the numbers (from 0) of those after which a new
    // packet had come.
    std::vector<int> feed(DeviceAgent& agent, int count)
    {
        std::vector<int> emitting;
        for (int i = 0; i < count; ++i)
        {
            const size_t before = packets.packets.size();
            const Ptr<nx::sdk::analytics::UncompressedVideoFrame> frame(new nx::sdk::analytics::UncompressedVideoFrame(
                i, 4, 4, nx::sdk::analytics::IUncompressedVideoFrame::PixelFormat::bgr));
            EXPECT_TRUE(agent.pushDataPacket(frame.get()).isOk());
            if (packets.packets.size() != before)
                emitting.push_back(frame_ + i);
        }
        frame_ += count;
        return emitting;
    }

    static EventInfo alert(const std::string& camera, const std::string& path)
    {
        EventInfo event;
        event.cameraUuid = camera;
        event.alertPath = path;
        event.accepted = true;
        return event;
    }

    std::shared_ptr<EventStorage> newEvents = std::make_shared<EventStorage>();
    std::shared_ptr<EventStorage> emittedEvents = std::make_shared<EventStorage>();
    test::MetadataCollector packets;
    int frame_ = 0;
};

TEST_F(DeviceAgentTest, ShowsOneAlertOfItsCameraEveryTenthFrameAndQueuesItForDeletion)
{
    newEvents->addEvent(alert("cam", "/a?"));
    newEvents->addEvent(alert("other", "/o?"));
    newEvents->addEvent(alert("cam", "/b?"));
    const auto agent = makeAgent("{cam}");
    EXPECT_TRUE(engine->hasDevice("cam"));

    EXPECT_EQ(feed(*agent, 13), (std::vector<int>{0, 10}));
    ASSERT_EQ(packets.packets.size(), 4U); // An object and an event packet each.
    EXPECT_EQ(emittedEvents->takeLastEvent().alertPath, "/b?");
    EXPECT_EQ(emittedEvents->takeLastEvent().alertPath, "/a?");
    EXPECT_TRUE(emittedEvents->isEmpty());

    // Stored while the counter is at 13: shown on frame 20.
    newEvents->addEvent(alert("cam", "/c?"));
    EXPECT_EQ(feed(*agent, 15), (std::vector<int>{20}));
    EXPECT_EQ(newEvents->takeLastEvent().cameraUuid, "other");
}

TEST_F(DeviceAgentTest, MatchesCameraIdsExactly)
{
    newEvents->addEvent(alert("{cam}", "/braced?"));
    newEvents->addEvent(alert("CAM", "/upper?"));
    const auto agent = makeAgent("{cam}");
    EXPECT_TRUE(feed(*agent, 20).empty());
    EXPECT_TRUE(emittedEvents->isEmpty());
}

TEST_F(DeviceAgentTest, UnregistersItsCameraWhenReleased)
{
    auto first = makeAgent("{cam}");
    auto second = makeAgent("{cam}");
    first.reset();
    EXPECT_TRUE(engine->hasDevice("cam"));
    second.reset();
    EXPECT_FALSE(engine->hasDevice("cam"));
}

TEST(DeviceAgentId, DropsTheFirstOpeningAndClosingBrace)
{
    for (const auto& [id, expected]: std::vector<std::pair<std::string, std::string>>{
        {"{cam}", "cam"}, {"cam", "cam"}, {"{{cam}}", "{cam}"}, {"}cam{", "cam"}, {"", ""}})
    {
        EXPECT_EQ(DeviceAgent::stripBraces(id), expected) << id;
    }
}

TEST(ServerAddress, ReadsTheBaseUrlAsTheHttpClientLibraryDoes)
{
    struct Case { std::string url; std::string host; int port; };
    for (const auto& [url, host, port]: std::vector<Case>{
        {"http://talvex:8123", "talvex", 8123},
        {"http://talvex", "talvex", 80},
        {"talvex:8123", "talvex", 8123},
        {"127.0.0.1", "127.0.0.1", 80},
        {"http://[::1]:8123", "::1", 8123},
        {"http://[fe80::1]:8123", "http://[fe80::1]:8123", 80}, // Letters in brackets: taken whole.
        {"http://talvex:8123/", "http://talvex:8123/", 80},
        {"http://user:secret@talvex:8123", "http://user:secret@talvex:8123", 80},
        {"http://user@talvex:8123", "user@talvex", 8123}, // '@' counts as a host character.
        {"HTTP://talvex:8123", "HTTP://talvex:8123", 80},
        {"http://talvex:", "http://talvex:", 80},
        {"", "", 80},
        {"http://talvex:99999", "talvex", 99999}, // Refused later, when connecting.
    })
    {
        SCOPED_TRACE(url);
        const ServerAddress address = parseServerAddress(url);
        EXPECT_EQ(address.host, host);
        EXPECT_EQ(address.port, port);
    }
}

TEST(ServerAddress, RefusesOtherSchemesAndPortsBeyond32Bits)
{
    EXPECT_THROW(parseServerAddress("https://talvex:8123"), std::invalid_argument);
    EXPECT_THROW(parseServerAddress("ftp://talvex"), std::invalid_argument);
    EXPECT_THROW(parseServerAddress("http://talvex:2147483648"), std::out_of_range);
    EXPECT_EQ(parseServerAddress("http://talvex:2147483647").port, 2147483647);
    // Linear in the length of the text.
    const std::string huge = "http://" + std::string(4 * 1024 * 1024, 'a') + ":8123";
    EXPECT_EQ(parseServerAddress(huge).port, 8123);
}

TEST(HttpConnectionTarget, EncodesWhatCannotStandInARequestLine)
{
    EXPECT_EQ(HttpConnection::encodeTarget("/list?Order=1&MaxAlert=10"), "/list?Order=1&MaxAlert=10");
    EXPECT_EQ(HttpConnection::encodeTarget("/a b+c'd,e;f:g\xc3\xa9?x=1\r\nHost: evil"),
        "/a%20b%2Bc%27d%2Ce%3Bf:g%C3%A9?x=1%0D%0AHost:%20evil");
}

} // namespace
} // namespace veltrona::vms_server_plugins::relaypoll_plugin
