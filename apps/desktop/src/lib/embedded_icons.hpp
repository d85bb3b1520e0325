#pragma once
// Icon bytes compiled into the program from apps/desktop/icons.
#include <cstdint>
#include <span>

namespace vantorel::desktop {

// 32 x 32 pixels, 4 bytes each (red, green, blue, alpha), row by row.
std::span<const std::uint8_t> default_window_icon_rgba();
inline constexpr std::uint32_t kDefaultWindowIconSize = 32;

// The application icon file (Apple icon image), undecoded.
std::span<const std::uint8_t> app_icon_icns();

}  // namespace vantorel::desktop
