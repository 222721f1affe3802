#pragma once
// Where the window finds its web process extension, and whether it may load it.
#include <filesystem>

namespace melvo::platform::web_extension {

// Whether `folder` is a folder that, like every entry in it, only we or root can write: WebKit
// loads each module there into the web process, which runs the page and holds its bridge. A
// symbolic link, a folder or file others may write to, or one owned by someone else, is refused.
bool only_ours(const std::filesystem::path& folder);

}  // namespace melvo::platform::web_extension
