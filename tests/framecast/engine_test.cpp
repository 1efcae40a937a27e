#include "engine.h"
#include "plugin.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <thread>
#include <vector>

#include <nx/sdk/analytics/data_packet.h>

#include "test_support.h"

using namespace framecast_test;
using namespace veltrona::vms_server_plugins::streaming_plugin;
using nx::sdk::makePtr;
using nx::sdk::Ptr;

namespace {

const char* const kEnabled = "veltrona.framecast.pluginEnabled";
const char* const kUrl = "veltrona.framecast.rabbitmqUrl";

class EngineTest: public ::testing::Test
{
protected:
    void SetUp() override { engine->setHandler(&events); }
    void TearDown() override
    {
        engine->setHandler(nullptr);
        engine.reset();
    }

    void apply(const nx::sdk::StringMap& settings)
    {
        ASSERT_TRUE(engine->setSettings(settings).isOk());
    }

    PrintCapture print;
    DiagnosticCollector events;
    Ptr<TestEngine> engine{new TestEngine};
};

TEST_F(EngineTest, RepeatedErrorIsSuppressedFor300Seconds)
{
    struct Step
    {
        int64_t atSeconds;
        const char* message;
        bool sent;
    };
    const std::vector<std::vector<Step>> cases = {
        {{0, "a", true}, {299, "a", false}, {300, "a", false}},
        {{0, "a", true}, {301, "a", true}},
        {{0, "a", true}, {0, "b", true}, {0, "a", true}},
    };
    int64_t base = 0;
    for (const auto& steps: cases)
    {
        base += 10'000 * kSecond;  //< Each case starts long after the previous one.
        for (const Step& step: steps)
        {
            engine->now = base + step.atSeconds * kSecond;
            EXPECT_EQ(engine->reportError(step.message), step.sent) << step.message << " at " << step.atSeconds;
        }
    }
    EXPECT_EQ(events.descriptions(), (std::vector<std::string>{"a", "a", "a", "a", "b", "a"}));
    EXPECT_EQ(print.text(),
        "[utils] error>a\n[utils] error>a\n[utils] error>a\n[utils] error>a\n[utils] error>b\n[utils] error>a\n");
    for (const DiagnosticEvent& event: events.events())
    {
        EXPECT_EQ(event.level, nx::sdk::IPluginDiagnosticEvent::Level::error);
        EXPECT_EQ(event.caption, "Error");
    }
}

TEST_F(EngineTest, ConcurrentReportsOfOneTextSendItOnce)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([this] {
            for (int i = 0; i < 200; ++i)
                engine->reportError("Data storage full!");
        });
    }
    for (auto& thread: threads)
        thread.join();
    EXPECT_EQ(events.descriptions(), std::vector<std::string>{"Data storage full!"});
}

TEST_F(EngineTest, PluginEnabledFollowsTheTrueSubstringRule)
{
    const std::string url = closedPortUrl();
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true}, {"false", false}, {"untrue", true}, {"True", false}, {"1", false}, {"", false},
    };
    for (const auto& [value, running]: cases)
    {
        apply({{kEnabled, value}, {kUrl, url}});
        EXPECT_EQ(engine->isPublisherRunning(), running) << '"' << value << '"';
    }
    EXPECT_TRUE(events.events().empty());
}

TEST_F(EngineTest, MissingKeysKeepTheirValuesAndStillRestart)
{
    const std::string url = closedPortUrl();
    apply({{kEnabled, "true"}, {kUrl, url}});
    apply({});
    EXPECT_TRUE(engine->isPublisherRunning());
    EXPECT_EQ(engine->brokerUrl(), url);
    apply({{kEnabled, "false"}});
    EXPECT_FALSE(engine->isPublisherRunning());
    EXPECT_EQ(engine->brokerUrl(), url);
}

TEST_F(EngineTest, StoresTheNormalisedUrl)
{
    EXPECT_EQ(engine->brokerUrl(), "amqp://veltrona:relay@localhost/veltro");
    apply({{kUrl, "amqp://veltrona:relay@127.0.0.1:0005672/veltro?"}});
    EXPECT_EQ(engine->brokerUrl(), "amqp://veltrona:relay@127.0.0.1:5672/veltro");
}

