#include "http_connection.h"

#include <mutex>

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

std::string hostHeader(const ServerAddress& address)
{
    if (address.port == 80)
        return address.host;
    const bool literal = address.host.find(':') != std::string::npos;
    return (literal ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

const char* readFailure(const error_code& error)
{
    if (error == http::error::body_limit || error == http::error::header_limit
        || error == http::error::buffer_overflow)
    {
        return kTooLarge;
    }
    return kReadFailure;
}

} // namespace

class HttpConnection::Impl
{
public:
    Impl(ServerAddress address, std::chrono::microseconds connectTimeout,
        std::chrono::seconds ioTimeout, size_t maxBodySize)
        :
        address(std::move(address)),
        host(hostHeader(this->address)),
        connectTimeout(connectTimeout),
        ioTimeout(ioTimeout),
        maxBodySize(maxBodySize)
    {
    }

    Answer request(const std::string& method, const std::string& target, bool readBody);
    void stop();

private:
    const ServerAddress address;
    const std::string host;
    const std::chrono::microseconds connectTimeout;
    const std::chrono::seconds ioTimeout;
    const size_t maxBodySize;

    std::mutex stateMutex;
    bool stopped = false;
    // Runs the steps of one exchange on the calling thread.
    net::io_context context;
};

HttpConnection::Answer HttpConnection::Impl::request(
    const std::string& method, const std::string& target, bool readBody)
{
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        if (stopped)
            throw Stopped();
        context.restart();
    }

    // Given up at once when stop() ends the exchange: a slow DNS server does
    // not hold up the poller's end.
    utils::HostResolver resolver(context);
    beast::tcp_stream stream(context);
    beast::flat_buffer buffer;

    http::request<http::empty_body> message(
        method == "DELETE" ? http::verb::delete_ : http::verb::get, encodeTarget(target), 11);
    message.set(http::field::accept, "*/*");
    message.set(http::field::connection, "close");
    message.set(http::field::host, host);
    message.set(http::field::user_agent, kUserAgent);

    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(kMaxHeaderSize));
    parser.body_limit(maxBodySize);

    Answer answer;
    const char* failure = nullptr;

    const auto onRead =
        [&](const error_code& error, size_t)
        {
            if (error)
                failure = readFailure(error);
            else
                answer.body = std::move(parser.get().body());
        };
    const auto onHeader =
        [&](const error_code& error, size_t)
        {
            if (error)
            {
                failure = readFailure(error);
                return;
            }
            answer.status = static_cast<int>(parser.get().result_int());
            if (answer.status == 200 && readBody)
                http::async_read(stream, buffer, parser, onRead);
        };
    const auto onWrite =
        [&](const error_code& error, size_t)
        {
            if (error)
            {
                failure = kWriteFailure;
                return;
            }
            // One deadline for the whole answer.
            stream.expires_after(ioTimeout);
            http::async_read_header(stream, buffer, parser, onHeader);
        };
    const auto onConnect =
        [&](const error_code& error, const tcp::endpoint&)
        {
            if (error)
            {
                failure = kConnectionFailure;
                return;
            }
            stream.expires_after(ioTimeout);
            http::async_write(stream, message, onWrite);
        };
    const auto onResolve =
        [&](const error_code& error, const tcp::resolver::results_type& endpoints)
        {
            if (error)
            {
                failure = kConnectionFailure;
                return;
            }
            stream.expires_after(connectTimeout);
            stream.async_connect(endpoints, onConnect);
        };

    resolver.async_resolve(address.host, std::to_string(address.port),
        tcp::resolver::numeric_service, onResolve);
    context.run();

    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        if (stopped)
            throw Stopped();
    }
    if (failure != nullptr)
        throw RequestError(failure);
    return answer;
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
    std::chrono::seconds ioTimeout,
    size_t maxBodySize)
    :
    impl(std::make_unique<Impl>(std::move(address), connectTimeout, ioTimeout, maxBodySize))
{
}

HttpConnection::~HttpConnection() = default;

HttpConnection::Answer HttpConnection::request(
    const std::string& method, const std::string& target, bool readBody)
{
    return impl->request(method, target, readBody);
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
