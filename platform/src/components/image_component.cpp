// "image" and "resources": images held by resource id, and closing any handle.
#include <fmt/core.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "app/app.hpp"
#include "base/errors.hpp"
#include "components/builtins.hpp"
#include "components/call_args.hpp"
#include "components/command_table.hpp"
#include "components/resources.hpp"

namespace vantorel::platform::components {

namespace {

// A JSON integer within [0, max]; no fraction.
std::optional<std::uint64_t> small_uint(const json& v, std::uint64_t max) {
  // Unsigned and signed JSON integers are read separately so that negatives are refused before any
  // cast; fractions, strings and other types give nullopt.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::string bad_rid_text(std::uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

Result<std::string> byte_list(const CallArgs& args, const char* key) {
  const json& v = args.value(key);
  if (!v.is_array()) return fail(args.error(key, "invalid type: expected a list of bytes").error());
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    // Each element must be an integer from 0 to 255; e.g. [255, 0, 256] fails at the third, and
    // the whole list is refused.
    auto n = small_uint(b, 255);
    if (!n) return fail(args.error(key, "invalid type: expected a list of bytes").error());
    out.push_back(static_cast<char>(*n));
  }
  return out;
}

Result<std::uint32_t> dimension(const CallArgs& args, const char* key) {
  // Zero is accepted for either side; only the upper bound is enforced here.
  auto n = small_uint(args.value(key), 65535);
  if (!n) return fail(args.error(key, "invalid type: expected an integer from 0 to 65535").error());
  return static_cast<std::uint32_t>(*n);
}

class ImageComponent final : public Component {
 public:
  explicit ImageComponent(ImageDecoder decoder) : decoder_(std::move(decoder)) {}
  std::string name() const override { return "image"; }

  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    // Every call fetches the application's shared resource table, the same one the resources
    // component closes ids in.
    return commands().answer(command, call.responder, this, CallArgs(command, call.args), *resource_table(app));
  }

 private:
  using Handler = Result<json> (ImageComponent::*)(const CallArgs&, ResourceTable&);

  static const CommandTable<Handler>& commands() {
    // Built once on first use; "new" maps to the raw RGBA constructor.
    static const CommandTable<Handler> t = {
        {"new", &ImageComponent::from_rgba},       {"from_bytes", &ImageComponent::from_bytes},
        {"from_path", &ImageComponent::from_path}, {"rgba", &ImageComponent::rgba},
        {"size", &ImageComponent::size},
    };
    return t;
  }

  Result<json> from_rgba(const CallArgs& args, ResourceTable& table) {
    auto rgba = byte_list(args, "rgba");
    if (!rgba) return fail(rgba.error());
    auto w = dimension(args, "width");
    if (!w) return fail(w.error());
    auto h = dimension(args, "height");
    if (!h) return fail(h.error());
    // Example: width 2 and height 3 need 2*3*4 = 24 bytes; any other length is refused, with both
    // counts in the message.
    if (rgba->size() != std::size_t{*w} * *h * 4)
      return fail(
          fmt::format("expected {} bytes of RGBA for {}x{}, got {}", std::size_t{*w} * *h * 4, *w, *h, rgba->size()));
    auto img = std::make_shared<Image>(Image{{rgba->begin(), rgba->end()}, *w, *h});
    // The page receives the new resource id as a JSON number.
    return json(table.add(img));
  }

  Result<json> from_bytes(const CallArgs& args, ResourceTable& table) {
    auto bytes = byte_list(args, "bytes");
    if (!bytes) return fail(bytes.error());
    return decoded(*bytes, table);
  }

  Result<json> from_path(const CallArgs& args, ResourceTable& table) {
    auto path = args.string("path");
    if (!path) return fail(path.error());
    std::ifstream in(*path, std::ios::binary);
    // On open failure the operating system's last error text is reported.
    if (!in) return fail(last_os_error_text());
    std::ostringstream s;
    // The whole file is read into memory before decoding.
    s << in.rdbuf();
    return decoded(std::move(s).str(), table);
  }

  Result<json> decoded(const std::string& bytes, ResourceTable& table) {
    // Without a decoder, raw RGBA still works but encoded bytes and files are refused.
    if (!decoder_) return fail("image decoding is not available");
    auto img = decoder_(bytes);
    if (!img) return fail(img.error());
    // The decoded image is moved into shared ownership, so the table holds the only copy.
    return json(table.add(std::make_shared<Image>(std::move(*img))));
  }

  Result<json> rgba(const CallArgs& args, ResourceTable& table) {
    auto img = image(args, table);
    if (!img) return fail(img.error());
    return json((*img)->rgba);
  }

  Result<json> size(const CallArgs& args, ResourceTable& table) {
    auto img = image(args, table);
    if (!img) return fail(img.error());
    return json{{"width", (*img)->width}, {"height", (*img)->height}};
  }

  static Result<std::shared_ptr<Image>> image(const CallArgs& args, const ResourceTable& table) {
    auto rid = args.rid("rid");
    if (!rid) return fail(rid.error());
    // get gives null both for an unused id and for an id holding another kind of resource, so both
    // get the same invalid-id text.
    auto img = table.get<Image>(*rid);
    if (!img) return fail(bad_rid_text(*rid));
    return img;
  }

  ImageDecoder decoder_;
};

class ResourcesComponent final : public Component {
 public:
  std::string name() const override { return "resources"; }
  Status setup(const AppHandle& app) override {
    // Calling resource_table during setup registers the shared table before any page call.
    resource_table(app);
    return {};
  }
  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    // Only "close" is handled; false leaves other commands to other components.
    if (command != "close") return false;
    auto rid = CallArgs(command, call.args).rid("rid");
    // The comma form rejects the call and still reports it as handled.
    if (!rid) return call.responder.reject(rid.error()), true;
    // Closing an unknown or already-closed id is refused.
    if (!resource_table(app)->close(*rid)) return call.responder.reject(bad_rid_text(*rid)), true;
    return call.responder.resolve(nullptr), true;
  }
};

}  // namespace

std::shared_ptr<Image> image_resource(const AppHandle& app, std::uint32_t rid) {
  // Null when rid is unknown or holds something other than an image.
  return resource_table(app)->get<Image>(rid);
}

ComponentPtr make_image_component(ImageDecoder decoder) {
  return std::make_unique<ImageComponent>(std::move(decoder));
}
ComponentPtr make_resources_component() { return std::make_unique<ResourcesComponent>(); }

// The decoder goes to the image component only.
std::vector<ComponentPtr> neutral_builtin_components(ImageDecoder decoder) {
  std::vector<ComponentPtr> out;
  out.push_back(make_app_component());
  out.push_back(make_event_component());
  out.push_back(make_path_component());
  out.push_back(make_image_component(std::move(decoder)));
  out.push_back(make_resources_component());
  return out;
}

}  // namespace vantorel::platform::components
