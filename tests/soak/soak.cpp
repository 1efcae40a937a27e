// A bounded soak of one plugin loaded by the plugin host: 8 cameras at 30
// frames a second for the given time, with alerts (or video packets) flowing
// the whole time. The resident memory of the process is sampled every few
// seconds; after a warm-up the peak of the last third (which includes a last
// sample once everything has been handled) must stay within a margin of the
// peak of the first third. Every alert must be shown (and deleted), and no
// diagnostic event may come. framecast's frame store refuses packets when it
// is full and reports that ("Data storage full!"): there every packet the
// store took must reach the consumer, and the refused ones are counted apart.
//
//   veltrona_soak --plugin relaybus|relaypoll|framecast --seconds N
//                 [--cameras 8] [--fps 30] [--margin-mb 4]
//
// relaybus and framecast use the local test broker (scripts/broker.sh); the
// alert server of relaypoll is the test's own, on 127.0.0.1. Exit status 0
// when every check holds.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <alert_documents.h>
#include <alert_server.h>
#include <broker_client.h>
#include <frame_messages.h>
#include <host_lines.h>
#include <process.h>
#include <waiting.h>
#include <veltrona/host/plugin_host.h>

namespace {

using namespace std::chrono_literals;
using veltrona::host::PluginHost;
using veltrona::test::alertDocument;
using veltrona::test::AlertServer;
using veltrona::test::BrokerClient;
using veltrona::test::Clock;
using veltrona::test::isOfType;
using veltrona::test::pollUntil;
using veltrona::test::Ticker;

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

// Resident memory of this process in kB. In a plain build the allocator
// first hands back the memory that is free again: what is sampled is what is
// in use, not what a burst once took.
long residentKb()
{
    if (kMemoryIsMeaningful)
        ::malloc_trim(0);
    return veltrona::test::residentKb();
}

// Counts what the plugin sends to the server; keeps the first diagnostic
// events only, so that its own memory stays flat.
class CountingSink
{
public:
    PluginHost::LineSink sink()
    {
        return [this](const std::string& line) {
            if (isOfType(line, "objectPacket"))
                ++objectPackets;
            else if (isOfType(line, "eventPacket"))
                ++eventPackets;
            else if (isOfType(line, "diagnosticEvent"))
            {
                ++diagnosticEvents;
                if (onDiagnostic)
                    onDiagnostic(line);
                const std::lock_guard<std::mutex> lock(mutex);
                if (firstDiagnostics.size() < 20)
                    firstDiagnostics.push_back(line);
            }
        };
    }

    // Called with each diagnostic event's line, on the thread that sent it;
    // set before the plugin is loaded.
    std::function<void(const std::string& line)> onDiagnostic;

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

// Drains a queue of the test broker with a consumer of its own (no
// acknowledgements), handing each body to `received` on its own thread: a
// video rate of 50 KB messages is more than one basic.get per message keeps
// up with.
class QueueDrain
{
public:
    QueueDrain(const std::string& queue, std::function<void(const std::string& body)> received)
        : m_queue(queue), m_received(std::move(received))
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
                m_received(std::string(
                    static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len));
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
    const std::function<void(const std::string& body)> m_received;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

// The store of framecast's Engine holds this many frame messages; a packet
// that comes while it is full is refused and reported ("Data storage full!",
// once per 300 s).
constexpr long kFrameStoreCapacity = 10;

// What became of each video packet that the soak pushed: the time it was
// pushed and the time its frame message reached the consumer. A packet that
// never arrives was refused by the full frame store, or lost.
//
// Which of the two cannot be seen on the packet itself (refusals after the
// first within 300 s are not reported), so the ledger tells them apart by
// what a refusal needs. The packets leave the store in the order they were
// pushed, over one channel to one queue, so they arrive in that order. A
// packet is refused only while the store holds kFrameStoreCapacity packets
// pushed before it and not yet taken out; each of those was taken out, and so
// arrived, after the refused packet was pushed. A missing packet with fewer
// such predecessors found the store not full: it was lost. So is a missing
// packet pushed before the first refusal, which is always reported, and on
// the pushing thread (the report is sent from within the push).
class VideoLedger
{
public:
    struct Verdict
    {
        long pushed = 0;
        long delivered = 0;
        long refused = 0;       //< Missing, and the store was full when pushed.
        long lost = 0;          //< Missing, and the store cannot have been full.
        long duplicates = 0;    //< Frame messages that arrived a second time.
        long foreign = 0;       //< Messages that are no frame message of a pushed packet.
        long outOfOrder = 0;    //< Messages that overtook a packet pushed before them.
        long firstLost = -1;    //< Push number of the first lost packet.
        long firstRefusal = -1; //< Push number of the packet reported as refused.
        bool refusalDelivered = false; //< That packet arrived all the same.
        long reportsElsewhere = 0; //< Full-store reports outside any push.
    };

