#pragma once
// What the reader core's tests share: the driver over FakePcsc and a
// HostDouble, and reader objects that close through the driver.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_pcsc.h"
#include "pcsc_driver.h"
#include "support/host_double.h"

class ReaderCoreTest : public ::testing::Test {
protected:
    struct CloseReader {
        VXRDR_driver* driver;
        void operator()(VXRDR_reader* reader) const { driver->close_reader(reader); }
    };
    using Reader = std::unique_ptr<VXRDR_reader, CloseReader>;

    Reader open(const std::string& name = "Fake PCD 0") {
        return Reader(driver_.open_reader(name.c_str()), CloseReader{&driver_});
    }

    // A card in the one reader and an open transaction on it.
    Reader open_with_transaction(Bytes atr = {0x3B, 0x02, 0x14, 0x50}) {
        pcsc_.insert_card(std::move(atr));
        Reader reader = open();
        reader->begin_transaction();
        return reader;
    }

    FakePcsc pcsc_;
    HostDouble host_;
    VXRDR_pcsc_driver driver_{&host_, pcsc_};
};
