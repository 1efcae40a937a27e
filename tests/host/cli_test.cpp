// vms_host, the executable, run with tables of command lines and scripts:
// what each option and script command does shows in the JSON lines on
// standard output; a bad command line or script line gets a message on
// standard error and a non-zero exit status, never a crash.
#include "host_lines.h"
#include "run_process.h"
#include "temporary_directory.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>

namespace {

using veltrona::test::Outcome;
using veltrona::test::RunOptions;
using veltrona::test::runProcess;

const std::string kHost = VMS_HOST_PATH;
const std::string kSample = SAMPLE_PLUGIN_PATH;
const std::string kRelaybus = RELAYBUS_PLUGIN_PATH;
const std::string kNotAPlugin = NOT_A_PLUGIN_PATH;
const std::string kSourceDir = SOURCE_DIR;

Outcome runHost(std::vector<std::string> args, RunOptions options = {})
{
    args.insert(args.begin(), kHost);
    return runProcess(args, options);
}

RunOptions withInput(const std::string& input)
{
    RunOptions options;
    options.input = input;
    return options;
}

// What came out on standard output, line by line, sorted by kind.
struct Seen {
    struct Object {
        std::string camera, what;
        int64_t steadyUs = 0;
    };
    std::vector<std::pair<std::string, std::string>> manifests;  // of, manifest
    std::vector<std::string> diagnostics;                         // descriptions
    std::vector<Object> objects;
    std::vector<std::pair<std::string, std::string>> events;  // camera, key

    std::vector<std::string> whatOf(const std::string& camera) const
    {
        std::vector<std::string> result;
        for (const auto& object: objects) {
            if (object.camera == camera)
                result.push_back(object.what);
        }
        return result;
    }

