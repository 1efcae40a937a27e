// What fetching one large alert costs relaypoll_plugin in memory: the peak
// resident memory of the process while the plugin, loaded by the plugin host,
// lists, fetches, reads and shows one alert of a given document size, less
// the peak before. The alert server runs in a child process, so that its own
// copies of the document do not count.
//
//   relaypoll_alert_memory PLUGIN_LIBRARY [BYTES [padded|detections]]
//
// BYTES is the document size (4 MiB by default); a document that the plugin
// passes over as too large counts once its report has come. "padded" (the default)
// makes a small alert padded with blanks to that size, which costs the
// reader little beyond the body itself; "detections" fills it with
// detections, which the reader keeps as values.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <veltrona/host/plugin_host.h>
#include <veltrona/storage/alert_reader.h>

#include <alert_documents.h>
#include <alert_server.h>
#include <process.h>

namespace {

using namespace std::chrono_literals;

constexpr char kCamera[] = "{0b7a6a3e-55f1-4d8e-9f43-8f1c2d3e4a5b}";
constexpr char kCameraId[] = "0b7a6a3e-55f1-4d8e-9f43-8f1c2d3e4a5b";

std::string document(size_t size, bool detections)
{
    const std::string small = veltrona::test::alertDocument(kCameraId, 1700000000000);
    if (!detections)
        return veltrona::test::paddedTo(small, size);
    const std::string detection = R"({"Type":"LPR_AB123CD_Toyota","Score":87,"x1":10,"y1":20,"x2":60,"y2":80})";
    const std::string head = R"({"Identification":{"AlertCategory":"Video","AlertType":"Tripwire"},)"
        R"("Video":{"CameraUUID":")" + std::string(kCameraId) + R"(","Timestamp":1700000000000,)"
        R"("Accepted":true,"DeepLearningResults":[{"Detected":[)";
    const std::string tail = R"(]}]}})";
    std::string text = head + detection;
    while (text.size() + 1 + detection.size() + tail.size() <= size)
        text += "," + detection;
    return veltrona::test::paddedTo(text + tail, size);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s PLUGIN_LIBRARY [BYTES [padded|detections]]\n", argv[0]);
        return 2;
    }
    const size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : veltrona::storage::kMaxAlertDocumentSize;
    const bool detections = argc > 3 && std::string(argv[3]) == "detections";

    int ports[2];
    if (pipe(ports) != 0)
        return 1;
    const pid_t child = fork();
    if (child == 0)
    {
        veltrona::test::AlertServer server;
        server.serveAlert("/alerts/1", document(size, detections));
        server.listServedAlerts();
        const int port = server.port();
        if (write(ports[1], &port, sizeof(port)) != sizeof(port))
            _exit(1);
        pause();
        _exit(0);
    }
    int port = 0;
    if (read(ports[0], &port, sizeof(port)) != sizeof(port))
        return 1;

    int status = 0;
    {
        veltrona::host::LineCollector lines;
        veltrona::host::PluginHost host(lines.sink());
        host.load(argv[1]);
        host.addCamera(kCamera);
        host.pushFrames(kCamera, 1);

        const veltrona::test::ResidentPeak peakFromHere;  //< The peak starts again at the present memory.
        const long before = veltrona::test::statusKb("VmHWM:");
        host.applySettings({
            {"veltrona.relaypoll.pluginEnabled", "true"},
            {"veltrona.relaypoll.talvexURL", "http://127.0.0.1:" + std::to_string(port)},
            {"veltrona.relaypoll.doRequestEverySec", "0"},
        });
        std::string outcome;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (outcome.empty() && std::chrono::steady_clock::now() < deadline)
        {
            host.pushFrames(kCamera, 10);
            lines.waitFor(
                [&](const auto& all)
                {
                    for (const auto& line: all)
                    {
                        if (line.find("\"objectPacket\"") != std::string::npos)
                            outcome = "shown";
                        else if (line.find("\"diagnosticEvent\"") != std::string::npos)
                            outcome = "passed over with its report";
                    }
                    return !outcome.empty();
                },
                20ms);
        }
        const long highest = veltrona::test::statusKb("VmHWM:");
        host.unload();
        if (!outcome.empty())
        {
            std::printf("document %zu bytes (%s), %s: peak resident memory %ld kB before, %ld kB while fetching "
                "it, +%ld kB\n", size, detections ? "detections" : "padded", outcome.c_str(), before, highest,
                highest - before);
        }
        else
        {
            std::printf("document %zu bytes (%s): neither shown nor reported within 60 s\n", size,
                detections ? "detections" : "padded");
            status = 1;
        }
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return status;
}
