// Publishing speed of async_amqp::channels_t with publisher confirms, measured
// the same way as publish.js measures amqplib (see README.md beside this
// file): a fixed number of transient messages of one size, published to a
// direct exchange of its own whose queue is bounded; the time runs from the
// first publish to the last confirmation.
//
//   async_amqp_publish_compare --size 1024 --count 20000 --window 0 --rounds 3
//
// --window 0 publishes every message without waiting (the client's own
// policy: it never waits for confirmations); --window N keeps at most N
// messages unconfirmed. One warm-up round runs first and is not reported.
// Prints one line per round: "async_amqp size=... count=... window=...
// round=... seconds=... msgs_per_s=... cpu_us_per_msg=..." (CPU time of the
// whole process per message).
#include "async_amqp/channels.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// CPU time of the whole process (publishing thread and I/O thread), seconds.
double cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Result {
    double seconds;
    double cpu;
};

struct Options {
    size_t size = 1024;
    uint64_t count = 20000;
    uint64_t window = 0;
    int rounds = 3;
    std::string url = "amqp://veltrona:relay@127.0.0.1:5672/veltro";
};

// Declares and deletes the exchange and queue of a run over a blocking
// rabbitmq-c connection of its own (not through the client under test).
class Admin {
public:
    explicit Admin(const std::string& url)
    {
        amqp_connection_info info{};
        std::string text = url;
        if (amqp_parse_url(text.data(), &info) != AMQP_STATUS_OK)
            throw std::invalid_argument("bad broker URL " + url);
        conn_ = amqp_new_connection();
        amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
        if (socket == nullptr || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
            amqp_destroy_connection(conn_);
            throw std::runtime_error("cannot connect to the broker");
        }
        check(amqp_login(conn_, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password),
              "login");
        amqp_channel_open(conn_, 1);
        check(amqp_get_rpc_reply(conn_), "channel.open");
    }

    ~Admin()
    {
        amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
    }

    Admin(const Admin&) = delete;
    Admin& operator=(const Admin&) = delete;

    // A non-durable direct exchange, and a non-durable queue bound to it
    // under `key` that keeps at most `max_length` messages (the oldest are
    // dropped), so the broker does not pile up what nobody consumes.
    void declare(const std::string& exchange, const std::string& queue, const std::string& key, int64_t max_length)
    {
        amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("direct"), 0, 0, 0,
                              0, amqp_empty_table);
        check(amqp_get_rpc_reply(conn_), "exchange.declare");
        amqp_table_entry_t entry{};
        entry.key = amqp_cstring_bytes("x-max-length");
        entry.value.kind = AMQP_FIELD_KIND_I64;
        entry.value.value.i64 = max_length;
        amqp_table_t arguments{1, &entry};
        amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, arguments);
        check(amqp_get_rpc_reply(conn_), "queue.declare");
        amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                        amqp_cstring_bytes(key.c_str()), amqp_empty_table);
        check(amqp_get_rpc_reply(conn_), "queue.bind");
    }

    void remove(const std::string& exchange, const std::string& queue)
    {
        amqp_queue_delete(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
        check(amqp_get_rpc_reply(conn_), "queue.delete");
        amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(exchange.c_str()), 0);
        check(amqp_get_rpc_reply(conn_), "exchange.delete");
    }

private:
    static void check(const amqp_rpc_reply_t& reply, const char* what)
    {
        if (reply.reply_type != AMQP_RESPONSE_NORMAL)
            throw std::runtime_error(std::string("the broker refused ") + what);
    }

    amqp_connection_state_t conn_ = nullptr;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--size")
            options.size = std::strtoull(value, nullptr, 10);
        else if (name == "--count")
            options.count = std::strtoull(value, nullptr, 10);
        else if (name == "--window")
            options.window = std::strtoull(value, nullptr, 10);
        else if (name == "--rounds")
            options.rounds = std::atoi(value);
        else if (name == "--url")
            options.url = value;
        else
            throw std::invalid_argument("unknown option " + name);
    }
    if (options.count == 0 || options.rounds < 1)
        throw std::invalid_argument("--count and --rounds must be positive");
    return options;
}

