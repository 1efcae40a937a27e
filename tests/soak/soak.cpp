// A bounded soak of one plugin loaded by the plugin host: 8 cameras at 30
// frames a second for the given time, with alerts (or video packets) flowing
// the whole time. The resident memory of the process is sampled every few
// seconds; after a warm-up the peak of the last third must stay within a
// margin of the peak of the first third, and no diagnostic event may come.
//
//   veltrona_soak --plugin relaybus|relaypoll|framecast --seconds N
//                 [--cameras 8] [--fps 30] [--margin-mb 4]
//
// relaybus and framecast use the local test broker (scripts/broker.sh); the
// alert server of relaypoll is the test's own, on 127.0.0.1. Exit status 0
// when every check holds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <alert_server.h>
#include <broker_client.h>
#include <veltrona/host/plugin_host.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veltrona::host::PluginHost;
using veltrona::test::AlertServer;
using veltrona::test::BrokerClient;

struct Options
{
    std::string plugin;
    int seconds = 20;
    int cameras = 8;
    int fps = 30;
    double marginMb = 4;
};

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr,
        "%s\nusage: veltrona_soak --plugin relaybus|relaypoll|framecast --seconds N "
        "[--cameras 8] [--fps 30] [--margin-mb 4]\n",
        problem.c_str());
    std::exit(2);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            usage("missing value of " + name);
        const std::string value = argv[++i];
        try
        {
            if (name == "--plugin")
                options.plugin = value;
            else if (name == "--seconds")
                options.seconds = std::stoi(value);
            else if (name == "--cameras")
                options.cameras = std::stoi(value);
            else if (name == "--fps")
                options.fps = std::stoi(value);
            else if (name == "--margin-mb")
                options.marginMb = std::stod(value);
            else
                usage("unknown option " + name);
        }
        catch (const std::logic_error&)
        {
            usage("bad value of " + name);
        }
    }
    if (options.plugin != "relaybus" && options.plugin != "relaypoll" && options.plugin != "framecast")
        usage("--plugin must be relaybus, relaypoll or framecast");
    if (options.seconds < 5 || options.seconds > 24 * 3600 || options.cameras < 1 || options.cameras > 64
        || options.fps < 1 || options.fps > 120)
    {
        usage("values out of range");
    }
    return options;
}

// A sanitizer keeps shadow memory, history or freed blocks that grow by
// design: there the run still checks what is handled and reported, not the
// memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeaningful = false;
#else
constexpr bool kMemoryIsMeaningful = true;
#endif

// Resident memory of this process in kB, from /proc/self/status.
long residentKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Counts what the plugin sends to the server; keeps the first diagnostic
// events only, so that its own memory stays flat.
class CountingSink
{
public:
    PluginHost::LineSink sink()
    {
        return [this](const std::string& line) {
            if (line.find("\"type\":\"objectPacket\"") != std::string::npos)
                ++objectPackets;
            else if (line.find("\"type\":\"eventPacket\"") != std::string::npos)
                ++eventPackets;
            else if (line.find("\"type\":\"diagnosticEvent\"") != std::string::npos)
            {
                ++diagnosticEvents;
                const std::lock_guard<std::mutex> lock(mutex);
                if (firstDiagnostics.size() < 20)
                    firstDiagnostics.push_back(line);
            }
        };
    }

    std::vector<std::string> diagnostics() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return firstDiagnostics;
    }

    std::atomic<long> objectPackets{0};
    std::atomic<long> eventPackets{0};
    std::atomic<long> diagnosticEvents{0};

private:
    mutable std::mutex mutex;
    std::vector<std::string> firstDiagnostics;
};

std::string cameraId(int index)
{
    char id[64];
    std::snprintf(id, sizeof id, "{5eed0000-0000-4000-8000-%012d}", index);
    return id;
}

std::string cameraUuid(int index)
{
    const std::string id = cameraId(index);
    return id.substr(1, id.size() - 2);
}

std::string alertJson(const std::string& uuid, int64_t timestampMs)
{
    return R"({"Identification":{"AlertCategory":"Tripwire","AlertType":"Line Crossing"},)"
        R"("Tripwire":{"CameraUUID":")" + uuid + R"(","Timestamp":)" + std::to_string(timestampMs)
        + R"(,"MatchedRules":"rule-7","Accepted":true,)"
          R"("DeepLearningResults":[{"Detected":[)"
          R"({"Type":"LPR_AB123CD_Toyota","Score":87,"x1":10,"y1":20,"x2":60,"y2":80}]}],)"
          R"("Line Crossing":{"Indicators":[[5,10,55,90]]}}})";
}

