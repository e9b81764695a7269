#include "manifest/description.h"

#include <charconv>

#include "manifest/build_constants.h"

namespace vashel {

namespace {

Expected<uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return unexpected("invalid version number");
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return unexpected("invalid version number");
    return value;
}

WindowSettings main_window_settings() {
    WindowSettings w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Vashel";
    w.width = 1058.0;
    w.height = 720.0;
    w.min_width = 1058.0;
    w.min_height = 720.0;
    w.maximized = true;
    w.decorations = false;
    // The start-up splash's background, so that nothing lighter shows before the page paints.
    w.background_color = "#101010";
    return w;
}

bool valid_dev_url(std::string_view url) {
    return url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:");
}

}  // namespace

Expected<SemanticVersion> parse_semantic_version(std::string_view text) {
    if (text.starts_with("v")) text.remove_prefix(1);
    SemanticVersion v;
    if (size_t plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (size_t dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    size_t first = text.find('.');
    size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos)
        return unexpected("invalid version: " + std::string(text));
    VASHEL_ASSIGN_OR_RETURN(v.major, parse_number(text.substr(0, first)));
    VASHEL_ASSIGN_OR_RETURN(v.minor, parse_number(text.substr(first + 1, second - first - 1)));
    VASHEL_ASSIGN_OR_RETURN(v.patch, parse_number(text.substr(second + 1)));
    return v;
}

BuildConstants build_constants() {
    return BuildConstants{std::string("https://") + kUpdaterHost + "/updater.json", kUpdaterPubkey,
                          kAuthors};
}

ApplicationContext build_application_context(EmbeddedAssetTable assets) {
    ApplicationContext context;
    ApplicationDescription& d = context.description;
    d.product_name = "Vashel";
    d.version = "1.9.1";
    d.identifier = "com.vashel.app";
    d.app.windows.push_back(main_window_settings());

    d.build.dev_url = "http://localhost:8100/";
    if (!valid_dev_url(d.build.dev_url)) std::abort();  // fixed at build time
    d.build.frontend_dist = "../dist";

    d.bundle.icons = {"icons/16x16.png",      "icons/24x24.png",   "icons/32x32.png",
                      "icons/48x48.png",      "icons/64x64.png",   "icons/128x128.png",
                      "icons/128x128@2x.png", "icons/256x256.png", "icons/512x512.png",
                      "icons/icon.icns",      "icons/icon.ico",    "icons/icon.svg"};

    BuildConstants constants = build_constants();
    Json updater = Json::object();
    updater["endpoints"] = Json::array({constants.updater_endpoint});
    updater["pubkey"] = constants.updater_pubkey;
    d.plugins.emplace("updater", std::move(updater));

    auto version = parse_semantic_version(d.version);
    if (!version.has_value()) std::abort();  // fixed at build time
    context.package_info = PackageInformation{
        "Vashel", version.value(), constants.authors,
        "A terminal emulator with a built-in SSH client and a vault for storing secrets.",
        "Vashel"};

    context.permission_catalog = build_permission_catalog();
    context.grants = resolve_capability(context.permission_catalog, main_window_capability());
    context.assets = assets;
    context.default_icon = default_window_icon();
    return context;
}

}  // namespace vashel