    // The cameras' ids as the frame messages carry them (without braces),
    // and the size of every packet pushed.
    VideoLedger(const std::vector<std::string>& deviceIds, size_t packetSize)
        : m_packetSize(packetSize), m_counters(deviceIds.size())
    {
        for (size_t i = 0; i < deviceIds.size(); ++i)
            m_cameraOf[deviceIds[i]] = i;
    }

    // Records the next packet of the camera just before it is pushed; the
    // pushing thread calls done() once the push has returned. One pushing
    // thread at a time.
    void pushing(size_t camera)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const long number = (long) m_packets.size();
        m_counters[camera].push_back(number);
        m_packets.push_back({Clock::now(), Clock::time_point::max()});
        m_pushing = number;
    }

    void done()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_pushing = -1;
    }

    // The plugin reported the full store; it does so from within the push
    // that the store refused.
    void reportedFull()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pushing < 0)
            ++m_reportsElsewhere;
        else if (m_firstRefusal < 0)
            m_firstRefusal = m_pushing;
    }

    // A message that reached the consumer: "<camera>#<counter>#<payload>".
    void arrived(const std::string& body)
    {
        const auto now = Clock::now();
        const auto header = veltrona::test::frameHeader(body);
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto camera = header ? m_cameraOf.find(header->deviceId) : m_cameraOf.end();
        if (camera == m_cameraOf.end() || header->counter < 1 || header->payloadSize != m_packetSize
            || header->counter > (int64_t) m_counters[camera->second].size())
        {
            ++m_foreign;
            return;
        }
        const long number = m_counters[camera->second][(size_t) header->counter - 1];
        Packet& packet = m_packets[(size_t) number];
        if (packet.arrived != Clock::time_point::max())
        {
            ++m_duplicates;
            return;
        }
        packet.arrived = now;
        if (number < m_lastArrived)
            ++m_outOfOrder;
        m_lastArrived = std::max(m_lastArrived, number);
    }

    Verdict verdict() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        Verdict verdict;
        verdict.pushed = (long) m_packets.size();
        verdict.duplicates = m_duplicates;
        verdict.foreign = m_foreign;
        verdict.outOfOrder = m_outOfOrder;
        verdict.firstRefusal = m_firstRefusal;
        verdict.refusalDelivered = m_firstRefusal >= 0
            && m_packets[(size_t) m_firstRefusal].arrived != Clock::time_point::max();
        verdict.reportsElsewhere = m_reportsElsewhere;
        // Arrivals come in push order: the predecessors of packet n that
        // arrived at or after its push are the arrived ones from `from` to
        // n - 1, where `from` only moves forward as n grows.
        size_t from = 0;
        long arrivedBefore = 0; //< Arrived among the packets before n.
        long arrivedBeforeFrom = 0;
        for (size_t n = 0; n < m_packets.size(); ++n)
        {
            const Packet& packet = m_packets[n];
            while (from < n
                && (m_packets[from].arrived == Clock::time_point::max()
                    || m_packets[from].arrived < packet.pushed))
            {
                arrivedBeforeFrom += m_packets[from].arrived != Clock::time_point::max() ? 1 : 0;
                ++from;
            }
            if (packet.arrived != Clock::time_point::max())
            {
                ++verdict.delivered;
                ++arrivedBefore;
                continue;
            }
            const bool storeWasFull = m_firstRefusal >= 0 && (long) n >= m_firstRefusal
                && arrivedBefore - arrivedBeforeFrom >= kFrameStoreCapacity;
            if (storeWasFull)
                ++verdict.refused;
            else
            {
                ++verdict.lost;
                if (verdict.firstLost < 0)
                    verdict.firstLost = (long) n;
            }
        }
        return verdict;
    }

    // Packets pushed before the time that had arrived only after it: what
    // the plugin (and the consumer) held at that time.
    long inFlightAt(Clock::time_point time) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        long count = 0;
        for (const Packet& packet: m_packets)
        {
            if (packet.pushed < time && packet.arrived != Clock::time_point::max() && packet.arrived > time)
                ++count;
        }
        return count;
    }

