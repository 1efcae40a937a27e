// The Engine of the HTTP alert receiver: settings, the cameras with a live
// device agent, the two alert stores, the reports of what the store of new
// alerts lets go, the category sets and the poller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nx/sdk/analytics/engine.h>

#include <veltrona/storage/device_ids.h>
#include <veltrona/storage/drop_reports.h>
#include <veltrona/storage/event_storage.h>
#include <veltrona/repeat_filter.h>
#include <veltrona/storage/type_catalog.h>
#include <veltrona/utils.h>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

class AlertLedger;
class HttpClient;

// The alert-server URL that the settings model and a new Engine start with:
// this machine's host name, port 8123.
std::string defaultTalvexUrl();

class Engine: public nx::sdk::analytics::Engine
{
public:
    // A repeated error text is sent again only after this many 100-ns ticks.
    static constexpr int64_t kErrorRepeatTicks = utils::RepeatFilter::kRepeatTicks;
    static constexpr int kIoTimeoutSec = 5;
    static constexpr int kConnectTimeoutUsec = 300000;

    Engine();
    ~Engine() override;

    // Sends message to the server as a diagnostic event unless the same text
    // went out within the last 300 seconds. True when sent. Any thread.
    bool reportError(const std::string& message);
    // The same, with "now" given in 100-ns ticks since 1970.
    bool reportError(const std::string& message, int64_t nowTicks);

    void registerDevice(const std::string& deviceId);
    void unregisterDevice(const std::string& deviceId);
    bool hasDevice(const std::string& deviceId) const;
    // An agent of the camera got a frame at `now`.
    void sawVideo(const std::string& deviceId, storage::DeviceIds::TimePoint now);
    // The cameras of the live device agents, and whether they get video.
    const storage::DeviceIds& devices() const { return deviceIds; }

    // The reports of the alerts that the store of new alerts let go; they
    // outlive the pollers, so that a settings update does not report a
    // camera again.
    storage::DropReports& dropReports() { return droppedAlerts; }

    // Read by the device agents on every alert they emit.
    bool getSaveDetectedObjects() const { return saveDetectedObjects; }
    bool getSaveRejectedEvents() const { return saveRejectedEvents; }

    // Whether a poller is running, for tests and diagnostics.
    bool isPolling() const;

protected:
    nx::sdk::Result<nx::sdk::analytics::IDeviceAgent*> createDeviceAgent(
        const nx::sdk::IDeviceInfo* deviceInfo) override;
    std::string manifestString() const override;
    nx::sdk::Result<const nx::sdk::ISettingsResponse*> applySettings() override;

private:
    void refillCategories(
        storage::CategorySet& set,
        bool useFile,
        const std::string& path,
        std::set<std::string> (*defaults)());
    void startPolling();

private:
    storage::DeviceIds deviceIds;

    bool pluginEnabled = false;
    std::string talvexURL;
    int32_t doRequestEverySec = 10;
    int32_t maxAlert = 10;
    std::atomic<bool> saveDetectedObjects{false};
    std::atomic<bool> saveRejectedEvents{false};
    int32_t durationEventSec = 3;
    bool useEventCategoryFile = false;
    std::string eventCategoryFileFullPath;
    bool useObjectCategoryFile = false;
    std::string objectCategoryFileFullPath;

    const std::shared_ptr<storage::EventStorage> newEvents;
    const std::shared_ptr<storage::EventStorage> emittedEvents;
    const std::shared_ptr<storage::CategorySet> eventKinds;
    const std::shared_ptr<storage::CategorySet> objectCategories;
    // What the pollers know of the server's alerts (stored and not yet
    // deleted, deletions cut short, passed over): it outlives each poller,
    // so a settings update neither shows an alert twice nor loses a
    // deletion.
    const std::shared_ptr<AlertLedger> alertLedger;

    std::shared_ptr<HttpClient> httpClient;
    const std::string manifest;
    mutable std::mutex settingsMutex;

    utils::RepeatFilter errorFilter;
    storage::DropReports droppedAlerts{
        [this](const std::string& text)
        {
            utils::print(text);
            reportError(text);
        }};
};

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
