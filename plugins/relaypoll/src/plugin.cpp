/*
 * Builds the plugin's JSON manifest and makes the engines that do the work. The constructor takes
 * the default server URL, has it spliced into a fixed JSON text as an escaped string, and stores
 * the result in a const member. From then on the manifest request is answered from that member,
 * and an engine request creates a new Engine. The two answers share no changing state, so they can
 * come in either order.
 */
#include "plugin.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {

namespace {

// The text as a JSON string literal, quotes included.
std::string jsonString(const std::string& text)
{
    // The writer appends to this buffer and keeps a reference to it, so the buffer has to be
    // declared first and outlive the writer.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Adds the surrounding quotes and escapes what JSON does not allow inside them: the three
    // characters a"b come out as the six characters "a\"b". The length is passed explicitly, so a
    // null character in the text is escaped as well and does not end it.
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    // The buffer owns the characters and dies on return, hence the copy.
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace

std::string buildPluginManifest(const std::string& defaultUrl)
{
    // The raw strings need the delimiter json because the text itself contains a parenthesis
    // followed by a quote, as in "(Legacy)", which would end a plain raw string. The URL goes in
    // without quotes around it, since jsonString() brings its own; adding quotes here would break
    // the JSON. The name of an item is the key of its setting value, so it must stay in step with
    // the code that reads the settings. When changing a SpinBox, keep its default between minValue
    // and maxValue.
    return R"json(
{
    "id": "veltrona.relaypoll",
    "name": "Veltrona Event Receiver (Legacy)",
    "description": "Veltrona Event Receiver (Legacy)",
    "version": "1.0.1",
    "vendor": "Veltrona",
    "engineSettingsModel": {
        "type": "Settings",
        "items": [
            {
                "type": "GroupBox",
                "caption": "HTTP request setup",
                "items": [
                    {
                        "type": "SwitchButton",
                        "name": "veltrona.relaypoll.pluginEnabled",
                        "caption": "Enable plugin",
                        "description": "Enable plugin",
                        "defaultValue": true
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.relaypoll.talvexURL",
                        "caption": "talvexUrl",
                        "description": "Name or IP address of a video analytics server",
                        "defaultValue": )json" + jsonString(defaultUrl) + R"json(
                    },
                    {
                        "type": "SpinBox",
                        "name": "veltrona.relaypoll.doRequestEverySec",
                        "caption": "Download data every seconds",
                        "description": "Download data every seconds",
                        "defaultValue": 10,
                        "minValue": 0,
                        "maxValue": 1024
                    },
                    {
                        "type": "SpinBox",
                        "name": "veltrona.relaypoll.maxAlert",
                        "caption": "maxAlert",
                        "description": "maxAlert",
                        "defaultValue": 10,
                        "minValue": 0,
                        "maxValue": 1024
                    },
                    {
                        "type": "CheckBox",
                        "name": "veltrona.relaypoll.saveDetectedObjects",
                        "caption": "Save detected objects",
                        "description": "Save detected objects",
                        "defaultValue": false
                    },
                    {
                        "type": "CheckBox",
                        "name": "veltrona.relaypoll.saveRejectedEvents",
                        "caption": "Save rejected events",
                        "description": "Save events",
                        "defaultValue": false
                    },
                    {
                        "type": "SpinBox",
                        "name": "veltrona.relaypoll.durationEventSec",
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
                        "name": "veltrona.relaypoll.useEventCategoryFile",
                        "caption": "Reading available events from file",
                        "description": "Reading available events from file",
                        "defaultValue": false
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.relaypoll.eventCategoryFileFullPath",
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
                        "name": "veltrona.relaypoll.useObjectCategoryFile",
                        "caption": "Reading available objects from file",
                        "description": "Use category file",
                        "defaultValue": false
                    },
                    {
                        "type": "TextField",
                        "name": "veltrona.relaypoll.objectCategoryFileFullPath",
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
}

// The default URL is read once, here; the manifest of this object stays the same for its whole
// life.
Plugin::Plugin(): manifest(buildPluginManifest(defaultTalvexUrl()))
{
}

Plugin::~Plugin() = default;

nx::sdk::Result<nx::sdk::analytics::IEngine*> Plugin::doObtainEngine()
{
    // The new object is handed over through the Result: the plugin keeps no pointer to it, and a
    // second call makes a second, separate Engine.
    return new Engine();
}

std::string Plugin::manifestString() const
{
    // Returns a copy, so the caller's string does not depend on the plugin's lifetime.
    return manifest;
}

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
