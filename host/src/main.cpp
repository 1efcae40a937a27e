// vms_host: plays the VMS server for one plugin library, for people trying a
// plugin without a VMS and for scripts. Metadata packets, diagnostic events
// and manifests go to standard output as JSON lines; the plugin's own log
// lines go to standard error.
#include <veltrona/host/plugin_host.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using veltrona::host::PluginHost;

// Parses the command line into Options, then drives a single PluginHost either from a script or
// from a fixed sequence of manifests, settings, cameras and feeding. Failures travel as
// exceptions: from readOptions they end in main as status 2, from run as status 1, while runScript
// catches them line by line, counts them and carries on. The host's lines and the manifests
// printed here share printLine and its mutex, because the plugin's threads may write while a
// command runs. In both modes the library is loaded first and unloaded last.
const char* const kUsage = R"(Usage: vms_host --plugin LIBRARY [options]

Options:
  --plugin PATH        the plugin library to load (required)
  --setting KEY=VALUE  an engine setting; may be repeated
  --camera ID          create a device agent for this camera id; may be repeated
  --frames N           feed N uncompressed frames to every camera
  --packets N          feed N compressed video packets to every camera
  --packet-size BYTES  size of each compressed packet (default 1000, at most 67108864)
  --fps RATE           frames or packets per second per camera (default 30; 0: no pause)
  --wait-ms MS         keep running this long after feeding (default 1000)
  --manifests          print the plugin, engine and device agent manifests
  --script FILE        read commands from FILE ("-": standard input) instead
                       of the options above (only --plugin goes with it)
  --help               this text

Script commands, one per line (blank lines and lines starting with # are
skipped):
  set KEY=VALUE        remember a setting (the value runs to the end of the line)
  apply                pass the remembered settings to the engine
  camera ID            create a device agent
  remove-camera ID     release the oldest device agent of that camera
  frames ID N [FPS]    feed N uncompressed frames (no pause without FPS)
  packets ID N SIZE [FPS]
                       feed N compressed packets of SIZE bytes
  manifest plugin|engine|ID
  sleep MS
  quit

N, BYTES, SIZE and MS are whole numbers from 0 on; RATE and FPS are 0 or
at least 0.001. A script line that fails is reported on standard error and
the script goes on.

Exit status: 0 when all went well; 1 when the plugin could not be loaded or
driven, or a script line failed; 2 for a bad command line.
)";

// Equals the 67108864 that kUsage spells out as text; change both together.
constexpr int64_t kMaxPacketSize = 64 * 1024 * 1024;
// The rate is inverted into a sleep, so this floor bounds one pause to 1000 seconds. kUsage and
// the error text of readFps repeat the value.
constexpr double kMinFps = 0.001;

// Standard output receives lines from the plugin's threads (through the
// host's sink) and from here; each line is written whole.
std::mutex outputMutex;

// std::endl flushes each line, so a script reading through a pipe gets it at once and not when a
// buffer fills.
void printLine(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line << std::endl;
}

// The manifest goes in as an escaped JSON string, not as a nested object, so a manifest with line
// breaks of its own still makes one output line. `of` is "plugin", "engine" or a camera id.
void printManifest(const std::string& of, const std::string& manifest)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.String("manifest");
    writer.Key("of");
    writer.String(of.c_str(), (rapidjson::SizeType) of.size());
    writer.Key("manifest");
    writer.String(manifest.c_str(), (rapidjson::SizeType) manifest.size());
    writer.EndObject();
    printLine(buffer.GetString());
}

// A whole decimal number from 0 to max, nothing before or after it.
int64_t readCount(const std::string& what, const std::string& text, int64_t max)
{
    int64_t value = -1;
    const char* const end = text.data() + text.size();
    // from_chars skips no blanks and takes no plus sign, but it does take a minus, hence the value
    // < 0 test below. "12x" stops before the end, and a number too large for 64 bits sets error;
    // both are refused.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 0 || value > max)
        throw std::runtime_error(what + " needs a whole number from 0 to " + std::to_string(max) + ", not \"" + text + "\"");
    return value;
}

int readInt(const std::string& what, const std::string& text)
{
    // The INT_MAX limit is what makes the narrowing cast lossless.
    return (int) readCount(what, text, INT_MAX);
}

// 0 (no pause) or a rate of at least kMinFps.
double readFps(const std::string& what, const std::string& text)
{
    double value = -1;
    const char* const end = text.data() + text.size();
    // from_chars also reads "inf" and "nan", which the isfinite test refuses. Exponents pass, so
    // "1e3" is 1000 per second.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)
        || (value != 0 && value < kMinFps)) {
        throw std::runtime_error(what + " needs 0 or a rate of at least 0.001 per second, not \"" + text + "\"");
    }
    return value;
}

