#pragma once
// The window shell's own components that need no window: application
// information ("app"), events ("event"), paths ("path"), images ("image")
// and resource handles ("resources").
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/component.hpp"
#include "base/result.hpp"

namespace vantorel::platform::components {

// The version of this window shell, answered by the application component.
inline constexpr std::string_view kShellVersion = "1.0.0";

struct Image {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  std::uint32_t width = 0, height = 0;
};
// Decodes an image file's bytes (PNG, ICO ...); a backend supplies it.
using ImageDecoder = std::function<Result<Image>(std::string_view bytes)>;

ComponentPtr make_app_component();
ComponentPtr make_event_component();
ComponentPtr make_path_component();
ComponentPtr make_resources_component();
ComponentPtr make_image_component(ImageDecoder decoder = {});

// All of the above, in that order.
std::vector<ComponentPtr> neutral_builtin_components(ImageDecoder decoder = {});

// The application's own directory of `kind` ("appConfig", "home", "temp" ...),
// named after the bundle identifier where it is the application's own.
Result<std::string> base_directory(std::string_view kind, std::string_view identifier);

// Registered images, for components that take an image by resource id.
std::shared_ptr<Image> image_resource(const AppHandle& app, std::uint32_t rid);

}  // namespace vantorel::platform::components
