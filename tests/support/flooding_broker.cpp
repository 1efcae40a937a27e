#include "flooding_broker.h"

#include <amqp.h>
#include <amqp_framing.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "broker_client.h"
#include "net.h"

namespace veltrona::test {

namespace {

constexpr uint32_t kFrameMax = 131072;
// Deliveries are written while less than this waits in the output buffer.
constexpr size_t kOutputHighWater = 256 * 1024;

void put16(std::string& out, uint16_t v)
{
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

void put32(std::string& out, uint32_t v)
{
    put16(out, uint16_t(v >> 16));
    put16(out, uint16_t(v));
}

void put64(std::string& out, uint64_t v)
{
    put32(out, uint32_t(v >> 32));
    put32(out, uint32_t(v));
}

uint32_t get32(const std::string& s, size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16)
        | (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

void frame(std::string& out, uint8_t type, uint16_t channel, const std::string& payload)
{
    out.push_back(char(type));
    put16(out, channel);
    put32(out, uint32_t(payload.size()));
    out += payload;
    out.push_back(char(0xCE));
}

void method(std::string& out, uint16_t channel, amqp_method_number_t id, void* decoded)
{
    std::vector<char> buffer(64 * 1024);
    amqp_bytes_t encoded{buffer.size(), buffer.data()};
    const int length = amqp_encode_method(id, decoded, encoded);
    if (length < 0)
        throw std::runtime_error("cannot encode method");
    std::string payload;
    put32(payload, id);
    payload.append(buffer.data(), size_t(length));
    frame(out, 1, channel, payload);
}

amqp_bytes_t bytesOf(const std::string& text)
{
    return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string textOf(amqp_bytes_t bytes)
{
    return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

}  // namespace

FloodingBroker::FloodingBroker(std::vector<std::string> messages): m_messages(std::move(messages))
{
    for (size_t i = 0; i < m_messages.size(); ++i)
        m_ready.push_back(Message{i, &m_messages[i]});
    m_counts.ready = m_ready.size();

    m_listener = listenOnLoopback(&m_port);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
    {
        ::close(m_listener);
        throw std::runtime_error("flooding broker: no pipe");
    }
    m_wakeRead = pipeEnds[0];
    m_wakeWrite = pipeEnds[1];
    m_thread = std::thread([this] { run(); });
}

FloodingBroker::~FloodingBroker()
{
    m_stopping = true;
    const char byte = 0;
    (void) !::write(m_wakeWrite, &byte, 1);
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listener);
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
}

std::string FloodingBroker::url() const
{
    return BrokerClient::url(m_port);
}

FloodingBroker::Counts FloodingBroker::counts() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

bool FloodingBroker::waitFor(
    const std::function<bool(const Counts&)>& predicate, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return predicate(m_counts); });
}

void FloodingBroker::notify()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_counts.ready = m_ready.size();
        m_counts.unacked = m_unacked.size();
        m_counts.consuming = m_consuming;
    }
    m_changed.notify_all();
}

void FloodingBroker::run()
{
    while (!m_stopping)
    {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        if (::poll(fds, 2, 200) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counts.connections;
        }
        serve(fd);
        ::close(fd);
        requeueUnacked();
        m_consuming = false;
        notify();
    }
}

void FloodingBroker::requeueUnacked()
{
    for (const auto& [tag, message]: m_unacked)
    {
        const auto at = std::lower_bound(m_ready.begin(), m_ready.end(), message.index,
            [](const Message& m, size_t index) { return m.index < index; });
        m_ready.insert(at, message);
    }
    m_unacked.clear();
}

