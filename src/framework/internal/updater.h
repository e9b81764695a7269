// Signed self-update: reads the update manifest over HTTPS, downloads the package, verifies
// its minisign signature (Ed25519; BLAKE2b-512 prehash for "ED" signatures) against the
// configured public key and replaces the running AppImage. Every network and file step blocks:
// call it from a worker thread. Nothing unsigned or fetched over plain HTTP is installed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

struct ApplicationContext;

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of the minisign public-key text
    std::string current_version;
    std::string target = "linux-x86_64";
    std::string install_path;            // the AppImage to replace
    std::optional<std::string> ca_file;  // extra trust anchors (tests); system trust otherwise
    int timeout_seconds = 60;
};

struct UpdateInfo {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
    Json raw;
};

// Download progress: "Started" (content length or null), "Progress" (chunk length), "Finished".
using UpdateProgress = std::function<void(const Json& event)>;

// Config from the description's "updater" plugin settings; install_path from APPIMAGE.
UpdaterConfig updater_config_from(const ApplicationContext& context);

// The newer release named by the first endpoint that answers, or nullopt when up to date.
Expected<std::optional<UpdateInfo>> updater_check(const UpdaterConfig& config);

// The package bytes, only once their signature verified.
Expected<std::string> updater_download(const UpdaterConfig& config, const UpdateInfo& update,
                                       const UpdateProgress& progress);

// Replaces install_path with `package` (a sibling written, made executable, renamed over it).
Status updater_install(const UpdaterConfig& config, const std::string& package);

// Verifies a minisign signature (Base64 of the .minisig text) over `data`.
Status minisign_verify(std::string_view data, std::string_view signature_b64,
                       std::string_view pubkey_b64);

// Standard base64 with line breaks and blanks ignored (signature and key files are wrapped).
std::optional<std::string> base64_decode_lenient(std::string_view text);

// The updater plugin's commands (check, download, install, download_and_install).
void updater_command(const ApplicationContext& context, std::string_view cmd, Json args,
                     std::function<void(bool, Json)> respond);

}  // namespace vashel
