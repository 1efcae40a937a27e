#include "http_connection.h"

#include <cstdint>
#include <mutex>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <veltrona/host_resolver.h>

#include "answer_head.h"
#include "discarded_body.h"
#include "request_error.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr char kConnectionFailure[] = "Connection";
constexpr char kWriteFailure[] = "Write";
constexpr char kReadFailure[] = "Read";
constexpr char kTooLarge[] = "Answer too large";

// Bytes asked of the socket at a time while a head is read.
constexpr size_t kHeadReadSize = 8 * 1024;
// Most bytes of an answer held at a time: a head and a read while the head is
// read; what the body reader has not taken yet after it (a body goes through
// in pieces, but a chunk's size line or the trailer fields stay until they
// end).
constexpr size_t kMaxBufferedSize = HttpConnection::kMaxHeaderSize + kHeadReadSize;

std::string hostHeader(const ServerAddress& address)
{
    if (address.port == 80)
        return address.host;
    const bool literal = address.host.find(':') != std::string::npos;
    return (literal ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

enum class Failure
{
    none,
    connection,
    write,
    read,
    tooLarge,     //< Beyond the bounds of the heads.
    bodyTooLarge, //< A body to keep beyond its limit.
};

Failure readFailure(const error_code& error)
{
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        return Failure::tooLarge;
    return Failure::read;
}

// One request and its answer. Its steps run on the thread that runs the I/O
// context, one after the other; the object outlives the run.
class Exchange
{
public:
    Exchange(
        net::io_context& context,
        const ServerAddress& address,
        std::chrono::microseconds connectTimeout,
        std::chrono::seconds ioTimeout,
        http::request<http::empty_body> message,
        std::optional<size_t> bodyLimit)
        :
        address(address),
        connectTimeout(connectTimeout),
        ioTimeout(ioTimeout),
        bodyLimit(bodyLimit),
        resolver(context),
        stream(context),
        message(std::move(message))
    {
    }

    void start()
    {
        resolver.async_resolve(address.host, std::to_string(address.port), tcp::resolver::numeric_service,
            [this](const error_code& error, const tcp::resolver::results_type& endpoints)
            {
                onResolve(error, endpoints);
            });
    }

    Failure failure = Failure::none;
    HttpConnection::Answer answer;

private:
    void onResolve(const error_code& error, const tcp::resolver::results_type& endpoints)
    {
        if (error)
        {
            failure = Failure::connection;
            return;
        }
        stream.expires_after(connectTimeout);
        stream.async_connect(endpoints,
            [this](const error_code& error, const tcp::endpoint&) { onConnect(error); });
    }

    void onConnect(const error_code& error)
    {
        if (error)
        {
            failure = Failure::connection;
            return;
        }
        stream.expires_after(ioTimeout);
        http::async_write(stream, message, [this](const error_code& error, size_t) { onWrite(error); });
    }

    void onWrite(const error_code& error)
    {
        if (error)
        {
            failure = Failure::write;
            return;
        }
        // One deadline for the whole answer, interim answers included.
        stream.expires_after(ioTimeout);
        readHead();
    }

    // Reads until the buffer holds a complete head, then takes it.
    void readHead()
    {
        const auto bytes = buffer.data();
        const std::string_view text(static_cast<const char*>(bytes.data()), bytes.size());
        const size_t end = findHeadEnd(text, scanned);
        if (end == std::string_view::npos)
        {
            if (headBytes + text.size() > HttpConnection::kMaxHeaderSize)
            {
                failure = Failure::tooLarge;
                return;
            }
            scanned = text.size() < 2 ? 0 : text.size() - 2;
            stream.async_read_some(buffer.prepare(kHeadReadSize),
                [this](const error_code& error, size_t size)
                {
                    if (error)
                    {
                        failure = Failure::read;
                        return;
                    }
                    buffer.commit(size);
                    readHead();
                });
            return;
        }

        headBytes += end;
        if (headBytes > HttpConnection::kMaxHeaderSize)
        {
            failure = Failure::tooLarge;
            return;
        }
        const std::optional<AnswerHead> head = readAnswerHead(text.substr(0, end));
        buffer.consume(end);
        scanned = 0;
        if (!head)
        {
            failure = Failure::read;
            return;
        }
        if (isInterimStatus(head->status))
        {
            readHead();
            return;
        }
        onHead(*head);
    }

    // The status stands from here on. Every answer is read to the end that
    // its framing gives, whatever its status and the request: the body of a
    // 200 answer that the request wants is kept, any other is thrown away as
    // it comes.
    void onHead(const AnswerHead& head)
    {
        answer.status = head.status;
        if (head.status == 200 && bodyLimit.has_value())
            readBody(keptParser, head, *bodyLimit);
        else
            readBody(discardingParser, head, HttpConnection::kMaxDiscardedBodySize);
    }

    // The strict parser checks the framing and reads the body, of which the
    // buffer may hold a first part already. A limit is always given: this
    // Boost's parser compares a Content-Length with an empty limit ("no
    // limit") as with one below any length, and refuses every body.
    template<class Parser>
    void readBody(Parser& parser, const AnswerHead& head, size_t limit)
    {
        parser.body_limit(static_cast<std::uint64_t>(limit));
        error_code error;
        const std::string normalized = head.normalized();
        parser.put(net::buffer(normalized), error);
        // A Content-Length beyond the limit is refused here, before a byte of
        // the body is read.
        if (error == http::error::body_limit)
        {
            onBodyFailure(parser, error);
            return;
        }
        if (error || !parser.is_header_done())
        {
            failure = error ? readFailure(error) : Failure::read;
            return;
        }
        if (parser.is_done())
        {
            keepBody(parser);
            return;
        }
        http::async_read(stream, buffer, parser,
            [this, &parser](const error_code& error, size_t)
            {
                if (error)
                    onBodyFailure(parser, error);
                else
                    keepBody(parser);
            });
    }

    void onBodyFailure(http::response_parser<http::string_body>&, const error_code& error)
    {
        failure = error == http::error::body_limit ? Failure::bodyTooLarge : readFailure(error);
    }

    // A body that is thrown away and cannot be read to its end (beyond its
    // bound, cut short by the close, its chunks broken, stalled until the
    // read time runs out) changes nothing of the answer, which is its status:
    // the exchange ends there, and its connection with it, as after every
    // answer.
    void onBodyFailure(http::response_parser<DiscardedBody>&, const error_code&) {}

    void keepBody(http::response_parser<http::string_body>& parser) { answer.body = std::move(parser.get().body()); }
    void keepBody(http::response_parser<DiscardedBody>&) {}

    const ServerAddress& address;
    const std::chrono::microseconds connectTimeout;
    const std::chrono::seconds ioTimeout;
    const std::optional<size_t> bodyLimit;

    // Given up at once when stop() ends the exchange: a slow DNS server does
    // not hold up the poller's end.
    utils::HostResolver resolver;
    beast::tcp_stream stream;
    const http::request<http::empty_body> message;
    beast::flat_buffer buffer{kMaxBufferedSize};
    // Bytes of the heads taken so far, and how far the buffer has been
    // searched for the end of the next one.
    size_t headBytes = 0;
    size_t scanned = 0;
    http::response_parser<http::string_body> keptParser;
    http::response_parser<DiscardedBody> discardingParser;
};

} // namespace

class HttpConnection::Impl
{
public:
    Impl(ServerAddress address, std::chrono::microseconds connectTimeout, std::chrono::seconds ioTimeout)
        :
        address(std::move(address)),
        host(hostHeader(this->address)),
        connectTimeout(connectTimeout),
        ioTimeout(ioTimeout)
    {
    }

    Answer request(const std::string& method, const std::string& target, std::optional<size_t> bodyLimit);
    void stop();

private:
    const ServerAddress address;
    const std::string host;
    const std::chrono::microseconds connectTimeout;
    const std::chrono::seconds ioTimeout;

    std::mutex stateMutex;
    bool stopped = false;
    // Runs the steps of one exchange on the calling thread.
    net::io_context context;
};

HttpConnection::Answer HttpConnection::Impl::request(
    const std::string& method, const std::string& target, std::optional<size_t> bodyLimit)
{
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        if (stopped)
            throw Stopped();
        context.restart();
    }

    http::request<http::empty_body> message(
        method == "DELETE" ? http::verb::delete_ : http::verb::get, encodeTarget(target), 11);
    message.set(http::field::accept, "*/*");
    message.set(http::field::connection, "close");
    message.set(http::field::host, host);
    message.set(http::field::user_agent, kUserAgent);

    Exchange exchange(context, address, connectTimeout, ioTimeout, std::move(message), bodyLimit);
    exchange.start();
    context.run();

    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        if (stopped)
            throw Stopped();
    }
    switch (exchange.failure)
    {
        case Failure::none:
            return std::move(exchange.answer);
        case Failure::connection:
            throw RequestError(kConnectionFailure);
        case Failure::write:
            throw RequestError(kWriteFailure);
        case Failure::read:
            throw RequestError(kReadFailure);
        case Failure::tooLarge:
            throw RequestError(kTooLarge);
        case Failure::bodyTooLarge:
            throw BodyTooLarge();
    }
    throw RequestError(kReadFailure);
}

void HttpConnection::Impl::stop()
{
    const std::lock_guard<std::mutex> lock(stateMutex);
    stopped = true;
    context.stop();
}

HttpConnection::HttpConnection(
    ServerAddress address,
    std::chrono::microseconds connectTimeout,
    std::chrono::seconds ioTimeout)
    :
    impl(std::make_unique<Impl>(std::move(address), connectTimeout, ioTimeout))
{
}

HttpConnection::~HttpConnection() = default;

HttpConnection::Answer HttpConnection::request(
    const std::string& method, const std::string& target, std::optional<size_t> bodyLimit)
{
    return impl->request(method, target, bodyLimit);
}

void HttpConnection::stop()
{
    impl->stop();
}

std::string HttpConnection::encodeTarget(const std::string& target)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(target.size());
    for (const char c: target)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0)
            break;
        if (byte <= 0x20 || byte >= 0x7F || c == '+' || c == '\'' || c == ',' || c == ';')
        {
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 0x0F];
        }
        else
        {
            result += c;
        }
    }
    return result;
}

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