// Drains a queue of the test broker with a consumer of its own (no
// acknowledgements), counting the messages: a video rate of 50 KB messages
// is more than one basic.get per message keeps up with.
class QueueDrain
{
public:
    explicit QueueDrain(const std::string& queue): m_queue(queue)
    {
        m_conn = amqp_new_connection();
        amqp_socket_t* socket = amqp_tcp_socket_new(m_conn);
        timeval timeout{10, 0};
        if (socket == nullptr
            || amqp_socket_open_noblock(socket, BrokerClient::host().c_str(), BrokerClient::port(), &timeout)
                != AMQP_STATUS_OK
            || amqp_login(m_conn, BrokerClient::vhost().c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                   BrokerClient::user().c_str(), BrokerClient::password().c_str()).reply_type
                != AMQP_RESPONSE_NORMAL)
        {
            amqp_destroy_connection(m_conn);
            throw std::runtime_error("the consumer cannot connect to the broker");
        }
        amqp_channel_open(m_conn, 1);
        amqp_basic_consume(m_conn, 1, amqp_cstring_bytes(m_queue.c_str()), amqp_empty_bytes, 0, /*no_ack*/ 1, 0,
            amqp_empty_table);
        if (amqp_get_rpc_reply(m_conn).reply_type != AMQP_RESPONSE_NORMAL)
        {
            amqp_destroy_connection(m_conn);
            throw std::runtime_error("the consumer cannot consume " + m_queue);
        }
        m_thread = std::thread([this] { drain(); });
    }

