// Publisher confirms: delivery tags and the bookkeeping of the Tagger.
#include "impl.h"

namespace AMQP {

// Shares ownership of the channel's implementation, so it outlives the Channel object if need be.
Tagger::Tagger(Channel& channel)
    : _channel(channel), _alive(std::make_shared<bool>(true)), _impl(channel.implementation()->shared_from_this())
{
    std::weak_ptr<bool> alive = _alive;
    // The hook may outlive the tagger, so it tests the flag before it touches this.
    _impl->onConfirm([alive, this](bool ack, uint64_t deliveryTag, bool multiple) {
        if (alive.expired()) return;
        if (ack)
            onAck(deliveryTag, multiple);
        else
            onNack(deliveryTag, multiple);
    });
    // The tagger takes over the channel's error callback; its own onError()
    // passes failures on.
    _impl->onError([alive, this](const char* message) {
        if (alive.expired()) return;
        reportError(message);
    });
    // Comes after both hooks are installed, so that an immediate failure is not missed.
    _impl->confirmSelect();
}

Tagger::~Tagger()
{
    // Callbacks still installed on the channel see the flag expire.
    _alive.reset();
}

uint64_t Tagger::publish(const std::string& exchange, const std::string& routingKey, const Envelope& envelope,
                         int flags)
{
    // A refused message uses up no tag, which keeps the count in step with the broker's numbering
    // of published messages.
    if (_closing || !_impl->publish(exchange, routingKey, envelope, flags)) return 0;
    const uint64_t tag = _current++;
    _outstanding[tag] = static_cast<size_t>(envelope.bodySize());
    return tag;
}

Deferred& Tagger::close()
{
    if (_close) return *_close;
    _close = std::make_unique<Deferred>();
    _closing = true;
    Deferred& result = *_close;
    // With messages outstanding, onAck() starts the close once the last one is settled.
    if (_outstanding.empty()) startClose();
    return result;
}

void Tagger::startClose()
{
    std::shared_ptr<Deferred> closing = _impl->closeDeferred();
    if (!closing) return;
    std::weak_ptr<bool> alive = _alive;
    closing->onSuccess([alive, this] {
        if (!alive.expired() && _close) _close->reportSuccess();
    });
    closing->onError([alive, this](const char* message) {
        if (!alive.expired() && _close) _close->reportError(message);
    });
}

Tagger& Tagger::onError(ErrorCallback callback)
{
    _errorCallback = std::move(callback);
    return *this;
}

size_t Tagger::unacknowledged() const { return _outstanding.size(); }

void Tagger::onAck(uint64_t deliveryTag, bool multiple)
{
    // Multiple covers the tags up to and including this one, and 0 covers them all: with 3, 4, 5
    // and 7 outstanding, tag 5 leaves 7.
    if (multiple)
        _outstanding.erase(_outstanding.begin(),
                           deliveryTag == 0 ? _outstanding.end() : _outstanding.upper_bound(deliveryTag));
    else
        _outstanding.erase(deliveryTag);
    if (_closing && _outstanding.empty()) startClose();
}

// A refused message is settled too. The qualified call stays with this class's onAck().
void Tagger::onNack(uint64_t deliveryTag, bool multiple) { Tagger::onAck(deliveryTag, multiple); }

void Tagger::reportError(const char* message)
{
    const std::string text = message != nullptr ? message : "";
    std::weak_ptr<bool> alive = _alive;
    // Cleared first, so callbacks see no message outstanding.
    _outstanding.clear();
    if (_close) {
        _close->reportError(text.c_str());
        // The close callback may have destroyed the tagger.
        if (alive.expired()) return;
    }
    ErrorCallback callback = _errorCallback;
    if (callback) callback(text.c_str());
}

}  // namespace AMQP