void FloodingBroker::deliverSome(std::string& out)
{
    bool any = false;
    while (m_consuming && !m_ready.empty() && out.size() < kOutputHighWater)
    {
        const Message message = m_ready.front();
        m_ready.pop_front();
        const uint64_t tag = m_nextTag++;
        m_unacked.emplace(tag, message);

        amqp_basic_deliver_t deliver{};
        deliver.consumer_tag = bytesOf(m_consumerTag);
        deliver.delivery_tag = tag;
        deliver.redelivered = 0;
        deliver.exchange = amqp_empty_bytes;
        deliver.routing_key = amqp_empty_bytes;
        method(out, m_consumerChannel, AMQP_BASIC_DELIVER_METHOD, &deliver);
        std::string header;
        put16(header, AMQP_BASIC_CLASS);
        put16(header, 0);
        put64(header, message.body->size());
        put16(header, 0);
        frame(out, 2, m_consumerChannel, header);
        const size_t chunk = kFrameMax - 8;
        for (size_t at = 0; at < message.body->size(); at += chunk)
            frame(out, 3, m_consumerChannel, message.body->substr(at, chunk));
        any = true;
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts.delivered;
    }
    if (any)
        notify();
}

void FloodingBroker::serve(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A small send buffer keeps what is under way to the client, beyond the
    // output buffer, small too.
    const int sendBuffer = 128 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    std::string in;
    std::string out;
    bool headerSeen = false;
    bool closing = false;

    amqp_connection_start_t start{};
    start.version_major = 0;
    start.version_minor = 9;
    start.server_properties.num_entries = 0;
    start.server_properties.entries = nullptr;
    start.mechanisms = amqp_cstring_bytes("PLAIN");
    start.locales = amqp_cstring_bytes("en_US");
    method(out, 0, AMQP_CONNECTION_START_METHOD, &start);

    std::vector<char> buffer(64 * 1024);
    while (!m_stopping)
    {
        if (!closing)
            deliverSome(out);
        if (closing && out.empty())
            return;
        pollfd fds[2] = {
            {fd, short(POLLIN | (out.empty() ? 0 : POLLOUT)), 0},
            {m_wakeRead, POLLIN, 0}};
        if (::poll(fds, 2, 200) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & (POLLERR | POLLHUP))
            return;
        if (fds[0].revents & POLLIN)
        {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
            if (n > 0)
                in.append(buffer.data(), size_t(n));
            if (!headerSeen && in.size() >= 8)
            {
                if (in.compare(0, 4, "AMQP") != 0)
                    return;
                in.erase(0, 8);
                headerSeen = true;
            }
            size_t at = 0;
            while (headerSeen && in.size() - at >= 7)
            {
                const uint32_t size = get32(in, at + 3);
                if (in.size() - at < size_t(size) + 8)
                    break;
                const auto type = uint8_t(in[at]);
                const auto channel = uint16_t((uint8_t(in[at + 1]) << 8) | uint8_t(in[at + 2]));
                const std::string payload = in.substr(at + 7, size);
                at += size_t(size) + 8;
                if (!handleFrame(type, channel, payload, out))
                    closing = true;
            }
            in.erase(0, at);
        }
        if ((fds[0].revents & POLLOUT) && !out.empty())
        {
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            if (n > 0)
                out.erase(0, size_t(n));
        }
    }
}

