// Channels: requests and their answers, consumers and message assembly.
#include "impl.h"

#include <algorithm>

namespace AMQP {

namespace {

constexpr size_t keptFailures = 16;

std::string methodText(amqp_method_number_t method)
{
    const char* name = amqp_method_name(method);
    return name != nullptr ? name : "method " + std::to_string(method);
}

}  // namespace

// ---- Channel ----------------------------------------------------------------

Channel::Channel(Connection* connection) : _impl(std::make_shared<ChannelImpl>())
{
    _impl->open(connection != nullptr ? connection->_impl : nullptr);
}

Channel::~Channel()
{
    if (_impl) _impl->abandon();
}

void Channel::onReady(SuccessCallback callback)
{
    auto impl = _impl;  // the callback may destroy this object
    impl->onReady(std::move(callback));
}

void Channel::onError(ErrorCallback callback)
{
    auto impl = _impl;
    impl->onError(std::move(callback));
}

bool Channel::usable() const { return _impl->usable(); }
bool Channel::ready() const { return _impl->ready(); }
bool Channel::closing() const { return _impl->closing(); }
bool Channel::closed() const { return _impl->closed(); }
uint16_t Channel::id() const { return _impl->id(); }

Deferred& Channel::close()
{
    auto impl = _impl;
    return impl->close();
}

Deferred& Channel::setQos(uint16_t prefetchCount, bool global)
{
    auto impl = _impl;
    return impl->setQos(prefetchCount, global);
}

DeferredConsumer& Channel::consume(const std::string& queue, const std::string& tag, int flags, const Table& arguments)
{
    auto impl = _impl;
    return impl->consume(queue, tag, flags, arguments);
}

Deferred& Channel::cancel(const std::string& consumerTag)
{
    auto impl = _impl;
    return impl->cancel(consumerTag);
}

bool Channel::ack(uint64_t deliveryTag, int flags) { return _impl->ack(deliveryTag, flags); }
bool Channel::reject(uint64_t deliveryTag, int flags) { return _impl->reject(deliveryTag, flags); }

Deferred& Channel::confirmSelect()
{
    auto impl = _impl;
    return impl->confirmSelect();
}

bool Channel::publish(const std::string& exchange, const std::string& routingKey, const Envelope& envelope, int flags)
{
    return _impl->publish(exchange, routingKey, envelope, flags);
}

// ---- ChannelImpl: life cycle ------------------------------------------------

void ChannelImpl::open(const std::shared_ptr<ConnectionImpl>& connection)
{
    _state = State::closed;
    if (!connection || !connection->usable()) {
        _failed = true;
        _errorText = "Connection is not usable";
        return;
    }
    const uint16_t id = connection->attach(shared_from_this());
    if (id == 0) {
        _failed = true;
        _errorText = "No free channel id on the connection";
        return;
    }
    _connection = connection;
    _id = id;
    amqp_channel_open_t open{};
    open.out_of_band = amqp_empty_bytes;
    if (!connection->sendMethod(_id, AMQP_CHANNEL_OPEN_METHOD, &open)) {
        connection->release(_id);
        _failed = true;
        _errorText = "Channel could not be opened";
        return;
    }
    _state = State::opening;
}

void ChannelImpl::abandon()
{
    _abandoned = true;
    _readyCallback = nullptr;
    _errorCallback = nullptr;
    _consumers.clear();
    _incoming.reset();
    if (_state == State::opening || _state == State::ready) {
        // Stop the deliveries and free the id on the broker.
        close();
    }
}

std::shared_ptr<ConnectionImpl> ChannelImpl::connection() const
{
    auto connection = _connection.lock();
    if (!connection || !connection->channelsCanSend()) return nullptr;
    return connection;
}

bool ChannelImpl::usable() const
{
    return (_state == State::opening || _state == State::ready) && connection() != nullptr;
}

void ChannelImpl::onReady(SuccessCallback callback)
{
    auto self = shared_from_this();
    _readyCallback = std::move(callback);
    if (_state == State::ready && _readyCallback) {
        SuccessCallback call = _readyCallback;
        call();
    }
}

void ChannelImpl::onError(ErrorCallback callback)
{
    auto self = shared_from_this();
    _errorCallback = std::move(callback);
    if (_failed && _errorCallback) {
        ErrorCallback call = _errorCallback;
        const std::string text = _errorText;
        call(text.c_str());
    }
}

// ---- ChannelImpl: requests ----------------------------------------------------

bool ChannelImpl::send(amqp_method_number_t method, void* decoded)
{
    if (_state != State::opening && _state != State::ready) return false;
    auto connection = this->connection();
    return connection && connection->sendMethod(_id, method, decoded);
}

Deferred& ChannelImpl::failedDeferred(const char* text)
{
    auto deferred = std::make_shared<Deferred>();
    deferred->reportError(text);
    while (_failedDeferreds.size() >= keptFailures) _failedDeferreds.pop_front();
    _failedDeferreds.push_back(deferred);
    return *deferred;
}

DeferredConsumer& ChannelImpl::failedConsumer(const char* text)
{
    auto deferred = std::make_shared<DeferredConsumer>();
    deferred->reportError(text);
    while (_failedDeferreds.size() >= keptFailures) _failedDeferreds.pop_front();
    _failedDeferreds.push_back(deferred);
    return *deferred;
}

Deferred& ChannelImpl::request(amqp_method_number_t method, void* decoded, amqp_method_number_t answer)
{
    if (!send(method, decoded)) return failedDeferred("Channel is not usable");
    auto deferred = std::make_shared<Deferred>();
    _pending.push_back({answer, deferred});
    return *deferred;
}

Deferred& ChannelImpl::close()
{
    if (_state == State::closing) {
        auto waiter = std::make_shared<Deferred>();
        _closeWaiters.push_back(waiter);
        return *waiter;
    }
    if (_state == State::closed) return failedDeferred(_failed ? _errorText.c_str() : "Channel is closed");
    amqp_channel_close_t close{};
    close.reply_code = reply::success;
    const std::string text = "OK";
    close.reply_text = toBytes(text);
    if (!send(AMQP_CHANNEL_CLOSE_METHOD, &close)) {
        _state = State::closed;
        if (auto connection = _connection.lock()) connection->release(_id);
        return failedDeferred("Channel is not usable");
    }
    _state = State::closing;
    _incoming.reset();
    auto waiter = std::make_shared<Deferred>();
    _closeWaiters.push_back(waiter);
    return *waiter;
}

std::shared_ptr<Deferred> ChannelImpl::closeDeferred()
{
    Deferred& result = close();
    for (auto& waiter : _closeWaiters)
        if (waiter.get() == &result) return waiter;
    for (auto& failed : _failedDeferreds)
        if (failed.get() == &result) return failed;
    return nullptr;
}

Deferred& ChannelImpl::setQos(uint16_t prefetchCount, bool global)
{
    amqp_basic_qos_t qos{};
    qos.prefetch_size = 0;
    qos.prefetch_count = prefetchCount;
    qos.global = global ? 1 : 0;
    return request(AMQP_BASIC_QOS_METHOD, &qos, AMQP_BASIC_QOS_OK_METHOD);
}

DeferredConsumer& ChannelImpl::consume(const std::string& queue, const std::string& tag, int flags,
                                       const Table& arguments)
{
    if (queue.size() > 255 || tag.size() > 255) return failedConsumer("Queue name or consumer tag too long");
    const bool noWait = (flags & AMQP::nowait) != 0;
    if (noWait && tag.empty()) return failedConsumer("A nowait consumer needs a tag");
    EncodedTable table(arguments);
    amqp_basic_consume_t consume{};
    consume.ticket = 0;
    consume.queue = toBytes(queue);
    consume.consumer_tag = toBytes(tag);
    consume.no_local = (flags & nolocal) ? 1 : 0;
    consume.no_ack = (flags & noack) ? 1 : 0;
    consume.exclusive = (flags & exclusive) ? 1 : 0;
    consume.nowait = noWait ? 1 : 0;
    consume.arguments = table.table();
    if (!send(AMQP_BASIC_CONSUME_METHOD, &consume)) return failedConsumer("Channel is not usable");
    auto deferred = std::make_shared<DeferredConsumer>();
    if (noWait) {
        _consumers[tag] = deferred;
        deferred->reportConsumerTag(tag);
    } else {
        _pending.push_back({AMQP_BASIC_CONSUME_OK_METHOD, deferred});
    }
    return *deferred;
}

Deferred& ChannelImpl::cancel(const std::string& consumerTag)
{
    if (consumerTag.empty() || consumerTag.size() > 255) return failedDeferred("Bad consumer tag");
    amqp_basic_cancel_t cancel{};
    cancel.consumer_tag = toBytes(consumerTag);
    cancel.nowait = 0;
    return request(AMQP_BASIC_CANCEL_METHOD, &cancel, AMQP_BASIC_CANCEL_OK_METHOD);
}

bool ChannelImpl::ack(uint64_t deliveryTag, int flags)
{
    amqp_basic_ack_t ack{};
    ack.delivery_tag = deliveryTag;
    ack.multiple = (flags & multiple) ? 1 : 0;
    return send(AMQP_BASIC_ACK_METHOD, &ack);
}

bool ChannelImpl::reject(uint64_t deliveryTag, int flags)
{
    amqp_basic_reject_t reject{};
    reject.delivery_tag = deliveryTag;
    reject.requeue = (flags & requeue) ? 1 : 0;
    return send(AMQP_BASIC_REJECT_METHOD, &reject);
}

Deferred& ChannelImpl::confirmSelect()
{
    amqp_confirm_select_t select{};
    select.nowait = 0;
    return request(AMQP_CONFIRM_SELECT_METHOD, &select, AMQP_CONFIRM_SELECT_OK_METHOD);
}

bool ChannelImpl::publish(const std::string& exchange, const std::string& routingKey, const Envelope& envelope,
                          int flags)
{
    if (_state != State::opening && _state != State::ready) return false;
    auto connection = this->connection();
    if (!connection) return false;
    if (exchange.size() > 255 || routingKey.size() > 255) return false;

    amqp_basic_publish_t publish{};
    publish.ticket = 0;
    publish.exchange = toBytes(exchange);
    publish.routing_key = toBytes(routingKey);
    publish.mandatory = (flags & mandatory) ? 1 : 0;
    publish.immediate = (flags & immediate) ? 1 : 0;

    // Only the properties that are set travel.
    amqp_basic_properties_t properties{};
    properties._flags = 0;
    if (envelope.hasContentType()) {
        if (envelope.contentType().size() > 255) return false;
        properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
        properties.content_type = toBytes(envelope.contentType());
    }
    if (envelope.hasContentEncoding()) {
        if (envelope.contentEncoding().size() > 255) return false;
        properties._flags |= AMQP_BASIC_CONTENT_ENCODING_FLAG;
        properties.content_encoding = toBytes(envelope.contentEncoding());
    }
    if (envelope.hasDeliveryMode()) {
        properties._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        properties.delivery_mode = envelope.deliveryMode();
    }
    return connection->sendContent(_id, publish, properties, envelope.body(), envelope.bodySize());
}

// ---- ChannelImpl: frames from the broker --------------------------------------

MaybeError ChannelImpl::onMethod(amqp_method_number_t method, void* decoded)
{
    auto self = shared_from_this();
    if (_state == State::closing) {
        // After our channel.close only close, close-ok and confirms count.
        switch (method) {
        case AMQP_CHANNEL_CLOSE_OK_METHOD:
            finishClose();
            return std::nullopt;
        case AMQP_CHANNEL_CLOSE_METHOD: {
            // Both sides closed at once: answer, then wait for our close-ok.
            amqp_channel_close_ok_t ok{};
            if (auto connection = _connection.lock()) connection->sendMethod(_id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            return std::nullopt;
        }
        case AMQP_BASIC_ACK_METHOD:
        case AMQP_BASIC_NACK_METHOD:
            break;
        default:
            return std::nullopt;
        }
    }
    if (_incoming)
        return ProtocolError{reply::unexpectedFrame, "Method " + methodText(method) + " where message content was expected"};

    switch (method) {
    case AMQP_CHANNEL_OPEN_OK_METHOD: {
        if (_state != State::opening) break;
        _state = State::ready;
        SuccessCallback ready = _readyCallback;
        if (ready) ready();
        return std::nullopt;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* close = static_cast<amqp_channel_close_t*>(decoded);
        std::string text = toString(close->reply_text);
        if (text.empty()) text = "Channel closed by the broker (" + std::to_string(close->reply_code) + ")";
        amqp_channel_close_ok_t ok{};
        auto connection = _connection.lock();
        if (connection) {
            connection->sendMethod(_id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            connection->release(_id);
        }
        fail(text, true);
        return std::nullopt;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
        amqp_channel_flow_ok_t ok{};
        ok.active = static_cast<amqp_channel_flow_t*>(decoded)->active;
        send(AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
        return std::nullopt;
    }
    case AMQP_BASIC_QOS_OK_METHOD:
    case AMQP_BASIC_CONSUME_OK_METHOD:
    case AMQP_BASIC_CANCEL_OK_METHOD:
    case AMQP_CONFIRM_SELECT_OK_METHOD:
        return answer(method, decoded);
    case AMQP_BASIC_DELIVER_METHOD: {
        auto* deliver = static_cast<amqp_basic_deliver_t*>(decoded);
        Incoming incoming;
        incoming.deliver = true;
        incoming.consumerTag = toString(deliver->consumer_tag);
        incoming.deliveryTag = deliver->delivery_tag;
        incoming.redelivered = deliver->redelivered != 0;
        incoming.exchange = toString(deliver->exchange);
        incoming.routingKey = toString(deliver->routing_key);
        _incoming = std::move(incoming);
        return std::nullopt;
    }
    case AMQP_BASIC_RETURN_METHOD: {
        auto* returned = static_cast<amqp_basic_return_t*>(decoded);
        Incoming incoming;
        incoming.deliver = false;
        incoming.exchange = toString(returned->exchange);
        incoming.routingKey = toString(returned->routing_key);
        _incoming = std::move(incoming);
        return std::nullopt;
    }
    case AMQP_BASIC_ACK_METHOD: {
        auto* ack = static_cast<amqp_basic_ack_t*>(decoded);
        ConfirmHook hook = _confirmHook;
        if (hook) hook(true, ack->delivery_tag, ack->multiple != 0);
        return std::nullopt;
    }
    case AMQP_BASIC_NACK_METHOD: {
        auto* nack = static_cast<amqp_basic_nack_t*>(decoded);
        ConfirmHook hook = _confirmHook;
        if (hook) hook(false, nack->delivery_tag, nack->multiple != 0);
        return std::nullopt;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
        // The broker ended a consumer (its queue was deleted, for instance).
        auto* cancel = static_cast<amqp_basic_cancel_t*>(decoded);
        const std::string tag = toString(cancel->consumer_tag);
        if (!cancel->nowait) {
            amqp_basic_cancel_ok_t ok{};
            ok.consumer_tag = toBytes(tag);
            send(AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        }
        if (_consumers.erase(tag) != 0) {
            // Reported as a failure of the channel, which is closed, so that
            // its owner notices that nothing arrives any more.
            amqp_channel_close_t close{};
            close.reply_code = reply::success;
            const std::string text = "Consumer cancelled";
            close.reply_text = toBytes(text);
            if (send(AMQP_CHANNEL_CLOSE_METHOD, &close)) _state = State::closing;
            fail("Consumer " + tag + " was cancelled by the broker", true);
        }
        return std::nullopt;
    }
    default:
        break;
    }
    return ProtocolError{reply::commandInvalid, "Unexpected " + methodText(method) + " on channel " + std::to_string(_id)};
}

MaybeError ChannelImpl::answer(amqp_method_number_t method, void* decoded)
{
    // The broker answers requests of one kind in order, but not always
    // requests of different kinds (RabbitMQ sends qos-ok before a consume-ok
    // that it is still working on): match the oldest request of this kind.
    auto it = _pending.begin();
    while (it != _pending.end() && it->answer != method) ++it;
    if (it == _pending.end())
        return ProtocolError{reply::commandInvalid, "Unexpected " + methodText(method) + " on channel " + std::to_string(_id)};
    auto deferred = it->deferred;
    _pending.erase(it);
    if (method == AMQP_BASIC_CONSUME_OK_METHOD) {
        auto consumer = std::static_pointer_cast<DeferredConsumer>(deferred);
        const std::string tag = toString(static_cast<amqp_basic_consume_ok_t*>(decoded)->consumer_tag);
        if (!_abandoned) _consumers[tag] = consumer;
        consumer->reportConsumerTag(tag);
    } else if (method == AMQP_BASIC_CANCEL_OK_METHOD) {
        // Our own cancel: the consumer ends here, the channel goes on.
        _consumers.erase(toString(static_cast<amqp_basic_cancel_ok_t*>(decoded)->consumer_tag));
        deferred->reportSuccess();
    } else {
        deferred->reportSuccess();
    }
    return std::nullopt;
}

MaybeError ChannelImpl::onHeader(const unsigned char* payload, uint32_t size, amqp_pool_t* pool)
{
    if (_state == State::closing) return std::nullopt;
    if (!_incoming || _incoming->headerSeen)
        return ProtocolError{reply::unexpectedFrame, "Content header without a preceding method"};
    if (size < 14) return ProtocolError{reply::frameError, "Content header frame too short"};
    const uint16_t classId = readU16(payload);
    if (classId != AMQP_BASIC_CLASS)
        return ProtocolError{reply::frameError, "Content header of class " + std::to_string(classId)};
    const uint64_t bodySize = readU64(payload + 4);
    if (bodySize > maxBodySize)
        return ProtocolError{reply::frameError, "Message body of " + std::to_string(bodySize) + " bytes is too large"};
    // The basic class has fewer than 16 properties: one flag word, no
    // continuation.
    if (readU16(payload + 12) & 1) return ProtocolError{reply::frameError, "Bad property flags in content header"};

    amqp_bytes_t encoded;
    encoded.len = size - 12;
    encoded.bytes = const_cast<unsigned char*>(payload + 12);
    void* decoded = nullptr;
    if (amqp_decode_properties(AMQP_BASIC_CLASS, pool, encoded, &decoded) != AMQP_STATUS_OK || decoded == nullptr)
        return ProtocolError{reply::syntaxError, "Malformed content header"};
    const auto* properties = static_cast<const amqp_basic_properties_t*>(decoded);
    MetaData& meta = _incoming->metaData;
    if (properties->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG) meta.setContentType(toString(properties->content_type));
    if (properties->_flags & AMQP_BASIC_CONTENT_ENCODING_FLAG)
        meta.setContentEncoding(toString(properties->content_encoding));
    if (properties->_flags & AMQP_BASIC_DELIVERY_MODE_FLAG) meta.setDeliveryMode(properties->delivery_mode);

    Incoming& incoming = *_incoming;
    incoming.headerSeen = true;
    incoming.bodySize = bodySize;
    // Decided by the announced size, before a byte of the body is buffered.
    if (!incoming.deliver || _abandoned) {
        incoming.skip = true;
    } else {
        const auto it = _consumers.find(incoming.consumerTag);
        if (it == _consumers.end()) {
            incoming.skip = true;  // a consumer that is gone
        } else if (it->second->bodyLimit() != 0 && bodySize > it->second->bodyLimit()) {
            incoming.skip = true;
            incoming.oversized = true;
        }
    }
    if (!incoming.skip) incoming.body.reserve(static_cast<size_t>(std::min(bodySize, reservedBodySize)));
    if (bodySize == 0) return completeIncoming();
    return std::nullopt;
}

MaybeError ChannelImpl::onBody(const unsigned char* payload, uint32_t size)
{
    if (_state == State::closing) return std::nullopt;
    if (!_incoming || !_incoming->headerSeen)
        return ProtocolError{reply::unexpectedFrame, "Content body without a preceding header"};
    Incoming& incoming = *_incoming;
    if (uint64_t(size) > incoming.bodySize - incoming.received)
        return ProtocolError{reply::frameError, "Content body larger than announced"};
    if (!incoming.skip) incoming.body.insert(incoming.body.end(), payload, payload + size);
    incoming.received += size;
    if (incoming.received == incoming.bodySize) return completeIncoming();
    return std::nullopt;
}

MaybeError ChannelImpl::completeIncoming()
{
    Incoming incoming = std::move(*_incoming);
    _incoming.reset();
    if (!incoming.deliver || _abandoned) return std::nullopt;
    auto it = _consumers.find(incoming.consumerTag);
    if (it == _consumers.end()) return std::nullopt;  // a consumer that is gone
    auto consumer = it->second;
    if (incoming.oversized) {
        consumer->reportOversized(incoming.deliveryTag, incoming.bodySize, incoming.redelivered);
        return std::nullopt;
    }
    if (incoming.skip) return std::nullopt;
    Message message(std::move(incoming.exchange), std::move(incoming.routingKey));
    message.metaData() = incoming.metaData;
    message.setBody(std::move(incoming.body));
    consumer->reportMessage(message, incoming.deliveryTag, incoming.redelivered);
    return std::nullopt;
}

// ---- ChannelImpl: endings -------------------------------------------------------

void ChannelImpl::finishClose()
{
    _state = State::closed;
    if (auto connection = _connection.lock()) connection->release(_id);
    auto pending = std::move(_pending);
    _pending.clear();
    auto waiters = std::move(_closeWaiters);
    _closeWaiters.clear();
    for (auto& entry : pending) entry.deferred->reportError("Channel closed");
    for (auto& waiter : waiters) waiter->reportSuccess();
}

void ChannelImpl::fail(const std::string& text, bool report)
{
    auto self = shared_from_this();
    const bool wasClosing = _state == State::closing;
    if (_state != State::closing) _state = State::closed;
    _failed = true;
    _errorText = text;
    _incoming.reset();
    auto pending = std::move(_pending);
    _pending.clear();
    auto consumers = std::move(_consumers);
    _consumers.clear();
    auto waiters = wasClosing ? std::move(_closeWaiters) : decltype(_closeWaiters){};
    if (wasClosing) _closeWaiters.clear();
    for (auto& entry : pending) entry.deferred->reportError(text.c_str());
    for (auto& waiter : waiters) waiter->reportError(text.c_str());
    if (!report || _abandoned) return;
    ErrorCallback error = _errorCallback;
    if (error) error(text.c_str());
}

void ChannelImpl::connectionGone(const std::string& text)
{
    if (_state == State::closed) return;
    const bool closing = _state == State::closing;
    _state = State::closed;
    if (closing) {
        // A close that we asked for ends here, unanswered.
        auto waiters = std::move(_closeWaiters);
        _closeWaiters.clear();
        auto pending = std::move(_pending);
        _pending.clear();
        for (auto& entry : pending) entry.deferred->reportError(text.c_str());
        for (auto& waiter : waiters) waiter->reportError(text.c_str());
        return;
    }
    fail(text, true);
}

}  // namespace AMQP
