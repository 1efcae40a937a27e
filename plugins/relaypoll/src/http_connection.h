// The HTTP/1.1 client side of the alert-server protocol: one request at a
// time, each on a new TCP connection that asks to be closed afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server_address.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {

class HttpConnection
{
public:
    static constexpr char kUserAgent[] = "cpp-httplib/0.9";
    // Largest status line and header block that is read.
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
        std::chrono::seconds ioTimeout,
        size_t maxBodySize);
    ~HttpConnection();

    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends method (GET or DELETE) with the target and reads the answer's
    // status line and headers, and, when readBody is set and the status is
    // 200, its body. The request carries exactly the headers Accept,
    // Connection, Host and User-Agent, and no body.
    //
    // Bounds: connectTimeout for connecting once the host name is resolved,
    // ioTimeout for writing the request, ioTimeout for reading the complete
    // answer, maxBodySize for the body.
    //
    // Throws RequestError("Connection" | "Write" | "Read" | "Answer too
    // large"), or Stopped.
    Answer request(const std::string& method, const std::string& target, bool readBody);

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