std::pair<std::string, std::string> splitSetting(const std::string& text)
{
    // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c". The value may be
    // empty, the key may not.
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        throw std::runtime_error("A setting needs KEY=VALUE: " + text);
    return {text.substr(0, eq), text.substr(eq + 1)};
}

void addSetting(std::map<std::string, std::string>& settings, const std::string& text)
{
    auto [key, value] = splitSetting(text);
    // A repeated key replaces the earlier value instead of failing.
    settings.insert_or_assign(std::move(key), std::move(value));
}

// Sleeps one full period, about 33 ms at 30 per second, without subtracting the time that feeding
// took, so the real rate lies somewhat below the one asked for.
void pause(double fps)
{
    if (fps > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / fps));
}

// feed ignores how many frames or packets were accepted, so without this check a mistyped id in a
// script would pass as success.
void requireCamera(const PluginHost& host, const std::string& id)
{
    const auto cameras = host.cameras();
    if (std::find(cameras.begin(), cameras.end(), id) == cameras.end())
        throw std::runtime_error("no device agent for " + id);
}

// Pushes one item per call so that the pause can fall between items; it also follows the last one.
void feed(PluginHost& host, const std::string& camera, int count, bool packets, size_t packetSize, double fps)
{
    for (int i = 0; i < count; ++i) {
        if (packets)
            host.pushPackets(camera, 1, packetSize);
        else
            host.pushFrames(camera, 1);
        pause(fps);
    }
}

// Runs one script line; throws on a bad line. Returns false on "quit".
bool runCommand(PluginHost& host, std::map<std::string, std::string>& settings, const std::string& line)
{
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "set") {
        std::string rest;
        // Takes the rest of the line unsplit, so blanks inside and after the value are kept: "set
        // a=b c" stores "b c". A bare "set" leaves rest empty, which splitSetting refuses.
        std::getline(words >> std::ws, rest);
        addSetting(settings, rest);
        return true;
    }
    std::vector<std::string> args;
    // Every other command is split at blanks, so a camera id containing one can't be given in a
    // script.
    for (std::string word; words >> word;)
        args.push_back(word);
    // Has to run before args is indexed in each branch below, since nothing else checks its size.
    const auto expect = [&](size_t least, size_t most, const char* synopsis) {
        if (args.size() < least || args.size() > most)
            throw std::runtime_error(std::string("expected: ") + synopsis);
    };

    if (command == "apply") {
        expect(0, 0, "apply");
        // The map is kept after this call. As applySettings replaces the engine's settings, a
        // later "set" and "apply" pass the earlier keys again together with the new one.
        host.applySettings(settings);
    } else if (command == "camera") {
        expect(1, 1, "camera ID");
        host.addCamera(args[0]);
    } else if (command == "remove-camera") {
        expect(1, 1, "remove-camera ID");
        if (!host.removeCamera(args[0]))
            throw std::runtime_error("no device agent for " + args[0]);
    } else if (command == "frames") {
        expect(2, 3, "frames ID N [FPS]");
        const int count = readInt("N", args[1]);
        const double fps = args.size() > 2 ? readFps("FPS", args[2]) : 0;
        requireCamera(host, args[0]);
        feed(host, args[0], count, false, 0, fps);
    } else if (command == "packets") {
        expect(3, 4, "packets ID N SIZE [FPS]");
        const int count = readInt("N", args[1]);
        const auto size = (size_t) readCount("SIZE", args[2], kMaxPacketSize);
        const double fps = args.size() > 3 ? readFps("FPS", args[3]) : 0;
        requireCamera(host, args[0]);
        feed(host, args[0], count, true, size, fps);
    } else if (command == "manifest") {
        expect(1, 1, "manifest plugin|engine|ID");
        // These two words are matched before ids, so a camera named "plugin" or "engine" can't be
        // asked for its manifest here.
        if (args[0] == "plugin")
            printManifest(args[0], host.pluginManifest());
        else if (args[0] == "engine")
            printManifest(args[0], host.engineManifest());
        else
            printManifest(args[0], host.agentManifest(args[0]));
    } else if (command == "sleep") {
        expect(1, 1, "sleep MS");
        // Blocks only this thread; lines from the plugin's own threads are still printed
        // meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(readInt("MS", args[0])));
    } else if (command == "quit") {
        expect(0, 0, "quit");
        return false;
    } else {
        throw std::runtime_error("unknown command");
    }
    return true;
}

