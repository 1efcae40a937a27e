#pragma once

#include <mutex>
#include <string>

#include "i_plugin.h"

namespace nx::sdk::analytics {

// Base of a device agent that consumes the camera's video: routes each data
// packet by kind and passes metadata and diagnostic events to the server.
class ConsumingDeviceAgent : public RefCountable<IDeviceAgent> {
public:
    ConsumingDeviceAgent(const IDeviceInfo* deviceInfo, bool enableOutput = false, std::string printPrefix = "");
    ~ConsumingDeviceAgent() override;

    void setHandler(IDeviceAgent::IHandler* handler) override;
    std::string manifest() const override { return manifestString(); }
    Result<void> pushDataPacket(IDataPacket* dataPacket) override;
    void setNeededMetadataTypes(const IMetadataTypes* neededMetadataTypes) override;
    Result<const ISettingsResponse*> setSettings(const StringMap& settings) override;

protected:
    virtual std::string manifestString() const = 0;
    virtual bool pushUncompressedVideoFrame(const IUncompressedVideoFrame* videoFrame);
    virtual bool pushCompressedVideoFrame(const ICompressedVideoPacket* videoPacket);
    virtual void neededMetadataTypesChanged(const IMetadataTypes* neededMetadataTypes);

    // Hands one packet to the server and releases the one reference that the
    // caller passes with it.
    void pushMetadataPacket(IMetadataPacket* metadataPacket);
    void pushPluginDiagnosticEvent(
        IPluginDiagnosticEvent::Level level, const std::string& caption, const std::string& description);

    // The camera's id as the server gave it.
    const std::string& deviceId() const { return m_deviceId; }

private:
    const bool m_enableOutput;
    const std::string m_printPrefix;
    const std::string m_deviceId;
    mutable std::mutex m_mutex;
    IDeviceAgent::IHandler* m_handler = nullptr;
};

}  // namespace nx::sdk::analytics
