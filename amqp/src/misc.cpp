// Address, Table, Message, the deferred results and the codec helpers.
#include "impl.h"

#include <cctype>
#include <cstring>

namespace AMQP {

// ---- byte helpers -----------------------------------------------------------

uint16_t readU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Every byte is widened to 32 bits before its shift; an unsigned char promotes to int, where a
// first byte of 0x80 or more would run into the sign bit. The bytes 00 02 00 00 give 2 << 16 =
// 131072. Four bytes must be readable at p.
uint32_t readU32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The high half comes first and is widened before the shift, since shifting a 32-bit value by 32
// is undefined. Eight bytes must be readable at p.
uint64_t readU64(const unsigned char* p) { return (uint64_t(readU32(p)) << 32) | readU32(p + 4); }

// High byte first: 0x1234 is appended as 0x12, 0x34.
void appendU16(std::string& out, uint16_t value)
{
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// Goes through two 16-bit halves, high one first: 131072 splits into 0x0002 and 0x0000 and is
// appended as 00 02 00 00, which readU32 turns back into the same number.
void appendU32(std::string& out, uint32_t value)
{
    appendU16(out, static_cast<uint16_t>(value >> 16));
    appendU16(out, static_cast<uint16_t>(value));
}

void appendU64(std::string& out, uint64_t value)
{
    appendU32(out, static_cast<uint32_t>(value >> 32));
    appendU32(out, static_cast<uint32_t>(value));
}

// Copies the bytes, so the result stays valid after the buffer behind them is released or reused.
std::string toString(amqp_bytes_t bytes)
{
    if (bytes.len == 0 || bytes.bytes == nullptr) return {};
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// Borrows instead of copying: the result points into text and holds only while that string lives
// unchanged, so a temporary must not outlast the call it is used in. The const_cast is needed
// because the library's struct has a non-const pointer.
amqp_bytes_t toBytes(const std::string& text)
{
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char*>(text.data());
    return bytes;
}

// ---- tables -----------------------------------------------------------------

void EncodedTable::add(const Table& table)
{
    // Names and texts are copied into the deque and the entries point at those copies. Growth at
    // the end of a deque leaves existing elements in place; a vector would move its strings, and
    // with them short texts stored inside the string object itself.
    for (const auto& [name, value] : table.fields()) {
        amqp_table_entry_t entry{};
        entry.key = toBytes(_strings.emplace_back(name));
        switch (value.kind) {
        case Table::Value::Kind::string:
            entry.value.kind = AMQP_FIELD_KIND_UTF8;
            entry.value.value.bytes = toBytes(_strings.emplace_back(value.text));
            break;
        case Table::Value::Kind::integer:
            entry.value.kind = AMQP_FIELD_KIND_I64;
            entry.value.value.i64 = value.integer;
            break;
        case Table::Value::Kind::boolean:
            entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
            entry.value.value.boolean = value.boolean ? 1 : 0;
            break;
        }
        _entries.push_back(entry);
    }
}

void EncodedTable::addFlags(const std::string& name, const std::vector<std::pair<std::string, bool>>& flags)
{
    // The vector sits in a deque so that a later addFlags() call does not move it while its parent
    // entry points at its buffer.
    auto& nested = _nested.emplace_back();
    for (const auto& [key, flag] : flags) {
        amqp_table_entry_t entry{};
        entry.key = toBytes(_strings.emplace_back(key));
        entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
        entry.value.value.boolean = flag ? 1 : 0;
        nested.push_back(entry);
    }
    amqp_table_entry_t entry{};
    entry.key = toBytes(_strings.emplace_back(name));
    entry.value.kind = AMQP_FIELD_KIND_TABLE;
    // Count and pointer are read after the loop, because a push_back that reallocates would leave
    // an earlier pointer dangling.
    entry.value.value.table.num_entries = static_cast<int>(nested.size());
    entry.value.value.table.entries = nested.data();
    _entries.push_back(entry);
}

// The result is a view into this object. A later add() or addFlags() may reallocate the entries,
// so take it once the table is complete and keep this object alive while it is in use.
amqp_table_t EncodedTable::table()
{
    amqp_table_t table;
    table.num_entries = static_cast<int>(_entries.size());
    table.entries = _entries.empty() ? nullptr : _entries.data();
    return table;
}

// Names and texts are copied out, so the result does not depend on the memory of the decoded
// table. If a name occurs twice among the kept kinds, the later value wins, because set() replaces
// the field.
Table fromTable(const amqp_table_t& table)
{
    Table result;
    if (table.entries == nullptr) return result;
    for (int i = 0; i < table.num_entries; ++i) {
        const amqp_table_entry_t& entry = table.entries[i];
        const std::string name = toString(entry.key);
        const amqp_field_value_t& value = entry.value;
        switch (value.kind) {
        case AMQP_FIELD_KIND_UTF8:
        case AMQP_FIELD_KIND_BYTES:
            result.set(name, toString(value.value.bytes));
            break;
        case AMQP_FIELD_KIND_BOOLEAN:
            // The comparison yields a real bool and so selects the bool overload of set(); the
            // library's boolean is an int.
            result.set(name, value.value.boolean != 0);
            break;
        // The casts to int64_t select the integer overload exactly. A narrower integer converts to
        // bool just as well as to int64_t, which would make the call ambiguous.
        case AMQP_FIELD_KIND_I8: result.set(name, int64_t(value.value.i8)); break;
        case AMQP_FIELD_KIND_U8: result.set(name, int64_t(value.value.u8)); break;
        case AMQP_FIELD_KIND_I16: result.set(name, int64_t(value.value.i16)); break;
        case AMQP_FIELD_KIND_U16: result.set(name, int64_t(value.value.u16)); break;
        case AMQP_FIELD_KIND_I32: result.set(name, int64_t(value.value.i32)); break;
        case AMQP_FIELD_KIND_U32: result.set(name, int64_t(value.value.u32)); break;
        case AMQP_FIELD_KIND_I64: result.set(name, value.value.i64); break;
        case AMQP_FIELD_KIND_U64: result.set(name, static_cast<int64_t>(value.value.u64)); break;
        case AMQP_FIELD_KIND_TIMESTAMP: result.set(name, static_cast<int64_t>(value.value.u64)); break;
        default:
            break;  // nested tables, arrays, floats and decimals are not kept
        }
    }
    return result;
}

Table& Table::set(const std::string& name, const std::string& value)
{
    // Creates the field if it is missing. Resetting it first means that a field changing its kind
    // keeps nothing of the old value: an integer 5 replaced by a text leaves no 5 behind.
    Value& field = _fields[name];
    field = Value{};
    field.kind = Value::Kind::string;
    field.text = value;
    return *this;
}

Table& Table::set(const std::string& name, int64_t value)
{
    Value& field = _fields[name];
    field = Value{};
    field.kind = Value::Kind::integer;
    field.integer = value;
    return *this;
}

Table& Table::set(const std::string& name, bool value)
{
    Value& field = _fields[name];
    field = Value{};
    field.kind = Value::Kind::boolean;
    field.boolean = value;
    return *this;
}

bool Table::contains(const std::string& name) const { return _fields.count(name) != 0; }

// ---- address ----------------------------------------------------------------

namespace {

// The message leaves the address out: it may hold a password, and the text
// ends up in log lines.
[[noreturn]] void badAddress(const std::string& /*url*/, const char* why)
{
    throw std::runtime_error(std::string("Invalid AMQP address: ") + why);
}

// Returns 0 to 15, or -1 for a character that is no hex digit; percentDecode relies on the
// negative value to refuse the escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one component that has already been cut out of the address. Decoding before the cut
// would turn an escaped separator into a real one. In "a%2Fb" the digits give 2 * 16 + 15 = 47, a
// slash, so the result is "a/b".
std::string percentDecode(const std::string& url, const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two characters must follow the percent sign: "%2F" has size 3 and passes at i = 0, while
        // "%2" has size 2 and is refused.
        if (i + 2 >= text.size()) badAddress(url, "bad percent escape");
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) badAddress(url, "bad percent escape");
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own increment moves past the percent sign.
        i += 2;
    }
    return out;
}

}  // namespace

// Splits from the outside in: scheme, query and fragment, path, user info, then host and port.
// Percent escapes are decoded last, piece by piece. A malformed part throws std::runtime_error
// through badAddress, so no Address comes into being.
Address::Address(const std::string& url)
{
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) badAddress(url, "no scheme");
    std::string scheme = url.substr(0, schemeEnd);
    // The cast matters because std::tolower is undefined for negative values other than EOF, which
    // a plain char can hold.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "amqp") {
        _secure = false;
        // The scheme's default port stands unless the address names one further down.
        _port = 5672;
    } else if (scheme == "amqps") {
        _secure = true;
        _port = 5671;
    } else {
        badAddress(url, "the scheme is neither amqp nor amqps");
    }

    std::string rest = url.substr(schemeEnd + 3);
    // A query or fragment carries nothing this layer uses.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    // Without a slash, substr() gets npos as its length and takes the whole rest.
    const std::string authority = rest.substr(0, slash);
    const bool hasPath = slash != std::string::npos;
    const std::string path = hasPath ? rest.substr(slash + 1) : std::string();

    std::string hostPort = authority;
    // The last '@' separates the user info, so an unescaped '@' in a password still ends up in the
    // password.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        // The first colon splits, so later colons belong to the password. Without a colon the
        // whole text is the user name and the password is empty.
        const size_t colon = userInfo.find(':');
        std::string user = percentDecode(url, userInfo.substr(0, colon));
        std::string password = colon == std::string::npos ? std::string() : percentDecode(url, userInfo.substr(colon + 1));
        _login = Login(std::move(user), std::move(password));
    }

    std::string portText;
    // An IPv6 address contains colons itself, so the port may only be looked for after the closing
    // bracket.
    if (!hostPort.empty() && hostPort[0] == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string::npos) badAddress(url, "unterminated IPv6 address");
        // Starts behind the opening bracket; with ']' at index close, close - 1 characters lie
        // between the two.
        _hostname = hostPort.substr(1, close - 1);
        const std::string after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') badAddress(url, "garbage after the IPv6 address");
            portText = after.substr(1);
            if (portText.empty()) badAddress(url, "empty port");
        }
    } else {
        const size_t colon = hostPort.find(':');
        _hostname = percentDecode(url, hostPort.substr(0, colon));
        if (colon != std::string::npos) {
            portText = hostPort.substr(colon + 1);
            if (portText.empty()) badAddress(url, "empty port");
        }
    }
    if (_hostname.empty()) badAddress(url, "no host");
    if (!portText.empty()) {
        // Five digits are enough for 65535. Bounding the length first keeps the sum at 99999 or
        // less, so it cannot overflow before the range check.
        if (portText.size() > 5) badAddress(url, "bad port");
        unsigned long value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') badAddress(url, "bad port");
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        // Rejects 0 as well as values that the cast to uint16_t would cut: 65536 would become 0.
        if (value == 0 || value > 65535) badAddress(url, "port out of range");
        _port = static_cast<uint16_t>(value);
    }

    // The virtual host is the whole path after the first slash; an absent or
    // empty path means the default virtual host.
    _vhost = path.empty() ? std::string("/") : percentDecode(url, path);
}

