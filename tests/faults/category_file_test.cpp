// Category files that the catalog refuses (a directory, a FIFO without a
// writer) or that are huge: the settings hook returns, a refused file is
// reported and leaves the types in use as they were, a huge one is loaded,
// and the plugin goes on showing alerts.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <alert_server.h>
#include <temporary_directory.h>
#include <veltrona/host/plugin_host.h>

#include "fault_support.h"

namespace veltrona::faults {
namespace {

using host::LineCollector;
using host::PluginHost;

constexpr char kCamera[] = "{4b6d8f0a-1c2e-4a3b-9c4d-5e6f7a8b9c0d}";
constexpr char kCameraUuid[] = "4b6d8f0a-1c2e-4a3b-9c4d-5e6f7a8b9c0d";
constexpr size_t kHugeSize = 50 * 1024 * 1024;
// The hook has hung when it has not returned by then. Generous: a 50 MB file
// of distinct names takes some 4 s in a plain build, and the sanitizers'
// builds take ten to thirty times as long, more on a loaded machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kSettingsDeadline = 600s;
#else
constexpr auto kSettingsDeadline = 120s;
#endif

enum class File
{
    directory,     //< Opens, but is no regular file: refused.
    fifo,          //< Would block a reader: refused.
    hugeRepeated,  //< 50 MB of 1000 names over and over: loaded.
    hugeDistinct,  //< 50 MB of different names (some 3 million): loaded.
};

struct CategoryCase
{
    const char* name;
    const char* plugin;  //< "relaypoll" or "relaybus"
    File file;
};

void PrintTo(const CategoryCase& value, std::ostream* out) { *out << value.name; }

class CategoryFiles: public ::testing::TestWithParam<CategoryCase>
{
protected:
    void SetUp() override
    {
        const std::string plugin = GetParam().plugin;
        host.load(plugin == "relaypoll" ? RELAYPOLL_PLUGIN_PATH : RELAYBUS_PLUGIN_PATH);
        host.addCamera(kCamera);
    }

    void TearDown() override { host.unload(); }

    std::string key(const std::string& name) const { return "veltrona." + std::string(GetParam().plugin) + "." + name; }

    // The plugin enabled only for relaypoll, whose alert server is the
    // test's own; relaybus would need a broker and is only configured.
    std::map<std::string, std::string> settings(const std::string& eventFile, const std::string& objectFile) const
    {
        std::map<std::string, std::string> values = {
            {key("useEventCategoryFile"), eventFile.empty() ? "false" : "true"},
            {key("eventCategoryFileFullPath"), eventFile},
            {key("useObjectCategoryFile"), objectFile.empty() ? "false" : "true"},
            {key("objectCategoryFileFullPath"), objectFile},
        };
        if (std::string(GetParam().plugin) == "relaypoll")
        {
            values[key("pluginEnabled")] = "true";
            values[key("talvexURL")] = server.baseUrl();
            values[key("doRequestEverySec")] = "0";
        }
        else
        {
            values[key("pluginEnabled")] = "false";
        }
        return values;
    }

