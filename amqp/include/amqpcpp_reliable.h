// Definitions of the Reliable<> confirm wrapper; included by amqpcpp.h.
#pragma once

namespace AMQP {

template <typename BASE>
DeferredPublish& Reliable<BASE>::publish(const std::string& exchange, const std::string& routingKey,
                                         const Envelope& envelope, int flags)
{
    const uint64_t tag = BASE::publish(exchange, routingKey, envelope, flags);
    if (tag == 0) {
        // Not handed to the connection: the deferred is failed already, and
        // an error callback set on it runs at once.
        auto failed = std::make_shared<DeferredPublish>();
        failed->reportFailure("Frame could not be sent");
        constexpr size_t keep = 16;
        while (_failed.size() >= keep) _failed.pop_front();
        _failed.push_back(failed);
        return *failed;
    }
    auto handler = std::make_shared<DeferredPublish>();
    _handlers[tag] = handler;
    return *handler;
}

template <typename BASE>
void Reliable<BASE>::onAck(uint64_t deliveryTag, bool multiple)
{
    std::weak_ptr<bool> alive = this->_alive;
    BASE::onAck(deliveryTag, multiple);
    if (alive.expired()) return;

    if (!multiple) {
        auto it = _handlers.find(deliveryTag);
        if (it == _handlers.end()) return;
        auto handler = it->second;
        _handlers.erase(it);
        handler->reportAck();
        return;
    }
    // Every tag up to and including deliveryTag (0 means all of them).
    while (!_handlers.empty() && (deliveryTag == 0 || _handlers.begin()->first <= deliveryTag)) {
        auto handler = _handlers.begin()->second;
        _handlers.erase(_handlers.begin());
        handler->reportAck();
        if (alive.expired()) return;
    }
}

template <typename BASE>
void Reliable<BASE>::onNack(uint64_t deliveryTag, bool multiple)
{
    std::weak_ptr<bool> alive = this->_alive;
    BASE::onNack(deliveryTag, multiple);
    if (alive.expired()) return;

    auto report = [&alive](const std::shared_ptr<DeferredPublish>& handler) {
        handler->reportNack();
        if (alive.expired()) return false;
        handler->reportLost();
        return !alive.expired();
    };
    if (!multiple) {
        auto it = _handlers.find(deliveryTag);
        if (it == _handlers.end()) return;
        auto handler = it->second;
        _handlers.erase(it);
        report(handler);
        return;
    }
    while (!_handlers.empty() && (deliveryTag == 0 || _handlers.begin()->first <= deliveryTag)) {
        auto handler = _handlers.begin()->second;
        _handlers.erase(_handlers.begin());
        if (!report(handler)) return;
    }
}

template <typename BASE>
void Reliable<BASE>::reportError(const char* message)
{
    // The text may live in an object that a callback destroys.
    const std::string text = message != nullptr ? message : "";
    std::weak_ptr<bool> alive = this->_alive;

    // Oldest first; publications made from inside a callback start afresh.
    auto handlers = std::move(_handlers);
    _handlers.clear();
    for (auto& [tag, handler] : handlers) {
        (void) tag;
        handler->reportLost();
        if (alive.expired()) return;
        handler->reportFailure(text.c_str());
        if (alive.expired()) return;
    }
    BASE::reportError(text.c_str());
}

}  // namespace AMQP
