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
    // Largest body that is read and thrown away, of an answer whose body is
    // not kept: a deletion's, an error status's. Error pages of servers and
    // frameworks have from a few hundred bytes to some tens of KiB (a stack
    // trace), a deletion's answer a line of status: 1 MiB lets them all pass
    // many times over, and ends the reading of a server that streams on well
    // before the read time-out would, without holding more than one read of
    // it. The answer is then its status, as for a body cut short.
    static constexpr size_t kMaxDiscardedBodySize = 1024 * 1024;

    // Raised by request() once stop() has been called.
    struct Stopped {};

    struct Answer
    {
        int status = 0;
        std::string body; //< Kept only for status 200 when asked for.
    };

    HttpConnection(
        ServerAddress address,
        std::chrono::microseconds connectTimeout,
        std::chrono::seconds ioTimeout);
    ~HttpConnection();

    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends method (GET or DELETE) with the target and reads the answer to
    // its end as its framing says (Content-Length, chunked, or up to the
    // close; see answer_head.h: interim 1xx answers are passed over),
    // whatever its status. The body is kept when bodyLimit is given and the
    // status is 200; any other body is read and thrown away. The request
    // carries exactly the headers Accept, Connection, Host and User-Agent,
    // and no body.
    //
    // Once the head is read its status stands: a thrown-away body that
    // cannot be read to its end (beyond kMaxDiscardedBodySize, cut short by
    // the close, its chunks broken) ends the reading, and the answer is its
    // status. A kept body must be read to its end.
    //
    // Bounds: connectTimeout for connecting once the host name is resolved,
    // ioTimeout for writing the request, ioTimeout for reading the complete
    // answer, kMaxHeaderSize for the heads, bodyLimit for a kept body,
    // kMaxDiscardedBodySize for a thrown-away one: reading stops there, and
    // more is never held.
    //
    // Throws RequestError("Connection" | "Write" | "Read": no complete head,
    // a kept body cut short, any answer not read within ioTimeout, or body
    // framing that the strict reader refuses | "Answer too large": the
    // heads, or a kept body's chunk lines or trailer, beyond their bounds),
    // BodyTooLarge (a kept body beyond bodyLimit), or Stopped.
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