    // Applies the settings on another thread; fails the test when the hook
    // has not returned by the deadline (the process then ends: a hung
    // settings hook cannot be taken back).
    void applyWithin(const std::map<std::string, std::string>& values, double* seconds = nullptr)
    {
        const auto start = Clock::now();
        auto applied = std::async(std::launch::async, [&] { host.applySettings(values); });
        if (applied.wait_for(kSettingsDeadline) != std::future_status::ready)
        {
            ADD_FAILURE() << "the settings hook did not return within the deadline";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        applied.get();
        if (seconds != nullptr)
            *seconds = secondsSince(start);
    }

    std::string makeFile(File kind)
    {
        const std::string path = directory.path() + "/categories";
        switch (kind)
        {
            case File::directory:
                std::filesystem::create_directory(path);
                break;
            case File::fifo:
                EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
            case File::hugeRepeated:
            case File::hugeDistinct:
            {
                std::ofstream out(path, std::ios::binary);
                char line[32];
                size_t written = 0;
                for (size_t i = 0; written < kHugeSize && i < kHugeSize; ++i)
                {
                    const int n = std::snprintf(line, sizeof line, "Category_%07zu\n",
                        kind == File::hugeRepeated ? i % 1000 : i);
                    out.write(line, n);
                    written += static_cast<size_t>(n);
                }
                break;
            }
        }
        return path;
    }

    bool alertShows(int64_t timestampMs)
    {
        server.serveAlert("/alerts/" + std::to_string(timestampMs), alertDocument(kCameraUuid, timestampMs));
        server.listServedAlerts();
        return test::feedUntil(host, kCamera, lines,
            [&](const auto& all) { return hasObjectPacketAt(all, timestampMs * 1000); }, Clock::now() + 30s);
    }

    const test::TemporaryDirectory directory{"veltrona-categories"};
    test::AlertServer server;
    LineCollector lines;
    PluginHost host{lines.sink()};
};

TEST_P(CategoryFiles, TheSettingsHookReturnsAndThePluginGoesOn)
{
    const CategoryCase& param = GetParam();
    // The built-in types first.
    applyWithin(settings("", ""));
    const std::string builtIn = host.agentManifest(kCamera);
    ASSERT_NE(builtIn.find(R"("id":"veltrona.event.tripwire")"), std::string::npos);
    ASSERT_NE(builtIn.find(R"("id":"veltrona.object.wineglass")"), std::string::npos);

    const std::string path = makeFile(param.file);
    double seconds = 0;
    // A huge file is read for the event kinds only: reading it for both
    // sets would only take twice the time.
    const bool huge = param.file == File::hugeRepeated || param.file == File::hugeDistinct;
    applyWithin(settings(path, huge ? "" : path), &seconds);
    std::printf("%s: settings applied in %.1f s\n", param.name, seconds);

    const bool refused = param.file == File::directory || param.file == File::fifo;
    if (refused)
    {
        // Reported once (the object file's report repeats the event file's
        // text within 300 s); the sets keep the built-in types.
        ASSERT_TRUE(lines.waitFor([](const auto& all) { return !diagnostics(all).empty(); }, 10s));
        EXPECT_EQ(diagnostics(lines), std::vector<std::string>{"File " + path + " not found"});
        expectErrorEvents(lines);
        EXPECT_EQ(host.agentManifest(kCamera), builtIn);
    }
    else
    {
        EXPECT_TRUE(diagnostics(lines).empty()) << diagnostics(lines).front();
        if (param.file == File::hugeRepeated)
        {
            const std::string manifest = host.agentManifest(kCamera);
            EXPECT_NE(manifest.find(R"("id":"veltrona.event.category_0000000")"), std::string::npos);
            EXPECT_NE(manifest.find(R"("id":"veltrona.event.category_0000999")"), std::string::npos);
            EXPECT_EQ(manifest.find(R"("id":"veltrona.event.category_0001000")"), std::string::npos);
            EXPECT_EQ(manifest.find("veltrona.event.tripwire"), std::string::npos);
            EXPECT_NE(manifest.find(R"("id":"veltrona.object.wineglass")"), std::string::npos);
        }
    }

    if (std::string(param.plugin) == "relaypoll")
    {
        EXPECT_TRUE(alertShows(5'000)) << "the plugin shows no alert after the category files";
    }
    // And the files can be dropped again.
    applyWithin(settings("", ""));
    EXPECT_EQ(host.agentManifest(kCamera), builtIn);
    // A refused file was reported once, and nothing else ever.
    EXPECT_EQ(diagnostics(lines).size(), refused ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Faults, CategoryFiles,
    ::testing::Values(
        CategoryCase{"RelaypollDirectory", "relaypoll", File::directory},
        CategoryCase{"RelaypollFifo", "relaypoll", File::fifo},
        CategoryCase{"RelaypollHugeRepeated", "relaypoll", File::hugeRepeated},
        CategoryCase{"RelaypollHugeDistinct", "relaypoll", File::hugeDistinct},
        CategoryCase{"RelaybusDirectory", "relaybus", File::directory},
        CategoryCase{"RelaybusFifo", "relaybus", File::fifo}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace veltrona::faults
