// Settings arrive from the VMS client as a map of texts. The Engine of
// framecast_plugin applies any sequence of maps without a crash: a broker URL
// that normalizes replaces the one in force, any other keeps it and is
// reported. The plugin stays disabled: no publisher connects from here.
#include <cstddef>
#include <cstdint>
#include <string>

#include <veltrona/uri.h>
#include <veltrona/utils.h>

#include "engine.h"
#include "fuzz_support.h"

namespace {

using veltrona::vms_server_plugins::streaming_plugin::Engine;

const std::string prefix = "veltrona.framecast.";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    veltrona::fuzz::silencePrinting();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace veltrona::vms_server_plugins::streaming_plugin;

    veltrona::fuzz::DiagnosticSink sink;
    const auto engine = nx::sdk::makePtr<Engine>();
    engine->setHandler(&sink);

    for (auto& update: veltrona::fuzz::readSettingsScript(data, size, prefix))
    {
        update[prefix + "pluginEnabled"] = "false";
        const std::string before = engine->brokerUrl();
        const int reportsBefore = sink.count;
        if (!engine->setSettings(update).isOk() || engine->isPublisherRunning())
            __builtin_trap();

        const auto url = update.find(prefix + "rabbitmqUrl");
        if (url == update.end())
        {
            if (engine->brokerUrl() != before)
                __builtin_trap();
            continue;
        }
        std::string expected;
        try
        {
            expected = veltrona::utils::normalizeUrl(url->second);
        }
        catch (const veltrona::utils::ParseUrlError&)
        {
            // Kept, and reported (unless the same text went out just before).
            if (engine->brokerUrl() != before || sink.count > reportsBefore + 1)
                __builtin_trap();
            continue;
        }
        if (engine->brokerUrl() != expected)
            __builtin_trap();

        // The masking of passwords in what is shown to the user.
        const std::string masked = veltrona::utils::maskUrlPassword(url->second);
        hideUrlPassword("Cannot connect to " + url->second + ": refused", url->second);
        if (masked != url->second && masked.find("****") == std::string::npos)
            __builtin_trap();
    }

    engine->setHandler(nullptr);
    return 0;
}
