#pragma once
// The files that the bridge serves, as they were when it was built (it keeps no files).
#include <string_view>

namespace korvel::web::assets {

// src/web/wallets.html: the wallets page.
extern const std::string_view wallets_page;
// clients/js/korvel-bridge.js: the pages' client library, which the wallets page runs on.
extern const std::string_view client_library;

}  // namespace korvel::web::assets
