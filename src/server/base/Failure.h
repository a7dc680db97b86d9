#pragma once

#include "DeviceError.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pexolin {

// What went wrong, for a person to read: a message with an optional cause.
// Only the outermost message is ever shown to a client or logged as the
// reason; causes are kept for diagnosis and never appended. A failure whose
// kind decides what happens next is a DeviceError instead.
struct Failure {
    std::string message;
    std::shared_ptr<Failure const> cause;

    Failure() = default;
    explicit Failure(std::string message_)
        : message(std::move(message_))
    {
    }
    Failure(std::string message_, Failure cause_)
        : message(std::move(message_))
        , cause(std::make_shared<Failure const>(std::move(cause_)))
    {
    }

    // A DeviceError that becomes a job's failure directly shows its display text.
    static Failure from(DeviceError const& error) { return Failure(error.display()); }

    // Adds context around a lower failure; the new message hides the old one.
    static Failure wrap(std::string message, DeviceError const& cause) { return Failure(std::move(message), from(cause)); }

    // What a job that could not open its printer says, the transport's error
    // kept as the cause: "Failed to open USB driver", "… network driver".
    static Failure openingDriver(std::string_view driver, DeviceError const& cause) { return wrap(openingDriverText(driver), cause); }
    static std::string openingDriverText(std::string_view driver) { return "Failed to open " + std::string(driver) + " driver"; }
};

}
