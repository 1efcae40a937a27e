#pragma once

#include <mutex>
#include <string>

#include "i_plugin.h"

namespace nx::sdk::analytics {

// Base of an engine: keeps the current settings, calls applySettings() after
// each update, and passes diagnostic events to the server.
class Engine : public RefCountable<IEngine> {
public:
    // enableOutput: the base class writes its own log lines; printPrefix is put
    // before them (empty: the print facility's own prefix).
    explicit Engine(bool enableOutput = false, std::string printPrefix = "");
    ~Engine() override;

    void setHandler(IEngine::IHandler* handler) override;
    std::string manifest() const override { return manifestString(); }
    Result<const ISettingsResponse*> setSettings(const StringMap& settings) override;
    Result<IDeviceAgent*> obtainDeviceAgent(const IDeviceInfo* deviceInfo) override;

protected:
    virtual Result<IDeviceAgent*> createDeviceAgent(const IDeviceInfo* deviceInfo) = 0;
    virtual std::string manifestString() const = 0;
    // Runs after the server has passed new settings; settings() holds them.
    virtual Result<const ISettingsResponse*> applySettings() { return Result<const ISettingsResponse*>(nullptr); }

    // A copy of the current settings.
    StringMap settings() const;
    // Sends a diagnostic event to the server; any thread.
    void pushPluginDiagnosticEvent(
        IPluginDiagnosticEvent::Level level, const std::string& caption, const std::string& description);

private:
    const bool m_enableOutput;
    const std::string m_printPrefix;
    mutable std::mutex m_mutex;
    StringMap m_settings;
    IEngine::IHandler* m_handler = nullptr;
};

}  // namespace nx::sdk::analytics
