// Framing, the connection handshake and the connection's state machine.
#include "impl.h"

#include <cstring>

namespace AMQP {

namespace {

// The last four bytes are protocol id 0 and version 0.9.1. There is no terminating zero, so the
// array has to be used together with its size.
const char protocolHeader[8] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};

// Names a method for error texts. A method number carries the class id in its upper 16 bits and
// the method id in the lower 16, so a number without a usable name, say 0x000A000B, becomes
// "method 10.11".
std::string methodName(amqp_method_number_t method)
{
    const char* name = amqp_method_name(method);
    if (name != nullptr && std::strcmp(name, "UNKNOWN") != 0 && std::strcmp(name, "") != 0) return name;
    return "method " + std::to_string(method >> 16) + "." + std::to_string(method & 0xFFFF);
}

}  // namespace

// ---- Connection -------------------------------------------------------------

Connection::Connection(ConnectionHandler* handler, const Login& login, const std::string& vhost)
    : _impl(std::make_shared<ConnectionImpl>(this, handler, login, vhost))
{
    // The handshake begins inside the constructor: the handler's onData runs for the protocol
    // header before the constructor returns, so the handler must be ready to send by then. The
    // local copy keeps the implementation alive through that callback.
    auto impl = _impl;
    impl->start();
}

Connection::~Connection()
{
    if (_impl) _impl->detach();
}

// Returns how many bytes were taken. Incomplete trailing bytes are not stored here, so the caller
// must keep them and pass them again, followed by newer data.
uint64_t Connection::parse(const ByteBuffer& buffer)
{
    // The implementation outlives a Connection destroyed inside a callback.
    auto impl = _impl;
    return impl->parse(buffer.data(), buffer.size());
}

// The byte count, measured from the first byte not yet taken, that parse() needs before it can get
// further: a frame header, or a whole frame once its header has been seen.
uint32_t Connection::expected() const { return _impl->expected(); }
uint32_t Connection::maxFrame() const { return _impl->maxFrame(); }

bool Connection::heartbeat()
{
    auto impl = _impl;
    return impl->heartbeat();
}

bool Connection::close()
{
    auto impl = _impl;
    return impl->close();
}

bool Connection::ready() const { return _impl->ready(); }
bool Connection::usable() const { return _impl->usable(); }
bool Connection::closed() const { return _impl->closed(); }
uint16_t Connection::channels() const { return _impl->channelCount(); }

// ---- ConnectionImpl ---------------------------------------------------------

ConnectionImpl::ConnectionImpl(Connection* parent, ConnectionHandler* handler, Login login, std::string vhost)
    : _parent(parent), _handler(handler), _login(std::move(login)), _vhost(std::move(vhost)),
      _scratch(frame::minimumMax)
{
    // Decoded methods and content headers are allocated from this pool, which parse() recycles
    // after each frame.
    init_amqp_pool(&_pool, 4096);
}

ConnectionImpl::~ConnectionImpl() { empty_amqp_pool(&_pool); }

// The length is passed explicitly because the header contains zero bytes; as a C string it would
// end after "AMQP".
void ConnectionImpl::start() { emit(std::string(protocolHeader, sizeof protocolHeader)); }

void ConnectionImpl::detach()
{
    // emit(), reportError() and reportClosed() test for this state, and parse() leaves its loop on
    // it, so a Connection destroyed inside a callback is not handed to the handler again.
    _state = State::detached;
    _handler = nullptr;
    _parent = nullptr;
    _queued.clear();
    // The channels find the connection gone through their weak reference
    // once this object is released; until then the state tells them.
    _channels.clear();
}

void ConnectionImpl::emit(const std::string& bytes)
{
    if (_handler == nullptr || _state == State::detached || bytes.empty()) return;
    _handler->onData(_parent, bytes.data(), bytes.size());
}

void ConnectionImpl::reportError(const std::string& text)
{
    if (_handler == nullptr || _state == State::detached) return;
    _handler->onError(_parent, text.c_str());
}