private:
    struct Packet
    {
        Clock::time_point pushed;
        Clock::time_point arrived; //< max(): not arrived.
    };

    const size_t m_packetSize;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, size_t> m_cameraOf;
    std::vector<std::vector<long>> m_counters; //< Per camera: push number of counter 1, 2, ...
    std::vector<Packet> m_packets;            //< By push number.
    long m_pushing = -1;
    long m_lastArrived = -1;
    long m_firstRefusal = -1;
    long m_reportsElsewhere = 0;
    long m_duplicates = 0;
    long m_foreign = 0;
    long m_outOfOrder = 0;
};

struct Figures
{
    long framesPushed = 0;
    long sent = 0;      //< Alerts published or served, or packets taken by the frame store.
    long handled = 0;   //< Alerts shown, or packets received by the consumer.
    long deleted = 0;   //< relaypoll: alerts deleted on the server.
    std::string what;   //< What `sent` and `handled` count.
};

// A frame message of 50 KB of payload, with its camera id and counter, held
// in the frame store, handed to the AMQP client (which keeps it for the
// confirmation and in its write queue) or being read by the consumer: at most
// this many copies of it are in memory at once.
constexpr long kCopiesOfAPacketInFlight = 3;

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
};

int Soak::run()
{
    for (int i = 0; i < options.cameras; ++i)
        cameras.push_back(cameraId(i));
    const bool framecast = options.plugin == "framecast";
    constexpr size_t kPacketSize = 50 * 1024;

    std::vector<std::string> deviceIds;
    for (int i = 0; i < options.cameras; ++i)
        deviceIds.push_back(cameraUuid(i));
    VideoLedger ledger(deviceIds, kPacketSize);
    std::atomic<long> fullStoreReports{0};
    if (framecast)
    {
        counts.onDiagnostic = [&](const std::string& line) {
            if (line.find(R"("description":"Data storage full!")") != std::string::npos)
            {
                ++fullStoreReports;
                ledger.reportedFull();
            }
        };
    }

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

    // One video packet, entered in the ledger.
    const auto pushPacket = [&](size_t camera) {
        ledger.pushing(camera);
        host.pushPackets(cameras[camera], 1, kPacketSize);
        ledger.done();
    };

    // The consumer of the video packets, on a connection of its own.
    std::unique_ptr<QueueDrain> consumer;
    if (framecast)
    {
        consumer = std::make_unique<QueueDrain>(queue, [&ledger](const std::string& body) { ledger.arrived(body); });
        // The publisher holds the store back until its first connection is
        // ready; start the video once one packet has gone through.
        pushPacket(0);
        if (!pollUntil([&] { return ledger.verdict().delivered >= 1; }, 30s, 50ms))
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
            broker->publish("", queue, alertDocument(cameraUuid(int(i % options.cameras)), 1'000'000 + i));
            ++alertsSent;
        });
    }
    else if (options.plugin == "relaypoll")
    {
        alerts = std::make_unique<Ticker>(std::chrono::microseconds(1'000'000 / alertsPerSecond), [&](long i) {
            server->serveAlert("/alerts/" + std::to_string(i), alertDocument(cameraUuid(int(i % options.cameras)),
                1'000'000 + i));
            ++alertsSent;
        });
    }

    auto video = std::make_unique<Ticker>(std::chrono::microseconds(1'000'000 / options.fps), [&](long) {
        for (size_t camera = 0; camera < cameras.size(); ++camera)
        {
            if (framecast)
                pushPacket(camera);
            else
                host.pushFrames(cameras[camera], 1);
            ++framesPushed;
        }
    });

    // Samples every 2 s (every second in short runs).
    const auto start = Clock::now();
    const auto interval = options.seconds < 60 ? 1s : 2s;
    struct Sample
    {
        Clock::time_point at;
        long rssKb;
    };
    std::vector<Sample> samples;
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
        const auto at = Clock::now();
        samples.push_back({at, residentKb()});
    }
    if (alerts)
        alerts->stop();

    // The last alerts are shown (and deleted) once the video has gone on a
    // little; the last packets reach the consumer. Generous: a loaded
    // machine.
    Figures figures;
    VideoLedger::Verdict packets;
    bool drained = true;
    if (framecast)
    {
        video->stop();
        drained = pollUntil([&] { return ledger.verdict().lost == 0; }, 60s, 50ms);
        packets = ledger.verdict();
        figures.what = "video packets";
        figures.sent = packets.pushed - packets.refused;
        figures.handled = packets.delivered;
    }
    else
    {
        drained = pollUntil([&] {
            if (server)
            {
                countDeletions();
            }
            return counts.objectPackets >= alertsSent && (!server || deleted >= alertsSent);
        }, 60s, 50ms);
        video->stop();
        figures.what = "alerts";
        figures.sent = alertsSent;
        figures.handled = counts.objectPackets;
        figures.deleted = deleted;
    }
    figures.framesPushed = framesPushed;
    // Everything handled: what the process still holds.
    const Sample last{Clock::now(), residentKb()};

    consumer.reset();
    host.unload();
    if (broker)
    {
        broker->deleteQueue(queue);
        if (framecast)
            broker->deleteExchange(exchange);
    }

    // Memory: after a warm-up of a fifth of the run (at least 5 s), the peak
    // of the last third, with the last sample, against the peak of the first
    // third. What the video packets on their way took at a sample is not
    // counted (framecast): a broker that lags makes the plugin hold up to its
    // bound of unconfirmed messages for a while, which is no growth.
    const double warmUp = std::max(5.0, options.seconds / 5.0);
    const long packetKb = long((kPacketSize + 64) * kCopiesOfAPacketInFlight / 1024);
    std::vector<long> steady;
    std::vector<long> inFlight;
    for (const Sample& sample: samples)
    {
        if (std::chrono::duration<double>(sample.at - start).count() < warmUp)
            continue;
        const long held = framecast ? ledger.inFlightAt(sample.at) : 0;
        inFlight.push_back(held);
        steady.push_back(sample.rssKb - held * packetKb);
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
        lastMax = std::max(last.rssKb, *std::max_element(steady.end() - long(third), steady.end()));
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
    if (framecast)
    {
        std::printf("  video packets pushed %ld: delivered %ld, refused by the full frame store %ld, lost %ld; "
                    "duplicates %ld, out of order %ld, foreign messages %ld\n",
            packets.pushed, packets.delivered, packets.refused, packets.lost, packets.duplicates, packets.outOfOrder,
            packets.foreign);
        std::printf("  packets on their way at the samples after the warm-up:");
        for (const long held: inFlight)
            std::printf(" %ld", held);
        std::printf("\n");
    }
    std::printf("  RSS (MB): start %.1f, after warm-up %.1f, end %.1f; peak of the first third %.1f, of the last "
                "third %.1f (margin %.1f)\n",
        samples.empty() ? 0.0 : samples.front().rssKb / 1024.0, steady.empty() ? 0.0 : steady.front() / 1024.0,
        last.rssKb / 1024.0, firstMax / 1024.0, lastMax / 1024.0, options.marginMb);
    std::printf("  RSS samples (MB):");
    for (const Sample& sample: samples)
        std::printf(" %.1f", sample.rssKb / 1024.0);
    std::printf("\n  diagnostic events: %ld\n", counts.diagnosticEvents.load());
    for (const auto& line: counts.diagnostics())
        std::printf("    %s\n", line.c_str());

    if (!drained || figures.handled != figures.sent)
    {
        std::printf("FAILED: %ld of %ld %s handled\n", figures.handled, figures.sent, figures.what.c_str());
        ok = false;
    }
    if (framecast)
    {
        if (packets.lost != 0)
        {
            std::printf("FAILED: %ld video packets lost (the first one pushed as number %ld) although the frame "
                        "store took them\n", packets.lost, packets.firstLost);
            ok = false;
        }
        if (packets.duplicates != 0 || packets.outOfOrder != 0 || packets.foreign != 0)
        {
            std::printf("FAILED: duplicated, reordered or foreign messages\n");
            ok = false;
        }
        if (packets.refusalDelivered || packets.reportsElsewhere != 0)
        {
            std::printf("FAILED: a full store reported where no packet was refused\n");
            ok = false;
        }
        // Refusals are the design's answer to a sender that falls behind for
        // a moment; a sender that cannot keep up with the video at all is a
        // fault. Generous: a loaded machine refuses well under a percent.
        if (packets.refused * 2 > packets.pushed)
        {
            std::printf("FAILED: the frame store refused more than half of the packets\n");
            ok = false;
        }
    }
    // framecast may report its full store (once per 300 s); nothing else is
    // reported.
    if (counts.diagnosticEvents != fullStoreReports || fullStoreReports > 1 + options.seconds / 300)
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
