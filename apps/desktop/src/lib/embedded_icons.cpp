#include "embedded_icons.hpp"

// The build passes the icon paths; .incbin copies the files' bytes in as they are.
#ifndef VANTOREL_ICON_RGBA
#error "VANTOREL_ICON_RGBA must name icons/32x32.rgba"
#endif
#ifndef VANTOREL_ICON_ICNS
#error "VANTOREL_ICON_ICNS must name icons/icon.icns"
#endif

// clang-format off
asm(".section .rodata.vantorel_icons,\"a\",@progbits\n"
    ".balign 16\n"
    "vantorel_icon_rgba_begin:\n"
    ".incbin \"" VANTOREL_ICON_RGBA "\"\n"
    "vantorel_icon_rgba_end:\n"
    ".balign 16\n"
    "vantorel_icon_icns_begin:\n"
    ".incbin \"" VANTOREL_ICON_ICNS "\"\n"
    "vantorel_icon_icns_end:\n"
    ".previous\n");
// clang-format on

extern "C" const std::uint8_t vantorel_icon_rgba_begin[], vantorel_icon_rgba_end[];
extern "C" const std::uint8_t vantorel_icon_icns_begin[], vantorel_icon_icns_end[];

namespace vantorel::desktop {

std::span<const std::uint8_t> default_window_icon_rgba() {
  return {vantorel_icon_rgba_begin, vantorel_icon_rgba_end};
}

std::span<const std::uint8_t> app_icon_icns() { return {vantorel_icon_icns_begin, vantorel_icon_icns_end}; }

}  // namespace vantorel::desktop
