#pragma once

#include <string>
#include <utility>

namespace pexolin {

// The error of every sink and transport operation. Only its display text
// ever reaches a client, so the message must read well after the kind's prefix.
struct DeviceError {
    enum class Kind {
        Io,
        Input,
        InvalidResponse,
        // The printer stopped taking bytes: the message says so in full, for
        // the person at the till, without a technical prefix.
        Stalled,
    };

    Kind kind { Kind::Io };
    std::string message;

    static DeviceError io(std::string message) { return { Kind::Io, std::move(message) }; }
    static DeviceError input(std::string message) { return { Kind::Input, std::move(message) }; }
    static DeviceError invalidResponse(std::string message) { return { Kind::InvalidResponse, std::move(message) }; }
    static DeviceError stalled(std::string message) { return { Kind::Stalled, std::move(message) }; }

    std::string display() const
    {
        switch (kind) {
        case Kind::Io:
            return "IO error: " + message;
        case Kind::Input:
            return "Input error: " + message;
        case Kind::InvalidResponse:
            return "Invalid response: " + message;
        case Kind::Stalled:
            return message;
        }
        return message;
    }

    bool operator==(DeviceError const&) const = default;
};

}
