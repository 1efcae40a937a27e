#include "plugin.h"

#include <exception>

#include "engine.h"

namespace veltrona::vms_server_plugins::relaybus_plugin {

using namespace nx::sdk;

const std::string& pluginManifest()
{
    static const std::string manifest = R"json(
{
    "id": "veltrona.relaybus",
    "name": "Veltrona Rabbitmq Event Receiver",
    "description": "Veltrona Event Receiver",
    "version": "1.0.1",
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
                        "name": "veltrona.relaybus.pluginEnabled",
                        "caption": "Enable plugin",
                        "description": "Enable plugin",
                        "defaultValue": true
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.relaybus.rabbitmqUrl",
                        "caption": "RabbitmqURL",
                        "description": "RabbitmqURL",
                        "defaultValue": "amqp://veltrona:relay@localhost/veltro"
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.relaybus.rabbitmqQueue",
                        "caption": "Rabbitmq queue",
                        "description": "Rabbitmq queue",
                        "defaultValue": "talvex_dl_queue"
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.relaybus.rabbitmqExchange",
                        "caption": "Rabbitmq exchange",
                        "description": "Rabbitmq exchange",
                        "defaultValue": "veltro_exchange"
                    },
                    {
                        "type": "CheckBox",
                        "name": "veltrona.relaybus.saveDetectedObjects",
                        "caption": "Save detected objects",
                        "description": "Save detected objects",
                        "defaultValue": false
                    },
                    {
                        "type": "CheckBox",
                        "name": "veltrona.relaybus.saveRejectedEvents",
                        "caption": "Save rejected events",
                        "description": "Save events",
                        "defaultValue": false
                    },
                    {
                        "type": "SpinBox",
                        "name": "veltrona.relaybus.durationEventSec",
                        "caption": "Event duration",
                        "description": "Sets how long the bounding box is displayed.",
                        "defaultValue": 3,
                        "minValue": 0,
                        "maxValue": 1024
                    }
                ]
            },
            {
                "type": "GroupBox",
                "caption": "Event category settings (requires restarting VMS to apply)",
                "items": [
                    {
                        "type": "SwitchButton",
                        "name": "veltrona.relaybus.useEventCategoryFile",
                        "caption": "Reading available events from file",
                        "description": "Reading available events from file",
                        "defaultValue": false
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.relaybus.eventCategoryFileFullPath",
                        "caption": "File path",
                        "description": "File path",
                        "defaultValue": ""
                    }
                ]
            },
            {
                "type": "GroupBox",
                "caption": "Category settings (requires restarting VMS to apply)",
                "items": [
                    {
                        "type": "SwitchButton",
                        "name": "veltrona.relaybus.useObjectCategoryFile",
                        "caption": "Reading available objects from file",
                        "description": "Use category file",
                        "defaultValue": false
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.relaybus.objectCategoryFileFullPath",
                        "caption": "File path",
                        "description": "File path",
                        "defaultValue": ""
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

Result<analytics::IEngine*> Plugin::doObtainEngine()
{
    try
    {
        return new Engine();
    }
    catch (const std::exception& e)
    {
        return Error(ErrorCode::internalError, e.what());
    }
}

std::string Plugin::manifestString() const
{
    return manifest;
}

} // namespace veltrona::vms_server_plugins::relaybus_plugin
