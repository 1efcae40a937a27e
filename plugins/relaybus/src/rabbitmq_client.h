// The alert consumer: one AMQP in-channel on the configured queue, driven by
// an I/O thread of its own. Each message is read as an alert document and
// kept in the Engine's store when a device agent of its camera is alive. The
// store takes every alert (storage::keepWaitingAlert): a camera's alerts over
// its share, or those of the camera that holds the most of a full store, go
// instead, so that the consumer never waits and no camera holds up another's
// alerts on the broker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <async_amqp/channels.h>
#include <veltrona/storage/event_storage.h>
#include <veltrona/utils.h>

namespace veltrona::vms_server_plugins::relaybus_plugin {

class Engine;

// The consumer cannot be started; the message says why, in words for the
// user (a password in the URL is masked).
class ConsumerStartError: public utils::Error
{
public:
    explicit ConsumerStartError(const std::string& message): Error(message) {}
};

// The prefix of the AMQP client's connection-error lines.
inline constexpr char kConnectionErrorPrefix[] = "async_amqp::channels_t::on_connection_error_:";
// Log lines this long or longer are never reported.
inline constexpr size_t kMaxReportedLogLine = 512;

// What a log line of the AMQP client gives the user: for a line shorter than
// 512 bytes that holds the connection-error prefix, the line with every
// occurrence of the prefix removed; nothing for every other line.
std::optional<std::string> connectionErrorReport(const std::string& text);

// The URL with the password of its user information replaced by "*****", cut
// to a readable length.
std::string maskPassword(const std::string& url);

class RabbitMqClient
{
public:
    // Starts consuming; throws ConsumerStartError when it cannot.
    RabbitMqClient(
        Engine* engine,
        const std::string& url,
        const std::string& exchange,
        const std::string& queue,
        int durationEventSec,
        const std::shared_ptr<storage::EventStorage>& eventStorage);
    ~RabbitMqClient();

    RabbitMqClient(const RabbitMqClient&) = delete;
    RabbitMqClient& operator=(const RabbitMqClient&) = delete;

    // Closes the AMQP client (to the end of its orderly close, at most about
    // 2 s), stops the event loop and waits for the I/O thread. Never call it
    // on the I/O thread. A second call does no harm.
    void stop();

private:
    void runIo();
    // Tells what the store dropped when a report of it falls due, every
    // second, also while no alert arrives.
    void armReportTimer();
    void onMessage(async_amqp::detail::in_channel_t_<async_amqp::channels_t>& channel, std::vector<char>& body);
    void onLog(async_amqp::severity_level_t severity, const std::string& text);

    Engine* const engine;
    const int durationEventSec;
    std::shared_ptr<storage::EventStorage> eventStorage;
    std::unique_ptr<boost::asio::io_context> ioContext;
    boost::asio::steady_timer reportTimer;
    std::unique_ptr<async_amqp::channels_t> channels;
    std::thread ioThread;
};

} // namespace veltrona::vms_server_plugins::relaybus_plugin
