// The page and the asset table are generated at build time from web/ (web/assemble.mjs, run by
// cmake/web_page.cmake); this file only looks a path up in the table.
#include "drovi/server/viewer_page.h"

#include <algorithm>

namespace drovi {

const ViewerPageAsset* viewerPageAsset(std::string_view path) {
  const auto assets = viewerPageAssets();
  const auto found =
      std::lower_bound(assets.begin(), assets.end(), path,
                       [](const ViewerPageAsset& asset, std::string_view wanted) { return asset.path < wanted; });
  return found != assets.end() && found->path == path ? &*found : nullptr;
}

}  // namespace drovi
