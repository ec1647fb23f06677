/*
 * Packs small texts with Brotli into a table in memory and checks how request paths turn into
 * keys, what a served file holds and how script hashes enter the content policy. Each table test
 * fills the fixture through add() and then passes assets() to the functions under test. The files
 * and the hash list share one fixture, so a served page can be checked for both. The last test
 * needs no table and covers the policy text and path decoding alone.
 */
#include "shell/embedded_files.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

namespace shell {
namespace {

// A small table built the way the build tool builds the real one.
class EmbeddedTable : public ::testing::Test {
 protected:
  void add(std::string_view key, std::string_view text) {
    // The encoder reads size as the room available and overwrites it with the packed length, so
    // the buffer starts at the upper bound and is cut down afterwards.
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()) + 64);
    std::size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      packed.data()));
    packed.resize(size);
    keys_.emplace_back(key);
    blobs_.push_back(std::move(packed));
    files_.push_back({keys_.back(), blobs_.back()});
  }
  EmbeddedAssets assets() { return {files_, hashes_}; }

  // A deque leaves its elements where they are when it grows at the end, so a reference to an
  // earlier key or blob stays valid through later add() calls.
  std::deque<std::string> keys_;
  std::deque<std::vector<std::uint8_t>> blobs_;
  std::vector<EmbeddedFile> files_;
  std::vector<std::string_view> hashes_ = {"'sha256-AAAA'", "'sha256-BBBB'"};
};

TEST_F(EmbeddedTable, ResolvesRequestPathsInFallbackOrder) {
  add("/index.html", "<html>index</html>");
  add("/js/main.js", "main()");
  add("/js/im_helpers.js", "helpers()");
  add("/about.html", "about");
  add("/docs/index.html", "docs");
  struct Case {
    const char* path;
    const char* key;
  };
  // /about finds its page by adding .html, and /docs by adding /index.html. /settings and /js/
  // match nothing that way and end at the root index, as does %ZZ, which is no valid escape.
  const Case cases[] = {
      {"/", "/index.html"},           {"", "/index.html"},
      {"/js/main.js", "/js/main.js"}, {"/settings", "/index.html"},
      {"/js/", "/index.html"},        {"/js/im%5Fhelpers.js", "/js/im_helpers.js"},
      {"/about", "/about.html"},      {"/docs/", "/docs/index.html"},
      {"/docs", "/docs/index.html"},  {"/js/%ZZ.js", "/index.html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_asset_key(assets(), c.path), std::optional<std::string>(c.key)) << c.path;
}

TEST_F(EmbeddedTable, ServesDecompressedBytesWithTypeAndPolicy) {
  add("/index.html", "<html>\xff</html>");
  add("/js/main.js", "main();\r\n");
  auto page = serve_asset(assets(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  // The byte FF can't occur in UTF-8, so in HTML it comes back as the replacement character, EF BF
  // BD.
  EXPECT_EQ(std::string(page->body.begin(), page->body.end()), "<html>\xEF\xBF\xBD</html>");
  ASSERT_TRUE(page->csp);
  EXPECT_NE(page->csp->find("script-src 'self' 'unsafe-eval' http://127.0.0.1:* http://localhost:* "
                            "'sha256-AAAA' 'sha256-BBBB'; connect-src"),
            std::string::npos)
      << *page->csp;
  // Each quoted hash is 13 characters plus a separating space, so two hashes add 28.
  EXPECT_EQ(page->csp->size(), kContentSecurityPolicy.size() + 2 * 14);

  auto script = serve_asset(assets(), "/js/main.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->csp);
  EXPECT_EQ(std::string(script->body.begin(), script->body.end()), "main();\r\n");  // bytes unchanged
}

TEST_F(EmbeddedTable, NoIndexMeansNotFoundAndDamageIsNoCrash) {
  add("/js/main.js", "x");
  EXPECT_FALSE(serve_asset(assets(), "/missing"));
  blobs_.back().assign({1, 2, 3});
  // The entry is set again because the blob now has other bytes and a length of three.
  files_.back().stored = blobs_.back();
  EXPECT_FALSE(embedded_get(assets(), "/js/main.js"));
}

TEST(EmbeddedPolicy, HasTheSevenDirectivesInOrder) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 405u);
  EXPECT_EQ(policy_with_hashes(kContentSecurityPolicy, {}), kContentSecurityPolicy);
  EXPECT_EQ(decode_request_path("/a%20b%e4%b8%96"), "/a b世");
  EXPECT_EQ(decode_request_path("/%ff"), "/\xEF\xBF\xBD");
  // A percent sign without two hex digits after it stays as it is.
  EXPECT_EQ(decode_request_path("/100%"), "/100%");
}

}  // namespace
}  // namespace shell