// The report of a URL that does not parse shows the password masked, in the
// event and in the log; the rest of the text is the system's own.
TEST_F(EngineTest, InvalidUrlIsReportedWithItsPasswordMasked)
{
    struct Case
    {
        std::string value;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"amqp://veltrona:s3cr3t@127.0.0.1:56x/veltro", "amqp://veltrona:****@127.0.0.1:56x/veltro"},
        {"amqp://veltrona:s3cr3t@127.0.0.1:/veltro", "amqp://veltrona:****@127.0.0.1:/veltro"},
        {"amqp://veltrona:s3?cr3t@127.0.0.1/veltro", "amqp://veltrona:****@127.0.0.1/veltro"},
        {"amqp://veltrona:s3cr3t@[::1/veltro", "amqp://veltrona:****@[::1/veltro"},
        {"amqp://nopassword/a@b:x", "amqp://nopassword/a@b:x"},
    };
    const std::string before = engine->brokerUrl();
    for (const Case& c: cases)
    {
        const std::string expected = "Invalid RabbitMQ URL: Invalid url \"" + c.shown + "\" ";
        const size_t eventsBefore = events.events().size();
        apply({{kUrl, c.value}});
        const auto descriptions = events.descriptions();
        ASSERT_EQ(descriptions.size(), eventsBefore + 1) << c.value;
        EXPECT_EQ(descriptions.back(), expected);
        EXPECT_NE(print.text().find("[utils] " + expected + "\n[utils] error>" + expected + "\n"), std::string::npos)
            << print.text();
        EXPECT_EQ(engine->brokerUrl(), before);
    }
    for (const std::string& description: events.descriptions())
        EXPECT_EQ(description.find("cr3t"), std::string::npos) << description;
    EXPECT_EQ(print.text().find("cr3t"), std::string::npos) << print.text();
}

TEST_F(EngineTest, MaskUrlPassword)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"amqp://user:secret@host/v", "amqp://user:****@host/v"},
        {"amqp://user:p@ss@host/v", "amqp://user:****@host/v"},
        {"amqp://:secret@host", "amqp://:****@host"},
        {"user:pa://ss@host", "user:****@host"},
        {"amqp:user:secret@host", "amqp:****@host"},
        {"amqp://host:5672/v", "amqp://host:5672/v"},
        {"amqp://user@host", "amqp://user@host"},
        {"@:", "@:"},
        {"", ""},
    };
    for (const auto& [url, masked]: cases)
        EXPECT_EQ(veltrona::utils::maskUrlPassword(url), masked) << url;

    EXPECT_EQ(hideUrlPassword("at 'amqp://u:pw@h' and 'amqp://u:pw@h'.", "amqp://u:pw@h"),
        "at 'amqp://u:****@h' and 'amqp://u:****@h'.");
    EXPECT_EQ(hideUrlPassword("the text: amqp", "amqp://u:pw@h"), "the text: amqp");
}

// A URL that parses but that the AMQP layer refuses: settings still succeed,
// no publisher runs, and the user is told why, without the password.
TEST_F(EngineTest, PublisherThatCannotStartIsReported)
{
    apply({{kEnabled, "true"}, {kUrl, "http://veltrona:s3cr3t@127.0.0.1/veltro"}});
    EXPECT_FALSE(engine->isPublisherRunning());
    const auto descriptions = events.descriptions();
    ASSERT_EQ(descriptions.size(), 1U);
    EXPECT_EQ(descriptions[0].rfind("Cannot start publishing to RabbitMQ at http://veltrona:****@127.0.0.1/veltro: ", 0),
        0U) << descriptions[0];
    EXPECT_NE(descriptions[0].find("scheme"), std::string::npos) << descriptions[0];
    EXPECT_EQ(descriptions[0].find("s3cr3t"), std::string::npos) << descriptions[0];
    EXPECT_EQ(print.text().find("s3cr3t"), std::string::npos) << print.text();

    apply({{kUrl, closedPortUrl()}});
    EXPECT_TRUE(engine->isPublisherRunning());
}

