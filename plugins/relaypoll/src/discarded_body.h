// A message body that the HTTP parser reads to its end and throws away as it
// goes: only its length is kept. For answers whose body the poller does not
// use (a deletion's, an error status's), which are read up to the end that
// their framing gives, or as far as they come.
#pragma once

#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

struct DiscardedBody
{
    struct value_type
    {
        // Bytes of the body read so far. Set here: a message whose body ends
        // before its first byte never has its reader's init() called.
        std::uint64_t length = 0;
    };

    class reader
    {
    public:
        template<bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body): body(body)
        {
        }

        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) { error = {}; }

        template<class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& error)
        {
            const std::size_t size = boost::asio::buffer_size(buffers);
            body.length += size;
            error = {};
            return size;
        }

        void finish(boost::system::error_code& error) { error = {}; }

    private:
        value_type& body;
    };
};

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
