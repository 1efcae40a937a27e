// Where the alert server listens, read from the alert-server URL setting.
#pragma once

#include <string>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

struct ServerAddress
{
    std::string host;
    int port = 80;
};

// Reads url as the HTTP client library reads a base address: an optional
// "http://", a host (a name, or an IPv6 address of digits and colons in square
// brackets) and an optional ":" with a decimal port; port 80 when none is
// given. Text of any other shape is taken whole as the host name, so that
// every request to it fails to connect.
//
// Throws std::invalid_argument for another scheme ("'<scheme>' scheme is not
// supported.") and std::out_of_range for a port beyond 32-bit range.
//
// The library does the same with a regular expression whose stack use grows
// with the length of the text; a setting typed by a user must not be able to
// overflow the stack of a server thread, so the address is split here in
// linear time and the client is made from host and port.
ServerAddress parseServerAddress(const std::string& url);

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
