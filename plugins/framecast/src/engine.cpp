#include "engine.h"

#include <chrono>
#include <exception>
#include <utility>

#include <amqpcpp.h>

#include <veltrona/uri.h>
#include <veltrona/utils.h>

#include "device_agent.h"
#include "rabbitmq_pub.h"

namespace veltrona::vms_server_plugins::streaming_plugin {

using namespace nx::sdk;
using namespace nx::sdk::analytics;

namespace {

const char* const kPluginEnabledKey = "veltrona.framecast.pluginEnabled";
const char* const kRabbitmqUrlKey = "veltrona.framecast.rabbitmqUrl";
const char* const kRabbitmqQueueKey = "veltrona.framecast.rabbitmqQueue";
const char* const kRabbitmqExchangeKey = "veltrona.framecast.rabbitmqExchange";
const char* const kRabbitmqRouteKey = "veltrona.framecast.rabbitmqRoute";

const char* const kDefaultRabbitmqUrl = "amqp://veltrona:relay@localhost/veltro";

const char* const kEngineManifest = R"json(
{
    "capabilities": "needUncompressedVideoFrames_yuv420"
}
)json";

// What the user is told about an amqps URL.
const char* const kTlsNotSupported = "TLS connections (amqps://) are not supported, use an amqp:// URL";

// Whether the AMQP client takes the URL as one for TLS (amqps), which it does
// not implement.
bool isTlsUrl(const std::string& url)
{
    try
    {
        return AMQP::Address(url).secure();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// The message of the innermost exception nested in e.
std::string innermostMessage(const std::exception& e)
{
    try
    {
        std::rethrow_if_nested(e);
    }
    catch (const std::exception& nested)
    {
        return innermostMessage(nested);
    }
    catch (...)
    {
    }
    return e.what();
}

// The text with every word (between blanks and quotes) that looks like a URL
// or user information ("://" or "@" in it) masked.
std::string maskUrlsIn(const std::string& text)
{
    std::string result;
    size_t from = 0;
    while (from < text.size())
    {
        const size_t begin = text.find_first_not_of(" \t\r\n\"'", from);
        if (begin == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t\r\n\"'", begin);
        if (end == std::string::npos)
            end = text.size();
        result.append(text, from, begin - from);
        const std::string word = text.substr(begin, end - begin);
        const bool urlLike = word.find("://") != std::string::npos || word.find('@') != std::string::npos;
        result.append(urlLike ? veltrona::utils::maskUrlPassword(word) : word);
        from = end;
    }
    result.append(text, from, std::string::npos);
    return result;
}

} // namespace

std::string hideUrlPassword(const std::string& message, const std::string& url)
{
    const std::string masked = veltrona::utils::maskUrlPassword(url);
    if (url.empty() || masked == url)
        return message;
    std::string result;
    size_t from = 0;
    for (;;)
    {
        const size_t found = message.find(url, from);
        if (found == std::string::npos)
            break;
        result.append(message, from, found - from);
        result.append(masked);
        from = found + url.size();
    }
    if (from == 0)
        return maskUrlsIn(message); //< The URL is not there verbatim: mask whatever looks like one.
    result.append(message, from, std::string::npos);
    return result;
}

Engine::Engine():
    nx::sdk::analytics::Engine(/*enableOutput*/ true, /*printPrefix*/ ""),
    rabbitmqUrl(kDefaultRabbitmqUrl),
    rabbitmqExchange("veltro_exchange2"),
    rabbitmqQueue("3rd_party_plugin_queue2"),
    rabbitmqRoute("veltro_route2"),
    dataStorage(std::make_shared<DataStorage>(kDataStorageCapacity)),
    manifest(kEngineManifest)
{
}

Engine::~Engine()
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    if (rabbitMqPub)
    {
        rabbitMqPub->stop();
        // Destroyed here, while every field that its last log lines could
        // reach is still alive.
        rabbitMqPub.reset();
    }
}

Result<IDeviceAgent*> Engine::createDeviceAgent(const IDeviceInfo* deviceInfo)
{
    return new DeviceAgent(this, deviceInfo, dataStorage);
}

std::string Engine::manifestString() const
{
    return manifest;
}

Result<const ISettingsResponse*> Engine::applySettings()
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    try
    {
        applySettingsLocked();
    }
    catch (const std::exception& e)
    {
        // Nothing may leave into the server; what could not be applied is
        // reported.
        reportError(std::string("Settings problem: ") + e.what());
    }
    return Result<const ISettingsResponse*>(nullptr);
}

