// The interfaces through which the server drives a plugin library.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "../i_device_info.h"
#include "../i_plugin_diagnostic_event.h"
#include "../interface.h"
#include "../result.h"
#include "data_packet.h"
#include "metadata.h"

namespace nx::sdk {

using StringMap = std::map<std::string, std::string>;

// What a settings update answers besides success: values the plugin changed
// and per-key errors. The plugins here never send one.
class ISettingsResponse : public IRefCountable {
public:
    virtual int errorCount() const = 0;
};

namespace analytics {

class IDeviceAgent : public IRefCountable {
public:
    // The server's receiver of what a device agent produces.
    class IHandler {
    public:
        virtual ~IHandler() = default;
        // Called with a reference that stays the caller's.
        virtual void handleMetadata(IMetadataPacket* metadataPacket) = 0;
        virtual void handlePluginDiagnosticEvent(IPluginDiagnosticEvent* event) = 0;
    };

    virtual void setHandler(IHandler* handler) = 0;
    virtual std::string manifest() const = 0;
    virtual Result<void> pushDataPacket(IDataPacket* dataPacket) = 0;
    virtual void setNeededMetadataTypes(const IMetadataTypes* neededMetadataTypes) = 0;
    virtual Result<const ISettingsResponse*> setSettings(const StringMap& settings) = 0;
};

class IEngine : public IRefCountable {
public:
    class IHandler {
    public:
        virtual ~IHandler() = default;
        virtual void handlePluginDiagnosticEvent(IPluginDiagnosticEvent* event) = 0;
    };

    virtual void setHandler(IHandler* handler) = 0;
    virtual std::string manifest() const = 0;
    // Replaces the engine's settings, then lets the engine apply them.
    virtual Result<const ISettingsResponse*> setSettings(const StringMap& settings) = 0;
    // A new device agent, owned by the caller.
    virtual Result<IDeviceAgent*> obtainDeviceAgent(const IDeviceInfo* deviceInfo) = 0;
};

}  // namespace analytics

class IPlugin : public IRefCountable {
public:
    virtual std::string manifest() const = 0;
    // A new engine, owned by the caller.
    virtual Result<analytics::IEngine*> createEngine() = 0;
};

}  // namespace nx::sdk
