// framecast_plugin benchmarks.
//
// - PushCompressedVideoFrame: one 50 KB packet through the device agent into
//   the frame store, a consumer thread draining the store; beside it one
//   memcpy of the same 50 KB.
// - HostThroughBroker: 50 KB packets from the plugin host through the loaded
//   plugin and the local test broker (127.0.0.1:5672) to a consumer reading
//   the queue; items/s and bytes/s are packets and payload per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <broker_client.h>
#include <nx/sdk/analytics/data_packet.h>
#include <veltrona/host/plugin_host.h>

#include "data_storage.h"
#include "device_agent.h"
#include "engine.h"

using namespace std::chrono_literals;
using namespace veltrona::vms_server_plugins::streaming_plugin;

namespace {

// Shared by all three benchmarks, so their bytes per second compare directly: 50 * 1024 = 51200
// bytes a packet.
constexpr size_t kPacketSize = 50 * 1024;

// The count is atomic, so an event may be delivered on a thread other than the one that reads the
// total.
class CountingHandler: public nx::sdk::analytics::IEngine::IHandler
{
public:
    void handlePluginDiagnosticEvent(nx::sdk::IPluginDiagnosticEvent*) override { ++events; }
    std::atomic<int> events{0};
};

void PushCompressedVideoFrame(benchmark::State& state)
{
    CountingHandler handler;
    const nx::sdk::Ptr<Engine> engine(new Engine());
    engine->setHandler(&handler);
    // The agent writes into this store and the consumer thread below pops from the same one; that
    // shared pointer is the only link between them.
    const auto storage = std::make_shared<DataStorage>(10);
    const auto info = nx::sdk::makePtr<nx::sdk::DeviceInfo>();
    info->setId("{8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18}");
    const nx::sdk::Ptr<nx::sdk::analytics::IDeviceAgent> agent(new DeviceAgent(engine.get(), info.get(), storage));
    // Built once, outside the timed loop, so allocating and filling the 51200 bytes is not
    // measured. Every iteration pushes this same object, with the same timestamp.
    const auto packet = nx::sdk::makePtr<nx::sdk::analytics::CompressedVideoPacket>(
        1000, "h264", std::vector<char>(kPacketSize, 'v'));

    std::atomic<bool> draining{true};
    std::atomic<int64_t> drained{0};
    // Captures locals by reference, so it has to be joined before the function returns. NoData is
    // the ordinary outcome of an empty store: swallowing it brings the loop back to its check of
    // the flag.
    std::thread consumer([&] {
        while (draining)
        {
            try
            {
                benchmark::DoNotOptimize(storage->pop(100));
                // Reached only when pop returned; a NoData throw jumps over it.
                ++drained;
            }
            catch (const NoData&)
            {
            }
        }
    });

    for (auto _: state)
        agent->pushDataPacket(packet.get());

    // The flag must drop before the join, or the consumer would loop forever. Packets still in the
    // store at this point may stay uncounted, so "drained" can be lower than the iterations.
    draining = false;
    consumer.join();
    engine->setHandler(nullptr);
    // Counts what was pushed, drained or not: 1000 iterations give 51,200,000 bytes.
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) kPacketSize);
    state.counters["drained"] = (double) drained.load();
    state.counters["fullReports"] = handler.events.load();
}
BENCHMARK(PushCompressedVideoFrame);

void Memcpy50KB(benchmark::State& state)
{
    const std::vector<char> source(kPacketSize, 'v');
    std::vector<char> target(kPacketSize);
    for (auto _: state)
    {
        std::memcpy(target.data(), source.data(), kPacketSize);
        // Together with the clobber below, this makes the copied bytes count as used; otherwise
        // the compiler could drop the memcpy as a dead store.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) kPacketSize);
}
BENCHMARK(Memcpy50KB);

// One iteration: ten packets (what the store holds) pushed by the host, then
// read from the queue by the consumer.
void HostThroughBroker(benchmark::State& state)
{
    constexpr int kBatch = 10;
    try
    {
        veltrona::test::BrokerClient client;
        const std::string exchange = veltrona::test::BrokerClient::uniqueName("framecast_bench_exchange_");
        const std::string queue = veltrona::test::BrokerClient::uniqueName("framecast_bench_queue_");
        const std::string route = "frames";
        // Exchange, queue and binding exist before the plugin starts publishing, because an
        // exchange drops messages that no binding routes to a queue.
        client.declareExchange(exchange);
        client.declareQueue(queue);
        client.bind(queue, exchange, route);

        // Declared before the host, and so destroyed after it: the host's line callback refers to
        // both the mutex and the counter.
        std::mutex linesMutex;
        int events = 0;
        veltrona::host::PluginHost host([&](const std::string& line) {
            const std::lock_guard<std::mutex> lock(linesMutex);
            events += line.find("\"diagnosticEvent\"") != std::string::npos ? 1 : 0;
        });
        host.load(FRAMECAST_PLUGIN_PATH);
        host.applySettings({
            {"veltrona.framecast.pluginEnabled", "true"},
            {"veltrona.framecast.rabbitmqUrl", veltrona::test::BrokerClient::url()},
            {"veltrona.framecast.rabbitmqExchange", exchange},
            {"veltrona.framecast.rabbitmqQueue", queue},
            {"veltrona.framecast.rabbitmqRoute", route},
        });
        host.addCamera("{8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18}");

        int64_t received = 0;
        int64_t lost = 0;
        for (auto _: state)
        {
            host.pushPackets("{8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18}", kBatch, kPacketSize);
            // One get for each packet pushed. An empty result counts as lost and the loop goes on.
            for (int i = 0; i < kBatch; ++i)
            {
                if (client.get(queue, 10s))
                    ++received;
                else
                    ++lost;
            }
        }
        // Only packets that arrived count: 100 iterations with 3 lost give 997 items and 997 *
        // 51200 = 51,046,400 bytes.
        state.SetItemsProcessed(received);
        state.SetBytesProcessed(received * (int64_t) kPacketSize);
        state.counters["lost"] = (double) lost;
        state.counters["reports"] = events;

        host.unload();
        client.deleteQueue(queue);
        client.deleteExchange(exchange);
    }
    catch (const std::exception& e)
    {
        state.SkipWithError(e.what());
    }
}
// Wall-clock time, because much of the work happens outside the benchmark's own thread, whose CPU
// time would leave out waiting for the broker.
BENCHMARK(HostThroughBroker)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
