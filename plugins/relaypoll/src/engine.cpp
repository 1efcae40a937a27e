/*
 * Keeps what must outlive a single poller and links the poller with the device agents.
 * applySettings() reads the settings, refills the category sets, stops the running poller and,
 * when the plugin is enabled, starts another over the same stores and ledger. Alerts go from the
 * poller through newEvents to the agents and come back through emittedEvents for deletion. The
 * agents and the poller thread call in without taking settingsMutex.
 */
#include "engine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>

#include <veltrona/utils.h>

#include "alert_ledger.h"
#include "device_agent.h"
#include "http_client.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {

using nx::sdk::Result;
using nx::sdk::analytics::IDeviceAgent;

namespace {

constexpr char kPluginEnabled[] = "veltrona.relaypoll.pluginEnabled";
constexpr char kTalvexUrl[] = "veltrona.relaypoll.talvexURL";
constexpr char kDoRequestEverySec[] = "veltrona.relaypoll.doRequestEverySec";
constexpr char kMaxAlert[] = "veltrona.relaypoll.maxAlert";
constexpr char kSaveDetectedObjects[] = "veltrona.relaypoll.saveDetectedObjects";
constexpr char kSaveRejectedEvents[] = "veltrona.relaypoll.saveRejectedEvents";
constexpr char kDurationEventSec[] = "veltrona.relaypoll.durationEventSec";
constexpr char kUseEventCategoryFile[] = "veltrona.relaypoll.useEventCategoryFile";
constexpr char kEventCategoryFileFullPath[] = "veltrona.relaypoll.eventCategoryFileFullPath";
constexpr char kUseObjectCategoryFile[] = "veltrona.relaypoll.useObjectCategoryFile";
constexpr char kObjectCategoryFileFullPath[] = "veltrona.relaypoll.objectCategoryFileFullPath";

// The device agents pace their alerts by uncompressed frames, so this request for them is what
// keeps alerts flowing; the pixels are not used.
constexpr char kEngineManifest[] = R"json(
{
    "capabilities": "needUncompressedVideoFrames_bgr"
}
)json";

// A key that is absent keeps the current value; a key present with an empty value replaces it.
std::string getStringSetting(
    const nx::sdk::StringMap& settings, const std::string& key, const std::string& current)
{
    const auto it = settings.find(key);
    return it == settings.end() ? current : it->second;
}

} // namespace

std::string defaultTalvexUrl()
{
    char name[HOST_NAME_MAX + 1] = {};
    std::string host;
    if (gethostname(name, sizeof(name) - 1) == 0)
        host = name;
    if (host.empty())
        host = "localhost";
    return "http://" + host + ":8123";
}

Engine::Engine():
    nx::sdk::analytics::Engine(/*enableOutput*/ true, /*printPrefix*/ ""),
    talvexURL(defaultTalvexUrl()),
    newEvents(std::make_shared<storage::EventStorage>()),
    emittedEvents(std::make_shared<storage::EventStorage>()),
    eventKinds(std::make_shared<storage::CategorySet>()),
    objectCategories(std::make_shared<storage::CategorySet>()),
    alertLedger(std::make_shared<AlertLedger>()),
    manifest(kEngineManifest)
{
}

Engine::~Engine()
{
    // The poller uses this Engine; it ends before anything is released.
    if (httpClient)
        httpClient->stop();
}

Result<IDeviceAgent*> Engine::createDeviceAgent(const nx::sdk::IDeviceInfo* deviceInfo)
{
    // The agent keeps a plain pointer to this Engine and uses it even in its destructor, so the
    // Engine must outlive its agents.
    return new DeviceAgent(this, deviceInfo, newEvents, emittedEvents, eventKinds, objectCategories);
}

std::string Engine::manifestString() const
{
    return manifest;
}

