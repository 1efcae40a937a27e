#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nx/sdk/analytics/data_packet.h>
#include <nx/sdk/i_device_info.h>
#include <nx/sdk/interface.h>

#include <sdk_capture.h>

#include "device_agent.h"
#include "engine.h"

namespace veltrona::vms_server_plugins::relaybus_plugin {
namespace {

using nx::sdk::Ptr;
using nx::sdk::analytics::IMetadataPacket;
using AgentHandler = veltrona::test::MetadataCollector;
using storage::CategorySet;
using storage::EventInfo;
using storage::EventStorage;

constexpr char kCamera[] = "8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18";

EventInfo alert(const std::string& cameraUuid, int64_t milliseconds, bool accepted = true)
{
    EventInfo event;
    event.cameraUuid = cameraUuid;
    event.timestamp = milliseconds * 10'000;
    event.alertType = "Left Object";
    event.description = "\nAlertType: Left Object\nMatchedRules: None\n";
    event.durationSec = 3;
    event.accepted = accepted;
    event.indicators = {10, 20, 60, 80};
    storage::DetectedObject detection;
    detection.type = "Car";
    detection.confidence = 0.5F;
    detection.attributes = {{"Score", "50%"}};
    event.detectedObjects.push_back(detection);
    return event;
}

class DeviceAgentTest: public ::testing::Test
{
protected:
    Ptr<DeviceAgent> makeAgent(const std::string& cameraId, AgentHandler& handler)
    {
        const auto info = nx::sdk::makePtr<nx::sdk::DeviceInfo>();
        info->setId(cameraId);
        auto agent = nx::sdk::toPtr(new DeviceAgent(engine.get(), info.get(), store, eventKinds, objectCategories));
        agent->setHandler(&handler);
        return agent;
    }

    static void pushFrames(DeviceAgent& agent, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const auto frame = nx::sdk::makePtr<nx::sdk::analytics::UncompressedVideoFrame>(
                1'000'000 + i, 64, 36, nx::sdk::analytics::IUncompressedVideoFrame::PixelFormat::bgr);
            ASSERT_TRUE(agent.pushDataPacket(frame.get()).isOk());
        }
    }

