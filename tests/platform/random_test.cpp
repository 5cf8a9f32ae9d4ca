// The system's random source fills the whole buffer, differently each time.

#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmarin::platform {
namespace {

TEST(RandomBytes, FillsEveryByteAnew) {
  EXPECT_TRUE(RandomBytes({}));
  for (std::size_t size : {32u, 4096u, 1u << 20}) {
    std::vector<std::uint8_t> a(size, 0), b(size, 0);
    ASSERT_TRUE(RandomBytes(a)) << size;
    ASSERT_TRUE(RandomBytes(b)) << size;
    EXPECT_NE(a, b) << size;
    // No run of 32 untouched bytes at the end: the whole buffer was written.
    EXPECT_FALSE(std::all_of(a.end() - 32, a.end(), [](std::uint8_t x) { return x == 0; })) << size;
  }
}

}  // namespace
}  // namespace velmarin::platform