void Engine::applySettingsLocked()
{
    const StringMap settings = this->settings();

    pluginEnabled = veltrona::utils::getBoolSetting(settings, kPluginEnabledKey, pluginEnabled);

    if (const auto url = settings.find(kRabbitmqUrlKey); url != settings.end())
    {
        try
        {
            rabbitmqUrl = veltrona::utils::normalizeUrl(url->second);
        }
        catch (const veltrona::utils::ParseUrlError& e)
        {
            // The text may carry the password typed into the setting: it is
            // shown masked, in the log and to the user.
            const std::string message = "Invalid RabbitMQ URL: " + hideUrlPassword(e.what(), url->second);
            veltrona::utils::print(message);
            reportError(message);
        }
    }

    if (const auto queue = settings.find(kRabbitmqQueueKey); queue != settings.end())
        rabbitmqQueue = queue->second;
    if (const auto exchange = settings.find(kRabbitmqExchangeKey); exchange != settings.end())
        rabbitmqExchange = exchange->second;
    if (const auto route = settings.find(kRabbitmqRouteKey); route != settings.end())
        rabbitmqRoute = route->second;

    if (rabbitMqPub)
    {
        rabbitMqPub->stop();
        // Released at once: a switched-off plugin keeps nothing of its
        // connection.
        rabbitMqPub.reset();
    }

    if (pluginEnabled)
        startPublisher();
}

void Engine::startPublisher()
{
    // The stopped publisher goes first; a new one that cannot be made leaves
    // the Engine without one.
    rabbitMqPub.reset();
    if (isTlsUrl(rabbitmqUrl))
    {
        // The client never connects; the publisher still runs, so that the
        // store keeps draining as with an unreachable broker.
        reportError("Cannot start publishing to RabbitMQ at " + veltrona::utils::maskUrlPassword(rabbitmqUrl)
            + ": " + kTlsNotSupported);
    }
    try
    {
        rabbitMqPub = std::make_shared<RabbitMqPub>(
            this, rabbitmqUrl, rabbitmqExchange, rabbitmqQueue, rabbitmqRoute, dataStorage);
    }
    catch (const std::exception& e)
    {
        const std::string masked = veltrona::utils::maskUrlPassword(rabbitmqUrl);
        std::string reason = hideUrlPassword(innermostMessage(e), rabbitmqUrl);
        reportError("Cannot start publishing to RabbitMQ at " + masked + ": " + reason);
    }
}

bool Engine::reportError(const std::string& message)
{
    try
    {
        if (!errorFilter.admit(message, currentTime()))
            return false;
        // Called without the filter's lock: the server's handler may take its time,
        // and other threads report meanwhile.
        pushPluginDiagnosticEvent(IPluginDiagnosticEvent::Level::error, "Error", message);
        veltrona::utils::print("error>" + message);
        return true;
    }
    catch (...)
    {
        // Callers report from their own failure paths: nothing leaves here.
        return false;
    }
}

bool Engine::isPublisherRunning() const
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    return rabbitMqPub && rabbitMqPub->isRunning();
}

std::string Engine::brokerUrl() const
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    return rabbitmqUrl;
}

int64_t Engine::currentTime() const
{
    return utils::systemClockTicks();
}

} // namespace veltrona::vms_server_plugins::streaming_plugin
