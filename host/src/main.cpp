// vms_host: plays the VMS server for one plugin library, for people trying a
// plugin without a VMS and for scripts. Metadata packets, diagnostic events
// and manifests go to standard output as JSON lines; the plugin's own log
// lines go to standard error.
#include <veltrona/host/plugin_host.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using veltrona::host::PluginHost;

const char* const kUsage = R"(Usage: vms_host --plugin LIBRARY [options]

Options:
  --plugin PATH        the plugin library to load (required)
  --setting KEY=VALUE  an engine setting; may be repeated
  --camera ID          create a device agent for this camera id; may be repeated
  --frames N           feed N uncompressed frames to every camera
  --packets N          feed N compressed video packets to every camera
  --packet-size BYTES  size of each compressed packet (default 1000)
  --fps RATE           frames or packets per second per camera (default 30; 0: no pause)
  --wait-ms MS         keep running this long after feeding (default 1000)
  --manifests          print the plugin, engine and device agent manifests
  --script FILE        read commands from FILE ("-": standard input) instead
  --help               this text

Script commands, one per line:
  set KEY=VALUE        remember a setting (the value runs to the end of the line)
  apply                pass the remembered settings to the engine
  camera ID            create a device agent
  remove-camera ID     release the oldest device agent of that camera
  frames ID N [FPS]    feed N uncompressed frames
  packets ID N SIZE [FPS]
                       feed N compressed packets of SIZE bytes
  manifest plugin|engine|ID
  sleep MS
  quit
)";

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
    std::cout << buffer.GetString() << std::endl;
}

void pause(double fps)
{
    if (fps > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / fps));
}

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

std::pair<std::string, std::string> splitSetting(const std::string& text)
{
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        throw std::runtime_error("A setting needs KEY=VALUE: " + text);
    return {text.substr(0, eq), text.substr(eq + 1)};
}

void runScript(PluginHost& host, std::istream& in)
{
    std::map<std::string, std::string> settings;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command.empty() || command[0] == '#')
            continue;
        try {
            if (command == "set") {
                std::string rest;
                std::getline(words >> std::ws, rest);
                settings.insert_or_assign(splitSetting(rest).first, splitSetting(rest).second);
            } else if (command == "apply") {
                host.applySettings(settings);
            } else if (command == "camera") {
                std::string id;
                words >> id;
                host.addCamera(id);
            } else if (command == "remove-camera") {
                std::string id;
                words >> id;
                host.removeCamera(id);
            } else if (command == "frames" || command == "packets") {
                std::string id;
                int count = 0;
                size_t size = 0;
                double fps = 0;
                words >> id >> count;
                if (command == "packets")
                    words >> size;
                if (!(words >> fps))
                    fps = 0;
                feed(host, id, count, command == "packets", size, fps);
            } else if (command == "manifest") {
                std::string of;
                words >> of;
                if (of == "plugin")
                    printManifest(of, host.pluginManifest());
                else if (of == "engine")
                    printManifest(of, host.engineManifest());
                else
                    printManifest(of, host.agentManifest(of));
            } else if (command == "sleep") {
                int ms = 0;
                words >> ms;
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            } else if (command == "quit") {
                break;
            } else {
                std::cerr << "vms_host: unknown command: " << command << std::endl;
            }
        } catch (const std::exception& e) {
            std::cerr << "vms_host: " << command << ": " << e.what() << std::endl;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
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

    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::runtime_error(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--plugin")
                plugin = value();
            else if (arg == "--setting")
                settings.insert_or_assign(splitSetting(value()).first, splitSetting(argv[i]).second);
            else if (arg == "--camera")
                cameras.push_back(value());
            else if (arg == "--frames")
                frames = std::stoi(value());
            else if (arg == "--packets")
                packets = std::stoi(value());
            else if (arg == "--packet-size")
                packetSize = std::stoul(value());
            else if (arg == "--fps")
                fps = std::stod(value());
            else if (arg == "--wait-ms")
                waitMs = std::stoi(value());
            else if (arg == "--manifests")
                manifests = true;
            else if (arg == "--script")
                script = value();
            else if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            } else
                throw std::runtime_error("unknown option " + arg);
        }
        if (plugin.empty())
            throw std::runtime_error("--plugin is required");
    } catch (const std::exception& e) {
        std::cerr << "vms_host: " << e.what() << "\n\n" << kUsage;
        return 2;
    }

    try {
        PluginHost host([](const std::string& line) { std::cout << line << std::endl; });
        host.load(plugin);
        if (!script.empty()) {
            if (script == "-") {
                runScript(host, std::cin);
            } else {
                std::ifstream in(script);
                if (!in)
                    throw std::runtime_error("cannot read " + script);
                runScript(host, in);
            }
            return 0;
        }

        if (manifests) {
            printManifest("plugin", host.pluginManifest());
            printManifest("engine", host.engineManifest());
        }
        host.applySettings(settings);
        for (const auto& camera: cameras) {
            host.addCamera(camera);
            if (manifests)
                printManifest(camera, host.agentManifest(camera));
        }
        const int count = packets > 0 ? packets : frames;
        for (int i = 0; i < count; ++i) {
            for (const auto& camera: cameras) {
                if (packets > 0)
                    host.pushPackets(camera, 1, packetSize);
                else
                    host.pushFrames(camera, 1);
            }
            pause(fps);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        host.unload();
    } catch (const std::exception& e) {
        std::cerr << "vms_host: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
