// Stand-in page until the dashboard page is built: a plain document that says so, and no
// assets.
#include "drovi/server/viewer_page.h"

namespace drovi {

std::string_view viewerPage() {
  static constexpr std::string_view kPage =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Drovi HQ</title></head>"
      "<body><p>The dashboard page is not in this build yet; its documents are under /api/.</p>"
      "</body></html>\n";
  return kPage;
}

const ViewerPageAsset* viewerPageAsset(std::string_view) { return nullptr; }

}  // namespace drovi
