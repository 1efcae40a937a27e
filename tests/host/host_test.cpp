/*
 * Drives a PluginHost in-process and checks what comes back over two routes: return values, and
 * the JSON lines that the host writes to the sink of a LineCollector. Tests that load a plugin
 * follow the same order: create the collector, hand its sink to the host, load the library, then
 * add cameras and push data. The remaining tests cover refused libraries and the generated packet
 * pattern.
 */
#include <veltrona/host/plugin_host.h>

#include <gtest/gtest.h>

#include <host_lines.h>

using veltrona::host::LineCollector;
using veltrona::host::PluginHost;
using veltrona::test::parseLine;

namespace {

TEST(PluginHost, LoadsALibraryAndReportsWhatComesBack)
{
    LineCollector lines;
    PluginHost host(lines.sink());
    host.load(SAMPLE_PLUGIN_PATH);
    EXPECT_EQ(host.sdkVersion(), "5.1.2 R2");
    EXPECT_EQ(host.pluginManifest(), R"({"id":"sample"})");

    host.applySettings({{"sample.report", "broker down"}});
    ASSERT_EQ(lines.count(), 1U);
    const auto event = parseLine(lines.lines()[0]);
    EXPECT_STREQ(event["type"].GetString(), "diagnosticEvent");
    EXPECT_STREQ(event["source"].GetString(), "engine");
    EXPECT_STREQ(event["level"].GetString(), "error");
    EXPECT_STREQ(event["caption"].GetString(), "Error");
    EXPECT_STREQ(event["description"].GetString(), "broker down");

    // Emptied so that the indexes below count from the first frame's output: two frames give four
    // lines, with the object packet at 0, the event packet at 1 and the second frame starting at
    // 2.
    lines.clear();
    host.addCamera("{cam-1}");
    EXPECT_EQ(host.agentManifest("{cam-1}"), R"({"agent":"{cam-1}"})");
    EXPECT_EQ(host.pushFrames("{cam-1}", 2), 2);
    ASSERT_EQ(lines.count(), 4U);

    const auto objects = parseLine(lines.lines()[0]);
    EXPECT_STREQ(objects["type"].GetString(), "objectPacket");
    EXPECT_STREQ(objects["cameraId"].GetString(), "{cam-1}");
    EXPECT_EQ(objects["durationUs"].GetInt64(), 1000);
    const auto& item = objects["items"][0];
    EXPECT_STREQ(item["typeId"].GetString(), "sample.object");
    EXPECT_EQ(item["trackId"].GetStringLength(), 38U);
    // The expected fractions are sums of powers of two, so they survive a float-to-double
    // conversion exactly.
    EXPECT_DOUBLE_EQ(item["boundingBox"]["x"].GetDouble(), 0.25);
    EXPECT_DOUBLE_EQ(item["boundingBox"]["height"].GetDouble(), 0.0625);
    EXPECT_DOUBLE_EQ(item["confidence"].GetDouble(), 0.75);
    EXPECT_EQ(item["attributes"][0]["type"].GetInt(), 3);
    EXPECT_STREQ(item["attributes"][0]["value"].GetString(), "frame");

    const auto events = parseLine(lines.lines()[1]);
    EXPECT_STREQ(events["type"].GetString(), "eventPacket");
    const auto& eventItem = events["items"][0];
    // The quotes and the line break must be escaped on output, or the event would not parse as a
    // single line.
    EXPECT_STREQ(eventItem["caption"].GetString(), "caption \"quoted\"");
    EXPECT_STREQ(eventItem["description"].GetString(), "line 1\nline 2");
    EXPECT_STREQ(eventItem["key"].GetString(), "frame");
    EXPECT_TRUE(eventItem["isActive"].GetBool());

    const auto second = parseLine(lines.lines()[2]);
    EXPECT_GT(second["timestampUs"].GetInt64(), objects["timestampUs"].GetInt64());
}

TEST(PluginHost, FeedsPacketsToEveryAgentOfACamera)
{
    LineCollector lines;
    PluginHost host(lines.sink());
    host.load(SAMPLE_PLUGIN_PATH);
    host.addCamera("a");
    host.addCamera("a");
    host.addCamera("b");
    // Adding "a" twice gives it two agents: 3 packets to 2 agents make 6 deliveries, and each
    // delivery yields two matching lines, hence 12.
    EXPECT_EQ(host.pushPackets("a", 3, 17), 6);
    EXPECT_EQ(lines.countContaining("packet 17"), 12U);
    // Each call removes one agent, so one packet still reaches the other; the third call finds
    // none left.
    EXPECT_TRUE(host.removeCamera("a"));
    EXPECT_EQ(host.pushPackets("a", 1, 5), 1);
    EXPECT_TRUE(host.removeCamera("a"));
    EXPECT_FALSE(host.removeCamera("a"));
    EXPECT_EQ(host.pushPackets("a", 1, 5), 0);
    EXPECT_EQ(host.cameras(), std::vector<std::string>{"b"});
}

TEST(PluginHost, RefusesWhatIsNotAPluginLibrary)
{
    LineCollector lines;
    PluginHost host(lines.sink());
    EXPECT_THROW(host.load("/nonexistent/libnothing.so"), std::runtime_error);
    EXPECT_THROW(host.load(NOT_A_PLUGIN_PATH), std::runtime_error);
    // Both loads failed, so there is no engine to ask.
    EXPECT_THROW(host.engineManifest(), std::runtime_error);
}

TEST(PluginHost, PacketPatternDependsOnTheNumber)
{
    EXPECT_EQ(veltrona::host::packetPattern(0, 3).size(), 3U);
    // Equal lengths, so only the content can make the two patterns differ.
    EXPECT_NE(veltrona::host::packetPattern(0, 8), veltrona::host::packetPattern(1, 8));
}

}  // namespace