Result<const nx::sdk::ISettingsResponse*> Engine::applySettings()
{
    // Held while the poller's thread is joined below. Whatever that thread calls on the Engine
    // must therefore not take this mutex, or both would wait forever.
    const std::lock_guard<std::mutex> lock(settingsMutex);
    try
    {
        const nx::sdk::StringMap settings = this->settings();

        pluginEnabled = utils::getBoolSetting(settings, kPluginEnabled, pluginEnabled);
        talvexURL = getStringSetting(settings, kTalvexUrl, talvexURL);
        doRequestEverySec = utils::getIntSetting(settings, kDoRequestEverySec, doRequestEverySec);
        maxAlert = utils::getIntSetting(settings, kMaxAlert, maxAlert);
        saveDetectedObjects = utils::getBoolSetting(settings, kSaveDetectedObjects, saveDetectedObjects);
        saveRejectedEvents = utils::getBoolSetting(settings, kSaveRejectedEvents, saveRejectedEvents);
        durationEventSec = utils::getIntSetting(settings, kDurationEventSec, durationEventSec);

        useEventCategoryFile = utils::getBoolSetting(settings, kUseEventCategoryFile, useEventCategoryFile);
        if (useEventCategoryFile)
        {
            eventCategoryFileFullPath =
                getStringSetting(settings, kEventCategoryFileFullPath, eventCategoryFileFullPath);
        }
        // Refilled in place: the agents hold the same set object, so their next manifest is built
        // from the new contents.
        refillCategories(*eventKinds, useEventCategoryFile, eventCategoryFileFullPath,
            &storage::defaultEventKinds);

        useObjectCategoryFile = utils::getBoolSetting(settings, kUseObjectCategoryFile, useObjectCategoryFile);
        if (useObjectCategoryFile)
        {
            objectCategoryFileFullPath =
                getStringSetting(settings, kObjectCategoryFileFullPath, objectCategoryFileFullPath);
        }
        refillCategories(*objectCategories, useObjectCategoryFile, objectCategoryFileFullPath,
            &storage::defaultObjectCategories);
    }
    catch (const std::exception& error)
    {
        // Only exhaustion of memory gets here; the poller is restarted as ever.
        reportError(std::string("Cannot apply the settings: ") + error.what());
    }

    // Outside the try, so polling restarts even when a setting failed to apply. A poller copies
    // its settings when built, so changes reach it only through a new one, which first polls after
    // a full period: by default, over 10 seconds after this update.
    if (httpClient)
        httpClient->stop();
    if (pluginEnabled)
        startPolling();
    else
        httpClient.reset();

    return Result<const nx::sdk::ISettingsResponse*>(nullptr);
}

void Engine::refillCategories(
    storage::CategorySet& set,
    bool useFile,
    const std::string& path,
    std::set<std::string> (*defaults)())
{
    if (!useFile)
    {
        set.replace(defaults());
        return;
    }
    // The file is read before replace() is called, so when it is not found the set keeps its
    // previous contents.
    try
    {
        set.replace(storage::readCategoryFile(path));
    }
    catch (const utils::FileNotFoundError& error)
    {
        reportError(error.what());
    }
}

void Engine::startPolling()
{
    // The previous poller, stopped already, goes first: the Engine then holds
    // at most one.
    httpClient.reset();
    // A failed start leaves httpClient null: isPolling() then gives false, and the next
    // applySettings() tries again.
    try
    {
        httpClient = std::make_shared<HttpClient>(this, talvexURL, maxAlert, newEvents, emittedEvents,
            alertLedger, doRequestEverySec, durationEventSec, kIoTimeoutSec, kConnectTimeoutUsec);
    }
    catch (const std::exception& error)
    {
        const std::string message =
            "Cannot start polling the alert server \"" + talvexURL + "\": " + error.what();
        utils::print(message);
        reportError(message);
    }
}

bool Engine::isPolling() const
{
    const std::lock_guard<std::mutex> lock(settingsMutex);
    return httpClient && httpClient->isRunning();
}

bool Engine::reportError(const std::string& message)
{
    return reportError(message, utils::systemClockTicks());
}

bool Engine::reportError(const std::string& message, int64_t now)
{
    // 300 seconds are 3,000,000,000 ticks of 100 ns, more than a 32-bit integer holds.
    if (!errorFilter.admit(message, now))
        return false;
    pushPluginDiagnosticEvent(nx::sdk::IPluginDiagnosticEvent::Level::error, "Error", message);
    return true;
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
    // On false the poller neither stores the alert nor notes it in the ledger, so it fetches it
    // again in a later cycle while the server lists it.
    return deviceIds.contains(deviceId);
}

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