// ---- message ----------------------------------------------------------------

Message& Message::operator=(const Message& other)
{
    if (this == &other) return *this;
    MetaData::operator=(other);
    _exchange = other._exchange;
    _routingKey = other._routingKey;
    _storage = other._storage;
    // The body pointer must refer to this object's own copy; taking over other._body would tie it
    // to the lifetime of the other message.
    _body = _storage.data();
    _bodySize = other._bodySize;
    return *this;
}

Message& Message::operator=(Message&& other) noexcept
{
    if (this == &other) return *this;
    MetaData::operator=(other);
    _exchange = std::move(other._exchange);
    _routingKey = std::move(other._routingKey);
    _storage = std::move(other._storage);
    _body = _storage.data();
    _bodySize = other._bodySize;
    // The source has given its storage away, so its pointer and size are cleared to leave it a
    // message without a body.
    other._body = nullptr;
    other._bodySize = 0;
    return *this;
}

void Message::setBody(std::vector<char> body)
{
    _storage = std::move(body);
    // Pointer and size are read after the move, since body no longer holds the data then.
    _body = _storage.data();
    _bodySize = _storage.size();
}

// Hands the storage to the caller without copying. The message has no body afterwards, so a second
// call returns an empty vector.
std::vector<char> Message::takeBody()
{
    std::vector<char> body = std::move(_storage);
    _storage.clear();
    _body = nullptr;
    _bodySize = 0;
    return body;
}

