/*
 * Feeds hand-built descriptor bytes to the configuration walk, the configuration summary and the
 * device descriptor parser. One configuration with two interfaces is the base; cut() and with()
 * turn copies of it into damaged ones, and tables pair each with the expected result. A damaged
 * configuration yields what came before the damage, while a damaged device descriptor yields
 * nothing at all.
 */
#include "UsbDescriptors.h"

#include "ByteVector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pexolin;

namespace {

using pexolin::ByteVector;

// A configuration of two interfaces, the second with two alternate settings,
// and a class-specific descriptor between them.
ByteVector const twoInterfaces {
    9, 2, 46, 0, 2, 1, 0, 0xC0, 50, // configuration 1, 46 bytes
    9, 4, 0, 0, 2, 7, 1, 2, 0,      // interface 0: printer
    7, 5, 0x01, 2, 64, 0, 0,        // bulk OUT 0x01
    5, 0x24, 1, 2, 3,               // class-specific
    9, 4, 1, 0, 0, 0xFF, 0, 0, 0,   // interface 1: vendor class
    9, 4, 1, 1, 0, 0x0A, 0, 0, 0,   // interface 1, alternate 1: CDC data
};

// Works on a copy, so the shared bytes stay whole. The descriptors in twoInterfaces start at
// offsets 0, 9, 18, 25, 30 and 39: a cut to 45 leaves six of the last one's nine bytes, a cut to
// 40 only its length byte.
ByteVector cut(ByteVector bytes, std::size_t size)
{
    bytes.resize(size);
    return bytes;
}

// The offset is not checked and has to lie inside bytes. Offset 25 is the length byte of the
// class-specific descriptor, so a 0 there stops the walk after three descriptors.
ByteVector with(ByteVector bytes, std::size_t at, std::uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

}

TEST(UsbDescriptors, WalkStopsAtTheFirstDescriptorThatCannotBeBelieved)
{
    struct Case {
        char const* name;
        ByteVector config;
        std::vector<std::uint8_t> types; // of the descriptors walked
        std::vector<std::size_t> lengths;
    } const cases[] = {
        { "whole configuration", twoInterfaces, { 2, 4, 5, 0x24, 4, 4 }, { 9, 9, 7, 5, 9, 9 } },
        { "last descriptor cut short", cut(twoInterfaces, 45), { 2, 4, 5, 0x24, 4 }, { 9, 9, 7, 5, 9 } },
        { "only a length byte left", cut(twoInterfaces, 40), { 2, 4, 5, 0x24, 4 }, { 9, 9, 7, 5, 9 } },
        { "zero length", with(twoInterfaces, 25, 0), { 2, 4, 5 }, { 9, 9, 7 } },
        { "length one", with(twoInterfaces, 25, 1), { 2, 4, 5 }, { 9, 9, 7 } },
        { "length past the end", with(twoInterfaces, 9, 200), { 2 }, { 9 } },
        { "header cut short", cut(twoInterfaces, 5), {}, {} },
        { "empty", {}, {}, {} },
    };
    for (auto const& c : cases) {
        auto const walked = configurationDescriptors(c.config);
        std::vector<std::uint8_t> types;
        std::vector<std::size_t> lengths;
        for (auto const& descriptor : walked) {
            types.push_back(descriptor.type);
            lengths.push_back(descriptor.bytes.size());
            // Both checks rely on a descriptor having at least two bytes. A stated length of 0 or
            // 1 therefore has to end the walk, and a step of zero would never move it on.
            EXPECT_EQ(descriptor.bytes[0], descriptor.bytes.size()) << c.name;
            EXPECT_EQ(descriptor.bytes[1], descriptor.type) << c.name;
        }
        EXPECT_EQ(types, c.types) << c.name;
        EXPECT_EQ(lengths, c.lengths) << c.name;
    }
}

TEST(UsbDescriptors, SummaryListsEachInterfaceOnceWithTheClassOfEveryAlternate)
{
    struct Interface {
        int number;
        std::vector<std::uint8_t> classes;
        bool operator==(Interface const&) const = default;
    };
    struct Case {
        char const* name;
        ByteVector config;
        int value;
        // Classes stand in descriptor order, one for each alternate setting. Interface 1 gets 0xFF
        // from setting 0 and 0x0A from setting 1; a cut to 44 leaves five bytes of the last
        // descriptor, so 0x0A is gone.
        std::vector<Interface> interfaces;
    } const cases[] = {
        { "two interfaces", twoInterfaces, 1, { { 0, { 7 } }, { 1, { 0xFF, 0x0A } } } },
        { "second alternate cut off", cut(twoInterfaces, 44), 1, { { 0, { 7 } }, { 1, { 0xFF } } } },
        // An interface descriptor shorter than its nine bytes says nothing.
        { "short interface descriptor", ByteVector { 9, 2, 16, 0, 1, 3, 0, 0xC0, 50, 7, 4, 0, 0, 2, 7, 1 }, 3, {} },
        { "header alone", cut(twoInterfaces, 9), 1, {} },
        { "no header", {}, 0, {} },
    };
    for (auto const& c : cases) {
        auto const summary = summarizeConfiguration(c.config);
        std::vector<Interface> interfaces;
        for (auto const& interface : summary.interfaces)
            interfaces.push_back({ interface.number, interface.alternateClasses });
        EXPECT_EQ(summary.value, c.value) << c.name;
        EXPECT_EQ(interfaces, c.interfaces) << c.name;
    }
}

TEST(UsbDescriptors, DeviceDescriptorNeedsItsWholeEighteenBytes)
{
    ByteVector const printer {
        18, 1, 0x00, 0x02, // USB 2.0
        0, 0, 0, 64,       // class per interface, packet size 64
        0xB8, 0x04,        // vendor 0x04B8
        0x15, 0x0E,        // product 0x0E15
        0x00, 0x01,        // release 1.00
        1, 2, 3,           // manufacturer, product, serial number strings
        1,                 // one configuration
    };
    auto const parsed = parseDeviceDescriptor(printer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->vendorId, 0x04B8);
    EXPECT_EQ(parsed->productId, 0x0E15);
    EXPECT_EQ(parsed->deviceClass, 0);
    EXPECT_EQ(parsed->manufacturerIndex, 1);
    EXPECT_EQ(parsed->productIndex, 2);
    EXPECT_EQ(parsed->serialNumberIndex, 3);

    // The length byte still says 18, so the refusal comes from the bytes really present, even
    // though the one cut off is only the number of configurations.
    EXPECT_FALSE(parseDeviceDescriptor(cut(printer, 17)));
    EXPECT_FALSE(parseDeviceDescriptor(with(printer, 1, 2))); // a configuration descriptor
    EXPECT_FALSE(parseDeviceDescriptor({}));
}
