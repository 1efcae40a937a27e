// The plugin object of the HTTP alert receiver and its manifest.
#pragma once

#include <string>

#include <nx/sdk/analytics/plugin.h>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

// The plugin manifest with the engine settings model; defaultUrl is the
// default of the alert-server URL.
std::string buildPluginManifest(const std::string& defaultUrl);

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

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
