// The library exports that every plugin library carries beside createNxPlugin.
#pragma once

#include <string>

#include "analytics/i_plugin.h"

#define NX_PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace nx::sdk {

// Library-wide state of a plugin library.
class ILibContext {
public:
    virtual ~ILibContext() = default;
    virtual const char* name() const = 0;
    virtual void setName(const char* name) = 0;
};

constexpr const char* kSdkVersion = "5.1.2 R2";

}  // namespace nx::sdk

// Entry point: a new plugin object with one reference, owned by the caller.
NX_PLUGIN_API nx::sdk::IPlugin* createNxPlugin();
NX_PLUGIN_API nx::sdk::ILibContext* nxLibContext();
NX_PLUGIN_API const char* nxSdkVersion();
NX_PLUGIN_API void nxSetUnitTestOptions(const nx::sdk::StringMap* options);

using CreateNxPluginFunc = nx::sdk::IPlugin* (*)();
using NxLibContextFunc = nx::sdk::ILibContext* (*)();
using NxSdkVersionFunc = const char* (*)();
