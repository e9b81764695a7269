/*
 * Creates images from raw RGBA, encoded data or a file, and gives their pixels and size back to
 * the page. Each source ends as a GdkPixbuf; image_command stores it as a resource and answers
 * with its id, which later "rgba" and "size" calls pass in to find it again. Failures travel as
 * error text, and GLib errors are turned into such text and freed on the way.
 */
#include "framework/internal/image.h"

#include <fmt/format.h>

#include "core/command_args.h"

namespace vashel {

namespace {

// Takes over the error: the message is copied first, then the error is freed, so the caller must
// not use it again. A null error gives the fallback.
std::string gerror_text(GError* error, std::string_view fallback) {
    std::string text =
        error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
    if (error != nullptr) g_error_free(error);
    return text;
}

// One item that is not an integer from 0 to 255 fails the whole array.
Expected<std::vector<uint8_t>> read_bytes(const Json& value) {
    if (!value.is_array()) return unexpected(json_type_message(value, "a sequence of u8"));
    std::vector<uint8_t> out;
    out.reserve(value.size());
    for (const Json& item : value) {
        VASHEL_ASSIGN_OR_RETURN(uint64_t byte, json_read_unsigned(item, UINT8_MAX, "u8"));
        out.push_back(static_cast<uint8_t>(byte));
    }
    return out;
}

Json bytes_json(const std::vector<uint8_t>& bytes) {
    Json out = Json::array();
    for (uint8_t b : bytes)
        out.push_back(b);
    return out;
}

// Passes an error on unchanged, so the image functions can be called directly in the argument.
Expected<Json> add_image(Expected<GObjectPtr<GdkPixbuf>> image) {
    if (!image.has_value()) return unexpected(std::move(image).error());
    return Json(add_resource(std::make_shared<ImageResource>(std::move(image).value())));
}

}  // namespace

// Expects rows without padding, 4 bytes a pixel: 2x3 pixels need exactly 24 bytes, and both fewer
// and more are refused.
Expected<GObjectPtr<GdkPixbuf>> image_from_rgba(std::span<const uint8_t> rgba, uint32_t width,
                                                uint32_t height) {
    if (width == 0 || height == 0)
        return unexpected(fmt::format("an image of {}x{} pixels has no pixels", width, height));
    // Widened before multiplying; in 32 bits 65536 x 65536 would wrap to 0.
    const uint64_t want = uint64_t(width) * height * 4;
    if (want != rgba.size()) {
        return unexpected(fmt::format("an image of {}x{} pixels needs {} bytes of RGBA, got {}",
                                      width, height, want, rgba.size()));
    }
    // GdkPixbuf takes the sizes and the row length as int. The row length is width * 4, so the
    // widest image allowed has 536870911 pixels a row.
    if (uint64_t(width) * 4 > uint64_t(INT32_MAX) || height > uint32_t(INT32_MAX))
        return unexpected(fmt::format("an image of {}x{} pixels is too large", width, height));
    // g_bytes_new copies the pixels, so the caller's buffer need not outlive this call.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                  static_cast<int>(height), static_cast<int>(width * 4));
    // The pixbuf holds its own reference to the bytes; this drops ours.
    g_bytes_unref(bytes);
    if (pixbuf == nullptr) return unexpected("the image could not be created");
    return GObjectPtr<GdkPixbuf>(pixbuf);
}

Expected<GObjectPtr<GdkPixbuf>> image_from_bytes(std::span<const uint8_t> bytes) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* error = nullptr;
    // Empty input is not written, as its data pointer may be null; it fails further down instead.
    bool written = bytes.empty() || gdk_pixbuf_loader_write(loader.get(), bytes.data(),
                                                            bytes.size(), &error) != FALSE;
    // Close in every case: the loader reports an image cut short only here.
    GError* close_error = nullptr;
    // After a failed write that first error is the one reported, so close gets no place for a
    // second one that would have to be freed.
    bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &close_error : nullptr) != FALSE;
    if (!written) return unexpected("failed to decode the image: " + gerror_text(error, "?"));
    if (!closed) {
        return unexpected("failed to decode the image: " +
                          gerror_text(close_error, "the data is not an image"));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf == nullptr) return unexpected("failed to decode the image: no image in the data");
    // The loader owns the pixbuf it returns and goes away with this function, so the result needs
    // a reference of its own.
    return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