// ---- deferred results --------------------------------------------------------
//
// A callback may destroy the object it was set on (its owner goes away inside
// it), so each call runs a local copy of the callback with local copies of its
// arguments, and nothing touches the object after a callback returns unless the
// caller keeps the object alive.

Deferred& Deferred::onSuccess(SuccessCallback callback)
{
    _successCallback = std::move(callback);
    // A request may have finished before its callback is set. The callback then runs at once,
    // inside this call, instead of being lost.
    if (_done && !_failed && _successCallback) {
        SuccessCallback call = _successCallback;
        call();
    }
    return *this;
}

Deferred& Deferred::onError(ErrorCallback callback)
{
    _errorCallback = std::move(callback);
    // Testing _failed is enough, as the report methods set it together with _done. The text is
    // copied because the callback may destroy the object that holds it.
    if (_failed && _errorCallback) {
        ErrorCallback call = _errorCallback;
        const std::string text = _errorText;
        call(text.c_str());
    }
    return *this;
}

Deferred& Deferred::onFinalize(FinalizeCallback callback)
{
    _finalizeCallback = std::move(callback);
    // Runs at once on a finished result. On such a result the callbacks run in the order they are
    // set, so onFinalize() called before onSuccess() finalizes first.
    if ((_done || _failed) && _finalizeCallback) {
        FinalizeCallback call = _finalizeCallback;
        call();
    }
    return *this;
}

