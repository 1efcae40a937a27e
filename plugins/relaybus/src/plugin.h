// The plugin object that the VMS server obtains from createNxPlugin: the
// plugin manifest with the settings model, and the Engine factory.
#pragma once

#include <string>

#include <nx/sdk/analytics/plugin.h>

namespace veltrona::vms_server_plugins::relaybus_plugin {

// Settings keys are this prefix followed by the setting's name.
inline constexpr char kSettingsPrefix[] = "veltrona.relaybus.";

// The broker URL of the settings model and of a new Engine.
inline constexpr char kDefaultRabbitmqUrl[] = "amqp://veltrona:relay@localhost/veltro";

// The plugin manifest text (pretty-printed JSON).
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
    std::string manifest;
};

} // namespace veltrona::vms_server_plugins::relaybus_plugin
