// Images as plugin resources over GdkPixbuf: built from RGBA bytes, decoded from encoded bytes
// (PNG, JPEG, ICO, ...) or a file, read back as RGBA and size. Menu icon items and tray icons
// take them. Main thread only (the resource table); the decoding functions run anywhere.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "framework/internal/gobject_ptr.h"
#include "framework/internal/resources.h"

namespace vashel {

class ImageResource : public Resource {
  public:
    explicit ImageResource(GObjectPtr<GdkPixbuf> pixbuf) : m_pixbuf(std::move(pixbuf)) {}
    const char* resource_kind() const override { return "image"; }
    GdkPixbuf* pixbuf() const { return m_pixbuf.get(); }

  private:
    GObjectPtr<GdkPixbuf> m_pixbuf;
};

Expected<GObjectPtr<GdkPixbuf>> image_from_rgba(std::span<const uint8_t> rgba, uint32_t width,
                                                uint32_t height);
Expected<GObjectPtr<GdkPixbuf>> image_from_bytes(std::span<const uint8_t> bytes);
Expected<GObjectPtr<GdkPixbuf>> image_from_path(const std::string& path);

// Four bytes per pixel, rows without padding.
std::vector<uint8_t> image_rgba(GdkPixbuf* pixbuf);

// A new reference to the pixbuf of the image resource `rid`.
Expected<GObjectPtr<GdkPixbuf>> image_of(uint32_t rid);

// The image plugin's commands: new, from_bytes, from_path, rgba, size.
Expected<Json> image_command(std::string_view cmd, const Json& args);

}  // namespace vashel
