// A small blocking AMQP client for tests, independent of the project's own
// protocol layer: it uses rabbitmq-c's synchronous API to declare, publish and
// fetch on the test broker.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrona::test {

struct ReceivedMessage {
    std::string body, exchange, routingKey;
    amqp_flags_t propertyFlags = 0;           // _flags of amqp_basic_properties_t
    std::string contentType, contentEncoding;  // empty when absent
};

class BrokerClient {
public:
    static std::string host();      // "127.0.0.1"
    static int port();              // 5672
    static std::string vhost();     // "veltro"
    static std::string user();      // "veltrona"
    static std::string password();  // "relay"
    static std::string url();       // "amqp://veltrona:relay@127.0.0.1:5672/veltro"
    static std::string url(int port);  // the same credentials at another port of 127.0.0.1
    static std::string uniqueName(const std::string& prefix);  // prefix + pid + counter

    BrokerClient();  // connects; throws std::runtime_error on failure
    // Connects to another broker (a test's own node).
    BrokerClient(const std::string& host, int port, const std::string& vhost, const std::string& user,
                 const std::string& password);
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    void declareExchange(const std::string& name, const std::string& type = "direct");
    void declareQueue(const std::string& name, const std::map<std::string, int64_t>& intArgs = {},
                      const std::map<std::string, std::string>& stringArgs = {});
    void bind(const std::string& queue, const std::string& exchange, const std::string& routingKey);
    void deleteQueue(const std::string& name);
    void deleteExchange(const std::string& name);
    void purge(const std::string& queue);
    void publish(const std::string& exchange, const std::string& routingKey, const std::string& body);
    // basic.get polled until a message comes or the deadline passes
    std::optional<ReceivedMessage> get(const std::string& queue, std::chrono::milliseconds timeout);
    // The next n messages of the queue, in order; fewer when the timeout
    // passes first.
    std::vector<ReceivedMessage> receive(const std::string& queue, size_t n, std::chrono::milliseconds timeout);
    uint32_t messageCount(const std::string& queue);

    // Publishes with content type and encoding (empty: not set).
    void publish(const std::string& exchange, const std::string& routingKey, const std::string& body,
                 const std::string& contentType, const std::string& contentEncoding);
    // True when the queue exists (passive declare on a throw-away channel).
    bool queueExists(const std::string& name);

private:
    // Checks the last RPC reply; on a channel error reopens the channel and
    // throws std::runtime_error with `what`.
    void check(const char* what);
    void reopenChannel();

    amqp_connection_state_t _conn = nullptr;
    amqp_channel_t _channel = 1;
};

}  // namespace veltrona::test
