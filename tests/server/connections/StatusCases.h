#pragma once

// Status bytes and the status each stands for, shared by the tests of every
// transport that reads them.

#include "PrinterStatus.h"

#include "ByteVector.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace pexolin::test {

inline ByteVector join(ByteVector a, ByteVector const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Answers with only the fixed bits set (bits 1 and 4): online, drawer pin low,
// cover closed, paper present, no error.
inline constexpr std::uint8_t idle = 0x12;

// An automatic status block: header 0x10 (fixed bits only) and three data bytes.
inline ByteVector const statusBlock { 0x10, 0x00, 0x0C, 0x00 };

inline PrinterStatus nominal()
{
    return { .online = true, .coverOpen = false, .paper = PaperLevel::Ok, .error = std::nullopt, .drawerSensor = DrawerSensor::Low };
}

struct StatusCase {
    char const* name;
    std::array<std::uint8_t, 4> answers; // to DLE EOT 1, 2, 3, 4
    PrinterStatus expected;
};

// One field at a time, from the bits each answer carries.
inline std::vector<StatusCase> statusCases()
{
    auto with = [](auto change) {
        PrinterStatus status = nominal();
        change(status);
        return status;
    };
    return {
        { "idle", { idle, idle, idle, idle }, nominal() },
        { "offline (n=1 bit 3)", { 0x1A, idle, idle, idle }, with([](auto& s) { s.online = false; }) },
        { "drawer pin 3 high (n=1 bit 2)", { 0x16, idle, idle, idle }, with([](auto& s) { s.drawerSensor = DrawerSensor::High; }) },
        { "cover open (n=2 bit 2)", { 0x1A, 0x16, idle, idle }, with([](auto& s) {
             s.online = false;
             s.coverOpen = true;
         }) },
        { "paper near end, both bits (n=4 bits 2, 3)", { idle, idle, idle, 0x1E }, with([](auto& s) { s.paper = PaperLevel::NearEnd; }) },
        { "paper near end, one bit", { idle, idle, idle, 0x16 }, with([](auto& s) { s.paper = PaperLevel::NearEnd; }) },
        { "paper out (n=4 bits 5, 6)", { idle, idle, idle, 0x72 }, with([](auto& s) { s.paper = PaperLevel::Out; }) },
        { "paper out wins over near end", { idle, idle, idle, 0x7E }, with([](auto& s) { s.paper = PaperLevel::Out; }) },
        { "stopped by paper end (n=2 bit 5)", { 0x1A, 0x32, idle, idle }, with([](auto& s) {
             s.online = false;
             s.paper = PaperLevel::Out;
         }) },
        { "mechanical error (n=3 bit 2)", { 0x1A, 0x52, 0x16, idle }, with([](auto& s) {
             s.online = false;
             s.error = PrinterErrorCause::Mechanical;
         }) },
        { "autocutter error (n=3 bit 3)", { 0x1A, 0x52, 0x1A, idle }, with([](auto& s) {
             s.online = false;
             s.error = PrinterErrorCause::Autocutter;
         }) },
        { "unrecoverable error (n=3 bit 5)", { 0x1A, 0x52, 0x32, idle }, with([](auto& s) {
             s.online = false;
             s.error = PrinterErrorCause::Unrecoverable;
         }) },
        { "auto-recoverable error (n=3 bit 6)", { 0x1A, 0x52, 0x52, idle }, with([](auto& s) {
             s.online = false;
             s.error = PrinterErrorCause::AutoRecoverable;
         }) },
        { "several causes: the most serious", { 0x1A, 0x52, 0x7E, idle }, with([](auto& s) {
             s.online = false;
             s.error = PrinterErrorCause::Unrecoverable;
         }) },
        { "autocutter before auto-recoverable", { 0x1A, 0x52, 0x5A, idle }, with([](auto& s) {
             s.online = false;
             s.error = PrinterErrorCause::Autocutter;
         }) },
    };
}

// DLE EOT 1 .. DLE EOT count, as sent.
inline ByteVector queries(int count)
{
    ByteVector bytes;
    for (int n = 1; n <= count; ++n)
        bytes.insert(bytes.end(), { 0x10, 0x04, static_cast<std::uint8_t>(n) }); // DLE EOT n
    return bytes;
}

}
