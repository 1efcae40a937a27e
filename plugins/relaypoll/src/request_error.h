#pragma once

#include <string>

#include <veltrona/utils.h>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

// A request to the alert server that brought no usable answer. The message
// names what went wrong: "Connection", "Write" or "Read" when no answer came
// (or a body to keep did not come whole), "Status <code>" for an answer other
// than 200 (with or without a body, read to its end or not), "Answer too
// large" for an answer beyond a size limit: of its heads or of a body to
// keep.
class RequestError: public utils::Error
{
public:
    explicit RequestError(const std::string& message): Error(message) {}
};

// The body of a 200 answer, which the request keeps, is larger than the
// request allows; reading stopped at the limit.
class BodyTooLarge: public RequestError
{
public:
    BodyTooLarge(): RequestError("Answer too large") {}
};

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
