// Publishing with publisher confirms through async_amqp::channels_t to the
// local test broker (scripts/broker.sh start). Each iteration hands a batch
// of messages to the channel set and waits until the broker has confirmed all
// of them; the counters give messages and bytes per second.
#include "async_amqp/channels.h"

#include "broker_client.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using veltrona::test::BrokerClient;

constexpr int batch = 100;

// One channel set with one out-channel, shared by all runs.
class Publisher {
public:
    Publisher()
        : exchange_(BrokerClient::uniqueName("async_amqp.bench.ex.")),
          queue_(BrokerClient::uniqueName("async_amqp.bench.q."))
    {
        admin_.declareExchange(exchange_);
        // Bounded: the oldest messages are dropped beyond this length.
        admin_.declareQueue(queue_, {{"x-max-length", 1000}});
        admin_.bind(queue_, exchange_, "bench");

        channels_.emplace(io_, BrokerClient::url(), [this](async_amqp::severity_level_t severity, const std::string& text) {
            if (severity >= async_amqp::severity_level_t::error) {
                failures_.fetch_add(1);
                std::fprintf(stderr, "%.200s\n", text.c_str());
            }
        });
        std::promise<void> ready;
        std::atomic<bool> readySet{false};
        auto& out = channels_->add_out_channel("", exchange_, queue_, "bench", [&](auto&) {
            if (!readySet.exchange(true))
                ready.set_value();
        });
        out.ack_handler = [this](auto&, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++acked_;
            settled_.notify_all();
        };
        channels_->open();
        thread_ = std::thread([this] { io_.run(); });
        if (ready.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("the out-channel did not become ready");
    }

    ~Publisher()
    {
        try {
            channels_->close();
        } catch (...) {
        }
        io_.stop();
        thread_.join();
        channels_.reset();
        try {
            admin_.deleteQueue(queue_);
            admin_.deleteExchange(exchange_);
        } catch (...) {
        }
    }

    // Publishes `count` messages and waits for their confirmations.
    bool publishBatch(const std::string& body, int count)
    {
        uint64_t target = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            target = acked_ + static_cast<uint64_t>(count);
        }
        for (int i = 0; i < count; ++i)
            channels_->publish("", body.data(), body.size());
        std::unique_lock<std::mutex> lock(mutex_);
        return settled_.wait_for(lock, std::chrono::seconds(30), [&] { return acked_ >= target; });
    }

    int failures() const { return failures_.load(); }

private:
    BrokerClient admin_;
    std::string exchange_;
    std::string queue_;
    boost::asio::io_context io_;
    std::optional<async_amqp::channels_t> channels_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable settled_;
    uint64_t acked_ = 0;
    std::atomic<int> failures_{0};
};

Publisher* publisher = nullptr;

void BM_PublishConfirmed(benchmark::State& state)
{
    const std::string body(static_cast<size_t>(state.range(0)), 'v');
    for (auto _ : state) {
        if (!publisher->publishBatch(body, batch)) {
            state.SkipWithError("confirmations did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * state.range(0));
    state.counters["broker_errors"] = publisher->failures();
}

BENCHMARK(BM_PublishConfirmed)->Arg(1024)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        Publisher shared;
        publisher = &shared;
        benchmark::RunSpecifiedBenchmarks();
        publisher = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "async_amqp_publish_bench: %s (is the test broker running?)\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
