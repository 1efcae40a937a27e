#include "rabbitmq_client.h"

#include <chrono>
#include <exception>
#include <system_error>

#include <veltrona/storage/alert_reader.h>
#include <veltrona/storage/drop_reports.h>

#include "engine.h"

namespace veltrona::vms_server_plugins::relaybus_plugin {

namespace {

// Longest URL shown in a message to the user.
constexpr size_t kMaxShownUrl = 200;

} // namespace

std::optional<std::string> connectionErrorReport(const std::string& text)
{
    if (text.size() >= kMaxReportedLogLine)
        return std::nullopt;
    const std::string prefix = kConnectionErrorPrefix;
    size_t found = text.find(prefix);
    if (found == std::string::npos)
        return std::nullopt;

    // Every occurrence in the original text goes; pieces that come together
    // after a removal are left as they are.
    std::string report;
    size_t from = 0;
    while (found != std::string::npos)
    {
        report.append(text, from, found - from);
        from = found + prefix.size();
        found = text.find(prefix, from);
    }
    report.append(text, from, std::string::npos);
    return report;
}

std::string maskPassword(const std::string& url)
{
    std::string result = utils::maskUrlPassword(url);
    if (result.size() > kMaxShownUrl)
        result = result.substr(0, kMaxShownUrl) + "...";
    return result;
}

RabbitMqClient::RabbitMqClient(
    Engine* engine,
    const std::string& url,
    const std::string& exchange,
    const std::string& queue,
    int durationEventSec,
    const std::shared_ptr<storage::EventStorage>& eventStorage)
    :
    engine(engine),
    durationEventSec(durationEventSec),
    eventStorage(eventStorage),
    ioContext(std::make_unique<boost::asio::io_context>()),
    reportTimer(*ioContext)
{
    // On a failure below, the members made so far are destroyed in reverse
    // order; no thread runs the context yet.
    try
    {
        channels = std::make_unique<async_amqp::channels_t>(*ioContext, url,
            [this](async_amqp::severity_level_t severity, const std::string& text)
            {
                onLog(severity, text);
            });
        auto& channel = channels->add_in_channel("", exchange, queue,
            [this](async_amqp::detail::in_channel_t_<async_amqp::channels_t>& channel, std::vector<char>& body)
            {
                onMessage(channel, body);
            });
        channel.max_body_size = storage::kMaxAlertDocumentSize;
        channel.oversized_handler =
            [this](async_amqp::detail::in_channel_t_<async_amqp::channels_t>&, uint64_t)
            {
                this->engine->reportError(storage::kOversizedAlertReport);
            };
        channels->set_heartbeat(60);
    }
    catch (...)
    {
        throw ConsumerStartError("the AMQP client cannot be created");
    }

    try
    {
        channels->open();
    }
    catch (...)
    {
        // The nested causes may quote the URL with its password: only the
        // masked URL goes to the user.
        throw ConsumerStartError("invalid URL \"" + maskPassword(url) + "\"");
    }

    armReportTimer();
    try
    {
        ioThread = std::thread([this] { runIo(); });
    }
    catch (const std::system_error& e)
    {
        throw ConsumerStartError(std::string("cannot start a thread (") + e.what() + ")");
    }
}

RabbitMqClient::~RabbitMqClient()
{
    try
    {
        stop();
    }
    catch (const std::exception&)
    {
        // Only on the I/O thread itself, which cannot wait for its own end.
        if (ioThread.joinable())
            ioThread.detach();
    }
}

void RabbitMqClient::stop()
{
    try
    {
        // Returns once the connection has ended: the acknowledgements handed
        // over go out, the channel and the connection are closed with the
        // broker's consent, the socket ends in order (cut when that takes
        // longer than about 2 s). Only then is the event loop stopped.
        channels->close();
    }
    catch (const std::exception& e)
    {
        utils::print(std::string("RabbitMQ client: closing failed: ") + e.what());
    }
    ioContext->stop();
    if (ioThread.joinable())
    {
        if (ioThread.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        ioThread.join();
    }
}

void RabbitMqClient::runIo()
{
    // The AMQP client's handlers keep their failures to themselves; anything
    // that still escapes must not end the process, so the loop goes on.
    for (;;)
    {
        try
        {
            ioContext->run();
            return;
        }
        catch (...)
        {
        }
    }
}

void RabbitMqClient::armReportTimer()
{
    reportTimer.expires_after(std::chrono::seconds(1));
    reportTimer.async_wait(
        [this](const boost::system::error_code& error)
        {
            if (error)
                return;
            engine->dropReports().flush();
            armReportTimer();
        });
}

void RabbitMqClient::onMessage(
    async_amqp::detail::in_channel_t_<async_amqp::channels_t>& /*channel*/, std::vector<char>& body)
{
    storage::EventInfo event =
        storage::parseEventInfo(std::string_view(body.data(), body.size()), durationEventSec);
    std::vector<char>().swap(body);
    if (engine->hasDevice(event.cameraUuid))
    {
        if (eventStorage->isFull(storage::kStoreBounds, event))
        {
            // Records of cameras whose agents are gone would be dropped if
            // they arrived now: they go before any camera's waiting alerts.
            const size_t removed = eventStorage->removeEventsOfOtherDevices(engine->deviceIdList());
            if (removed != 0)
            {
                utils::print("Dropped " + std::to_string(removed)
                    + " stored alerts of cameras without a device agent: the store was full");
            }
        }
        storage::keepWaitingAlert(*eventStorage, std::move(event), engine->devices(), engine->dropReports());
    }
    engine->dropReports().flush();
}

void RabbitMqClient::onLog(async_amqp::severity_level_t /*severity*/, const std::string& text)
{
    if (const auto report = connectionErrorReport(text))
        engine->reportError(*report);
}

} // namespace veltrona::vms_server_plugins::relaybus_plugin
