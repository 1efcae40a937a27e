#include "rabbitmq_pub.h"

#include <exception>
#include <utility>

#include <veltrona/utils.h>

#include "engine.h"

namespace veltrona::vms_server_plugins::streaming_plugin {

namespace {

// The sender's wait for a message per pass of its loop.
constexpr unsigned kPopTimeoutMs = 100;

// The out-channel's key: the publisher has one, under the empty name.
const std::string kChannelKey;

// The client's lines that end a connection attempt without a ready channel
// (the last one: an amqps URL, with which the client never connects).
constexpr const char* kConnectionOutcomeLines[] = {
    "async_amqp::channels_t::on_connection_error_",
    "async_amqp::channels_t::on_connection_closed_",
    "async_amqp::channels_t::on_ready_",
    "async_amqp::connection_t::connection_t  amqps is not implemented!",
};

} // namespace

std::optional<std::string> publishErrorReport(const std::string& line)
{
    if (line.size() >= kMaxReportedLogLine)
        return std::nullopt;
    if (line.find(kPublishErrorPrefix) == std::string::npos)
        return std::nullopt;
    // Every occurrence of the prefix goes.
    const std::string prefix = kPublishErrorPrefix;
    std::string report;
    report.reserve(line.size());
    size_t from = 0;
    for (size_t found = line.find(prefix); found != std::string::npos; found = line.find(prefix, from))
    {
        report.append(line, from, found - from);
        from = found + prefix.size();
    }
    report.append(line, from, std::string::npos);
    return report;
}

RabbitMqPub::RabbitMqPub(
    Engine* engine,
    const std::string& url,
    const std::string& exchange,
    const std::string& queue,
    const std::string& route,
    const std::shared_ptr<DataStorage>& dataStorage)
    :
    engine(engine),
    dataStorage(dataStorage)
{
    ioContext = std::make_unique<boost::asio::io_context>();
    channels = std::make_unique<async_amqp::channels_t>(
        *ioContext, url,
        [this](async_amqp::severity_level_t severity, const std::string& text) { onLog(severity, text); });
    channels->add_out_channel(
        kChannelKey, exchange, queue, route, [this](auto& /*channel*/) {
            firstConnectionReady = true;
            settleFirstConnection();
        });
    channels->set_heartbeat(60);
    channels->open();

    running = true;
    try
    {
        ioThread = std::thread([this] { runIo(); });
        senderThread = std::thread([this] { runSender(); });
    }
    catch (...)
    {
        // The I/O thread may already run: end it before the client goes.
        // Nothing was sent yet, so the client is not closed first.
        running = false;
        reporting = false;
        ioContext->stop();
        if (ioThread.joinable())
            ioThread.join();
        throw;
    }
}

RabbitMqPub::~RabbitMqPub()
{
    stop();
    channels.reset();
    ioContext.reset();
}

void RabbitMqPub::stop()
{
    running = false;
    // The sender ends first, so that what it handed over is queued on the I/O
    // thread ahead of the close and goes out with it.
    if (senderThread.joinable())
        senderThread.join();
    try
    {
        // Returns once the connection has ended: the channel and the
        // connection closed with the broker's consent, the socket ended in
        // order (or cut when that takes too long).
        if (channels)
            channels->close();
    }
    catch (const std::exception& e)
    {
        veltrona::utils::print(std::string("RabbitMQ close problem: ") + e.what());
    }
    if (ioContext)
        ioContext->stop();
    if (ioThread.joinable())
        ioThread.join();
    reporting = false;
}

void RabbitMqPub::onLog(async_amqp::severity_level_t /*severity*/, const std::string& text)
{
    if (!firstConnectionSettled)
    {
        for (const char* outcome: kConnectionOutcomeLines)
        {
            if (text.rfind(outcome, 0) == 0)
                settleFirstConnection();
        }
    }
    if (!reporting)
        return;
    if (std::optional<std::string> report = publishErrorReport(text))
        engine->reportError(*report);
}

void RabbitMqPub::settleFirstConnection()
{
    firstConnectionSettled = true;
}

void RabbitMqPub::holdUntilFirstConnection()
{
    const auto deadline = std::chrono::steady_clock::now() + kFirstConnectionWait;
    while (running && !firstConnectionSettled && std::chrono::steady_clock::now() < deadline
        && held.size() < kMaxHeldMessages && heldBytes < kMaxHeldBytes)
    {
        try
        {
            // Short waits: the outcome is noticed at once.
            std::string message = dataStorage->pop((unsigned) kPendingWaitStep.count());
            heldBytes += message.size();
            held.push_back(std::move(message));
        }
        catch (const NoData&)
        {
        }
        catch (const std::exception& e)
        {
            engine->reportError(std::string("Sending problem: ") + e.what());
        }
    }
}

void RabbitMqPub::runIo()
{
    // The client's handlers catch their own failures; anything that still
    // leaves the event loop is printed and the loop goes on until stopped.
    while (!ioContext->stopped())
    {
        try
        {
            ioContext->run();
        }
        catch (const std::exception& e)
        {
            veltrona::utils::print(std::string("RabbitMQ I/O problem: ") + e.what());
        }
        catch (...)
        {
            veltrona::utils::print("RabbitMQ I/O problem");
        }
    }
}

void RabbitMqPub::runSender()
{
    // The client drops what it is handed while no channel is open. Messages
    // that waited in the store for this publisher (the plugin switched off,
    // a settings change), and those that come meanwhile, are held back until
    // the first connection is ready; they then go out first, in order. When
    // the connection fails instead or is not ready in time, they are dropped
    // here at once, as with an unreachable broker: handed over, the client
    // would refuse each in turn while the store, which fills in a few frames'
    // time, waited for the sender. The loop then empties the store as usual.
    holdUntilFirstConnection();
    if (!running)
    {
        // Stopped before an outcome: the next publisher sends them.
        try
        {
            dataStorage->restore(std::move(held));
        }
        catch (const std::exception&)
        {
            // Out of memory: they are lost.
        }
        held.clear();
        return;
    }
    if (firstConnectionReady)
    {
        for (const std::string& message: held)
            send(message);
    }
    held.clear();
    held.shrink_to_fit();

    while (running)
    {
        if (pendingBoundReached())
        {
            // The broker is not confirming: leave the messages in the store,
            // in their order, until it does.
            std::this_thread::sleep_for(kPendingWaitStep);
            continue;
        }
        std::string message;
        try
        {
            message = dataStorage->pop(kPopTimeoutMs);
        }
        catch (const NoData&)
        {
            continue;
        }
        catch (const std::exception& e)
        {
            engine->reportError(std::string("Sending problem: ") + e.what());
            continue;
        }
        send(message);
    }
}

bool RabbitMqPub::pendingBoundReached() const
{
    return channels->pending_messages() >= kMaxPendingMessages
        || channels->pending_bytes() >= kMaxPendingBytes;
}

void RabbitMqPub::send(const std::string& message)
{
    try
    {
        if (!channels->publish(kChannelKey, message.data(), message.size()))
            engine->reportError("Sending problem");
    }
    catch (const std::exception& e)
    {
        // The text names the failed operation only, so that repeats are
        // suppressed; the message is lost.
        engine->reportError(std::string("Sending problem: ") + e.what());
    }
    catch (...)
    {
        engine->reportError("Sending problem");
    }
}

} // namespace veltrona::vms_server_plugins::streaming_plugin
