// Broker URLs come from the settings. AMQP::Address reads any text or throws
// std::runtime_error with a fixed text (never a part of the URL, which may
// hold a password); so does it with the normal form that framecast_plugin
// makes of its URL setting.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <amqpcpp.h>

#include <veltrona/uri.h>

namespace {

void read(const std::string& url)
{
    try
    {
        const AMQP::Address address(url);
        if (address.hostname().empty() || address.port() == 0 || address.vhost().empty())
            __builtin_trap();
        std::string scheme = url.substr(0, url.find("://"));
        for (char& c: scheme)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (address.secure() != (scheme == "amqps"))
            __builtin_trap();
    }
    catch (const std::runtime_error& error)
    {
        static constexpr std::string_view kLead = "Invalid AMQP address: ";
        static constexpr std::string_view kReasons[] = {
            "no scheme", "the scheme is neither amqp nor amqps", "bad percent escape",
            "unterminated IPv6 address", "garbage after the IPv6 address", "empty port", "no host",
            "bad port", "port out of range"};
        const std::string_view message = error.what();
        bool known = false;
        for (const std::string_view reason: kReasons)
            known = known || (message.substr(0, kLead.size()) == kLead && message.substr(kLead.size()) == reason);
        if (!known)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    read(url);
    try
    {
        read(veltrona::utils::normalizeUrl(url));
    }
    catch (const veltrona::utils::ParseUrlError&)
    {
    }
    return 0;
}
