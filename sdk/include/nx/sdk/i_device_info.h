#pragma once

#include <string>

#include "interface.h"

namespace nx::sdk {

// What the server tells a plugin about one camera.
class IDeviceInfo : public IRefCountable {
public:
    // The camera id; the server writes it as a UUID in braces.
    virtual const char* id() const = 0;
    virtual const char* name() const = 0;
    virtual const char* vendor() const = 0;
    virtual const char* model() const = 0;
    virtual int channelNumber() const = 0;
};

// The server's side of IDeviceInfo.
class DeviceInfo : public RefCountable<IDeviceInfo> {
public:
    const char* id() const override { return m_id.c_str(); }
    const char* name() const override { return m_name.c_str(); }
    const char* vendor() const override { return m_vendor.c_str(); }
    const char* model() const override { return m_model.c_str(); }
    int channelNumber() const override { return m_channelNumber; }

    void setId(std::string id) { m_id = std::move(id); }
    void setName(std::string name) { m_name = std::move(name); }
    void setVendor(std::string vendor) { m_vendor = std::move(vendor); }
    void setModel(std::string model) { m_model = std::move(model); }
    void setChannelNumber(int channelNumber) { m_channelNumber = channelNumber; }

private:
    std::string m_id;
    std::string m_name;
    std::string m_vendor;
    std::string m_model;
    int m_channelNumber = 0;
};

}  // namespace nx::sdk
