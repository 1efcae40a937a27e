// The commands that README.md shows, read from it at test time and run as
// printed: through /bin/sh, from a scratch folder whose build/release is this
// build tree. The README's other commands must be lines of the test script
// that CI runs.
#include "broker_client.h"
#include "host_lines.h"
#include "run_process.h"
#include "temporary_directory.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using veltrona::test::BrokerClient;
using veltrona::test::Outcome;
using veltrona::test::RunOptions;
using veltrona::test::runProcess;
using veltrona::test::runShell;

const fs::path kSourceDir = SOURCE_DIR;
const fs::path kBuildDir = BUILD_DIR;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The code blocks of a Markdown text: runs of lines indented by four spaces
// or more after a blank line (in a list item too), without the indentation
// of the block.
std::vector<std::string> codeBlocks(const std::vector<std::string>& lines)
{
    std::vector<std::string> blocks;
    std::vector<std::string> block;
    const auto flush = [&]() {
        if (block.empty())
            return;
        size_t indent = std::string::npos;
        for (const auto& line: block)
            indent = std::min(indent, line.find_first_not_of(' '));
        std::string text;
        for (const auto& line: block)
            text += line.substr(indent) + "\n";
        blocks.push_back(text);
        block.clear();
    };
    bool afterBlank = true;
    for (const auto& line: lines) {
        const bool blank = line.find_first_not_of(' ') == std::string::npos;
        if (!blank && line.rfind("    ", 0) == 0 && (afterBlank || !block.empty()))
            block.push_back(line);
        else
            flush();
        afterBlank = blank;
    }
    flush();
    return blocks;
}

const std::vector<std::string>& readmeLines()
{
    static const std::vector<std::string> lines = splitLines(readFile(kSourceDir / "README.md"));
    return lines;
}

// The lines of the README section with that "## " heading.
std::vector<std::string> section(const std::string& heading)
{
    std::vector<std::string> result;
    bool inside = false;
    for (const auto& line: readmeLines()) {
        if (line.rfind("## ", 0) == 0)
            inside = line == "## " + heading;
        else if (inside)
            result.push_back(line);
    }
    return result;
}

// The one code block of the section that starts with the text; "" when
// there is none (the caller's assertion says so).
std::string commandOf(const std::string& heading, const std::string& start)
{
    std::string found;
    for (const auto& block: codeBlocks(section(heading))) {
        if (block.rfind(start, 0) == 0) {
            EXPECT_EQ(found, "") << "two commands in \"" << heading << "\" start with " << start;
            found = block;
        }
    }
    return found;
}

const char* const kPluginHost = "The plugin host";
const char* const kDeployment = "Deployment";
const char* const kTesting = "Testing";

std::string exampleCommand() { return commandOf(kPluginHost, "build/release/host/vms_host --plugin "); }
std::string helpCommand() { return commandOf(kPluginHost, "build/release/host/vms_host --help"); }
std::string installCommand() { return commandOf(kDeployment, "cmake --install build/release "); }
std::string alertMemoryCommand() { return commandOf(kTesting, "build/release/bench/relaypoll_alert_memory "); }

// A scratch folder standing for the top of the repository: build/release is
// this build tree.
class Scratch {
public:
    Scratch()
    {
        fs::create_directory(path / "build");
        fs::create_directory_symlink(kBuildDir, path / "build" / "release");
    }
    veltrona::test::TemporaryDirectory directory{"vms_host_readme"};
    fs::path path = directory.path();
};

// The line parsed (a line that is no JSON fails the test); an empty object
// when it is no object.
rapidjson::Document parse(const std::string& line)
{
    rapidjson::Document document = veltrona::test::parseLine(line);
    if (!document.IsObject())
        document.SetObject();
    return document;
}

std::string stringOf(const rapidjson::Value& value, const char* key)
{
    return value.IsObject() && value.HasMember(key) && value[key].IsString() ? value[key].GetString() : "";
}

