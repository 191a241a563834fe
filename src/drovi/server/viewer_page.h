#pragma once
// The dashboard page and the files it loads, compiled into the library.
//
// `viewerPage()` is the one HTML document served for "/" and "/index.html". `viewerPageAsset`
// looks a request path up in a fixed table of the page's own files (its script libraries, the
// fallback country outlines, their licence notices); no part of the request ever reaches the
// file system. Both are constant for the life of the process and safe from any thread.

#include <span>
#include <string_view>

namespace drovi {

struct ViewerPageAsset {
  std::string_view path;         // the request path that names it, beginning "/"
  std::string_view contentType;  // as sent in the Content-Type header
  std::string_view body;         // the file's bytes
};

// The page document (UTF-8 HTML, styles and module script inline).
std::string_view viewerPage();

// The asset the exact path names, or nullptr when the table has none.
const ViewerPageAsset* viewerPageAsset(std::string_view path);

// Every asset of the table, in path order.
std::span<const ViewerPageAsset> viewerPageAssets();

}  // namespace drovi
