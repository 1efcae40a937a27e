// The library's entry point.
#include <nx/sdk/lib_context.h>

#include "plugin.h"

NX_PLUGIN_API nx::sdk::IPlugin* createNxPlugin()
{
    return new veltrona::vms_server_plugins::relaypoll_plugin::Plugin();
}
