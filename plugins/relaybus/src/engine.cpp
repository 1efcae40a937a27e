#include "engine.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <amqpcpp.h>

#include <veltrona/utils.h>

#include "device_agent.h"
#include "plugin.h"
#include "rabbitmq_client.h"

namespace veltrona::vms_server_plugins::relaybus_plugin {

using namespace nx::sdk;
using namespace nx::sdk::analytics;

namespace {

// The one capability, as pretty-printed text.
constexpr char kEngineManifest[] = "\n    {\n        \"capabilities\": \"needUncompressedVideoFrames_bgr\"\n    }\n    ";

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

std::string settingKey(const char* name)
{
    return std::string(kSettingsPrefix) + name;
}

// A text setting: taken as it comes when present.
void readText(const StringMap& values, const char* name, std::string& value)
{
    const auto found = values.find(settingKey(name));
    if (found != values.end())
        value = found->second;
}

} // namespace

Engine::Engine(): Engine(utils::systemClockTicks)
{
}

Engine::Engine(Clock clock):
    nx::sdk::analytics::Engine(/*enableOutput*/ true),
    rabbitmqUrl(kDefaultRabbitmqUrl),
    eventStorage(std::make_shared<storage::EventStorage>()),
    eventKinds(std::make_shared<CategorySet>()),
    objectCategories(std::make_shared<CategorySet>()),
    manifest(kEngineManifest),
    clock(clock ? std::move(clock) : Clock(utils::systemClockTicks))
{
}

Engine::~Engine()
{
    std::shared_ptr<RabbitMqClient> client;
    {
        const std::lock_guard<std::mutex> lock(settingsMutex);
        client = std::move(rabbitMqClient);
    }
    if (client)
    {
        try
        {
            client->stop();
        }
        catch (const std::exception& e)
        {
            utils::print(std::string("Stopping the RabbitMQ client failed: ") + e.what());
        }
    }
}

Result<IDeviceAgent*> Engine::createDeviceAgent(const IDeviceInfo* deviceInfo)
{
    try
    {
        return new DeviceAgent(this, deviceInfo, eventStorage, eventKinds, objectCategories);
    }
    catch (const std::exception& e)
    {
        return Error(ErrorCode::internalError, e.what());
    }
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
        reportError(std::string("Cannot apply the settings: ") + e.what());
    }
    catch (...)
    {
        reportError("Cannot apply the settings");
    }
    return Result<const ISettingsResponse*>(nullptr);
}

void Engine::applySettingsLocked()
{
    const StringMap values = settings();

    pluginEnabled = utils::getBoolSetting(values, settingKey("pluginEnabled"), pluginEnabled);
    readText(values, "rabbitmqUrl", rabbitmqUrl);
    readText(values, "rabbitmqExchange", rabbitmqExchange);
    readText(values, "rabbitmqQueue", rabbitmqQueue);
    saveDetectedObjects =
        utils::getBoolSetting(values, settingKey("saveDetectedObjects"), saveDetectedObjects.load());
    saveRejectedEvents =
        utils::getBoolSetting(values, settingKey("saveRejectedEvents"), saveRejectedEvents.load());
    durationEventSec = utils::getIntSetting(values, settingKey("durationEventSec"), durationEventSec);

    refillCategories(values, "useEventCategoryFile", useEventCategoryFile,
        "eventCategoryFileFullPath", eventCategoryFileFullPath, storage::defaultEventKinds, *eventKinds);
    refillCategories(values, "useObjectCategoryFile", useObjectCategoryFile,
        "objectCategoryFileFullPath", objectCategoryFileFullPath, storage::defaultObjectCategories,
        *objectCategories);

    stopConsumer();
    if (pluginEnabled)
        startConsumer();
}

void Engine::refillCategories(
    const StringMap& values,
    const char* useFileName,
    bool& useFile,
    const char* pathName,
    std::string& path,
    std::set<std::string> (*defaultNames)(),
    CategorySet& categories)
{
    useFile = utils::getBoolSetting(values, settingKey(useFileName), useFile);
    std::set<std::string> names;
    try
    {
        if (useFile)
        {
            readText(values, pathName, path);
            names = storage::readCategoryFile(path);
        }
        else
        {
            names = defaultNames();
        }
    }
    catch (const utils::FileNotFoundError& e)
    {
        // The set keeps what it held.
        reportError(e.what());
        return;
    }
    categories.replace(std::move(names));
}

void Engine::stopConsumer()
{
    if (!rabbitMqClient)
        return;
    try
    {
        rabbitMqClient->stop();
    }
    catch (const std::exception& e)
    {
        utils::print(std::string("Stopping the RabbitMQ client failed: ") + e.what());
    }
    // Released at once: its connection goes with it, so the broker hands
    // what it had sent there to the next consumer instead of holding it for
    // a consumer that no longer reads.
    rabbitMqClient.reset();
}

void Engine::startConsumer()
{
    if (isTlsUrl(rabbitmqUrl))
    {
        // The AMQP client would never connect: no consumer runs until the
        // next settings update.
        reportError("Cannot connect to RabbitMQ: TLS connections (amqps://) are not supported, use an amqp:// URL");
        return;
    }
    try
    {
        rabbitMqClient = std::make_shared<RabbitMqClient>(
            this, rabbitmqUrl, rabbitmqExchange, rabbitmqQueue, durationEventSec, eventStorage);
    }
    catch (const std::exception& e)
    {
        // No consumer runs until the next settings update.
        reportError(std::string("Cannot connect to RabbitMQ: ") + e.what());
    }
}

bool Engine::reportError(const std::string& message)
{
    try
    {
        if (!errorFilter.admit(message, clock()))
            return false;
        // Outside the filter's lock: the server's handler may take its own
        // locks, and another thread may want to report meanwhile.
        utils::print(message);
        pushPluginDiagnosticEvent(IPluginDiagnosticEvent::Level::error, "Error", message);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void Engine::registerDevice(const std::string& deviceId)
{
    deviceIds.add(deviceId);
}

void Engine::unregisterDevice(const std::string& deviceId)
{
    deviceIds.remove(deviceId);
}

void Engine::sawVideo(const std::string& deviceId, storage::DeviceIds::TimePoint now)
{
    deviceIds.sawVideo(deviceId, now);
}

bool Engine::hasDevice(const std::string& deviceId) const
{
    return deviceIds.contains(deviceId);
}

std::vector<std::string> Engine::deviceIdList() const
{
    return deviceIds.snapshot();
}

Engine::Settings Engine::currentSettings() const
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    return Settings{
        pluginEnabled,
        rabbitmqUrl,
        rabbitmqExchange,
        rabbitmqQueue,
        saveDetectedObjects.load(),
        saveRejectedEvents.load(),
        durationEventSec,
        useEventCategoryFile,
        eventCategoryFileFullPath,
        useObjectCategoryFile,
        objectCategoryFileFullPath};
}

bool Engine::consumerRunning() const
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    return rabbitMqClient != nullptr;
}

} // namespace veltrona::vms_server_plugins::relaybus_plugin
