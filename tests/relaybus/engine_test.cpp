#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <nx/sdk/i_device_info.h>
#include <nx/sdk/interface.h>

#include <sdk_capture.h>
#include <temporary_directory.h>

#include "engine.h"

namespace veltrona::vms_server_plugins::relaybus_plugin {
namespace {

using nx::sdk::DeviceInfo;
using nx::sdk::Ptr;
using nx::sdk::StringMap;
using nx::sdk::analytics::IDeviceAgent;
using veltrona::test::DiagnosticCollector;

constexpr char kEmptyAgentManifest[] =
    R"({"eventTypes":[{"id":"veltrona.analitics.newEvent","name":"VeltronaEvent"}],)"
    R"("objectTypes":[{"id":"veltrona.fake.aeventObjects","name":"Event objects"},)"
    R"({"id":"veltrona.fake.bdetectedObjects","name":"Objects detected"}]})";

std::string key(const std::string& name)
{
    return "veltrona.relaybus." + name;
}

Engine::Settings startingSettings()
{
    Engine::Settings settings;
    settings.pluginEnabled = false;
    settings.rabbitmqUrl = "amqp://veltrona:relay@localhost/veltro";
    settings.rabbitmqExchange = "veltro_exchange";
    settings.rabbitmqQueue = "3rd_party_plugin_queue";
    settings.saveDetectedObjects = false;
    settings.saveRejectedEvents = false;
    settings.durationEventSec = 3;
    settings.useEventCategoryFile = false;
    settings.eventCategoryFileFullPath = "";
    settings.useObjectCategoryFile = false;
    settings.objectCategoryFileFullPath = "";
    return settings;
}

class EngineTest: public ::testing::Test
{
protected:
    EngineTest(): engine(nx::sdk::toPtr(new Engine([this] { return now.load(); })))
    {
        engine->setHandler(&handler);
    }

    ~EngineTest() override
    {
        if (engine)
            engine->setHandler(nullptr);
    }

    void apply(const StringMap& settings)
    {
        ASSERT_TRUE(engine->setSettings(settings).isOk());
    }

    Ptr<IDeviceAgent> addAgent(const std::string& cameraId)
    {
        const auto info = nx::sdk::makePtr<DeviceInfo>();
        info->setId(cameraId);
        const auto result = engine->obtainDeviceAgent(info.get());
        EXPECT_TRUE(result.isOk());
        return nx::sdk::toPtr(result.value());
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& content)
    {
        return directory.write(name, content);
    }

