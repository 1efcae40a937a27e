// The entry of framecast_plugin: the Plugin object with the plugin manifest
// and its settings model.
#pragma once

#include <string>

#include <nx/sdk/analytics/plugin.h>

namespace veltrona::vms_server_plugins::streaming_plugin {

// The plugin manifest text.
const std::string& pluginManifest();

class Plugin: public nx::sdk::analytics::Plugin
{
public:
    Plugin();
    ~Plugin() override;

protected:
    nx::sdk::Result<nx::sdk::analytics::IEngine*> doObtainEngine() override;
    std::string manifestString() const override;

private:
    const std::string manifest;
};

} // namespace veltrona::vms_server_plugins::streaming_plugin
