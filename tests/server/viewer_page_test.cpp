// The dashboard page and its asset table as the build compiled them: every file the page loads
// is in the table, whole and with the type of its name; nothing else is found; and the page
// sends no request off its own origin (no outside address in a src, href or import, and an
// import map that points only into the table).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drovi/server/viewer_page.h"

namespace drovi {
namespace {

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The type the server must send for a vendored file, by its name.
std::string_view expectedAssetType(std::string_view path) {
  if (endsWith(path, ".js")) return "text/javascript; charset=utf-8";
  if (endsWith(path, ".json")) return "application/json; charset=utf-8";
  if (endsWith(path, "/LICENSE")) return "text/plain; charset=utf-8";
  return "";
}

TEST(ViewerPageAssetTable, EveryEntryIsFoundByItsPathWholeAndWithTheTypeOfItsName) {
  const auto assets = viewerPageAssets();
  ASSERT_FALSE(assets.empty());
  std::string_view previous;
  for (const ViewerPageAsset& asset : assets) {
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_EQ(viewerPageAsset(asset.path), &asset);
    EXPECT_GT(asset.path, previous) << "the table is sorted by path, without repeats";
    previous = asset.path;
    EXPECT_TRUE(asset.path.starts_with("/vendor/"));
    EXPECT_EQ(asset.path.find(".."), std::string_view::npos);
    EXPECT_EQ(asset.path.find("//"), std::string_view::npos);
    EXPECT_EQ(asset.contentType, expectedAssetType(asset.path));
    EXPECT_FALSE(asset.body.empty());
    if (endsWith(asset.path, ".json")) {
      EXPECT_TRUE(nlohmann::json::accept(asset.body.begin(), asset.body.end())) << "the file is cut or damaged";
    }
    if (endsWith(asset.path, ".js")) {
      EXPECT_NE(asset.body.find("export"), std::string_view::npos) << "an ES module exports something";
    }
  }
}

TEST(ViewerPageAssetTable, HoldsTheLibrariesTheirImportsAndTheirLicences) {
  const std::vector<std::string_view> required = {
      "/vendor/three/build/three.module.js",
      "/vendor/three/examples/jsm/postprocessing/EffectComposer.js",
      "/vendor/three/examples/jsm/postprocessing/RenderPass.js",
      "/vendor/three/examples/jsm/postprocessing/UnrealBloomPass.js",
      "/vendor/three/examples/jsm/postprocessing/OutputPass.js",
      "/vendor/three/examples/jsm/renderers/CSS2DRenderer.js",
      "/vendor/three/examples/jsm/controls/OrbitControls.js",
      // what the effect composer and the passes import in turn
      "/vendor/three/examples/jsm/postprocessing/Pass.js",
      "/vendor/three/examples/jsm/postprocessing/ShaderPass.js",
      "/vendor/three/examples/jsm/postprocessing/MaskPass.js",
      "/vendor/three/examples/jsm/shaders/CopyShader.js",
      "/vendor/three/examples/jsm/shaders/LuminosityHighPassShader.js",
      "/vendor/three/examples/jsm/shaders/OutputShader.js",
      "/vendor/topojson-client/src/index.js",
      "/vendor/topojson-client/src/feature.js",
      "/vendor/topojson-client/src/mesh.js",
      "/vendor/topojson-client/src/stitch.js",
      "/vendor/world-atlas/countries-50m.json",
      "/vendor/three/LICENSE",
      "/vendor/topojson-client/LICENSE",
      "/vendor/world-atlas/LICENSE",
  };
  for (std::string_view path : required) {
    EXPECT_NE(viewerPageAsset(path), nullptr) << path;
  }
  const ViewerPageAsset* three = viewerPageAsset("/vendor/three/build/three.module.js");
  ASSERT_NE(three, nullptr);
  EXPECT_NE(three->body.find("const REVISION = '160';"), std::string_view::npos) << "three 0.160.0, as pinned";
  EXPECT_GT(three->body.size(), 1'000'000u) << "the whole module build, not a stub";
  const ViewerPageAsset* licence = viewerPageAsset("/vendor/three/LICENSE");
  ASSERT_NE(licence, nullptr);
  EXPECT_NE(licence->body.find("MIT"), std::string_view::npos);
}

TEST(ViewerPageAssetTable, FindsNothingForAPathNotExactlyInIt) {
  const std::vector<std::string_view> unknown = {
      "",
      "/",
      "/index.html",
      "/vendor/",
      "/vendor/three/",
      "vendor/three/LICENSE",
      "/vendor/three/LICENSE/",
      "/VENDOR/three/LICENSE",
      "/vendor/three/license",
      "/vendor/three/build/three.module.js?v=1",
      "/vendor/three/build/../build/three.module.js",
      "/vendor//three/build/three.module.js",
      "/vendor/three/build/three.module.min.js",
      "/vendor/three/package.json",
      "/vendor/world-atlas/countries-110m.json",
      "/vendor/../../etc/passwd",
      std::string_view("/vendor/three/LICENSE\0", 22),
  };
  for (std::string_view path : unknown) {
    EXPECT_EQ(viewerPageAsset(path), nullptr) << path;
  }
}

// ---- the page document --------------------------------------------------------------------

std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The quoted values written after `name` directly followed by "=" and a quote, as in an
// attribute (src="...") or a script assignment (el.src='...').
std::vector<std::string> quotedValuesAfter(std::string_view text, std::string_view name) {
  std::vector<std::string> values;
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const bool wordStart = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '-');
    auto next = at + name.size();
    if (!wordStart || next >= text.size() || text[next] != '=') continue;
    ++next;
    if (next >= text.size() || (text[next] != '"' && text[next] != '\'')) continue;
    const char quote = text[next];
    const auto end = text.find(quote, next + 1);
    if (end == std::string_view::npos) continue;
    values.emplace_back(text.substr(next + 1, end - next - 1));
  }
  return values;
}