// The README's example loads relaybus_plugin with its default broker URL, the
// local test broker. An alert for the example's camera, published to the
// example's queue once the camera's device agent exists, must come out as an
// object packet and an event packet.
TEST(Readme, PluginHostExampleRunsAsPrinted)
{
    const std::string command = exampleCommand();
    ASSERT_NE(command, "") << "README.md shows no vms_host example in \"" << kPluginHost << "\"";
    std::smatch match;
    ASSERT_TRUE(std::regex_search(command, match, std::regex(R"(--camera '\{([0-9a-f-]+)\}')"))) << command;
    const std::string cameraId = match[1];
    const std::string camera = "{" + cameraId + "}";

    ASSERT_TRUE(std::regex_search(command, match, std::regex(R"(veltrona\.relaybus\.rabbitmqQueue=(\S+))")))
        << command;
    const std::string queue = match[1];
    // The plugin declares nothing on the broker: the queue must be there.
    BrokerClient broker;
    if (!broker.queueExists(queue))
        broker.declareQueue(queue);
    const int64_t timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string alert = R"({"Identification": {"AlertCategory": "Intrusion", "AlertType": "Tripwire"},
        "Intrusion": {"CameraUUID": ")" + cameraId + R"(", "Timestamp": )" + std::to_string(timestamp) + R"(,
            "MatchedRules": "README example", "Accepted": true,
            "Tripwire": {"Indicators": [[5, 10, 95, 90]]}}})";

    Scratch scratch;
    bool published = false;
    RunOptions options;
    options.directory = scratch.path.string();
    options.onLine = [&](const std::string& line) {
        const auto document = parse(line);
        if (!published && stringOf(document, "type") == "manifest" && stringOf(document, "of") == camera) {
            broker.publish("", queue, alert);
            published = true;
        }
    };
    const Outcome outcome = runShell(command, options);
    ASSERT_TRUE(outcome.exited && outcome.status == 0) << command << outcome.describe();
    ASSERT_TRUE(published) << outcome.describe();

    ASSERT_GE(outcome.lines.size(), 3U) << outcome.describe();
    const auto plugin = parse(outcome.lines[0]);
    EXPECT_EQ(stringOf(plugin, "of"), "plugin");
    const std::string pluginManifest = stringOf(plugin, "manifest");
    EXPECT_NE(pluginManifest.find(R"("id": "veltrona.relaybus")"), std::string::npos) << pluginManifest;
    const auto engine = parse(outcome.lines[1]);
    EXPECT_EQ(stringOf(engine, "of"), "engine");
    EXPECT_NE(stringOf(engine, "manifest").find("needUncompressedVideoFrames_bgr"), std::string::npos);
    const auto agent = parse(outcome.lines[2]);
    EXPECT_EQ(stringOf(agent, "of"), camera);
    EXPECT_NE(stringOf(agent, "manifest").find("\"eventTypes\""), std::string::npos);

    // The alert, told by its timestamp from anything else in the queue.
    std::set<std::string> kinds;
    for (const auto& line: outcome.lines) {
        const auto document = parse(line);
        const std::string type = stringOf(document, "type");
        EXPECT_NE(type, "diagnosticEvent") << line;
        if (document.HasMember("timestampUs") && document["timestampUs"].IsInt64()
            && document["timestampUs"].GetInt64() == timestamp * 1000) {
            EXPECT_EQ(stringOf(document, "cameraId"), camera);
            kinds.insert(type);
        }
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"objectPacket", "eventPacket"})) << outcome.describe();
}

TEST(Readme, HelpCommandRunsAsPrinted)
{
    const std::string command = helpCommand();
    ASSERT_NE(command, "") << "README.md shows no vms_host --help in \"" << kPluginHost << "\"";
    Scratch scratch;
    RunOptions options;
    options.directory = scratch.path.string();
    const Outcome outcome = runShell(command, options);
    ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.describe();
    EXPECT_EQ(outcome.out.rfind("Usage: vms_host --plugin LIBRARY [options]\n", 0), 0U) << outcome.out;
    for (const char* text: {"--script FILE", "Script commands", "Exit status"})
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text;
    EXPECT_EQ(outcome.err, "");
}

// The shared libraries that an installed plugin may need: those of the
// Debian packages that README.md lists for a server machine (librabbitmq4,
// libstdc++6, libgcc-s1, libc6).
bool allowedLibrary(const std::string& name)
{
    static const std::set<std::string> allowed{"librabbitmq.so.4", "libstdc++.so.6", "libgcc_s.so.1", "libc.so.6",
        "libm.so.6", "ld-linux-x86-64.so.2"};
    return allowed.count(name) > 0;
}

TEST(Readme, InstallCommandRunsAsPrintedAndPutsThePluginsInOneFolder)
{
    const std::string command = installCommand();
    ASSERT_NE(command, "") << "README.md shows no install command in \"" << kDeployment << "\"";
    std::smatch match;
    ASSERT_TRUE(std::regex_search(command, match, std::regex(R"(--prefix (\S+))"))) << command;
    Scratch scratch;
    const fs::path prefix = scratch.path / match[1].str();
    RunOptions options;
    options.directory = scratch.path.string();
    const Outcome outcome = runShell(command, options);
    ASSERT_TRUE(outcome.exited && outcome.status == 0) << command << outcome.describe();

    std::set<std::string> installed;
    for (const auto& entry: fs::recursive_directory_iterator(prefix)) {
        if (!entry.is_directory())
            installed.insert(fs::relative(entry.path(), prefix).string());
    }
    const std::map<std::string, std::string> plugins{{"relaybus", "plugins/librelaybus_plugin.so"},
        {"relaypoll", "plugins/librelaypoll_plugin.so"}, {"framecast", "plugins/libframecast_plugin.so"}};
    std::set<std::string> expected{"bin/vms_host"};
    for (const auto& [name, path]: plugins)
        expected.insert(path);
    ASSERT_EQ(installed, expected);

    for (const auto& [name, path]: plugins) {
        const std::string library = (prefix / path).string();
        const Outcome exports =
            runProcess({CMAKE_COMMAND_PATH, "-DLIBRARY=" + library, "-P", (kSourceDir / "tests/check_exports.cmake").string()});
        EXPECT_TRUE(exports.exited && exports.status == 0) << library << exports.describe();

        // A sanitizer build links without --as-needed (gcc's default
        // otherwise), so its libraries name more than they use.
        if (!SANITIZER_BUILD) {
            const Outcome dynamic = runProcess({READELF_PATH, "-d", library});
            ASSERT_TRUE(dynamic.exited && dynamic.status == 0) << dynamic.describe();
            const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
            for (const auto& line: dynamic.lines) {
                std::smatch library;
                if (std::regex_search(line, library, needed)) {
                    EXPECT_TRUE(allowedLibrary(library[1])) << path << " needs " << library[1];
                }
            }
        }

        // The installed host loads the installed library, away from the
        // build tree.
        const Outcome loaded = runProcess({(prefix / "bin/vms_host").string(), "--plugin", library, "--manifests",
            "--setting", "veltrona." + name + ".pluginEnabled=false", "--wait-ms", "0"});
        ASSERT_TRUE(loaded.exited && loaded.status == 0) << loaded.describe();
        ASSERT_GE(loaded.lines.size(), 2U) << loaded.describe();
        EXPECT_NE(stringOf(parse(loaded.lines[0]), "manifest").find("\"id\": \"veltrona." + name + "\""),
            std::string::npos) << loaded.lines[0];
    }
}