    Ptr<Engine> engine = nx::sdk::toPtr(new Engine());
    std::shared_ptr<EventStorage> store = std::make_shared<EventStorage>();
    std::shared_ptr<CategorySet> eventKinds = std::make_shared<CategorySet>();
    std::shared_ptr<CategorySet> objectCategories = std::make_shared<CategorySet>();
};

TEST_F(DeviceAgentTest, EmitsOneAlertOnEveryTenthFrameFromTheFirst)
{
    AgentHandler handler;
    const auto agent = makeAgent(std::string("{") + kCamera + "}", handler);
    for (int i = 0; i < 3; ++i)
        store->addEvent(alert(kCamera, 1000 + i));
    store->addEvent(alert("another-camera", 5));

    // Object and event packet for each emitted alert; remember after which
    // frame they came.
    std::vector<int> emittedAfterFrame;
    for (int frame = 1; frame <= 35; ++frame)
    {
        const size_t before = handler.packets.size();
        pushFrames(*agent, 1);
        if (handler.packets.size() != before)
        {
            EXPECT_EQ(handler.packets.size(), before + 2);
            emittedAfterFrame.push_back(frame);
        }
    }
    EXPECT_EQ(emittedAfterFrame, (std::vector<int>{1, 11, 21}));
    EXPECT_TRUE(store->hasEventForDevice("another-camera"));
    EXPECT_FALSE(store->hasEventForDevice(kCamera));
}

TEST_F(DeviceAgentTest, AnAlertArrivingLaterWaitsForTheNextTenthFrame)
{
    AgentHandler handler;
    const auto agent = makeAgent(kCamera, handler);
    pushFrames(*agent, 2);
    store->addEvent(alert(kCamera, 1));
    pushFrames(*agent, 8);
    EXPECT_TRUE(handler.packets.empty());
    pushFrames(*agent, 1);
    ASSERT_EQ(handler.packets.size(), 2U);
    EXPECT_EQ(handler.packets[0].timestampUs, 1000);
}

TEST_F(DeviceAgentTest, StripsTheFirstBraceOfEachKind)
{
    const struct
    {
        std::string cameraId;
        std::string deviceId;
    } cases[] = {
        {"{8f2c1e04-5b7d}", "8f2c1e04-5b7d"},
        {"8f2c1e04-5b7d", "8f2c1e04-5b7d"},
        {"a}b{c", "abc"},
        {"{a}{b}", "a{b}"},
        {"{a", "a"},
        {"", ""},
    };
    for (const auto& c: cases)
    {
        EXPECT_EQ(stripBraces(c.cameraId), c.deviceId) << c.cameraId;

        AgentHandler handler;
        const auto agent = makeAgent(c.cameraId, handler);
        EXPECT_TRUE(engine->hasDevice(c.deviceId)) << c.cameraId;
        store->addEvent(alert(c.deviceId, 7));
        pushFrames(*agent, 1);
        EXPECT_EQ(handler.packets.size(), 2U) << c.cameraId;
    }
}

TEST_F(DeviceAgentTest, UsesTheSaveFlagsInForceWhenItTakesTheAlert)
{
    AgentHandler handler;
    const auto agent = makeAgent(kCamera, handler);
    store->addEvent(alert(kCamera, 1, /*accepted*/ false));
    store->addEvent(alert(kCamera, 2, /*accepted*/ false));

    pushFrames(*agent, 10);
    ASSERT_EQ(handler.packets.size(), 1U);
    EXPECT_EQ(handler.packets[0].typeIds, std::vector<std::string>{"veltrona.event.leftobject"});

    engine->setSettings({{"veltrona.relaybus.saveDetectedObjects", "true"},
        {"veltrona.relaybus.saveRejectedEvents", "true"}});
    pushFrames(*agent, 1);
    ASSERT_EQ(handler.packets.size(), 3U);
    EXPECT_EQ(handler.packets[1].kind, IMetadataPacket::Kind::object);
    EXPECT_EQ(handler.packets[1].typeIds,
        (std::vector<std::string>{"veltrona.object.car", "veltrona.event.leftobject"}));
    EXPECT_EQ(handler.packets[2].kind, IMetadataPacket::Kind::event);
    EXPECT_EQ(handler.packets[2].typeIds, std::vector<std::string>{"veltrona.analitics.newEvent"});
}

TEST_F(DeviceAgentTest, TwoAgentsOfOneCameraEmitEachAlertOnce)
{
    AgentHandler first;
    AgentHandler second;
    const auto a = makeAgent(kCamera, first);
    const auto b = makeAgent(std::string("{") + kCamera + "}", second);
    store->addEvent(alert(kCamera, 1));
    pushFrames(*a, 1);
    pushFrames(*b, 1);
    EXPECT_EQ(first.packets.size(), 2U);
    EXPECT_TRUE(second.packets.empty());
}

TEST_F(DeviceAgentTest, ManifestFollowsTheSharedSets)
{
    AgentHandler handler;
    const auto agent = makeAgent(kCamera, handler);
    EXPECT_EQ(agent->manifest().find("veltrona.event.speed"), std::string::npos);
    eventKinds->replace({"Speed"});
    objectCategories->replace({"wine glass"});
    const std::string manifest = agent->manifest();
    EXPECT_NE(manifest.find(R"({"id":"veltrona.event.speed","name":"Speed")"), std::string::npos);
    EXPECT_NE(manifest.find(R"({"id":"veltrona.object.wineglass","name":"wine glass")"), std::string::npos);
}

} // namespace
} // namespace veltrona::vms_server_plugins::relaybus_plugin