Expected<GObjectPtr<GdkPixbuf>> image_from_path(const std::string& path) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (pixbuf == nullptr) {
        return unexpected(
            fmt::format("failed to read the image {}: {}", path, gerror_text(error, "?")));
    }
    return GObjectPtr<GdkPixbuf>(pixbuf);
}

// Returns rows without padding, the layout image_from_rgba takes. An image without alpha is first
// copied into one that is fully opaque.
std::vector<uint8_t> image_rgba(GdkPixbuf* pixbuf) {
    GObjectPtr<GdkPixbuf> with_alpha(gdk_pixbuf_get_has_alpha(pixbuf)
                                         ? GDK_PIXBUF(g_object_ref(pixbuf))
                                         : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
    const int width = gdk_pixbuf_get_width(with_alpha.get());
    const int height = gdk_pixbuf_get_height(with_alpha.get());
    const int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
    // The read-only accessor avoids the copy that gdk_pixbuf_get_pixels makes for a pixbuf built
    // from GBytes.
    const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
    std::vector<uint8_t> out;
    out.reserve(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        // Rows start rowstride bytes apart, which may be more than their pixels take: at width 2
        // and a rowstride of 16, only the first 8 bytes of each row are copied.
        const guint8* row = pixels + size_t(y) * stride;
        out.insert(out.end(), row, row + size_t(width) * 4);
    }
    return out;
}

Expected<GObjectPtr<GdkPixbuf>> image_of(uint32_t rid) {
    VASHEL_ASSIGN_OR_RETURN(auto image, resource_as<ImageResource>(rid, "image"));
    // The added reference keeps the pixbuf alive even if the resource is dropped meanwhile.
    return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(image->pixbuf())));
}

// cmd comes without the "plugin:image|" prefix, which only the error text adds. Arguments are read
// before any image is made, so a bad one leaves no resource behind.
Expected<Json> image_command(std::string_view cmd, const Json& args) {
    CommandArgs a(cmd, &args);
    if (cmd == "new") {
        VASHEL_ASSIGN_OR_RETURN(auto rgba, a.record<std::vector<uint8_t>>("rgba", read_bytes));
        VASHEL_ASSIGN_OR_RETURN(uint32_t width, a.u32("width"));
        VASHEL_ASSIGN_OR_RETURN(uint32_t height, a.u32("height"));
        return add_image(image_from_rgba(rgba, width, height));
    }
    if (cmd == "from_bytes") {
        VASHEL_ASSIGN_OR_RETURN(auto bytes, a.record<std::vector<uint8_t>>("bytes", read_bytes));
        return add_image(image_from_bytes(bytes));
    }
    if (cmd == "from_path") {
        VASHEL_ASSIGN_OR_RETURN(std::string path, a.text("path"));
        return add_image(image_from_path(path));
    }
    if (cmd == "rgba" || cmd == "size") {
        VASHEL_ASSIGN_OR_RETURN(uint32_t rid, a.u32("rid"));
        VASHEL_ASSIGN_OR_RETURN(auto image, resource_as<ImageResource>(rid, "image"));
        if (cmd == "rgba") return bytes_json(image_rgba(image->pixbuf()));
        Json size = Json::object();
        size["width"] = gdk_pixbuf_get_width(image->pixbuf());
        size["height"] = gdk_pixbuf_get_height(image->pixbuf());
        return size;
    }
    return unexpected(fmt::format("plugin:image|{} is not a command of the image plugin", cmd));
}

}  // namespace vashel
