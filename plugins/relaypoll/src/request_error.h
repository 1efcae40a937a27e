#pragma once

#include <string>

#include <veltrona/utils.h>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

// A request to the alert server that brought no usable answer. The message
// names what went wrong: "Connection", "Write" or "Read" when no answer came,
// "Status <code>" for an answer other than 200, "Answer too large" for an
// answer beyond the size limit.
class RequestError: public utils::Error
{
public:
    explicit RequestError(const std::string& message): Error(message) {}
};

// The body of an answer is larger than the request allows; reading stopped
// at the limit.
class BodyTooLarge: public RequestError
{
public:
    BodyTooLarge(): RequestError("Answer too large") {}
};

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