void ConnectionImpl::reportClosed()
{
    if (_handler == nullptr || _state == State::detached) return;
    _handler->onClosed(_parent);
}

// Takes as many complete frames as the input holds and returns the bytes used, with _expected set
// for the next call. Given two 8-byte heartbeat frames and 4 more bytes, it handles both, returns
// 16 and expects a 7-byte header. After a failure it claims the whole input, since the stream
// cannot be picked up again.
uint64_t ConnectionImpl::parse(const char* data, size_t size)
{
    // Callbacks made below may drop the last outside reference to this object; this one holds it
    // until parse() returns.
    auto self = shared_from_this();
    if (closed() || data == nullptr) {
        // Nothing more is read from a finished connection; everything handed
        // over is taken so that a caller looping on expected() moves on.
        _expected = frame::headerSize;
        return data == nullptr ? 0 : size;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t offset = 0;
    for (;;) {
        const size_t remaining = size - offset;
        if (remaining < frame::headerSize) {
            _expected = frame::headerSize;
            return offset;
        }
        const unsigned char* p = bytes + offset;
        // A broker that refuses the version answers with its own protocol header rather than a
        // frame. This has to be tested before the size is read: 'P', 0, 0, 9 would pass for a
        // payload size of 0x50000009 and be reported as an oversized frame.
        if (_state == State::awaitingStart && std::memcmp(p, "AMQP", 4) == 0) {
            fail({reply::frameError, "The broker does not support AMQP 0-9-1"});
            _expected = frame::headerSize;
            return size;
        }
        const uint8_t type = p[0];
        const uint16_t channel = readU16(p + 1);
        const uint32_t payloadSize = readU32(p + 3);
        // The sum is made in 64 bits because a payload size near 0xFFFFFFFF would wrap to a small
        // number in 32. Testing before the payload has arrived keeps the caller from buffering a
        // frame that will be refused anyway.
        if (uint64_t(payloadSize) + frame::overhead > _inboundMax) {
            fail({reply::frameError, "Frame of " + std::to_string(uint64_t(payloadSize) + frame::overhead) +
                                         " bytes exceeds the maximum frame size " + std::to_string(_inboundMax)});
            _expected = frame::headerSize;
            return size;
        }
        const uint32_t frameSize = payloadSize + frame::overhead;
        if (remaining < frameSize) {
            // The full frame size, header included, because offset still points at the start of
            // this frame and the caller will present it again from there.
            _expected = frameSize;
            return offset;
        }
        if (p[frame::headerSize + payloadSize] != frame::end) {
            fail({reply::frameError, "Frame end octet is not 0xCE"});
            _expected = frame::headerSize;
            return size;
        }
        // Moved on before processing, so that the return after a detach counts this frame as
        // taken.
        offset += frameSize;
        processFrame(type, channel, p + frame::headerSize, payloadSize);
        // Ends the life of everything decoded from this frame; whatever must last longer has to be
        // copied during processFrame().
        recycle_amqp_pool(&_pool);
        if (_state == State::detached) return offset;
        if (closed()) {
            _expected = frame::headerSize;
            return size;
        }
    }
}

// Checks one complete frame against the connection state, then hands it to the connection (channel
// 0) or to the channel it names. Errors returned by either one end the whole connection through
// fail().
void ConnectionImpl::processFrame(uint8_t type, uint16_t channel, const unsigned char* payload, uint32_t size)
{
    if (type == frame::heartbeat) {
        if (channel != 0) return fail({reply::commandInvalid, "Heartbeat frame on a channel"});
        if (_handler != nullptr) _handler->onHeartbeat(_parent);
        return;
    }
    if (type != frame::method && type != frame::header && type != frame::body)
        return fail({reply::frameError, "Unknown frame type " + std::to_string(type)});

    // close() has already emptied _channels, so late channel frames that the broker sent before
    // seeing our close would otherwise fail the lookup below and be reported as errors.
    if (_state == State::closing) {
        // After our connection.close only close and close-ok count.
        if (type != frame::method || channel != 0) return;
    }

    if (channel == 0) {
        if (type != frame::method)
            return fail({reply::unexpectedFrame, "Content frame on channel 0"});
    } else if (_state != State::ready && _state != State::closing) {
        return fail({reply::unexpectedFrame, "Channel frame before the connection was open"});
    }

    // A counted reference rather than a map iterator: a callback may release the channel or close
    // the connection, which removes the map entry while the channel is still working on the frame.
    std::shared_ptr<ChannelImpl> target;
    if (channel != 0) {
        auto it = _channels.find(channel);
        if (it == _channels.end())
            return fail({reply::channelError, "Frame for channel " + std::to_string(channel) + ", which is not open"});
        target = it->second;
    }

    MaybeError error;
    if (type == frame::method) {
        // The payload starts with the 4-byte method number. Without this test, size - 4 would wrap
        // to a huge length.
        if (size < 4) return fail({reply::frameError, "Method frame too short"});
        const amqp_method_number_t method = readU32(payload);
        amqp_bytes_t encoded;
        encoded.len = size - 4;
        // The cast is needed because amqp_bytes_t has only a non-const pointer.
        encoded.bytes = const_cast<unsigned char*>(payload + 4);
        void* decoded = nullptr;
        const int status = amqp_decode_method(method, &_pool, encoded, &decoded);
        if (status == AMQP_STATUS_UNKNOWN_METHOD || status == AMQP_STATUS_UNKNOWN_CLASS)
            return fail({reply::notImplemented, "Unknown " + methodName(method)});
        if (status != AMQP_STATUS_OK || decoded == nullptr)
            return fail({reply::syntaxError, "Malformed " + methodName(method)});
        if (channel == 0)
            error = connectionMethod(method, decoded);
        else if (_state == State::ready)
            error = target->onMethod(method, decoded);
    } else if (type == frame::header) {
        error = target->onHeader(payload, size, &_pool);
    } else {
        error = target->onBody(payload, size);
    }
    // A callback may have closed or detached the connection while the frame was handled; an error
    // returned after that has nobody left to go to.
    if (error && _state != State::detached && !closed()) fail(*error);
}

// Decides which method is acceptable in which handshake state. A method that does not fit falls
// out of the switch and becomes a commandInvalid error.
MaybeError ConnectionImpl::connectionMethod(amqp_method_number_t method, void* decoded)
{
    // Handled ahead of the switch because the broker may close at any stage, also during the
    // handshake or while our own close is under way.
    if (method == AMQP_CONNECTION_CLOSE_METHOD) {
        onBrokerClose(*static_cast<amqp_connection_close_t*>(decoded));
        return std::nullopt;
    }
    switch (_state) {
    case State::awaitingStart:
        if (method == AMQP_CONNECTION_START_METHOD) return onStart(*static_cast<amqp_connection_start_t*>(decoded));
        break;
    case State::awaitingTune:
        if (method == AMQP_CONNECTION_TUNE_METHOD) return onTune(*static_cast<amqp_connection_tune_t*>(decoded));
        if (method == AMQP_CONNECTION_SECURE_METHOD)
            return ProtocolError{reply::notImplemented, "The broker asked for a SASL challenge; only PLAIN is supported"};
        break;
    case State::awaitingOpenOk:
        if (method == AMQP_CONNECTION_OPEN_OK_METHOD) {
            onOpenOk();
            return std::nullopt;
        }
        break;
    case State::ready:
        // Only sent to clients that announce the capability; harmless.
        if (method == AMQP_CONNECTION_BLOCKED_METHOD || method == AMQP_CONNECTION_UNBLOCKED_METHOD) return std::nullopt;
        break;
    // Until close-ok arrives, other connection methods are dropped without an error.
    case State::closing:
        if (method == AMQP_CONNECTION_CLOSE_OK_METHOD) onCloseOk();
        return std::nullopt;
    default:
        break;
    }
    return ProtocolError{reply::commandInvalid, "Unexpected " + methodName(method) + " on channel 0"};
}

MaybeError ConnectionImpl::onStart(amqp_connection_start_t& start)
{
    if (start.version_major != 0 || start.version_minor != 9)
        return ProtocolError{reply::notImplemented, "Unsupported protocol version " +
                                                        std::to_string(start.version_major) + "." +
                                                        std::to_string(start.version_minor)};
    // The mechanisms come as a space-separated list. Padding it on both sides makes the search
    // match whole words only: " AMQPLAIN " does not match, " AMQPLAIN PLAIN " does.
    const std::string mechanisms = " " + toString(start.mechanisms) + " ";
    if (mechanisms.find(" PLAIN ") == std::string::npos)
        return ProtocolError{reply::notImplemented, "The broker does not offer the PLAIN mechanism"};

    const Table server = fromTable(start.server_properties);
    Table client;
    client.set("product", "veltrona amqp");
    client.set("platform", "C++20");
    client.set("version", "1.0");
    client.set("information", "AMQP 0-9-1 protocol layer");
    // Has to come before the table is encoded, so that client is complete when EncodedTable reads
    // it.
    if (_handler != nullptr) _handler->onProperties(_parent, server, client);
    if (_state != State::awaitingStart) return std::nullopt;  // closed or detached meanwhile

    EncodedTable properties(client);
    // Ask for a proper connection.close on a refused login instead of a
    // silently dropped socket, and for a basic.cancel when the broker ends a
    // consumer (its queue deleted): without it the consumer just stops
    // receiving and nobody notices.
    if (!client.contains("capabilities"))
        properties.addFlags("capabilities", {{"authentication_failure_close", true}, {"consumer_cancel_notify", true}});

    // The PLAIN response is an empty authorization identity, the user and the password, separated
    // by zero bytes. User "ab" with password "xyz" gives 7 bytes: 0, a, b, 0, x, y, z.
    std::string response;
    response.push_back('\0');
    response += _login.user();
    response.push_back('\0');
    response += _login.password();
    const std::string mechanism = "PLAIN";
    const std::string locale = "en_US";

    amqp_connection_start_ok_t ok{};
    ok.client_properties = properties.table();
    ok.mechanism = toBytes(mechanism);
    ok.response = toBytes(response);
    ok.locale = toBytes(locale);
    std::string out;
    if (!encodeMethod(out, 0, AMQP_CONNECTION_START_OK_METHOD, &ok))
        return ProtocolError{reply::frameError, "The connection.start-ok frame could not be encoded"};
    // Set before the bytes go out, so a handler that feeds the broker's answer to parse() from
    // within onData finds the state that accepts it.
    _state = State::awaitingTune;
    emit(out);
    return std::nullopt;
}

// Settles the limits and answers with tune-ok and open together. A frame_max of 0 means the broker
// sets no limit, so our proposal stands; otherwise the smaller of the two wins. A channel_max of 0
// likewise becomes 65535.
MaybeError ConnectionImpl::onTune(amqp_connection_tune_t& tune)
{
    uint32_t frameMax = frame::proposedMax;
    if (tune.frame_max != 0) {
        if (tune.frame_max < frame::minimumMax)
            return ProtocolError{reply::syntaxError, "The broker's frame_max " + std::to_string(tune.frame_max) +
                                                         " is below the protocol minimum"};
        frameMax = std::min(frameMax, tune.frame_max);
    }
    _channelMax = tune.channel_max == 0 ? 65535 : tune.channel_max;
    _heartbeat = tune.heartbeat;
    // The handler's return value, not the broker's proposal, is what tune-ok announces. The
    // callback may also close the connection, hence the state check after it.
    if (_handler != nullptr) _heartbeat = _handler->onNegotiate(_parent, tune.heartbeat);
    if (_state != State::awaitingTune) return std::nullopt;

    _frameMax = frameMax;
    _inboundMax = frameMax;
    // encodeMethod() and buildContent() derive the room they may write to from _frameMax but write
    // into _scratch, so the buffer must be resized whenever the limit changes.
    _scratch.resize(_frameMax);

    amqp_connection_tune_ok_t ok{};
    ok.channel_max = _channelMax;
    ok.frame_max = _frameMax;
    ok.heartbeat = _heartbeat;
    std::string out;
    // The broker does not reply to tune-ok, so connection.open is appended to the same string and
    // both leave in one onData call.
    encodeMethod(out, 0, AMQP_CONNECTION_TUNE_OK_METHOD, &ok);

    amqp_connection_open_t open{};
    open.virtual_host = toBytes(_vhost);
    open.capabilities = amqp_empty_bytes;
    open.insist = 0;
    if (!encodeMethod(out, 0, AMQP_CONNECTION_OPEN_METHOD, &open))
        return ProtocolError{reply::frameError, "The connection.open frame could not be encoded"};
    _state = State::awaitingOpenOk;
    emit(out);
    return std::nullopt;
}

void ConnectionImpl::onOpenOk()
{
    // From here on sendChannelBytes() emits directly instead of queueing.
    _state = State::ready;
    if (!_queued.empty()) {
        std::string queued;
        // Moved out first, so the member is already empty while the handler runs. The queue is
        // sent before onReady, which keeps earlier channel operations ahead of anything the
        // handler sends from that callback.
        queued.swap(_queued);
        emit(queued);
    }
    if (_handler != nullptr) _handler->onReady(_parent);
}

void ConnectionImpl::onBrokerClose(amqp_connection_close_t& close)
{
    const std::string text = toString(close.reply_text);
    // Remembered before the state changes. If both sides closed at once and the broker's code is
    // success, the handler gets only onClosed; in other cases it gets onError with the reason
    // first.
    const bool wasClosing = _state == State::closing;
    amqp_connection_close_ok_t ok{};
    std::string out;
    encodeMethod(out, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    emit(out);
    _state = State::closed;
    _queued.clear();
    // With an empty reply text and code 320, for example, the reason reads "Connection closed by
    // the broker (320)".
    const std::string why = text.empty() ? "Connection closed by the broker (" + std::to_string(close.reply_code) + ")" : text;
    failChannels(why);
    if (!wasClosing || close.reply_code != reply::success) reportError(why);
    reportClosed();
}

// Finishes a close that we began. The channels were already told in close(), so only the handler
// is left to notify.
void ConnectionImpl::onCloseOk()
{
    _state = State::closed;
    reportClosed();
}

// Ends the connection after a protocol error on this side. The handler gets onError but no
// onClosed, and the first error wins because a closed connection returns at once.
void ConnectionImpl::fail(const ProtocolError& error)
{
    if (closed()) return;
    // Tell the broker why, when it is listening; the owner closes the socket.
    if (_state == State::awaitingOpenOk || _state == State::ready) {
        amqp_connection_close_t close{};
        close.reply_code = error.code;
        // The reply text is an AMQP short string with a one-byte length, so more than 255 bytes
        // could not be encoded. Channels and handler still get the full text.
        const std::string text = error.text.substr(0, 255);
        close.reply_text = toBytes(text);
        std::string out;
        if (encodeMethod(out, 0, AMQP_CONNECTION_CLOSE_METHOD, &close)) emit(out);
    }
    // Settled before the notifications, so a channel or handler that calls back in finds the
    // connection already failed.
    _state = State::failed;
    _queued.clear();
    failChannels(error.text);
    reportError(error.text);
}

void ConnectionImpl::failChannels(const std::string& text)
{
    std::map<uint16_t, std::shared_ptr<ChannelImpl>> channels;
    // connectionGone() may lead back to release() or attach(), which change _channels; walking a
    // swapped-out map keeps the iteration valid and the channels alive until each has been told.
    channels.swap(_channels);
    for (auto& [id, channel] : channels) {
        (void) id;
        channel->connectionGone(text);
    }
}

bool ConnectionImpl::heartbeat()
{
    // Heartbeats may flow only once tune-ok has been sent; before that, false tells the caller
    // that nothing went out.
    if (_state != State::awaitingOpenOk && _state != State::ready && _state != State::closing) return false;
    std::string out;
    // An empty frame of 8 bytes: type, channel 0, payload size 0 and the end octet.
    out.push_back(static_cast<char>(frame::heartbeat));
    appendU16(out, 0);
    appendU32(out, 0);
    out.push_back(static_cast<char>(frame::end));
    emit(out);
    return true;
}

// Returns false if there is nothing left to close. Before tuning it finishes at once and onClosed
// runs inside this call; later it sends connection.close, and onClosed follows when the broker
// answers.
bool ConnectionImpl::close()
{
    auto self = shared_from_this();
    if (!usable()) return false;
    if (_state == State::awaitingStart || _state == State::awaitingTune) {
        // No close handshake is possible before tuning: just stop.
        _state = State::closed;
        _queued.clear();
        failChannels("Connection closed");
        reportClosed();
        return true;
    }
    amqp_connection_close_t close{};
    close.reply_code = reply::success;
    const std::string text = "OK";
    close.reply_text = toBytes(text);
    std::string out;
    encodeMethod(out, 0, AMQP_CONNECTION_CLOSE_METHOD, &close);
    // Operations still queued from before the connection was ready are dropped, not sent ahead of
    // the close.
    _queued.clear();
    emit(out);
    _state = State::closing;
    // Channels learn of the close right away instead of waiting for close-ok.
    failChannels("Connection closed");
    return true;
}

// Gives the channel a free id and stores a shared reference to it. Returns 0 when none can be
// given, which is unambiguous because channel 0 belongs to the connection itself.
uint16_t ConnectionImpl::attach(const std::shared_ptr<ChannelImpl>& channel)
{
    if (!usable()) return 0;
    const uint32_t limit = _channelMax == 0 ? 65535 : _channelMax;
    if (_channels.size() >= limit) return 0;
    // Searches onward from the last id given, so a released id is not reused at once. With a limit
    // of 3, ids 1 and 3 taken and _nextChannel at 3, it tries 3, wraps to 1, then returns 2.
    for (uint32_t tries = 0; tries < limit; ++tries) {
        uint16_t id = _nextChannel;
        // Wrapping at the limit also keeps the counter from going past 65535 to the reserved id 0.
        _nextChannel = static_cast<uint16_t>(_nextChannel >= limit ? 1 : _nextChannel + 1);
        if (_channels.count(id) == 0) {
            _channels.emplace(id, channel);
            return id;
        }
    }
    return 0;
}

void ConnectionImpl::release(uint16_t id) { _channels.erase(id); }

// Appends one complete method frame to out, or returns false and leaves out untouched. Callers can
// therefore chain several frames in one string.
bool ConnectionImpl::encodeMethod(std::string& out, uint16_t channel, amqp_method_number_t method, void* decoded)
{
    // The 4 bytes are the method number, which is part of the payload, so the finished frame stays
    // within _frameMax.
    const size_t capacity = _frameMax - frame::overhead - 4;
    amqp_bytes_t encoded;
    encoded.len = capacity;
    encoded.bytes = _scratch.data();
    const int length = amqp_encode_method(method, decoded, encoded);
    // A negative length is an error status from the library and has to be caught before the cast
    // to an unsigned type.
    if (length < 0 || static_cast<size_t>(length) > capacity) return false;
    out.push_back(static_cast<char>(frame::method));
    appendU16(out, channel);
    appendU32(out, static_cast<uint32_t>(length) + 4);
    appendU32(out, method);
    out.append(_scratch.data(), static_cast<size_t>(length));
    out.push_back(static_cast<char>(frame::end));
    return true;
}

// A return of true means accepted, not necessarily sent: until the connection is ready the bytes
// wait in _queued for onOpenOk().
bool ConnectionImpl::sendChannelBytes(const std::string& bytes)
{
    if (_state == State::ready) {
        emit(bytes);
        return true;
    }
    // Relies on the declaration order of State: the handshake states must stay ahead of ready, and
    // the closing and final ones after it.
    if (_state < State::ready) {
        _queued += bytes;
        return true;
    }
    return false;
}

bool ConnectionImpl::sendMethod(uint16_t channel, amqp_method_number_t method, void* decoded)
{
    if (!usable()) return false;
    std::string out;
    if (!encodeMethod(out, channel, method, decoded)) return false;
    return sendChannelBytes(out);
}

bool ConnectionImpl::sendContent(uint16_t channel, amqp_basic_publish_t& publish, amqp_basic_properties_t& properties,
                                 const char* body, uint64_t size)
{
    if (!usable()) return false;
    // A null body is fine for an empty message.
    if (size > 0 && body == nullptr) return false;
    // The frames are put together in a buffer kept from the last message:
    // no allocation per message once it has grown. Taken out of the member
    // while in use, so a nested send gets a buffer of its own.
    std::string out = std::move(_content);
    out.clear();
    // If building fails halfway, the && keeps the partial frames from being sent.
    const bool sent = buildContent(out, channel, publish, properties, body, size) && sendChannelBytes(out);
    // A buffer grown past the limit by one large message is freed instead of being held for the
    // life of the connection.
    if (out.capacity() <= keptContentCapacity) {
        out.clear();
        _content = std::move(out);
    }
    return sent;
}

// Lays out method, header and body frames back to back in one string, so no other frame can get in
// between them on the channel.
bool ConnectionImpl::buildContent(std::string& out, uint16_t channel, amqp_basic_publish_t& publish,
                                  amqp_basic_properties_t& properties, const char* body, uint64_t size)
{
    if (!encodeMethod(out, channel, AMQP_BASIC_PUBLISH_METHOD, &publish)) return false;

    // Content header: class, weight, body size, then flags and properties.
    const size_t capacity = _frameMax - frame::overhead - 12;
    amqp_bytes_t encoded;
    encoded.len = capacity;
    encoded.bytes = _scratch.data();
    // The room offered leaves out the 12 fixed bytes of the header payload: class (2), weight (2)
    // and body size (8). Properties that do not fit fail here, since a content header cannot be
    // split over frames.
    const int length = amqp_encode_properties(AMQP_BASIC_CLASS, &properties, encoded);
    if (length < 0 || static_cast<size_t>(length) > capacity) return false;
    const size_t chunk = _frameMax - frame::overhead;
    // Rounds up. With a frame limit of 4096 and 8 bytes of overhead, chunk is 4088, and a body of
    // 10000 bytes needs 3 frames of 4088, 4088 and 1824 bytes. An empty body needs none.
    const uint64_t frames = (size + chunk - 1) / chunk;
    // The 20 is the header frame's 8 bytes of overhead plus its 12 fixed payload bytes; with the
    // exact total reserved, the appends below do not reallocate.
    out.reserve(out.size() + 20 + static_cast<size_t>(length) + size + frames * frame::overhead);
    out.push_back(static_cast<char>(frame::header));
    appendU16(out, channel);
    appendU32(out, static_cast<uint32_t>(length) + 12);
    appendU16(out, AMQP_BASIC_CLASS);
    appendU16(out, 0);
    appendU64(out, size);
    out.append(_scratch.data(), static_cast<size_t>(length));
    out.push_back(static_cast<char>(frame::end));

    // For size 0 the loop does not run: the header's body size of 0 already completes the message.
    for (uint64_t sent = 0; sent < size;) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(chunk, size - sent));
        out.push_back(static_cast<char>(frame::body));
        appendU16(out, channel);
        appendU32(out, static_cast<uint32_t>(part));
        out.append(body + sent, part);
        out.push_back(static_cast<char>(frame::end));
        sent += part;
    }
    return true;
}

}  // namespace AMQP
