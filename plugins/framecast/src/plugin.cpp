#include "plugin.h"

#include <nx/sdk/lib_context.h>

#include "engine.h"

namespace veltrona::vms_server_plugins::streaming_plugin {

using namespace nx::sdk;
using namespace nx::sdk::analytics;

const std::string& pluginManifest()
{
    static const std::string manifest = R"json(
{
    "id": "veltrona.framecast",
    "name": "Veltrona Streaming Plugin",
    "description": "Veltrona Streaming Plugin",
    "version": "1.0.0",
    "vendor": "Veltrona",
    "engineSettingsModel": {
        "type": "Settings",
        "items": [
            {
                "type": "GroupBox",
                "caption": "RabbitMQ setup",
                "items": [
                    {
                        "type": "SwitchButton",
                        "name": "veltrona.framecast.pluginEnabled",
                        "caption": "Enable plugin",
                        "description": "Enable plugin",
                        "defaultValue": true
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.framecast.rabbitmqUrl",
                        "caption": "RabbitmqURL",
                        "description": "RabbitmqURL",
                        "defaultValue": "amqp://veltrona:relay@localhost/veltro"
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.framecast.rabbitmqQueue",
                        "caption": "Rabbitmq queue",
                        "description": "Rabbitmq queue",
                        "defaultValue": "talvex_dl_queue2"
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.framecast.rabbitmqExchange",
                        "caption": "Rabbitmq exchange",
                        "description": "Rabbitmq exchange",
                        "defaultValue": "veltro_exchange2"
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.framecast.rabbitmqRoute",
                        "caption": "Rabbitmq route",
                        "description": "Rabbitmq route",
                        "defaultValue": "veltro_route2"
                    }
                ]
            }
        ]
    }
}
)json";
    return manifest;
}

Plugin::Plugin(): manifest(pluginManifest())
{
}

Plugin::~Plugin() = default;

Result<IEngine*> Plugin::doObtainEngine()
{
    return new Engine();
}

std::string Plugin::manifestString() const
{
    return manifest;
}

} // namespace veltrona::vms_server_plugins::streaming_plugin

NX_PLUGIN_API nx::sdk::IPlugin* createNxPlugin()
{
    return new veltrona::vms_server_plugins::streaming_plugin::Plugin();
}
