// The alert consumer: one AMQP in-channel on the configured queue, driven by
// an I/O thread of its own. Each message is read as an alert document and
// kept in the Engine's store when a device agent of its camera is alive.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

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

// What the Engine's store holds at most before the consumer takes no more
// alerts: further ones wait on the broker, unacknowledged, and the consumer
// goes on as the device agents empty the store. An agent shows one alert per
// ten frames, some three a second: a thousand records are several seconds of
// alerts for a few hundred cameras at once, while the broker refills the
// store at thousands a second. Whatever the store holds is lost when the
// plugin stops; what waits on the broker is not.
inline constexpr size_t kMaxStoredAlerts = 1000;
// The same for the records' approximate size: a typical record takes a
// kilobyte, but one document of 4 MiB can make a record of several megabytes.
inline constexpr size_t kMaxStoredAlertBytes = 32u * 1024u * 1024u;

// What one camera holds at most of the store: some 33 s of what its agent
// shows at 30 frames a second. An alert over that drops the camera's oldest
// waiting one, and so the alerts of a camera that come faster than its video
// shows them cannot fill the store, where they would stop every other
// camera's alerts on the broker behind theirs. The store fills (and the
// consumer waits) only with the alerts of ten cameras or more: a backlog
// spread over many cameras, which waits on the broker and is shown in full,
// or ten cameras at once whose alerts come faster than their video shows
// them, which then hold up the others again. The bytes: a quarter of the
// store, so that a few cameras of large alerts cannot fill it either.
inline constexpr size_t kMaxAlertsPerCamera = 100;
inline constexpr size_t kMaxAlertBytesPerCamera = kMaxStoredAlertBytes / 4;
// A camera that has had alerts waiting this long with none taken by its
// agent gets no video, or next to none (with a frame a second its agent
// takes one every 10 s): its drops are told as such.
inline constexpr std::chrono::seconds kNoVideoAfter{10};
// A full store drops every waiting alert of such a camera once none has
// been taken for this long: ten cameras without video would otherwise hold
// their shares, fill the store and stop the others for good. Longer than
// the above, so that a short gap in a camera's video costs no alerts.
inline constexpr std::chrono::seconds kStalledAfter{30};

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
    // Whether the store can take one more alert now.
    bool hasRoom();
    void onMessage(async_amqp::detail::in_channel_t_<async_amqp::channels_t>& channel, std::vector<char>& body);
    void onLog(async_amqp::severity_level_t severity, const std::string& text);

    Engine* const engine;
    const int durationEventSec;
    std::shared_ptr<storage::EventStorage> eventStorage;
    std::unique_ptr<boost::asio::io_context> ioContext;
    std::unique_ptr<async_amqp::channels_t> channels;
    std::thread ioThread;
};

} // namespace veltrona::vms_server_plugins::relaybus_plugin
