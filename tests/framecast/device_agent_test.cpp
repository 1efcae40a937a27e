#include "device_agent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nx/sdk/analytics/data_packet.h>

#include "test_support.h"

using namespace framecast_test;
using namespace veltrona::vms_server_plugins::streaming_plugin;
using nx::sdk::makePtr;
using nx::sdk::Ptr;
using nx::sdk::analytics::CompressedVideoPacket;
using nx::sdk::analytics::IDeviceAgent;

namespace {

class DeviceAgentTest: public ::testing::Test
{
protected:
    Ptr<IDeviceAgent> makeAgent(const std::string& cameraId)
    {
        const auto info = makePtr<nx::sdk::DeviceInfo>();
        info->setId(cameraId);
        return Ptr<IDeviceAgent>(new DeviceAgent(engine.get(), info.get(), storage));
    }

    static bool push(const Ptr<IDeviceAgent>& agent, const std::string& data, int64_t timestampUs = 1000)
    {
        const auto packet = makePtr<CompressedVideoPacket>(
            timestampUs, "h264", std::vector<char>(data.begin(), data.end()));
        return agent->pushDataPacket(packet.get()).isOk();
    }

    std::vector<std::string> drain()
    {
        std::vector<std::string> messages;
        for (;;)
        {
            try
            {
                messages.push_back(storage->pop(0));
            }
            catch (const NoData&)
            {
                return messages;
            }
        }
    }

    PrintCapture print;
    DiagnosticCollector events;
    Ptr<TestEngine> engine{new TestEngine};
    std::shared_ptr<DataStorage> storage = std::make_shared<DataStorage>(10);

    void SetUp() override { engine->setHandler(&events); }
    void TearDown() override { engine->setHandler(nullptr); }
};

struct FrameCase
{
    std::string cameraId;
    std::vector<std::string> packets;
    std::vector<std::string> messages;
};

TEST_F(DeviceAgentTest, TurnsEachPacketIntoOneFrameMessage)
{
    const std::vector<FrameCase> cases = {
        {"{1b2c}", {std::string("\x01\x02", 2), "z"},
            {std::string("1b2c#0000000001#\x01\x02", 18), "1b2c#0000000002#z"}},
        {"cam", {""}, {"cam#0000000001#"}},
        {"a{b}c{d}", {"x"}, {"abc{d}#0000000001#x"}},
        {"{id}", {std::string("#\0#", 3)}, {std::string("id#0000000001##\0#", 17)}},
    };
    for (const FrameCase& c: cases)
    {
        const auto agent = makeAgent(c.cameraId);
        for (const std::string& packet: c.packets)
            EXPECT_TRUE(push(agent, packet));
        EXPECT_EQ(drain(), c.messages) << c.cameraId;
    }
    EXPECT_TRUE(events.events().empty());
}

TEST_F(DeviceAgentTest, CounterHasTenDigitsAtLeast)
{
    EXPECT_EQ(makeFrameMessage("d", 9'999'999'999ULL, "p", 1), "d#9999999999#p");
    EXPECT_EQ(makeFrameMessage("d", 12'345'678'901ULL, "p", 1), "d#12345678901#p");
    EXPECT_EQ(makeFrameMessage("", 0, nullptr, 0), "#0000000000#");
}

TEST_F(DeviceAgentTest, DeclaresNoTypesAndIgnoresUncompressedFrames)
{
    const auto agent = makeAgent("{cam}");
    EXPECT_EQ(agent->manifest(), "{}");
    const auto frame = makePtr<nx::sdk::analytics::UncompressedVideoFrame>(
        1000, 64, 36, nx::sdk::analytics::IUncompressedVideoFrame::PixelFormat::yuv420);
    EXPECT_TRUE(agent->pushDataPacket(frame.get()).isOk());
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(push(agent, "v"));
    EXPECT_EQ(drain(), std::vector<std::string>{"cam#0000000001#v"}) << "the frame consumed no counter value";
}

// Nobody empties the store: the eleventh packet is refused and reported once;
// further refusals within 300 s are not reported again, and every refused
// packet still consumes its counter value.
TEST_F(DeviceAgentTest, FullStoreIsReportedOnceAndLeavesGapsInTheCounter)
{
    const auto agent = makeAgent("{cam}");
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(push(agent, "p"));
    EXPECT_TRUE(events.events().empty());

    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(push(agent, "p")) << "a refused packet is no failure for the server";

    const auto reported = events.events();
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_EQ(reported[0].level, nx::sdk::IPluginDiagnosticEvent::Level::error);
    EXPECT_EQ(reported[0].caption, "Error");
    EXPECT_EQ(reported[0].description, "Data storage full!");
    EXPECT_EQ(print.text(), "[utils] error>Data storage full!\n");

    EXPECT_EQ(storage->pop(0), "cam#0000000001#p");
    EXPECT_TRUE(push(agent, "q"));
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 10U);
    EXPECT_EQ(messages[8], "cam#0000000010#p");
    EXPECT_EQ(messages[9], "cam#0000000016#q");

    engine->now += 301 * kSecond;
    for (int i = 0; i < 11; ++i)
        push(agent, "p");
    EXPECT_EQ(events.events().size(), 2U) << "reported again after 300 s";
}

} // namespace
