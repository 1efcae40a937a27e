// Settings arrive from the VMS client as a map of texts. The Engine of
// relaypoll_plugin applies any sequence of maps without a crash and its
// device agents declare a well-formed manifest. The plugin stays disabled:
// no poller starts from here.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nx/sdk/analytics/i_plugin.h>
#include <nx/sdk/i_device_info.h>

#include "engine.h"
#include "fuzz_support.h"

namespace {

using veltrona::vms_server_plugins::relaypoll_plugin::Engine;

const std::string prefix = "veltrona.relaypoll.";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    veltrona::fuzz::silencePrinting();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const veltrona::fuzz::CategoryFiles files;

    veltrona::fuzz::DiagnosticSink sink;
    const auto engine = nx::sdk::makePtr<Engine>();
    engine->setHandler(&sink);

    for (auto& update: veltrona::fuzz::readSettingsScript(data, size, prefix))
    {
        update[prefix + "pluginEnabled"] = "false";
        for (const char* name: {"eventCategoryFileFullPath", "objectCategoryFileFullPath"})
        {
            if (const auto found = update.find(prefix + name); found != update.end())
                found->second = files.map(found->second);
        }
        if (!engine->setSettings(update).isOk() || engine->isPolling())
            __builtin_trap();
    }

    // A device agent registers its camera with the Engine. Its manifest
    // comes from the category sets that the settings left; building it
    // costs more than the rest of an input, so only an input that starts
    // with '#' asks for it.
    const auto info = nx::sdk::makePtr<nx::sdk::DeviceInfo>();
    info->setId("{8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18}");
    const auto agent = engine->obtainDeviceAgent(info.get());
    if (!agent.isOk())
        __builtin_trap();
    const auto deviceAgent = nx::sdk::toPtr(agent.value());
    if (size > 0 && data[0] == '#' && !veltrona::fuzz::isKnownOrJson(deviceAgent->manifest()))
        __builtin_trap();

    engine->setHandler(nullptr);
    return 0;
}
