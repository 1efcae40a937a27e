// The alert-server URL comes from the settings. parseServerAddress reads any
// text in linear time into a host and a port, or throws one of its two
// documented errors.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "server_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace veltrona::vms_server_plugins::relaypoll_plugin;
    const std::string url(reinterpret_cast<const char*>(data), size);
    try
    {
        const ServerAddress address = parseServerAddress(url);
        // The host is the whole text or a part of it.
        if (address.port < 0 || url.find(address.host) == std::string::npos)
            __builtin_trap();
        if (address.host != url && (address.host.empty() || address.host.find_first_of("/?#") != std::string::npos))
            __builtin_trap();
    }
    catch (const std::invalid_argument& error)
    {
        if (std::string(error.what()).find("' scheme is not supported.") == std::string::npos)
            __builtin_trap();
    }
    catch (const std::out_of_range&)
    {
    }
    return 0;
}
