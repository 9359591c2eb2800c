#include "curl_library.h"

#include <gtest/gtest.h>

namespace zelvorin::platform {
namespace {

TEST(CurlLibraryTest, LoadsOnlyALibcurlWithEveryOptionTheClientSets) {
  struct Case {
    unsigned version_num;
    bool supported;
  };
  const Case cases[] = {
      {0x074D00, false},            // 7.77.0
      {0x075400, false},            // 7.84.0
      {0x07540F, false},            // 7.84.15, were there one
      {0x075500, true},             // 7.85.0, the first with CURLOPT_PROTOCOLS_STR
      {0x075801, true},             // 7.88.1
      {0x080000, true},             // 8.0.0
      {LIBCURL_VERSION_NUM, true},  // The one this build is made against.
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_supported_curl_version(c.version_num), c.supported) << std::hex << c.version_num;
  }
  // And the one installed here loads.
  const Result<const CurlLibrary*> loaded = curl_library();
  EXPECT_TRUE(loaded) << loaded.error().display();
}

}  // namespace
}  // namespace zelvorin::platform