    ~QueueDrain()
    {
        m_running = false;
        m_thread.join();
        amqp_channel_close(m_conn, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(m_conn, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(m_conn);
    }

    long received() const { return m_received; }

private:
    void drain()
    {
        while (m_running)
        {
            amqp_maybe_release_buffers(m_conn);
            amqp_envelope_t envelope;
            timeval timeout{0, 100'000};
            const amqp_rpc_reply_t reply = amqp_consume_message(m_conn, &envelope, &timeout, 0);
            if (reply.reply_type == AMQP_RESPONSE_NORMAL)
            {
                ++m_received;
                amqp_destroy_envelope(&envelope);
            }
            else if (reply.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION
                || reply.library_error != AMQP_STATUS_TIMEOUT)
            {
                std::fprintf(stderr, "soak: the consumer lost its connection\n");
                return;
            }
        }
    }

    const std::string m_queue;
    amqp_connection_state_t m_conn = nullptr;
    std::atomic<bool> m_running{true};
    std::atomic<long> m_received{0};
    std::thread m_thread;
};

// Runs `step(i)` every `period` on a thread of its own until stopped.
class Ticker
{
public:
    Ticker(std::chrono::microseconds period, std::function<void(long)> step)
        : m_thread([this, period, step = std::move(step)] {
              auto next = Clock::now();
              for (long i = 0; m_running; ++i)
              {
                  step(i);
                  next += period;
                  std::this_thread::sleep_until(next);  //< Pacing: the soak's rate.
              }
          })
    {
    }

    ~Ticker() { stop(); }

    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

// Waits for the condition, checking every 50 ms, at most for the timeout.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (int round = 0; round < 100000; ++round)
    {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

struct Figures
{
    long framesPushed = 0;
    long sent = 0;      //< Alerts published or served, or packets accepted.
    long handled = 0;   //< Alerts shown, or packets received by the consumer.
    long deleted = 0;   //< relaypoll: alerts deleted on the server.
    std::string what;   //< What `sent` and `handled` count.
};

class Soak
{
public:
    explicit Soak(const Options& options): options(options) {}

    int run();

private:
    const Options options;
    CountingSink counts;
    std::vector<std::string> cameras;
    std::atomic<long> framesPushed{0};
    std::atomic<long> packetsAccepted{0};
};

int Soak::run()
{
    for (int i = 0; i < options.cameras; ++i)
        cameras.push_back(cameraId(i));
    const bool framecast = options.plugin == "framecast";
    constexpr size_t kPacketSize = 50 * 1024;

    PluginHost host(counts.sink());
    std::unique_ptr<AlertServer> server;
    std::unique_ptr<BrokerClient> broker;
    const std::string queue = BrokerClient::uniqueName("soak_" + options.plugin + "_");
    const std::string exchange = BrokerClient::uniqueName("soak_exchange_");
    // Bounded on the shared broker, whatever happens to the consumer.
    const std::map<std::string, int64_t> bound = {{"x-max-length", framecast ? 2000 : 100000}};

    if (options.plugin == "relaybus")
    {
        broker = std::make_unique<BrokerClient>();
        broker->declareQueue(queue, bound);
        host.load(RELAYBUS_PLUGIN_PATH);
        host.applySettings({
            {"veltrona.relaybus.pluginEnabled", "true"},
            {"veltrona.relaybus.rabbitmqUrl", BrokerClient::url()},
            {"veltrona.relaybus.rabbitmqQueue", queue},
            {"veltrona.relaybus.saveDetectedObjects", "true"},
        });
    }
    else if (options.plugin == "relaypoll")
    {
        server = std::make_unique<AlertServer>();
        server->listServedAlerts();
        host.load(RELAYPOLL_PLUGIN_PATH);
        host.applySettings({
            {"veltrona.relaypoll.pluginEnabled", "true"},
            {"veltrona.relaypoll.talvexURL", server->baseUrl()},
            {"veltrona.relaypoll.doRequestEverySec", "1"},
            {"veltrona.relaypoll.maxAlert", "200"},
            {"veltrona.relaypoll.saveDetectedObjects", "true"},
        });
    }
    else
    {
        broker = std::make_unique<BrokerClient>();
        broker->declareExchange(exchange);
        broker->declareQueue(queue, bound, {{"x-overflow", "drop-head"}});
        broker->bind(queue, exchange, "soak");
        host.load(FRAMECAST_PLUGIN_PATH);
        host.applySettings({
            {"veltrona.framecast.pluginEnabled", "true"},
            {"veltrona.framecast.rabbitmqUrl", BrokerClient::url()},
            {"veltrona.framecast.rabbitmqExchange", exchange},
            {"veltrona.framecast.rabbitmqQueue", queue},
            {"veltrona.framecast.rabbitmqRoute", "soak"},
        });
    }
    for (const auto& camera: cameras)
        host.addCamera(camera);

    // The consumer of the video packets, on a connection of its own.
    std::unique_ptr<QueueDrain> consumer;
    const auto received = [&] { return consumer ? consumer->received() : 0L; };
    if (framecast)
    {
        consumer = std::make_unique<QueueDrain>(queue);
        // The publisher holds the store back until its first connection is
        // ready; start the video once one packet has gone through.
        host.pushPackets(cameras[0], 1, kPacketSize);
        packetsAccepted = 1;
        if (!waitUntil([&] { return received() >= 1; }, 30s))
        {
            std::fprintf(stderr, "soak framecast: the first packet never reached the consumer\n");
            return 1;
        }
    }

    // Alerts at two per camera and second: below the agents' pace of one per
    // ten frames, so that they do not pile up in the stores.
    const int alertsPerSecond = 2 * options.cameras;
    std::atomic<long> alertsSent{0};
    std::unique_ptr<Ticker> alerts;
    if (options.plugin == "relaybus")
    {
        alerts = std::make_unique<Ticker>(std::chrono::microseconds(1'000'000 / alertsPerSecond), [&](long i) {
            broker->publish("", queue, alertJson(cameraUuid(int(i % options.cameras)), 1'000'000 + i));
            ++alertsSent;
        });
    }
    else if (options.plugin == "relaypoll")
    {
        alerts = std::make_unique<Ticker>(std::chrono::microseconds(1'000'000 / alertsPerSecond), [&](long i) {
            server->serveAlert("/alerts/" + std::to_string(i), alertJson(cameraUuid(int(i % options.cameras)),
                1'000'000 + i));
            ++alertsSent;
        });
    }

    auto video = std::make_unique<Ticker>(std::chrono::microseconds(1'000'000 / options.fps), [&](long) {
        for (const auto& camera: cameras)
        {
            if (framecast)
                packetsAccepted += host.pushPackets(camera, 1, kPacketSize);
            else
                host.pushFrames(camera, 1);
            ++framesPushed;
        }
    });

    // Samples every 2 s (every second in short runs).
    const auto start = Clock::now();
    const auto interval = options.seconds < 60 ? 1s : 2s;
    std::vector<long> rss;
    std::vector<double> at;
    long deleted = 0;
    const auto countDeletions = [&] {
        for (const auto& request: server->takeRequests())
            deleted += request.method == "DELETE" && request.target.rfind("/alerts/", 0) == 0 ? 1 : 0;
    };
    for (auto next = start; next < start + std::chrono::seconds(options.seconds); next += interval)
    {
        std::this_thread::sleep_until(next);  //< Pacing: the sampling period.
        if (server)
        {
            // The recorded requests would grow without end: count and drop.
            countDeletions();
        }
        rss.push_back(residentKb());
        at.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (alerts)
        alerts->stop();

    // The last alerts are shown (and deleted) once the video has gone on a
    // little; the last packets reach the consumer.
    Figures figures;
    bool drained = true;
    if (framecast)
    {
        video->stop();
        drained = waitUntil([&] { return received() >= packetsAccepted; }, 30s);
        figures.what = "video packets";
        figures.sent = packetsAccepted;
        figures.handled = received();
    }
    else
    {
        drained = waitUntil([&] {
            if (server)
            {
                countDeletions();
            }
            return counts.objectPackets >= alertsSent && (!server || deleted >= alertsSent);
        }, 30s);
        video->stop();
        figures.what = "alerts";
        figures.sent = alertsSent;
        figures.handled = counts.objectPackets;
        figures.deleted = deleted;
    }
    figures.framesPushed = framesPushed;
    const long rssEnd = residentKb();

    consumer.reset();
    host.unload();
    if (broker)
    {
        broker->deleteQueue(queue);
        if (framecast)
            broker->deleteExchange(exchange);
    }

    // Memory: after a warm-up of a fifth of the run (at least 5 s), the peak
    // of the last third against the peak of the first third.
    const double warmUp = std::max(5.0, options.seconds / 5.0);
    std::vector<long> steady;
    for (size_t i = 0; i < rss.size(); ++i)
    {
        if (at[i] >= warmUp)
            steady.push_back(rss[i]);
    }
    bool ok = true;
    long firstMax = 0, lastMax = 0;
    if (steady.size() < 3)
    {
        std::printf("too few samples after the warm-up\n");
        ok = false;
    }
    else
    {
        const size_t third = steady.size() / 3;
        firstMax = *std::max_element(steady.begin(), steady.begin() + long(third));
        lastMax = *std::max_element(steady.end() - long(third), steady.end());
        if (kMemoryIsMeaningful && lastMax > firstMax + long(options.marginMb * 1024))
            ok = false;
    }

    std::printf("soak %s: %d cameras, %d fps, %d s\n", options.plugin.c_str(), options.cameras, options.fps,
        options.seconds);
    std::printf("  frames pushed %ld; %s sent %ld, handled %ld", figures.framesPushed, figures.what.c_str(),
        figures.sent, figures.handled);
    if (server)
        std::printf(", deleted on the server %ld", figures.deleted);
    std::printf("; object packets %ld, event packets %ld\n", counts.objectPackets.load(), counts.eventPackets.load());
    std::printf("  RSS (MB): start %.1f, after warm-up %.1f, end %.1f; peak of the first third %.1f, of the last "
                "third %.1f (margin %.1f)\n",
        rss.empty() ? 0.0 : rss.front() / 1024.0, steady.empty() ? 0.0 : steady.front() / 1024.0, rssEnd / 1024.0,
        firstMax / 1024.0, lastMax / 1024.0, options.marginMb);
    std::printf("  RSS samples (MB):");
    for (const long value: rss)
        std::printf(" %.1f", value / 1024.0);
    std::printf("\n  diagnostic events: %ld\n", counts.diagnosticEvents.load());
    for (const auto& line: counts.diagnostics())
        std::printf("    %s\n", line.c_str());

    if (!drained || figures.handled != figures.sent)
    {
        std::printf("FAILED: %ld of %ld %s handled\n", figures.handled, figures.sent, figures.what.c_str());
        ok = false;
    }
    if (counts.diagnosticEvents != 0)
    {
        std::printf("FAILED: unexpected diagnostic events\n");
        ok = false;
    }
    if (!kMemoryIsMeaningful)
        std::printf("  memory not judged: a sanitizer build\n");
    else if (lastMax > firstMax + long(options.marginMb * 1024))
        std::printf("FAILED: memory grows\n");
    std::printf("%s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    try
    {
        return Soak(options).run();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "soak %s: %s\n", options.plugin.c_str(), e.what());
        return 1;
    }
}
