#pragma once
// Who the application is: the names the window, the page origin and the desktop
// integration all agree on.

#include <string_view>

namespace quelvio {

inline constexpr std::string_view kProductName = "Quelvio";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.quelvio.app";
inline constexpr std::string_view kWindowLabel = "main";

// The page is served from a scheme private to the application, never from a server.
inline constexpr std::string_view kAppScheme = "quelvio-app";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "quelvio-app://app";
inline constexpr std::string_view kStartPage = "/index.html";

// Links of this scheme opened elsewhere on the system are handed to the running page.
inline constexpr std::string_view kDeepLinkScheme = "quelvio";

}  // namespace quelvio
