/*
 * Collects a request body in one string that keeps jsonScanPadding bytes spare behind the text.
 * init() checks the declared length, makeRoom() secures capacity before bytes are appended, and
 * finish() guarantees the padding at the end.
 */
#include "PaddedStringBody.h"

#include "BodyBuffers.h"
#include "JsonCodec.h"

#include <algorithm>
#include <utility>

namespace pexolin {

namespace http = boost::beast::http;

void PaddedStringBody::reader::init(boost::optional<std::uint64_t> const& length, boost::beast::error_code& ec)
{
    if (length && *length > m_body.max_size() - jsonScanPadding) {
        ec = http::error::buffer_overflow;
        return;
    }
    if (length)
        m_declared = static_cast<std::size_t>(*length);
    ec = {};
}

bool PaddedStringBody::reader::makeRoom(std::size_t extra, boost::beast::error_code& ec)
{
    auto const size = m_body.size();
    // Subtracting from the limit, rather than adding to `size`, keeps a huge `extra` from wrapping
    // around.
    if (extra > m_body.max_size() - jsonScanPadding - size) {
        ec = http::error::buffer_overflow;
        return false;
    }
    if (size + extra + jsonScanPadding > m_body.capacity())
        grow(size + extra);
    return true;
}

void PaddedStringBody::reader::finish(boost::beast::error_code& ec)
{
    // Usually free: geometric growth leaves room for the padding.
    m_body.reserve(m_body.size() + jsonScanPadding);
    ec = {};
}

void PaddedStringBody::reader::grow(std::size_t needed)
{
    // The declared length only decides which spare is asked for: with 8000 bytes needed and 100000
    // declared, it must hold 100000 plus padding. Otherwise the fallback below at least doubles
    // the capacity.
    std::size_t const whole = std::max(needed, m_declared) + jsonScanPadding;
    std::string spare = BodyBuffers::process().take(whole);
    if (spare.capacity() >= whole) {
        spare.append(m_body);
        BodyBuffers::process().give(std::exchange(m_body, std::move(spare)));
        return;
    }
    m_body.reserve(std::max(needed + jsonScanPadding, 2 * m_body.capacity()));
}

}
