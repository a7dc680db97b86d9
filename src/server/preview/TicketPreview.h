#pragma once

#include "EscPosInterpreter.h"
#include "Failure.h"
#include "TicketElements.h"
#include "TicketImageMap.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace pexolin {

struct PreviewFailure {
    enum class Stage : std::uint8_t {
        // The ticket could not be built; a print would have failed the same way.
        Render,
        // The bytes were built but cannot be drawn; a printer would get them.
        Draw,
    };
    Stage stage;
    std::string message;
};

// The PNG of a ticket exactly as the renderer would print it: the elements go
// through renderTicket into memory, and those bytes are drawn. Blocking (a
// millisecond or so for a text ticket); any thread.
std::expected<std::vector<std::uint8_t>, PreviewFailure> previewTicket(
    std::vector<TicketElement> const& elements, TicketImageMap images, std::uint64_t maxLength, PaperWidth paper);

// The PNG of bytes a printer received.
std::expected<std::vector<std::uint8_t>, Failure> previewBytes(std::span<std::uint8_t const> bytes, PaperWidth paper);

}