// Returns the number of lines that failed.
int runScript(PluginHost& host, std::istream& in)
{
    std::map<std::string, std::string> settings;
    int failed = 0;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank lines and comments are skipped, so the number in an error message
        // is the line's place in the script.
        ++number;
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command.empty() || command[0] == '#')
            continue;
        try {
            // What a failing line did before it threw stays in effect for the lines after it.
            // "quit" ends the loop without counting as a failure.
            if (!runCommand(host, settings, line))
                break;
        } catch (const std::exception& e) {
            ++failed;
            std::cerr << "vms_host: line " << number << ": " << command << ": " << e.what() << std::endl;
        }
    }
    return failed;
}

// The defaults here are repeated as text in kUsage.
struct Options {
    std::string plugin;
    std::string script;
    std::map<std::string, std::string> settings;
    std::vector<std::string> cameras;
    int frames = 0;
    int packets = 0;
    size_t packetSize = 1000;
    double fps = 30;
    int waitMs = 1000;
    bool manifests = false;
    bool help = false;
    // The options that a script takes the place of, as given.
    std::vector<std::string> feeding;
};

Options readOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own i, so the value isn't read again as an option. The next argument
        // is taken whatever it looks like: "--plugin --help" names a library "--help".
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            // Returns at once, so --plugin isn't required and later arguments go unchecked; a bad
            // argument before it still fails.
            options.help = true;
            return options;
        }
        if (arg == "--plugin") {
            options.plugin = value();
            continue;
        }
        if (arg == "--script") {
            options.script = value();
            continue;
        }
        if (arg == "--setting")
            addSetting(options.settings, value());
        else if (arg == "--camera")
            options.cameras.push_back(value());
        else if (arg == "--frames")
            options.frames = readInt(arg, value());
        else if (arg == "--packets")
            options.packets = readInt(arg, value());
        else if (arg == "--packet-size")
            options.packetSize = (size_t) readCount(arg, value(), kMaxPacketSize);
        else if (arg == "--fps")
            options.fps = readFps(arg, value());
        else if (arg == "--wait-ms")
            options.waitMs = readInt(arg, value());
        else if (arg == "--manifests")
            options.manifests = true;
        else
            throw std::runtime_error("unknown option " + arg);
        // Reached only by the options that can't go with a script, because --plugin and --script
        // continue above.
        options.feeding.push_back(arg);
    }
    // Checked after the loop so that the order of the options doesn't matter.
    if (options.plugin.empty())
        throw std::runtime_error("--plugin is required");
    if (!options.script.empty() && !options.feeding.empty())
        throw std::runtime_error("--script goes with --plugin only, not with " + options.feeding.front());
    return options;
}

int run(const Options& options)
{
    PluginHost host(printLine);
    host.load(options.plugin);
    if (!options.script.empty()) {
        int failed = 0;
        // A file that is really named "-" has to be given as "./-".
        if (options.script == "-") {
            failed = runScript(host, std::cin);
        } else {
            std::ifstream in(options.script);
            if (!in)
                throw std::runtime_error("cannot read " + options.script);
            failed = runScript(host, in);
        }
        host.unload();
        return failed == 0 ? 0 : 1;
    }

    if (options.manifests) {
        printManifest("plugin", host.pluginManifest());
        printManifest("engine", host.engineManifest());
    }
    // Applied before any camera is added, so each agent is created with the settings already in
    // place. This happens even when no --setting was given.
    host.applySettings(options.settings);
    for (const auto& camera: options.cameras) {
        host.addCamera(camera);
        if (options.manifests)
            printManifest(camera, host.agentManifest(camera));
    }
    // Frames and packets share the rounds: with 10 frames and 4 packets there are 10 rounds, and
    // the first 4 carry both. One pause per round, not per camera, keeps the rate per camera. An
    // id given twice has two agents and is visited twice a round, so each agent is fed double.
    const int ticks = std::max(options.frames, options.packets);
    for (int i = 0; i < ticks; ++i) {
        for (const auto& camera: options.cameras) {
            if (i < options.frames)
                host.pushFrames(camera, 1);
            if (i < options.packets)
                host.pushPackets(camera, 1, options.packetSize);
        }
        pause(options.fps);
    }
    // Gives the plugin's threads time to deliver late results before unload releases the agents.
    std::this_thread::sleep_for(std::chrono::milliseconds(options.waitMs));
    host.unload();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    // Parsing has its own try block so that a bad command line gives status 2 and the usage text,
    // apart from failures while running.
    try {
        options = readOptions(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "vms_host: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    // Usage that was asked for goes to standard output with status 0; after an error it goes to
    // standard error.
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "vms_host: " << e.what() << std::endl;
        return 1;
    }
}
