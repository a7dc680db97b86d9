#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace pexolin {

// A request body that leaves room after its text for the JSON reader to
// parse it in place, so a body of many megabytes is held once, not twice.
// Its memory comes from, and goes back to, the process's spare body buffers.
struct PaddedStringBody {
    using value_type = std::string;

    class reader {
    public:
        template<bool isRequest, class Fields>
        explicit reader(boost::beast::http::header<isRequest, Fields>&, value_type& body)
            : m_body(body)
        {
        }

        // The declared length is not reserved up front: a client that
        // announces 64 MiB and sends nothing must not pin 64 MiB. Memory comes
        // as bytes arrive, from a spare buffer when there is one.
        void init(boost::optional<std::uint64_t> const& length, boost::beast::error_code& ec);

        template<class ConstBufferSequence>
        std::size_t put(ConstBufferSequence const& buffers, boost::beast::error_code& ec)
        {
            auto const extra = boost::beast::buffer_bytes(buffers);
            if (!makeRoom(extra, ec))
                return 0;
            auto const size = m_body.size();
            m_body.resize(size + extra);
            char* destination = m_body.data() + size;
            for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
                std::memcpy(destination, buffer.data(), buffer.size());
                destination += buffer.size();
            }
            ec = {};
            return extra;
        }

        void finish(boost::beast::error_code& ec);

    private:
        // Capacity for `extra` more bytes and the padding; false (with
        // buffer_overflow) when the string cannot hold that much.
        bool makeRoom(std::size_t extra, boost::beast::error_code& ec);
        void grow(std::size_t needed);

        value_type& m_body;
        std::size_t m_declared { 0 };
    };
};

}