    std::atomic<int64_t> now{17'000'000'000'000'000};
    DiagnosticCollector handler;
    Ptr<Engine> engine;
    const veltrona::test::TemporaryDirectory directory{"relaybus-engine"};
};

TEST_F(EngineTest, StartsWithItsOwnValuesAndNoTypes)
{
    EXPECT_EQ(engine->currentSettings(), startingSettings());
    EXPECT_FALSE(engine->consumerRunning());

    const std::string manifest = static_cast<nx::sdk::analytics::IEngine&>(*engine).manifest();
    EXPECT_EQ(manifest.size(), 75U);
    EXPECT_EQ(manifest, "\n    {\n        \"capabilities\": \"needUncompressedVideoFrames_bgr\"\n    }\n    ");

    // Until the first settings update the category sets are empty.
    const auto agent = addAgent("{cam}");
    EXPECT_EQ(agent->manifest(), kEmptyAgentManifest);
}

struct SettingsCase
{
    const char* name;
    StringMap values;
    std::function<void(Engine::Settings&)> change;
};

class EngineSettings: public EngineTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(EngineSettings, ReadsEachKeyByItsRule)
{
    apply(GetParam().values);
    Engine::Settings expected = startingSettings();
    GetParam().change(expected);
    EXPECT_EQ(engine->currentSettings(), expected);
    EXPECT_FALSE(engine->consumerRunning());
    EXPECT_TRUE(handler.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, EngineSettings, ::testing::Values(
    SettingsCase{"NoKeys", {}, [](auto&) {}},
    SettingsCase{"EnabledOnlyByLowerCaseTrue", {{key("pluginEnabled"), "True"}}, [](auto&) {}},
    SettingsCase{"KeysCompareExactly",
        {{key("PluginEnabled"), "true"}, {"veltrona.relaybus.rabbitmqqueue", "q"}, {"rabbitmqQueue", "q"}},
        [](auto&) {}},
    SettingsCase{"TextsAsTheyCome",
        {{key("rabbitmqUrl"), " not checked "}, {key("rabbitmqExchange"), ""}, {key("rabbitmqQueue"), "q 1"}},
        [](auto& s) { s.rabbitmqUrl = " not checked "; s.rabbitmqExchange = ""; s.rabbitmqQueue = "q 1"; }},
    SettingsCase{"FlagsBySubstring",
        {{key("saveDetectedObjects"), "xtruex"}, {key("saveRejectedEvents"), "TRUE"}},
        [](auto& s) { s.saveDetectedObjects = true; }},
    SettingsCase{"DurationReadsLeadingDigits", {{key("durationEventSec"), " 12s"}},
        [](auto& s) { s.durationEventSec = 12; }},
    SettingsCase{"DurationNegativeUnchecked", {{key("durationEventSec"), "-5"}},
        [](auto& s) { s.durationEventSec = -5; }},
    SettingsCase{"DurationUnreadableKeepsValue", {{key("durationEventSec"), "abc"}}, [](auto&) {}},
    SettingsCase{"DurationOutOfRangeKeepsValue", {{key("durationEventSec"), "2147483648"}}, [](auto&) {}},
    SettingsCase{"PathReadOnlyWhenTheFileIsUsed",
        {{key("eventCategoryFileFullPath"), "/x"}, {key("objectCategoryFileFullPath"), "/y"}},
        [](auto&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, MissingKeysKeepTheValuesOfEarlierUpdates)
{
    apply({{key("saveRejectedEvents"), "true"}, {key("durationEventSec"), "9"}, {key("rabbitmqQueue"), "q"}});
    apply({{key("saveDetectedObjects"), "true"}});
    Engine::Settings expected = startingSettings();
    expected.saveRejectedEvents = true;
    expected.saveDetectedObjects = true;
    expected.durationEventSec = 9;
    expected.rabbitmqQueue = "q";
    EXPECT_EQ(engine->currentSettings(), expected);
}

int typeCount(const std::string& manifest, const char* member)
{
    rapidjson::Document document;
    document.Parse(manifest.c_str());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(member))
        return -1;
    return (int) document[member].Size();
}

TEST_F(EngineTest, CategoryFilesReplaceTheBuiltInSetsAndAMissingFileKeepsThem)
{
    const auto agent = addAgent("{cam}");
    apply({});
    EXPECT_EQ(typeCount(agent->manifest(), "objectTypes"), 2 + 13 + 149);

    const auto events = writeFile("events.txt", "Speed\r\nLeft Object\r\n");
    const auto objects = writeFile("objects.txt", "Wine Glass\nwineglass\n");
    apply({{key("useEventCategoryFile"), "true"}, {key("eventCategoryFileFullPath"), events.string()},
        {key("useObjectCategoryFile"), "true"}, {key("objectCategoryFileFullPath"), objects.string()}});
    std::string manifest = agent->manifest();
    EXPECT_EQ(typeCount(manifest, "objectTypes"), 2 + 2 + 1);
    EXPECT_NE(manifest.find("veltrona.event.leftobject"), std::string::npos);
    EXPECT_NE(manifest.find("veltrona.object.wineglass"), std::string::npos);
    EXPECT_TRUE(handler.events().empty());

    // A file that is gone: reported once, and the sets stay as they were.
    const std::string missing = (std::filesystem::temp_directory_path() / "relaybus_no_such_file.txt").string();
    const StringMap broken = {{key("eventCategoryFileFullPath"), missing}};
    apply(broken);
    apply(broken);
    EXPECT_EQ(handler.descriptions(), std::vector<std::string>{"File " + missing + " not found"});
    EXPECT_EQ(agent->manifest(), manifest);
    EXPECT_EQ(engine->currentSettings().eventCategoryFileFullPath, missing);

    // Switched off: the built-in lists again, whatever the path.
    apply({{key("useEventCategoryFile"), "false"}, {key("useObjectCategoryFile"), "false"}});
    EXPECT_EQ(typeCount(agent->manifest(), "objectTypes"), 2 + 13 + 149);
}

TEST_F(EngineTest, AMissingFileAtTheFirstUpdateLeavesTheSetEmpty)
{
    const auto agent = addAgent("{cam}");
    apply({{key("useObjectCategoryFile"), "true"}, {key("objectCategoryFileFullPath"), "/no/such/dir/objects"}});
    EXPECT_EQ(handler.descriptions(), std::vector<std::string>{"File /no/such/dir/objects not found"});
    EXPECT_EQ(typeCount(agent->manifest(), "objectTypes"), 2 + 13);
}

TEST_F(EngineTest, ReportErrorSuppressesARepeatFor300Seconds)
{
    const int64_t start = now.load();
    EXPECT_TRUE(engine->reportError("A"));
    EXPECT_FALSE(engine->reportError("A"));
    now = start + 3'000'000'000;
    EXPECT_FALSE(engine->reportError("A"));
    now = start + 3'000'000'001;
    EXPECT_TRUE(engine->reportError("A"));

    // Only the last text is remembered.
    EXPECT_TRUE(engine->reportError("B"));
    EXPECT_TRUE(engine->reportError("A"));

    // A clock set back does not silence the text for longer.
    now = start;
    EXPECT_TRUE(engine->reportError("A"));
    EXPECT_FALSE(engine->reportError("A"));

    const auto events = handler.events();
    ASSERT_EQ(events.size(), 5U);
    for (const auto& event: events)
    {
        EXPECT_EQ(event.level, nx::sdk::IPluginDiagnosticEvent::Level::error);
        EXPECT_EQ(event.caption, "Error");
    }
    EXPECT_EQ(handler.descriptions(), (std::vector<std::string>{"A", "A", "B", "A", "A"}));
}

TEST_F(EngineTest, ConcurrentReportsOfOneTextGoOutOnce)
{
    constexpr int kThreads = 8;
    std::atomic<int> reported{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        threads.emplace_back([&] {
            while (!go.load()) {}
            for (int round = 0; round < 200; ++round)
                reported += engine->reportError("broker down") ? 1 : 0;
        });
    }
    go = true;
    for (auto& thread: threads)
        thread.join();
    EXPECT_EQ(reported.load(), 1);
    EXPECT_EQ(handler.events().size(), 1U);
}

struct BadUrlCase
{
    const char* name;
    std::string url;
    std::string shown;
};

class EngineBadUrl: public EngineTest, public ::testing::WithParamInterface<BadUrlCase> {};

TEST_P(EngineBadUrl, LeavesNoConsumerAndTellsTheUserWithoutThePassword)
{
    apply({{key("pluginEnabled"), "true"}, {key("rabbitmqUrl"), GetParam().url}});
    EXPECT_FALSE(engine->consumerRunning());
    EXPECT_TRUE(engine->currentSettings().pluginEnabled);
    EXPECT_EQ(handler.descriptions(),
        std::vector<std::string>{"Cannot connect to RabbitMQ: invalid URL \"" + GetParam().shown + "\""});

    // The settings hook is usable again.
    apply({{key("pluginEnabled"), "false"}});
    EXPECT_FALSE(engine->consumerRunning());
}

INSTANTIATE_TEST_SUITE_P(Urls, EngineBadUrl, ::testing::Values(
    BadUrlCase{"Empty", "", ""},
    BadUrlCase{"OtherScheme", "http://veltrona:relay@localhost/veltro", "http://veltrona:****@localhost/veltro"},
    BadUrlCase{"NoHost", "amqp://veltrona:s3cret@/veltro", "amqp://veltrona:****@/veltro"},
    BadUrlCase{"BadPort", "amqp://veltrona:s3cret@localhost:56x2/veltro",
        "amqp://veltrona:****@localhost:56x2/veltro"},
    BadUrlCase{"OpenIpv6", "amqp://veltrona:s3cret@[::1/veltro", "amqp://veltrona:****@[::1/veltro"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, DeviceListFollowsTheAgents)
{
    auto first = addAgent("{8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18}");
    auto second = addAgent("{8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18}");
    const std::string id = "8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18";
    EXPECT_TRUE(engine->hasDevice(id));
    EXPECT_FALSE(engine->hasDevice("{" + id + "}"));
    EXPECT_FALSE(engine->hasDevice("8F2C1E04-5B7D-4A39-9C61-2D0E7B3A5F18"));

    first.reset();
    EXPECT_TRUE(engine->hasDevice(id));
    second.reset();
    EXPECT_FALSE(engine->hasDevice(id));
}

TEST_F(EngineTest, AgentsMayOutliveTheServersEngineReference)
{
    auto agent = addAgent("{cam}");
    engine->setHandler(nullptr);
    engine.reset();
    // The agent still reaches a live Engine.
    EXPECT_EQ(agent->manifest(), kEmptyAgentManifest);
    agent.reset();
}

TEST_F(EngineTest, ManifestsSeeWholeSetsWhileSettingsRefillThem)
{
    const auto agent = addAgent("{cam}");
    const auto events = writeFile("few.txt", "a\nb\nc\n");
    const StringMap fromFile = {{key("useEventCategoryFile"), "true"}, {key("eventCategoryFileFullPath"), events.string()}};
    const StringMap builtIn = {{key("useEventCategoryFile"), "false"}};
    apply(builtIn);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        for (int i = 0; i < 2000 && !done.load(); ++i)
        {
            const int count = typeCount(agent->manifest(), "objectTypes");
            if (count != 2 + 13 + 149 && count != 2 + 3 + 149)
                ++torn;
        }
    });
    for (int i = 0; i < 50; ++i)
        apply(i % 2 == 0 ? fromFile : builtIn);
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
} // namespace veltrona::vms_server_plugins::relaybus_plugin