void Deferred::reportSuccess()
{
    // The first report wins. _done is set before the callbacks run, so a report made from inside
    // one of them is ignored.
    if (_done || _failed) return;
    _done = true;
    SuccessCallback success = _successCallback;
    // Copied before success runs, so that it can still be called if that callback destroys this
    // object.
    FinalizeCallback finalize = _finalizeCallback;
    if (success) success();
    if (finalize) finalize();
}

void Deferred::reportError(const char* message)
{
    if (_done || _failed) return;
    _done = true;
    _failed = true;
    // Kept in the object for an onError() that comes later; a null message becomes an empty text.
    _errorText = message != nullptr ? message : "";
    ErrorCallback error = _errorCallback;
    FinalizeCallback finalize = _finalizeCallback;
    const std::string text = _errorText;
    if (error) error(text.c_str());
    if (finalize) finalize();
}

DeferredConsumer& DeferredConsumer::onSuccess(ConsumeCallback callback)
{
    _consumeCallback = std::move(callback);
    // Replays the stored tag if the broker's answer arrived before this callback was set.
    if (_done && !_failed && _consumeCallback) {
        ConsumeCallback call = _consumeCallback;
        const std::string tag = _consumerTag;
        call(tag);
    }
    return *this;
}

DeferredConsumer& DeferredConsumer::onReceived(MessageCallback callback)
{
    _messageCallback = std::move(callback);
    return *this;
}

void DeferredConsumer::reportConsumerTag(const std::string& tag)
{
    if (_done || _failed) return;
    _consumerTag = tag;
    ConsumeCallback consume = _consumeCallback;
    if (consume) {
        // The reference may point at a string that goes away inside the callback, so the callback
        // gets a local copy.
        const std::string copy = tag;
        // Deferred::reportSuccess runs the plain callbacks; the tag goes first.
        _done = true;
        SuccessCallback success = _successCallback;
        FinalizeCallback finalize = _finalizeCallback;
        consume(copy);
        if (success) success();
        if (finalize) finalize();
        return;
    }
    // Without a tag callback the base class does the whole job, including setting _done, which
    // must still be false here.
    Deferred::reportSuccess();
}

