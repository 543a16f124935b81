// The asset lookup of the page's origin and the embedded table itself.
#include <gtest/gtest.h>

#include <string>

#include "shell/assets.hpp"

namespace lumivex::shell {
namespace {

// C++ has no arrays of length zero, hence the single byte. The table's rows are compared by key
// and not decompressed.
constexpr std::uint8_t NO_BYTES[] = {0};
// Each entry is there for a lookup rule: "/docs.html" and "/guide/index.html" have no entry under
// the shorter path that the cases ask for.
const Asset TABLE[] = {
    {"/index.html", NO_BYTES},
    {"/bundle.js", NO_BYTES},
    {"/docs.html", NO_BYTES},
    {"/guide/index.html", NO_BYTES},
    {"/a b.js", NO_BYTES},
};

struct LookupCase {
  const char* name;
  const char* uri;
  const char* served;
};

class AssetLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, ServesTheEntryOfTheRules) {
  const Asset* asset = find_asset(TABLE, request_path(GetParam().uri));
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->key, GetParam().served);
}

// The path loses its query, fragment and trailing slash and is unescaped before the lookup. An
// exact key is served as it is; "/docs" has none and reaches "/docs.html", and "/guide" reaches
// "/guide/index.html". A path that matches nothing, such as "/nothing.png", gets the start page
// and not a null pointer.
INSTANTIATE_TEST_SUITE_P(
    Paths, AssetLookup,
    testing::Values(LookupCase{"origin", "lumivex://app.localhost", "/index.html"},
                    LookupCase{"root", "lumivex://app.localhost/", "/index.html"},
                    LookupCase{"exact", "lumivex://app.localhost/bundle.js", "/bundle.js"},
                    LookupCase{"query", "lumivex://app.localhost/bundle.js?v=3", "/bundle.js"},
                    LookupCase{"fragment", "lumivex://app.localhost/bundle.js#top", "/bundle.js"},
                    LookupCase{"trailing_slash", "lumivex://app.localhost/bundle.js/", "/bundle.js"},
                    LookupCase{"html_suffix", "lumivex://app.localhost/docs", "/docs.html"},
                    LookupCase{"folder_index", "lumivex://app.localhost/guide", "/guide/index.html"},
                    LookupCase{"folder_slash", "lumivex://app.localhost/guide/", "/guide/index.html"},
                    LookupCase{"escaped", "lumivex://app.localhost/a%20b.js", "/a b.js"},
                    LookupCase{"missing", "lumivex://app.localhost/nothing.png", "/index.html"},
                    LookupCase{"bare_path", "/bundle.js", "/bundle.js"}),
    [](const auto& info) { return std::string(info.param.name); });

// An escape needs two hex digits, so "100%", "%zz" and "%4" stay as written. UTF-8 is checked
// after decoding: the lone byte FF becomes one replacement character, and the two bytes left of a
// three-byte character become one each.
TEST(PercentDecode, KeepsInvalidEscapesAndReplacesBrokenUtf8) {
  EXPECT_EQ(percent_decode("%e7%82%b9"), "点");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%ff.js"), "\xef\xbf\xbd.js");
  EXPECT_EQ(percent_decode("%e7%82"), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/bundle.js"), "text/javascript");
  EXPECT_EQ(content_type("/worker.js"), "text/javascript");
  EXPECT_EQ(content_type("/laz-perf.wasm"), "application/wasm");
  EXPECT_EQ(content_type("/data.bin"), "application/octet-stream");
}

TEST(EmbeddedAssets, HoldTheFourFilesCompressed) {
  for (const char* key : {"/index.html", "/bundle.js", "/worker.js", "/laz-perf.wasm"}) {
    const Asset* asset = find_asset(embedded_assets(), key);
    ASSERT_NE(asset, nullptr) << key;
    // A missing key can come back as the "/index.html" entry, so a pointer that is not null does
    // not prove that the file is embedded; the key has to match too.
    ASSERT_EQ(asset->key, key);
    const auto bytes = decompress(*asset);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_LT(asset->compressed.size(), bytes->size()) << key;
  }
  const auto page = decompress(*find_asset(embedded_assets(), "/index.html"));
  EXPECT_NE(page->find("<title>Lumivex</title>"), std::string::npos);
  const auto wasm = decompress(*find_asset(embedded_assets(), "/laz-perf.wasm"));
  // The length is given because the WebAssembly magic starts with a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(wasm->substr(0, 4), std::string("\0asm", 4));
}

// Half of a real stream starts correctly but lacks its end, so decompress has to report failure
// and not hand back the part it could read.
TEST(Decompress, RefusesADamagedStream) {
  const Asset* page = find_asset(embedded_assets(), "/index.html");
  const Asset truncated{"/index.html", page->compressed.first(page->compressed.size() / 2)};
  EXPECT_FALSE(decompress(truncated).has_value());
}

}  // namespace
}  // namespace lumivex::shell
