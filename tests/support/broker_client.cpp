#include "broker_client.h"

#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veltrona::test {

namespace {

std::string toString(amqp_bytes_t bytes)
{
    if (bytes.len == 0 || bytes.bytes == nullptr) return {};
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

std::string describe(const amqp_rpc_reply_t& reply)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return "ok";
    case AMQP_RESPONSE_NONE:
        return "missing reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
            return "connection closed by broker: " + std::to_string(m->reply_code) + " " + toString(m->reply_text);
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
            return "channel closed by broker: " + std::to_string(m->reply_code) + " " + toString(m->reply_text);
        }
        return "unexpected method from broker";
    }
    return "unknown reply";
}

}  // namespace

std::string BrokerClient::host() { return "127.0.0.1"; }
int BrokerClient::port() { return 5672; }
std::string BrokerClient::vhost() { return "veltro"; }
std::string BrokerClient::user() { return "veltrona"; }
std::string BrokerClient::password() { return "relay"; }

std::string BrokerClient::url()
{
    return url(port());
}

std::string BrokerClient::url(int port)
{
    return "amqp://" + user() + ":" + password() + "@" + host() + ":" + std::to_string(port) + "/" + vhost();
}

std::string BrokerClient::uniqueName(const std::string& prefix)
{
    static std::atomic<unsigned> counter{0};
    return prefix + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

BrokerClient::BrokerClient() : BrokerClient(host(), port(), vhost(), user(), password()) {}

BrokerClient::BrokerClient(const std::string& host, int port, const std::string& vhost, const std::string& user,
                           const std::string& password)
{
    _conn = amqp_new_connection();
    if (_conn == nullptr) throw std::runtime_error("BrokerClient: out of memory");
    amqp_socket_t* socket = amqp_tcp_socket_new(_conn);
    if (socket == nullptr) {
        amqp_destroy_connection(_conn);
        throw std::runtime_error("BrokerClient: cannot create socket");
    }
    struct timeval timeout {10, 0};
    amqp_set_handshake_timeout(_conn, &timeout);
    amqp_set_rpc_timeout(_conn, &timeout);
    int status = amqp_socket_open_noblock(socket, host.c_str(), port, &timeout);
    if (status != AMQP_STATUS_OK) {
        amqp_destroy_connection(_conn);
        throw std::runtime_error(std::string("BrokerClient: cannot connect: ") + amqp_error_string2(status));
    }
    amqp_rpc_reply_t reply = amqp_login(_conn, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                        user.c_str(), password.c_str());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        amqp_destroy_connection(_conn);
        throw std::runtime_error("BrokerClient: login failed: " + describe(reply));
    }
    amqp_channel_open(_conn, _channel);
    reply = amqp_get_rpc_reply(_conn);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        amqp_connection_close(_conn, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(_conn);
        throw std::runtime_error("BrokerClient: cannot open channel: " + describe(reply));
    }
}

