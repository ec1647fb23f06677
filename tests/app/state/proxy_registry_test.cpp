/*
 * Checks how proxy_key turns a provider id into a key: spellings that differ only in ASCII case or
 * surrounding white space must give the same one.
 */
#include "app/state/proxy_registry.hpp"

#include <gtest/gtest.h>

namespace proxy_registry_test {

const std::string kLowerId = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kMixedId = "00112233445566778899AaBbCcDdEeFf00112233445566778899AABBCCDDEEFF";

TEST(ProxyKey, EntityIdsAreLoweredAndOtherTextsTrimmedAndLowered) {
  struct Case {
    std::string provider_id;
    std::string key;
  };
  // Without its first digit the id has 63 characters and counts as plain text, which is still
  // trimmed and lowered. Ä keeps its capital.
  const Case cases[] = {
      {kLowerId, kLowerId},
      {kMixedId, kLowerId},
      {" \t" + kMixedId + "\u3000", kLowerId},
      // Not an entity id: trimmed (Unicode white space too), ASCII capitals lowered, the rest kept.
      {"  Provider-ÄB \n", "provider-Äb"},
      {"\u00a0" + kMixedId.substr(1) + " ", kLowerId.substr(1)},
      {"G" + kMixedId.substr(1), "g" + kLowerId.substr(1)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(app::state::proxy_key(c.provider_id), c.key) << c.provider_id;
}

}  // namespace proxy_registry_test