    std::vector<int64_t> stampsOf(const std::string& camera) const
    {
        std::vector<int64_t> result;
        for (const auto& object: objects) {
            if (object.camera == camera)
                result.push_back(object.steadyUs);
        }
        return result;
    }
};

std::string text(const rapidjson::Value& value, const char* key)
{
    return value.IsObject() && value.HasMember(key) && value[key].IsString() ? value[key].GetString() : "";
}

const rapidjson::Value& items(const rapidjson::Value& value, const char* key)
{
    static const rapidjson::Value empty(rapidjson::kArrayType);
    return value.IsObject() && value.HasMember(key) && value[key].IsArray() ? value[key] : empty;
}

Seen read(const Outcome& outcome)
{
    Seen seen;
    for (const auto& line: outcome.lines) {
        const rapidjson::Document document = veltrona::test::parseJson(line);
        if (document.HasParseError() || !document.IsObject()) {
            ADD_FAILURE() << "not a JSON line: " << line;
            continue;
        }
        const std::string type = text(document, "type");
        const std::string camera = text(document, "cameraId");
        if (type == "manifest") {
            seen.manifests.emplace_back(text(document, "of"), text(document, "manifest"));
        } else if (type == "diagnosticEvent") {
            seen.diagnostics.emplace_back(text(document, "description"));
        } else if (type == "objectPacket") {
            for (const auto& item: items(document, "items").GetArray()) {
                Seen::Object object{camera, "", 0};
                for (const auto& attribute: items(item, "attributes").GetArray()) {
                    if (text(attribute, "name") == "what")
                        object.what = text(attribute, "value");
                    else if (text(attribute, "name") == "steadyUs")
                        object.steadyUs = std::stoll(text(attribute, "value"));
                }
                seen.objects.push_back(object);
            }
        } else if (type == "eventPacket") {
            for (const auto& item: items(document, "items").GetArray())
                seen.events.emplace_back(camera, text(item, "key"));
        } else {
            ADD_FAILURE() << "unknown line type: " << line;
        }
    }
    return seen;
}

std::vector<std::string> repeated(const std::string& text, size_t n)
{
    return std::vector<std::string>(n, text);
}

// Every gap between consecutive stamps is at least minUs: a lower bound, which
// a busy machine can only widen.
void expectGapsOfAtLeast(const std::vector<int64_t>& stamps, int64_t minUs)
{
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GE(stamps[i] - stamps[i - 1], minUs) << "between frames " << i - 1 << " and " << i;
}

int64_t steadyUs(std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

// A file of the content in a directory of its own, both removed at the end.
class TempFile {
public:
    explicit TempFile(const std::string& content): path(directory.write("file", content)) {}
    veltrona::test::TemporaryDirectory directory{"vms_host_test"};
    std::string path;
};

// The script used by the script cases: every command once, a comment, a
// blank line, and a line after quit that must not run.
const char* const kScript = R"(# a comment

set sample.report=from the script
apply
camera a
camera a
camera b
manifest plugin
manifest engine
manifest a
frames a 2
packets b 1 9 1000
remove-camera a
frames a 1
sleep 10
quit
frames b 5
)";

void expectScriptRan(const Seen& seen)
{
    EXPECT_EQ(seen.diagnostics, std::vector<std::string>{"from the script"});
    ASSERT_EQ(seen.manifests.size(), 3U);
    EXPECT_EQ(seen.manifests[0], std::make_pair(std::string("plugin"), std::string(R"({"id":"sample"})")));
    EXPECT_EQ(seen.manifests[1].first, "engine");
    EXPECT_NE(seen.manifests[1].second.find("yuv420"), std::string::npos);
    EXPECT_EQ(seen.manifests[2], std::make_pair(std::string("a"), std::string(R"({"agent":"a"})")));
    // Two agents of "a" take 2 frames each; after one is removed, 1 more.
    EXPECT_EQ(seen.whatOf("a"), repeated("frame", 5));
    EXPECT_EQ(seen.whatOf("b"), repeated("packet 9", 1));
    EXPECT_EQ(seen.events.size(), 6U);
}

struct EffectCase {
    std::string name;
    std::vector<std::string> args;  // after the program name
    std::string input;              // standard input
    std::function<void(const Seen&, const Outcome&)> check;
};

std::ostream& operator<<(std::ostream& out, const EffectCase& c) { return out << c.name; }

const std::string kMissingKinds = "/nonexistent/vms_host_test/kinds.txt";

std::vector<EffectCase> effectCases()
{
    return {
        {"SettingValueMayHoldEquals", {"--plugin", kSample, "--setting", "sample.report=a=b", "--wait-ms", "0"}, "",
            [](const Seen& seen, const Outcome&) { EXPECT_EQ(seen.diagnostics, std::vector<std::string>{"a=b"}); }},
        {"LastSettingOfAKeyWins",
            {"--plugin", kSample, "--setting", "sample.report=first", "--setting", "sample.other=x", "--setting",
                "sample.report=second", "--wait-ms", "0"},
            "",
            [](const Seen& seen, const Outcome&) {
                EXPECT_EQ(seen.diagnostics, std::vector<std::string>{"second"});
            }},
        {"CategoryFileSettingOfARealPlugin",
            {"--plugin", kRelaybus, "--setting", "veltrona.relaybus.pluginEnabled=false", "--setting",
                "veltrona.relaybus.useEventCategoryFile=true", "--setting",
                "veltrona.relaybus.eventCategoryFileFullPath=" + kMissingKinds, "--wait-ms", "0"},
            "",
            [](const Seen& seen, const Outcome&) {
                ASSERT_EQ(seen.diagnostics.size(), 1U);
                EXPECT_NE(seen.diagnostics[0].find(kMissingKinds), std::string::npos) << seen.diagnostics[0];
            }},
        {"FramesToEveryCamera",
            {"--plugin", kSample, "--camera", "a", "--camera", "b", "--frames", "3", "--fps", "0", "--wait-ms", "0"},
            "",
            [](const Seen& seen, const Outcome&) {
                EXPECT_EQ(seen.whatOf("a"), repeated("frame", 3));
                EXPECT_EQ(seen.whatOf("b"), repeated("frame", 3));
                EXPECT_EQ(seen.events.size(), 6U);
                EXPECT_TRUE(seen.manifests.empty());
            }},
        {"PacketsOfTheGivenSize",
            {"--plugin", kSample, "--camera", "a", "--packets", "2", "--packet-size", "17", "--fps", "0", "--wait-ms",
                "0"},
            "", [](const Seen& seen, const Outcome&) { EXPECT_EQ(seen.whatOf("a"), repeated("packet 17", 2)); }},
        {"PacketsOfTheDefaultSize",
            {"--plugin", kSample, "--camera", "a", "--packets", "1", "--fps", "0", "--wait-ms", "0"}, "",
            [](const Seen& seen, const Outcome&) { EXPECT_EQ(seen.whatOf("a"), repeated("packet 1000", 1)); }},
        {"EmptyPackets",
            {"--plugin", kSample, "--camera", "a", "--packets", "2", "--packet-size", "0", "--fps", "0", "--wait-ms",
                "0"},
            "", [](const Seen& seen, const Outcome&) { EXPECT_EQ(seen.whatOf("a"), repeated("packet 0", 2)); }},
        {"FramesAndPacketsTogether",
            {"--plugin", kSample, "--camera", "a", "--frames", "2", "--packets", "3", "--packet-size", "5", "--fps",
                "0", "--wait-ms", "0"},
            "",
            [](const Seen& seen, const Outcome&) {
                EXPECT_EQ(seen.whatOf("a"), (std::vector<std::string>{"frame", "packet 5", "frame", "packet 5",
                                                "packet 5"}));
            }},
        {"FpsPacesEveryCamera",
            {"--plugin", kSample, "--camera", "a", "--camera", "b", "--frames", "4", "--fps", "20", "--wait-ms", "0"},
            "",
            [](const Seen& seen, const Outcome&) {
                ASSERT_EQ(seen.stampsOf("a").size(), 4U);
                expectGapsOfAtLeast(seen.stampsOf("a"), 49'000);
                expectGapsOfAtLeast(seen.stampsOf("b"), 49'000);
            }},
        {"DefaultFpsIs30",
            {"--plugin", kSample, "--camera", "a", "--packets", "3", "--wait-ms", "0"}, "",
            [](const Seen& seen, const Outcome&) {
                ASSERT_EQ(seen.stampsOf("a").size(), 3U);
                expectGapsOfAtLeast(seen.stampsOf("a"), 32'000);
            }},
        {"WaitMsKeepsRunningAfterFeeding",
            {"--plugin", kSample, "--camera", "a", "--frames", "1", "--fps", "0", "--wait-ms", "1500"}, "",
            [](const Seen& seen, const Outcome& outcome) {
                ASSERT_EQ(seen.stampsOf("a").size(), 1U);
                EXPECT_GE(steadyUs(outcome.ended) - seen.stampsOf("a")[0], 1'500'000);
            }},
        {"DefaultWaitIsOneSecond",
            {"--plugin", kSample, "--camera", "a", "--frames", "1", "--fps", "0"}, "",
            [](const Seen& seen, const Outcome& outcome) {
                ASSERT_EQ(seen.stampsOf("a").size(), 1U);
                EXPECT_GE(steadyUs(outcome.ended) - seen.stampsOf("a")[0], 1'000'000);
            }},
        {"Manifests",
            {"--plugin", kSample, "--manifests", "--camera", "a", "--camera", "b", "--wait-ms", "0"}, "",
            [](const Seen& seen, const Outcome&) {
                ASSERT_EQ(seen.manifests.size(), 4U);
                EXPECT_EQ(seen.manifests[0], std::make_pair(std::string("plugin"), std::string(R"({"id":"sample"})")));
                EXPECT_EQ(seen.manifests[1],
                    std::make_pair(std::string("engine"),
                        std::string(R"({"capabilities":"needUncompressedVideoFrames_yuv420"})")));
                EXPECT_EQ(seen.manifests[2], std::make_pair(std::string("a"), std::string(R"({"agent":"a"})")));
                EXPECT_EQ(seen.manifests[3], std::make_pair(std::string("b"), std::string(R"({"agent":"b"})")));
            }},
        {"ScriptFromStandardInput", {"--plugin", kSample, "--script", "-"}, kScript,
            [](const Seen& seen, const Outcome&) { expectScriptRan(seen); }},
        {"ScriptFramesWithFps", {"--plugin", kSample, "--script", "-"}, "camera x\nframes x 3 20\npackets x 2 4 20\n",
            [](const Seen& seen, const Outcome&) {
                EXPECT_EQ(seen.whatOf("x"), (std::vector<std::string>{"frame", "frame", "frame", "packet 4",
                                                "packet 4"}));
                expectGapsOfAtLeast(seen.stampsOf("x"), 49'000);
            }},
    };
}

class VmsHostOption : public ::testing::TestWithParam<EffectCase> {};

TEST_P(VmsHostOption, ShowsItsEffectInTheJsonLines)
{
    const Outcome outcome = runHost(GetParam().args, withInput(GetParam().input));
    ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.describe();
    GetParam().check(read(outcome), outcome);
}

INSTANTIATE_TEST_SUITE_P(Table, VmsHostOption, ::testing::ValuesIn(effectCases()),
    [](const auto& info) { return info.param.name; });

TEST(VmsHost, ReadsAScriptFile)
{
    const TempFile script(kScript);
    const Outcome outcome = runHost({"--plugin", kSample, "--script", script.path});
    ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.describe();
    expectScriptRan(read(outcome));
    EXPECT_EQ(outcome.err, "");
}

TEST(VmsHost, HelpPrintsTheUsage)
{
    for (const auto& args: {std::vector<std::string>{"--help"}, std::vector<std::string>{"--plugin", kSample, "-h"}}) {
        const Outcome outcome = runHost(args);
        ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.describe();
        EXPECT_EQ(outcome.out.rfind("Usage: vms_host --plugin LIBRARY [options]\n", 0), 0U) << outcome.out;
        EXPECT_NE(outcome.out.find("Script commands"), std::string::npos);
        EXPECT_EQ(outcome.err, "");
    }
}

// Every option that the usage lists is run by a case above.
TEST(VmsHost, EveryOptionOfTheUsageIsTested)
{
    const Outcome outcome = runHost({"--help"});
    ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.describe();
    std::set<std::string> listed;
    const std::regex option(R"(^  (--[a-z-]+))");
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, option))
            listed.insert(match[1]);
    }
    EXPECT_GE(listed.size(), 10U);
    std::set<std::string> tested{"--help", "--script"};  // the two tests above
    for (const auto& c: effectCases()) {
        for (const auto& arg: c.args) {
            if (arg.rfind("--", 0) == 0)
                tested.insert(arg);
        }
    }
    for (const auto& name: listed)
        EXPECT_TRUE(tested.count(name)) << name << " is listed by --help but no case runs it";
}

struct BadCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string message;  // part of standard error
};

std::ostream& operator<<(std::ostream& out, const BadCase& c) { return out << c.name; }

class VmsHostBadCommandLine : public ::testing::TestWithParam<BadCase> {};

TEST_P(VmsHostBadCommandLine, IsRefusedWithAMessage)
{
    const Outcome outcome = runHost(GetParam().args);
    ASSERT_FALSE(outcome.timedOut) << outcome.describe();
    ASSERT_TRUE(outcome.exited) << "not a normal exit: " << outcome.describe();
    EXPECT_EQ(outcome.status, GetParam().status) << outcome.describe();
    EXPECT_NE(outcome.err.find(GetParam().message), std::string::npos) << outcome.describe();
    if (GetParam().status == 2) {
        EXPECT_NE(outcome.err.find("Usage: vms_host"), std::string::npos) << outcome.describe();
    }
    EXPECT_EQ(outcome.out, "");
}

std::vector<BadCase> badCases()
{
    std::vector<BadCase> cases{
        {"UnknownOption", {"--plugin", kSample, "--bogus"}, 2, "vms_host: unknown option --bogus"},
        {"PositionalArgument", {"--plugin", kSample, "extra"}, 2, "vms_host: unknown option extra"},
        {"PluginWithoutValue", {"--plugin"}, 2, "vms_host: --plugin needs a value"},
        {"CameraWithoutValue", {"--plugin", kSample, "--camera"}, 2, "vms_host: --camera needs a value"},
        {"SettingWithoutValue", {"--plugin", kSample, "--setting"}, 2, "vms_host: --setting needs a value"},
        {"NoPlugin", {"--camera", "a", "--frames", "1"}, 2, "vms_host: --plugin is required"},
        {"NoArguments", {}, 2, "vms_host: --plugin is required"},
        {"SettingWithoutEquals", {"--plugin", kSample, "--setting", "novalue"}, 2,
            "A setting needs KEY=VALUE: novalue"},
        {"SettingWithoutKey", {"--plugin", kSample, "--setting", "=value"}, 2, "A setting needs KEY=VALUE: =value"},
        {"ScriptWithFeedingOptions", {"--plugin", kSample, "--camera", "a", "--script", "-"}, 2,
            "--script goes with --plugin only, not with --camera"},
        {"LibraryThatDoesNotExist", {"--plugin", "/nonexistent/libnothing.so"}, 1,
            "vms_host: Cannot load /nonexistent/libnothing.so"},
        {"LibraryWithoutThePluginExports", {"--plugin", kNotAPlugin}, 1, "lacks the plugin library exports"},
        {"TextFileAsLibrary", {"--plugin", kSourceDir + "/README.md"}, 1, "invalid ELF header"},
        {"FolderAsLibrary", {"--plugin", kSourceDir}, 1, "vms_host: Cannot load"},
        // A bare name is a file in the current folder, not a library found
        // through the search path.
        {"BareNameIsAFileHere", {"--plugin", "libc.so.6"}, 1, "Cannot load libc.so.6: ./libc.so.6: cannot open"},
        {"ScriptThatDoesNotExist", {"--plugin", kSample, "--script", "/nonexistent/script"}, 1,
            "vms_host: cannot read /nonexistent/script"},
    };
    // Numbers: not numbers, negative, fractions where whole numbers are
    // due, out of range, trailing text.
    const std::vector<std::pair<std::string, std::vector<std::string>>> numbers{
        {"--frames", {"abc", "-1", "1.5", "99999999999", "", "3x", " 3"}},
        {"--packets", {"ten", "-2", "+2"}},
        {"--packet-size", {"-5", "67108865", "1k"}},
        {"--fps", {"-1", "nan", "inf", "0.0001", "fast", "1e999", ""}},
        {"--wait-ms", {"-3", "10s", "2147483648"}},
    };
    int n = 0;
    for (const auto& [option, values]: numbers) {
        for (const auto& value: values) {
            std::string name = option.substr(2) + "_" + std::to_string(++n);
            name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
            cases.push_back({name, {"--plugin", kSample, "--camera", "a", option, value}, 2,
                "vms_host: " + option + " needs "});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, VmsHostBadCommandLine, ::testing::ValuesIn(badCases()),
    [](const auto& info) { return info.param.name; });

// A bad script line is reported with its number; the lines after it still
// run and the exit status tells that something failed.
TEST(VmsHost, ReportsBadScriptLinesAndGoesOn)
{
    const std::vector<std::pair<std::string, std::string>> lines{
        {"bogus", "line 1: bogus: unknown command"},
        {"set novalue", "line 2: set: A setting needs KEY=VALUE: novalue"},
        {"camera", "line 3: camera: expected: camera ID"},
        {"frames nobody 1", "line 4: frames: no device agent for nobody"},
        {"camera a", ""},
        {"frames a -1", "line 6: frames: N needs a whole number"},
        {"frames a two", "line 7: frames: N needs a whole number"},
        {"packets a 1", "line 8: packets: expected: packets ID N SIZE [FPS]"},
        {"packets a 1 99999999999", "line 9: packets: SIZE needs a whole number from 0 to 67108864"},
        {"frames a 1 -5", "line 10: frames: FPS needs 0 or a rate of at least 0.001"},
        {"sleep soon", "line 11: sleep: MS needs a whole number"},
        {"remove-camera nobody", "line 12: remove-camera: no device agent for nobody"},
        {"manifest nobody", "line 13: manifest: No device agent for nobody"},
        {"apply now", "line 14: apply: expected: apply"},
        {"manifest", "line 15: manifest: expected: manifest plugin|engine|ID"},
        {"quit now", "line 16: quit: expected: quit"},
        {"frames a 1", ""},
        {"manifest plugin", ""},
    };
    std::string script;
    for (const auto& line: lines)
        script += line.first + "\n";
    const Outcome outcome = runHost({"--plugin", kSample, "--script", "-"}, withInput(script));
    ASSERT_FALSE(outcome.timedOut) << outcome.describe();
    ASSERT_TRUE(outcome.exited) << "not a normal exit: " << outcome.describe();
    EXPECT_EQ(outcome.status, 1) << outcome.describe();
    for (const auto& [line, message]: lines) {
        if (!message.empty()) {
            EXPECT_NE(outcome.err.find("vms_host: " + message), std::string::npos) << message << "\n" << outcome.err;
        }
    }
    const Seen seen = read(outcome);
    EXPECT_EQ(seen.whatOf("a"), repeated("frame", 1));
    ASSERT_EQ(seen.manifests.size(), 1U);
    EXPECT_EQ(seen.manifests[0].first, "plugin");
}

}  // namespace