class Publisher {
public:
    explicit Publisher(const Options& options)
        : options_(options),
          admin_(options.url),
          exchange_("compare.async_amqp.ex." + std::to_string(::getpid())),
          queue_("compare.async_amqp.q." + std::to_string(::getpid()))
    {
        admin_.declare(exchange_, queue_, "bench", 1000);

        channels_.emplace(io_, options.url, [this](async_amqp::severity_level_t severity, const std::string& text) {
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
        out.ack_handler = [this](auto&, const std::string&) { settle(); };
        out.lost_handler = [this](auto&, const std::string&) {
            lost_.fetch_add(1);
            settle();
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
            admin_.remove(exchange_, queue_);
        } catch (...) {
        }
    }

    // Publishes `count` messages and waits for all their confirmations;
    // returns the seconds from the first publish to the last confirmation
    // and the CPU seconds the process spent meanwhile.
    Result round(const std::string& body)
    {
        const double cpu_begin = cpu_seconds();
        const uint64_t start = settled_.load();
        const uint64_t target = start + options_.count;
        const auto begin = clock_type::now();
        for (uint64_t i = 0; i < options_.count; ++i) {
            if (options_.window != 0 && start + i - settled_.load() >= options_.window)
                if (!wait_until(start + i + 1 - options_.window))
                    throw std::runtime_error("confirmations did not arrive within 60 s");
            channels_->publish("", body.data(), body.size());
        }
        if (!wait_until(target))
            throw std::runtime_error("confirmations did not arrive within 60 s");
        return {std::chrono::duration<double>(clock_type::now() - begin).count(), cpu_seconds() - cpu_begin};
    }

    int failures() const { return failures_.load(); }
    uint64_t lost() const { return lost_.load(); }

private:
    // On the I/O thread, once per confirmed or lost message.
    void settle()
    {
        const uint64_t now = settled_.fetch_add(1) + 1;
        if (now >= wanted_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            changed_.notify_one();
        }
    }

    bool wait_until(uint64_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wanted_.store(count);
        const bool reached = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            return settled_.load() >= count || failures_.load() != 0;
        });
        wanted_.store(UINT64_MAX);
        return reached && failures_.load() == 0;
    }

    Options options_;
    Admin admin_;
    std::string exchange_;
    std::string queue_;
    boost::asio::io_context io_;
    std::optional<async_amqp::channels_t> channels_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<uint64_t> settled_{0};
    std::atomic<uint64_t> wanted_{UINT64_MAX};
    std::atomic<uint64_t> lost_{0};
    std::atomic<int> failures_{0};
};

}  // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = parse(argc, argv);
        const std::string body(options.size, 'v');
        Publisher publisher(options);
        publisher.round(body);  // warm-up
        for (int r = 1; r <= options.rounds; ++r) {
            const Result result = publisher.round(body);
            std::printf("async_amqp size=%zu count=%llu window=%llu round=%d seconds=%.4f msgs_per_s=%.0f "
                        "cpu_us_per_msg=%.1f\n",
                        options.size, static_cast<unsigned long long>(options.count),
                        static_cast<unsigned long long>(options.window), r, result.seconds,
                        static_cast<double>(options.count) / result.seconds,
                        result.cpu * 1e6 / static_cast<double>(options.count));
            std::fflush(stdout);
        }
        if (publisher.failures() != 0 || publisher.lost() != 0) {
            std::fprintf(stderr, "async_amqp_publish_compare: %d error lines, %llu lost\n", publisher.failures(),
                         static_cast<unsigned long long>(publisher.lost()));
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "async_amqp_publish_compare: %s (is the test broker running?)\n", e.what());
        return 1;
    }
    return 0;
}