DeferredConsumer& DeferredConsumer::onDelivery(DeliveryCallback callback)
{
    _deliveryCallback = std::move(callback);
    return *this;
}

DeferredConsumer& DeferredConsumer::maxBodySize(uint64_t size)
{
    _bodyLimit = size;
    return *this;
}

DeferredConsumer& DeferredConsumer::onOversized(OversizedCallback callback)
{
    _oversizedCallback = std::move(callback);
    return *this;
}

// A delivery callback takes precedence over a message callback, and just one of them runs. With
// neither set the message is dropped here without a word to the broker.
void DeferredConsumer::reportMessage(Message& message, uint64_t deliveryTag, bool redelivered)
{
    if (_deliveryCallback) {
        DeliveryCallback call = _deliveryCallback;
        call(message, deliveryTag, redelivered);
        return;
    }
    MessageCallback call = _messageCallback;
    if (call) call(message, deliveryTag, redelivered);
}

// Passes on the size of the body but no content. Without a callback nothing happens here.
void DeferredConsumer::reportOversized(uint64_t deliveryTag, uint64_t bodySize, bool redelivered)
{
    OversizedCallback call = _oversizedCallback;
    if (call) call(deliveryTag, bodySize, redelivered);
}

// Unlike Deferred::onSuccess(), this setter and the next two do not replay: a callback set after
// its event has been reported is not called for it.
DeferredPublish& DeferredPublish::onAck(AckCallback callback)
{
    _ackCallback = std::move(callback);
    return *this;
}

DeferredPublish& DeferredPublish::onNack(NackCallback callback)
{
    _nackCallback = std::move(callback);
    return *this;
}

DeferredPublish& DeferredPublish::onLost(LostCallback callback)
{
    _lostCallback = std::move(callback);
    return *this;
}

DeferredPublish& DeferredPublish::onError(ErrorCallback callback)
{
    // The deferred may be destroyed inside the callback (its wrapper closed):
    // only locals are used once it runs.
    Deferred::onError(std::move(callback));
    return *this;
}

// Both a loss and the failure after it can get here, and the flag lets the callback run once. This
// reads members after an earlier callback has run, so whoever reports must keep the object alive
// until the report method returns.
void DeferredPublish::finalizeOnce()
{
    if (_finalized) return;
    _finalized = true;
    FinalizeCallback finalize = _finalizeCallback;
    if (finalize) finalize();
}

void DeferredPublish::reportAck()
{
    if (_done || _failed) return;
    _done = true;
    AckCallback ack = _ackCallback;
    if (ack) ack();
    finalizeOnce();
}

void DeferredPublish::reportNack()
{
    // A nack leaves _done unset, because it is not the end: an ack, a loss or a failure may still
    // follow, and finalizing waits for that. A second nack calls the callback again.
    if (_done || _failed) return;
    _nacked = true;
    NackCallback nack = _nackCallback;
    if (nack) nack();
}

void DeferredPublish::reportLost()
{
    if (_done || _failed) return;
    _done = true;
    _lost = true;
    LostCallback lost = _lostCallback;
    if (lost) lost();
    // After a nack the loss is the end; after a channel failure the failure
    // report follows and finalizes.
    if (_nacked) finalizeOnce();
}

void DeferredPublish::reportFailure(const char* message)
{
    // A lost message may still fail, while an acknowledged one may not. After a loss, _done and
    // _lost are both true and the report passes; after an ack _lost is false and it stops here.
    // For nack, loss, failure the loss has already finalized, so just the error callback runs.
    if (_failed || (_done && !_lost)) return;
    _failed = true;
    _done = true;
    _errorText = message != nullptr ? message : "";
    ErrorCallback error = _errorCallback;
    const std::string text = _errorText;
    if (error) error(text.c_str());
    finalizeOnce();
}

}  // namespace AMQP