#if ALERT_MEMORY_BENCH
// The memory figure of relaypoll_plugin for one alert document: the program
// fetches and shows it through the plugin and prints the growth of the peak
// resident memory, which stays a small multiple of the document's size.
TEST(Readme, AlertMemoryCommandRunsAsPrinted)
{
    const std::string command = alertMemoryCommand();
    ASSERT_NE(command, "") << "README.md shows no relaypoll_alert_memory command in \"" << kTesting << "\"";
    std::smatch match;
    ASSERT_TRUE(std::regex_search(command, match, std::regex(R"( (\d+) detections)"))) << command;
    const long documentKb = std::stol(match[1].str()) / 1024;
    Scratch scratch;
    RunOptions options;
    options.directory = scratch.path.string();
    const Outcome outcome = runShell(command, options);
    ASSERT_TRUE(outcome.exited && outcome.status == 0) << command << outcome.describe();
    ASSERT_TRUE(std::regex_search(outcome.out, match, std::regex(R"(\(detections\), shown: .* \+(\d+) kB)")))
        << outcome.out;
    const long growthKb = std::stol(match[1].str());
    EXPECT_LT(growthKb, 8 * documentKb) << outcome.out;
}
#endif

// Replaces the variables of a shell script line that have defaults
// ("name=${VARIABLE:-default}" lines of the script) by those defaults, and
// drops the double quotes around a word without blanks.
std::string withDefaults(std::string line, const std::map<std::string, std::string>& defaults)
{
    line = std::regex_replace(line, std::regex(R"(\$\{\w+:-([^}]*)\})"), "$1");
    for (const auto& [name, value]: defaults)
        line = std::regex_replace(line, std::regex("\\$(" + name + "\\b|\\{" + name + "\\})"), value);
    return std::regex_replace(line, std::regex(R"x("([^"\s]*)")x"), "$1");
}

// The lines of the script as they run with the default environment.
std::vector<std::string> scriptLines(const fs::path& path)
{
    std::map<std::string, std::string> defaults;
    const std::regex assignment(R"(^(\w+)=\$\{\w+:-([^}]*)\}$)");
    std::vector<std::string> lines;
    for (const auto& line: splitLines(readFile(path))) {
        std::smatch match;
        if (std::regex_match(line, match, assignment))
            defaults[match[1]] = match[2];
        std::string trimmed = withDefaults(line, defaults);
        trimmed.erase(0, trimmed.find_first_not_of(' '));
        if (trimmed.rfind("exec ", 0) == 0)
            trimmed.erase(0, 5);
        lines.push_back(trimmed);
    }
    return lines;
}

// Every command that README.md shows is run as printed: by the tests above,
// or as a line of CI's script (.ci/run) or of the test script it calls.
TEST(Readme, EveryCommandIsRunByATest)
{
    const std::set<std::string> runHere{exampleCommand(), helpCommand(), installCommand(), alertMemoryCommand()};
    std::vector<std::string> lines = scriptLines(kSourceDir / "scripts/test.sh");
    for (const auto& line: scriptLines(kSourceDir / ".ci/run"))
        lines.push_back(line);
    const auto blocks = codeBlocks(readmeLines());
    EXPECT_GE(blocks.size(), 7U);
    for (const auto& block: blocks) {
        if (runHere.count(block))
            continue;
        for (const auto& command: splitLines(block)) {
            ASSERT_NE(command.back(), '\\') << "a command of several lines that no test runs:\n" << block;
            const bool run = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line == command || line.rfind(command + " ", 0) == 0;
            });
            EXPECT_TRUE(run) << "README.md shows a command that no test runs as printed: " << command;
        }
    }
}

}  // namespace