bool FloodingBroker::handleFrame(uint8_t type, uint16_t channel, const std::string& payload, std::string& out)
{
    if (type != 1 || payload.size() < 4)
        return true;  // heartbeats and content from the client are not expected
    const amqp_method_number_t id = get32(payload, 0);
    amqp_pool_t pool;
    init_amqp_pool(&pool, 4096);
    void* decoded = nullptr;
    amqp_bytes_t encoded{payload.size() - 4, const_cast<char*>(payload.data() + 4)};
    const bool ok = amqp_decode_method(id, &pool, encoded, &decoded) == AMQP_STATUS_OK;
    bool keep = true;
    bool changed = false;
    if (ok)
    {
        switch (id)
        {
            case AMQP_CONNECTION_START_OK_METHOD:
            {
                amqp_connection_tune_t tune{2047, kFrameMax, 0};
                method(out, 0, AMQP_CONNECTION_TUNE_METHOD, &tune);
                break;
            }
            case AMQP_CONNECTION_OPEN_METHOD:
            {
                amqp_connection_open_ok_t openOk{};
                openOk.known_hosts = amqp_empty_bytes;
                method(out, 0, AMQP_CONNECTION_OPEN_OK_METHOD, &openOk);
                break;
            }
            case AMQP_CONNECTION_CLOSE_METHOD:
            {
                amqp_connection_close_ok_t closeOk{};
                method(out, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &closeOk);
                keep = false;
                break;
            }
            case AMQP_CONNECTION_CLOSE_OK_METHOD:
                keep = false;
                break;
            case AMQP_CHANNEL_OPEN_METHOD:
            {
                amqp_channel_open_ok_t openOk{};
                openOk.channel_id = amqp_empty_bytes;
                method(out, channel, AMQP_CHANNEL_OPEN_OK_METHOD, &openOk);
                break;
            }
            case AMQP_CHANNEL_CLOSE_METHOD:
            {
                if (channel == m_consumerChannel)
                {
                    m_consuming = false;
                    requeueUnacked();
                    changed = true;
                }
                amqp_channel_close_ok_t closeOk{};
                method(out, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
                break;
            }
            case AMQP_BASIC_QOS_METHOD:
            {
                amqp_basic_qos_ok_t qosOk{};
                method(out, channel, AMQP_BASIC_QOS_OK_METHOD, &qosOk);
                break;
            }
            case AMQP_BASIC_CONSUME_METHOD:
            {
                m_consumerTag = "flood-" + std::to_string(++m_consumerNumber);
                amqp_basic_consume_ok_t consumeOk{};
                consumeOk.consumer_tag = bytesOf(m_consumerTag);
                method(out, channel, AMQP_BASIC_CONSUME_OK_METHOD, &consumeOk);
                m_consuming = true;
                m_consumerChannel = channel;
                const std::lock_guard<std::mutex> lock(m_mutex);
                ++m_counts.consumes;
                changed = true;
                break;
            }
            case AMQP_BASIC_CANCEL_METHOD:
            {
                auto* cancel = static_cast<amqp_basic_cancel_t*>(decoded);
                const std::string tag = textOf(cancel->consumer_tag);
                if (tag == m_consumerTag)
                    m_consuming = false;
                if (!cancel->nowait)
                {
                    amqp_basic_cancel_ok_t cancelOk{};
                    cancelOk.consumer_tag = cancel->consumer_tag;
                    method(out, channel, AMQP_BASIC_CANCEL_OK_METHOD, &cancelOk);
                }
                const std::lock_guard<std::mutex> lock(m_mutex);
                ++m_counts.cancels;
                changed = true;
                break;
            }
            case AMQP_BASIC_ACK_METHOD:
            {
                auto* ack = static_cast<amqp_basic_ack_t*>(decoded);
                size_t count = 0;
                if (ack->multiple)
                {
                    const auto end = m_unacked.upper_bound(ack->delivery_tag);
                    count = size_t(std::distance(m_unacked.begin(), end));
                    m_unacked.erase(m_unacked.begin(), end);
                }
                else
                {
                    count = m_unacked.erase(ack->delivery_tag);
                }
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_counts.acked += count;
                changed = true;
                break;
            }
            case AMQP_BASIC_REJECT_METHOD:
            {
                auto* reject = static_cast<amqp_basic_reject_t*>(decoded);
                const auto found = m_unacked.find(reject->delivery_tag);
                if (found != m_unacked.end())
                {
                    const Message message = found->second;
                    m_unacked.erase(found);
                    if (reject->requeue)
                    {
                        const auto at = std::lower_bound(m_ready.begin(), m_ready.end(), message.index,
                            [](const Message& m, size_t index) { return m.index < index; });
                        m_ready.insert(at, message);
                    }
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_counts.rejected;
                }
                changed = true;
                break;
            }
            default:
                break;
        }
    }
    empty_amqp_pool(&pool);
    if (changed)
        notify();
    return keep;
}

}  // namespace veltrona::test
