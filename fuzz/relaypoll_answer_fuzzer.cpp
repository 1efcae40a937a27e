// The alert server's answers arrive from the network. Any body reads, as a
// list answer, into the paths of the alerts to fetch and, as an alert answer,
// into a record, without a crash; every path goes on the wire as a clean
// request target.
#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include <veltrona/storage/alert_reader.h>
#include <veltrona/uri.h>

#include "http_client.h"
#include "http_connection.h"

namespace {

using namespace veltrona::vms_server_plugins::relaypoll_plugin;

void checkTarget(const std::string& path)
{
    for (const char c: HttpConnection::encodeTarget(path))
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '+' || c == '\'' || c == ',' || c == ';')
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    // As the poller reads an answer body.
    const rapidjson::Document answer = veltrona::storage::parseJsonDocument(body);

    if (answer.IsArray())
    {
        for (const auto& element: answer.GetArray())
        {
            std::optional<AlertLinks> links;
            try
            {
                links = readListElement(element);
            }
            catch (const veltrona::utils::ParseUrlError&)
            {
                continue;
            }
            if (!links)
                continue;
            if (links->alertPath.empty() || links->alertPath[0] != '/'
                || links->alertPath.find('?') == std::string::npos)
            {
                __builtin_trap();
            }
            checkTarget(links->alertPath);
            checkTarget(links->videoPath);
        }
    }

    const AlertLinks links{"/alert/17?", "/video/17?"};
    const auto event = readAlertAnswer(answer, 3, links);
    if (event.has_value() != answer.IsObject())
        __builtin_trap();
    if (event && (event->alertPath != links.alertPath || event->alertVideoPath != links.videoPath))
        __builtin_trap();
    return 0;
}
