#pragma once

// The fixture of tests that drive the real libusb against emulated printers:
// each test gets a fresh bed, and every test skips when the process does not
// run under umockdev-wrapper. Link pexolin_fake_usb_printer.

#include "FakeUsbPrinter.h"

#include <gtest/gtest.h>

#include <memory>

namespace pexolin::test {

class UsbBedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!FakeUsbBed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
        m_bed = std::make_unique<FakeUsbBed>();
    }
    FakeUsbBed& bed() { return *m_bed; }

private:
    std::unique_ptr<FakeUsbBed> m_bed;
};

}
