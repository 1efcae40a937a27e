// The HTTP/1.1 client side of the alert-server protocol: one request at a
// time, each on a new TCP connection that asks to be closed afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "server_address.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {

class HttpConnection
{
public:
    static constexpr char kUserAgent[] = "cpp-httplib/0.9";
    // Largest head that is read: status line and header fields, those of
    // interim answers included.
    static constexpr size_t kMaxHeaderSize = 64 * 1024;

    // Raised by request() once stop() has been called.
    struct Stopped {};

    struct Answer
    {
        int status = 0;
        std::string body; //< Read only for status 200 when asked for.
    };

    HttpConnection(
        ServerAddress address,
        std::chrono::microseconds connectTimeout,
        std::chrono::seconds ioTimeout);
    ~HttpConnection();

    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends method (GET or DELETE) with the target and reads the answer's
    // head (see answer_head.h: interim 1xx answers are passed over), and,
    // when bodyLimit is given and the status is 200, its body. The request
    // carries exactly the headers Accept, Connection, Host and User-Agent,
    // and no body.
    //
    // Bounds: connectTimeout for connecting once the host name is resolved,
    // ioTimeout for writing the request, ioTimeout for reading the complete
    // answer, kMaxHeaderSize for the heads, bodyLimit for the body: reading
    // stops there, and more is never held.
    //
    // Throws RequestError("Connection" | "Write" | "Read" | "Answer too
    // large"), BodyTooLarge (a body beyond bodyLimit), or Stopped.
    Answer request(const std::string& method, const std::string& target, std::optional<size_t> bodyLimit);

    // Any thread: cuts an exchange in progress short and refuses every later
    // one.
    void stop();

    // The request target as it goes on the wire: blanks, '+', '\'', ',', ';',
    // control characters and bytes from 0x80 on percent-encoded.
    static std::string encodeTarget(const std::string& target);

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