// A reference the browser fetches from the page's own origin: a path on it, a fragment, or
// data the page holds itself.
bool staysOnOrigin(std::string_view reference) {
  if (reference.starts_with("//")) return false;
  if (reference.starts_with("data:") || reference.starts_with("blob:") || reference.starts_with("#")) return true;
  const auto colon = reference.find(':');
  const auto slash = reference.find('/');
  return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

TEST(ViewerPageDocument, IsOneWholeDocumentWithItsPartsInline) {
  const std::string_view page = viewerPage();
  EXPECT_TRUE(page.starts_with("<!doctype html>") || page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(countOf(page, "<title>Drovi HQ</title>"), 1u);
  EXPECT_EQ(countOf(page, "<!--@STYLE@-->"), 0u) << "the build filled the style marker";
  EXPECT_EQ(countOf(page, "<!--@SCRIPT@-->"), 0u) << "the build filled the script marker";
  EXPECT_EQ(countOf(page, "<style>"), 1u);
  EXPECT_EQ(countOf(page, "<script type=\"module\">"), 1u);
  EXPECT_EQ(countOf(page, "<script type=\"importmap\">"), 1u);
  EXPECT_EQ(page.find("<script src"), std::string_view::npos) << "every script is inline";
  EXPECT_NE(page.find("</html>"), std::string_view::npos);
}

TEST(ViewerPageDocument, SendsNoRequestOffItsOrigin) {
  const std::string_view page = viewerPage();

  // Every src, href, action and poster, in the markup or the script, stays on the origin.
  for (std::string_view name : {"src", "href", "action", "formaction", "poster", "srcset"}) {
    for (const std::string& value : quotedValuesAfter(page, name)) {
      EXPECT_TRUE(staysOnOrigin(value)) << name << "=" << value;
    }
  }
  // So does every url(...) of the style sheet.
  for (auto at = page.find("url("); at != std::string_view::npos; at = page.find("url(", at + 1)) {
    auto start = at + 4;
    while (start < page.size() && (page[start] == '"' || page[start] == '\'' || page[start] == ' ')) ++start;
    const auto end = page.find_first_of(")\"' ", start);
    const std::string_view value = page.substr(start, end == std::string_view::npos ? 0 : end - start);
    EXPECT_TRUE(staysOnOrigin(value)) << "url(" << value << ")";
  }
  // "http://" and "https://" appear only as text (a scheme the page tests for), never as an
  // address, except XML namespace names, which nothing fetches.
  for (std::string_view scheme : {"http://", "https://"}) {
    for (auto at = page.find(scheme); at != std::string_view::npos; at = page.find(scheme, at + 1)) {
      const auto rest = page.substr(at + scheme.size());
      const bool address = !rest.empty() && (std::isalnum(static_cast<unsigned char>(rest[0])) || rest[0] == '[');
      if (address) {
        EXPECT_TRUE(rest.starts_with("www.w3.org/")) << "an outside address in the page: " << page.substr(at, 60);
      }
    }
  }

  // The import map sends every name into the vendored files.
  const auto mapStart = page.find("<script type=\"importmap\">");
  ASSERT_NE(mapStart, std::string_view::npos);
  const auto bodyStart = mapStart + std::string_view("<script type=\"importmap\">").size();
  const auto mapEnd = page.find("</script>", bodyStart);
  ASSERT_NE(mapEnd, std::string_view::npos);
  const auto map = nlohmann::json::parse(page.substr(bodyStart, mapEnd - bodyStart));
  ASSERT_TRUE(map.contains("imports"));
  for (const auto& entry : map["imports"].items()) {
    const std::string target = entry.value().get<std::string>();
    SCOPED_TRACE(entry.key() + " -> " + target);
    EXPECT_TRUE(target.starts_with("/vendor/"));
    if (endsWith(target, "/")) {
      const auto assets = viewerPageAssets();
      EXPECT_TRUE(std::any_of(assets.begin(), assets.end(),
                              [&](const ViewerPageAsset& asset) { return asset.path.starts_with(target); }));
    } else {
      EXPECT_NE(viewerPageAsset(target), nullptr);
    }
  }
  EXPECT_EQ(map["imports"].value("three", ""), "/vendor/three/build/three.module.js");
}

}  // namespace
}  // namespace drovi
