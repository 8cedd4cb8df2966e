#include "link/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fixtures/pty.h"

TEST(Crc, CheckValueOfTheNineDigits)
{
    const char* digits = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x6F91);
}
