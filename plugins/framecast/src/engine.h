// The frame streamer's Engine: holds the broker settings, the one frame store
// that all its device agents fill and the publisher that empties it, and is
// the one place through which errors reach the user.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nx/sdk/analytics/engine.h>

#include <veltrona/repeat_filter.h>

#include "data_storage.h"

namespace veltrona::vms_server_plugins::streaming_plugin {

class RabbitMqPub;

// message with every occurrence of url replaced by
// veltrona::utils::maskUrlPassword(url); when url does not occur verbatim,
// every word of message that looks like a URL is masked instead.
std::string hideUrlPassword(const std::string& message, const std::string& url);

class Engine: public nx::sdk::analytics::Engine
{
public:
    static constexpr int kDataStorageCapacity = 10;
    // Repeats of the last reported text are suppressed for 300 s (in ticks of
    // 100 ns).
    static constexpr int64_t kErrorRepeatInterval = utils::RepeatFilter::kRepeatTicks;

    Engine();
    ~Engine() override;

    // Sends the message to the user as a diagnostic event and prints it behind
    // "error>", unless it equals the last reported text and that one is at
    // most 300 s old. True when it was sent. Any thread.
    bool reportError(const std::string& message);

    // For tests and diagnostics: whether a publisher is running, and the
    // broker URL in force.
    bool isPublisherRunning() const;
    std::string brokerUrl() const;

protected:
    nx::sdk::Result<nx::sdk::analytics::IDeviceAgent*> createDeviceAgent(
        const nx::sdk::IDeviceInfo* deviceInfo) override;
    std::string manifestString() const override;
    nx::sdk::Result<const nx::sdk::ISettingsResponse*> applySettings() override;

    // The system clock in ticks of 100 ns since 1970-01-01 00:00 UTC.
    virtual int64_t currentTime() const;

private:
    void applySettingsLocked();
    void startPublisher();

private:
    bool pluginEnabled = false;
    std::string rabbitmqUrl;
    std::string rabbitmqExchange;
    std::string rabbitmqQueue;
    std::string rabbitmqRoute;
    std::shared_ptr<DataStorage> dataStorage;
    std::shared_ptr<RabbitMqPub> rabbitMqPub;
    const std::string manifest;
    mutable std::mutex settingsMutex;

    utils::RepeatFilter errorFilter;
};

} // namespace veltrona::vms_server_plugins::streaming_plugin
