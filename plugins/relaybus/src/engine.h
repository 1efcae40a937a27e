// The Engine of relaybus_plugin: keeps the settings, the store of pending
// alerts, the category sets and the list of live cameras, runs the one alert
// consumer and reports errors to the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nx/sdk/analytics/engine.h>

#include <veltrona/storage/device_ids.h>
#include <veltrona/storage/drop_reports.h>
#include <veltrona/storage/event_storage.h>
#include <veltrona/repeat_filter.h>
#include <veltrona/storage/type_catalog.h>

namespace veltrona::vms_server_plugins::relaybus_plugin {

class DeviceAgent;
class RabbitMqClient;

class Engine: public nx::sdk::analytics::Engine
{
public:
    // The present time as 100-nanosecond ticks since 1970-01-01 00:00 UTC.
    using Clock = std::function<int64_t()>;

    // A repeated error text is not reported again for this long (300 s).
    static constexpr int64_t kErrorRepeatTicks = utils::RepeatFilter::kRepeatTicks;

    // The values of the eleven settings.
    struct Settings
    {
        bool pluginEnabled = false;
        std::string rabbitmqUrl;
        std::string rabbitmqExchange;
        std::string rabbitmqQueue;
        bool saveDetectedObjects = false;
        bool saveRejectedEvents = false;
        int32_t durationEventSec = 0;
        bool useEventCategoryFile = false;
        std::string eventCategoryFileFullPath;
        bool useObjectCategoryFile = false;
        std::string objectCategoryFileFullPath;

        bool operator==(const Settings&) const = default;
    };

    Engine();
    // With another clock for the error report.
    explicit Engine(Clock clock);
    ~Engine() override;

    // Reports an error to the user (log line and diagnostic event "Error")
    // unless it repeats the last reported text within 300 s. Any thread.
    // Returns whether it was reported.
    bool reportError(const std::string& message);

    void registerDevice(const std::string& deviceId);
    // Removes the first entry equal to deviceId.
    void unregisterDevice(const std::string& deviceId);
    bool hasDevice(const std::string& deviceId) const;
    // The camera ids of the live device agents.
    std::vector<std::string> deviceIdList() const;
    // An agent of the camera got a frame at `now`.
    void sawVideo(const std::string& deviceId, storage::DeviceIds::TimePoint now);
    // The cameras of the live device agents, and whether they get video.
    const storage::DeviceIds& devices() const { return deviceIds; }

    // The reports of the alerts that the store dropped; they outlive the
    // consumers, so that a settings update does not report a camera again.
    storage::DropReports& dropReports() { return droppedAlerts; }

    // The settings in force.
    Settings currentSettings() const;
    // Whether an alert consumer runs.
    bool consumerRunning() const;

protected:
    nx::sdk::Result<nx::sdk::analytics::IDeviceAgent*> createDeviceAgent(
        const nx::sdk::IDeviceInfo* deviceInfo) override;
    std::string manifestString() const override;
    nx::sdk::Result<const nx::sdk::ISettingsResponse*> applySettings() override;

private:
    friend class DeviceAgent;

    using CategorySet = storage::CategorySet;

    void applySettingsLocked();
    void refillCategories(
        const nx::sdk::StringMap& values,
        const char* useFileName,
        bool& useFile,
        const char* pathName,
        std::string& path,
        std::set<std::string> (*defaultNames)(),
        CategorySet& categories);
    void stopConsumer();
    void startConsumer();

    storage::DeviceIds deviceIds;

    // Written under settingsMutex; the two save flags are also read by the
    // device agents without it.
    bool pluginEnabled = false;
    std::string rabbitmqUrl;
    std::string rabbitmqExchange = "veltro_exchange";
    std::string rabbitmqQueue = "3rd_party_plugin_queue";
    std::atomic<bool> saveDetectedObjects{false};
    std::atomic<bool> saveRejectedEvents{false};
    int32_t durationEventSec = 3;
    bool useEventCategoryFile = false;
    std::string eventCategoryFileFullPath;
    bool useObjectCategoryFile = false;
    std::string objectCategoryFileFullPath;

    std::shared_ptr<storage::EventStorage> eventStorage;
    std::shared_ptr<RabbitMqClient> rabbitMqClient;
    // Made once; a settings update publishes new contents into them.
    std::shared_ptr<CategorySet> eventKinds;
    std::shared_ptr<CategorySet> objectCategories;
    std::string manifest;
    mutable std::mutex settingsMutex;

    utils::RepeatFilter errorFilter;
    Clock clock;
    storage::DropReports droppedAlerts{[this](const std::string& text) { reportError(text); }};
};

} // namespace veltrona::vms_server_plugins::relaybus_plugin