BrokerClient::~BrokerClient()
{
    if (_conn == nullptr) return;
    amqp_channel_close(_conn, _channel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(_conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(_conn);
}

void BrokerClient::reopenChannel()
{
    // A fresh channel number avoids any race with the old one's teardown.
    ++_channel;
    amqp_channel_open(_conn, _channel);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(_conn);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        throw std::runtime_error("BrokerClient: cannot reopen channel: " + describe(reply));
}

void BrokerClient::check(const char* what)
{
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(_conn);
    amqp_maybe_release_buffers(_conn);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return;
    std::string text = std::string("BrokerClient::") + what + ": " + describe(reply);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_channel_close_ok_t ok{};
        amqp_send_method(_conn, _channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        reopenChannel();
    }
    throw std::runtime_error(text);
}

void BrokerClient::declareExchange(const std::string& name, const std::string& type)
{
    amqp_exchange_declare(_conn, _channel, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type.c_str()),
                          0, 0, 0, 0, amqp_empty_table);
    check("declareExchange");
}

void BrokerClient::declareQueue(const std::string& name, const std::map<std::string, int64_t>& intArgs,
                                const std::map<std::string, std::string>& stringArgs)
{
    std::vector<amqp_table_entry_t> entries;
    for (const auto& [key, value] : intArgs) {
        amqp_table_entry_t entry{};
        entry.key = amqp_cstring_bytes(key.c_str());
        entry.value.kind = AMQP_FIELD_KIND_I64;
        entry.value.value.i64 = value;
        entries.push_back(entry);
    }
    for (const auto& [key, value] : stringArgs) {
        amqp_table_entry_t entry{};
        entry.key = amqp_cstring_bytes(key.c_str());
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = amqp_cstring_bytes(value.c_str());
        entries.push_back(entry);
    }
    amqp_table_t table{static_cast<int>(entries.size()), entries.empty() ? nullptr : entries.data()};
    amqp_queue_declare(_conn, _channel, amqp_cstring_bytes(name.c_str()), 0, 0, 0, 0, table);
    check("declareQueue");
}

void BrokerClient::bind(const std::string& queue, const std::string& exchange, const std::string& routingKey)
{
    amqp_queue_bind(_conn, _channel, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(routingKey.c_str()), amqp_empty_table);
    check("bind");
}

void BrokerClient::deleteQueue(const std::string& name)
{
    amqp_queue_delete(_conn, _channel, amqp_cstring_bytes(name.c_str()), 0, 0);
    check("deleteQueue");
}

void BrokerClient::deleteExchange(const std::string& name)
{
    amqp_exchange_delete(_conn, _channel, amqp_cstring_bytes(name.c_str()), 0);
    check("deleteExchange");
}

void BrokerClient::purge(const std::string& queue)
{
    amqp_queue_purge(_conn, _channel, amqp_cstring_bytes(queue.c_str()));
    check("purge");
}

void BrokerClient::publish(const std::string& exchange, const std::string& routingKey, const std::string& body)
{
    publish(exchange, routingKey, body, "", "");
}

void BrokerClient::publish(const std::string& exchange, const std::string& routingKey, const std::string& body,
                           const std::string& contentType, const std::string& contentEncoding)
{
    amqp_basic_properties_t props{};
    props._flags = 0;
    if (!contentType.empty()) {
        props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
        props.content_type = amqp_cstring_bytes(contentType.c_str());
    }
    if (!contentEncoding.empty()) {
        props._flags |= AMQP_BASIC_CONTENT_ENCODING_FLAG;
        props.content_encoding = amqp_cstring_bytes(contentEncoding.c_str());
    }
    amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    int status = amqp_basic_publish(_conn, _channel, amqp_cstring_bytes(exchange.c_str()),
                                    amqp_cstring_bytes(routingKey.c_str()), 0, 0, &props, bytes);
    if (status != AMQP_STATUS_OK)
        throw std::runtime_error(std::string("BrokerClient::publish: ") + amqp_error_string2(status));
}

std::optional<ReceivedMessage> BrokerClient::get(const std::string& queue, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        amqp_rpc_reply_t reply = amqp_basic_get(_conn, _channel, amqp_cstring_bytes(queue.c_str()), 1);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) check("get");
        if (reply.reply.id == AMQP_BASIC_GET_OK_METHOD) {
            auto* ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
            ReceivedMessage result;
            result.exchange = toString(ok->exchange);
            result.routingKey = toString(ok->routing_key);
            amqp_message_t message;
            amqp_rpc_reply_t read = amqp_read_message(_conn, _channel, &message, 0);
            if (read.reply_type != AMQP_RESPONSE_NORMAL) {
                amqp_maybe_release_buffers(_conn);
                throw std::runtime_error("BrokerClient::get: cannot read message: " + describe(read));
            }
            result.body = toString(message.body);
            result.propertyFlags = message.properties._flags;
            if (message.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
                result.contentType = toString(message.properties.content_type);
            if (message.properties._flags & AMQP_BASIC_CONTENT_ENCODING_FLAG)
                result.contentEncoding = toString(message.properties.content_encoding);
            amqp_destroy_message(&message);
            amqp_maybe_release_buffers(_conn);
            return result;
        }
        amqp_maybe_release_buffers(_conn);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<ReceivedMessage> BrokerClient::receive(const std::string& queue, size_t n,
                                                  std::chrono::milliseconds timeout)
{
    std::vector<ReceivedMessage> messages;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (messages.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto message = get(queue, std::min(left, std::chrono::milliseconds(1000)));
        if (message) messages.push_back(std::move(*message));
    }
    return messages;
}

uint32_t BrokerClient::messageCount(const std::string& queue)
{
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(_conn, _channel, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    // The reply lives in the connection's buffers, which check() releases.
    const uint32_t count = ok != nullptr ? ok->message_count : 0;
    check("messageCount");
    return count;
}

bool BrokerClient::queueExists(const std::string& name)
{
    try {
        messageCount(name);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace veltrona::test