TEST(PluginManifest, HoldsTheSettingsModel)
{
    const Ptr<nx::sdk::IPlugin> plugin(new Plugin());
    rapidjson::Document manifest;
    manifest.Parse(plugin->manifest().c_str());
    ASSERT_FALSE(manifest.HasParseError());
    EXPECT_STREQ(manifest["id"].GetString(), "veltrona.framecast");
    EXPECT_STREQ(manifest["name"].GetString(), "Veltrona Streaming Plugin");
    EXPECT_STREQ(manifest["description"].GetString(), "Veltrona Streaming Plugin");
    EXPECT_STREQ(manifest["version"].GetString(), "1.0.0");
    EXPECT_STREQ(manifest["vendor"].GetString(), "Veltrona");
    std::vector<std::string> keys;
    for (const auto& member: manifest.GetObject())
        keys.push_back(member.name.GetString());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "version", "vendor", "engineSettingsModel"}));

    const auto& model = manifest["engineSettingsModel"];
    EXPECT_STREQ(model["type"].GetString(), "Settings");
    ASSERT_EQ(model["items"].Size(), 1U);
    const auto& group = model["items"][0];
    EXPECT_STREQ(group["type"].GetString(), "GroupBox");
    EXPECT_STREQ(group["caption"].GetString(), "RabbitMQ setup");

    struct Item
    {
        const char* type;
        const char* name;
        const char* caption;
        const char* defaultValue;  //< nullptr: the boolean true
    };
    const std::vector<Item> expected = {
        {"SwitchButton", "veltrona.framecast.pluginEnabled", "Enable plugin", nullptr},
        {"TextField", "veltrona.framecast.rabbitmqUrl", "RabbitmqURL", "amqp://veltrona:relay@localhost/veltro"},
        {"TextField", "veltrona.framecast.rabbitmqQueue", "Rabbitmq queue", "talvex_dl_queue2"},
        {"TextField", "veltrona.framecast.rabbitmqExchange", "Rabbitmq exchange", "veltro_exchange2"},
        {"TextField", "veltrona.framecast.rabbitmqRoute", "Rabbitmq route", "veltro_route2"},
    };
    const auto& items = group["items"];
    ASSERT_EQ(items.Size(), expected.size());
    for (rapidjson::SizeType i = 0; i < items.Size(); ++i)
    {
        const auto& item = items[i];
        std::vector<std::string> members;
        for (const auto& member: item.GetObject())
            members.push_back(member.name.GetString());
        EXPECT_EQ(members, (std::vector<std::string>{"type", "name", "caption", "description", "defaultValue"}));
        EXPECT_STREQ(item["type"].GetString(), expected[i].type);
        EXPECT_STREQ(item["name"].GetString(), expected[i].name);
        EXPECT_STREQ(item["caption"].GetString(), expected[i].caption);
        EXPECT_STREQ(item["description"].GetString(), expected[i].caption);
        if (expected[i].defaultValue)
            EXPECT_STREQ(item["defaultValue"].GetString(), expected[i].defaultValue);
        else
            EXPECT_TRUE(item["defaultValue"].IsBool() && item["defaultValue"].GetBool());
    }
}

TEST(PluginManifest, EachEngineHasItsOwnStore)
{
    const Ptr<nx::sdk::IPlugin> plugin(new Plugin());
    const auto first = plugin->createEngine();
    const auto second = plugin->createEngine();
    ASSERT_TRUE(first.isOk() && second.isOk());
    const Ptr<nx::sdk::analytics::IEngine> engines[] = {
        Ptr<nx::sdk::analytics::IEngine>(first.value()), Ptr<nx::sdk::analytics::IEngine>(second.value())};
    ASSERT_NE(engines[0].get(), engines[1].get());

    rapidjson::Document manifest;
    manifest.Parse(engines[0]->manifest().c_str());
    ASSERT_FALSE(manifest.HasParseError());
    EXPECT_STREQ(manifest["capabilities"].GetString(), "needUncompressedVideoFrames_yuv420");

    DiagnosticCollector events[2];
    std::vector<Ptr<nx::sdk::analytics::IDeviceAgent>> agents;
    for (int e = 0; e < 2; ++e)
    {
        engines[e]->setHandler(&events[e]);
        const auto info = makePtr<nx::sdk::DeviceInfo>();
        info->setId("{cam}");
        agents.emplace_back(engines[e]->obtainDeviceAgent(info.get()).value());
    }
    // Ten packets for each engine fit: the stores are not shared.
    for (int e = 0; e < 2; ++e)
    {
        for (int i = 0; i < 10; ++i)
        {
            const auto packet =
                makePtr<nx::sdk::analytics::CompressedVideoPacket>(1000, "h264", std::vector<char>{'x'});
            agents[e]->pushDataPacket(packet.get());
        }
    }
    EXPECT_TRUE(events[0].events().empty());
    EXPECT_TRUE(events[1].events().empty());
    agents.clear();
    for (const auto& engine: engines)
        engine->setHandler(nullptr);
}

} // namespace
