/*
 * Finds, downloads, verifies and installs a newer release, driven by string commands that each run
 * on a worker thread. A check asks the configured endpoints in turn and keeps the offered update
 * in process-wide state; a download needs that stored update and gives out the package only once
 * its signature has verified. Installing writes the package beside the installed file and renames
 * it into place. The order is therefore check, download, install, or check followed by the
 * combined command. Results go back through the caller's callback, and download progress goes out
 * as events.
 */
#include "framework/internal/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "core/error_text.h"
#include "core/events.h"
#include "core/thread.h"
#include "manifest/description.h"

namespace vashel {

namespace {

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

bool is_https(std::string_view url) {
    return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

// The returned views point into `text`, so its buffer must outlive them. Blank lines are kept, but
// a final newline adds no empty last line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Reads 32 bytes at `public_key` and 64 at `signature` without checking either length, so the
// caller must have tested the decoded sizes. An OpenSSL failure and a plain mismatch both come
// back as false.
bool ed25519_verify(const unsigned char* public_key, std::string_view message,
                    const unsigned char* signature) {
    std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32));
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // The digest type stays null because Ed25519 does its own hashing; OpenSSL supports it only
    // through the one-shot verify call below, not through incremental updates.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature, 64,
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Returns the 64 raw digest bytes, not hex, because these bytes are themselves the message that a
// prehashed signature covers.
std::optional<std::string> blake2b512(std::string_view data) {
    unsigned char md[64];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_blake2b512(), nullptr) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<char*>(md), len);
}

struct GObjectUnref {
    void operator()(void* p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Owns the GError that a GLib call stores through `&error`. GLib expects that slot to be null on
// entry, so a guard serves one call; the read loop makes a fresh one on each pass.
struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard() {
        if (error != nullptr) g_error_free(error);
    }
    std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

Expected<GPtr<SoupSession>> make_session(const UpdaterConfig& config) {
    GPtr<SoupSession> session(soup_session_new());
    g_object_set(session.get(), "timeout", static_cast<guint>(config.timeout_seconds), nullptr);
    // A configured CA file takes the place of the system's trust store for this session instead of
    // adding to it. The session keeps its own reference to the database, so `db` can go at the end
    // of the block.
    if (config.ca_file) {
        ErrorGuard err;
        GPtr<GTlsDatabase> db(g_tls_file_database_new(config.ca_file->c_str(), &err.error));
        if (!db) return unexpected("cannot read the trust anchors: " + err.text());
        soup_session_set_tls_database(session.get(), db.get());
    }
    return session;
}

// GET over HTTPS; the final address after redirects must still be HTTPS.
Expected<std::string> https_get(const UpdaterConfig& config, const std::string& url,
                                const UpdateProgress* progress) {
    if (!is_https(url)) return unexpected(std::string(kInsecureEndpoint));
    VASHEL_ASSIGN_OR_RETURN(GPtr<SoupSession> session, make_session(config));
    GPtr<SoupMessage> message(soup_message_new("GET", url.c_str()));
    if (!message) return unexpected("invalid update address " + url);
    ErrorGuard err;
    // Blocks until the response headers are in, following redirects on the way. The body is still
    // unread and comes from the stream below.
    GPtr<GInputStream> stream(soup_session_send(session.get(), message.get(), nullptr, &err.error));
    if (!stream) return unexpected("update request failed: " + err.text());
    // libsoup updates the message's address as it follows redirects, so this is the one that
    // answered. GLib reports schemes in lowercase, which is why a single comparison is enough
    // here, unlike in is_https.
    GUri* final_uri = soup_message_get_uri(message.get());
    if (final_uri == nullptr || g_strcmp0(g_uri_get_scheme(final_uri), "https") != 0)
        return unexpected(std::string(kInsecureEndpoint));
    guint status = soup_message_get_status(message.get());
    if (status < 200 || status >= 300)
        return unexpected(fmt::format("update server answered status {}", status));
    goffset length =
        soup_message_headers_get_content_length(soup_message_get_response_headers(message.get()));
    if (progress != nullptr) {
        Json data = Json::object();
        // libsoup gives 0 when the length is unknown, and that is reported as null, so a listener
        // has to cope without a total.
        data["contentLength"] = length > 0 ? Json(static_cast<int64_t>(length)) : Json();
        (*progress)(Json{{"event", "Started"}, {"data", data}});
    }
    std::string body;
    char buffer[65536];
    for (;;) {
        ErrorGuard read_err;
        gssize n =
            g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, &read_err.error);
        if (n < 0) return unexpected("update download failed: " + read_err.text());
        if (n == 0) break;
        body.append(buffer, static_cast<size_t>(n));
        if (progress != nullptr)
            (*progress)(Json{{"event", "Progress"}, {"data", Json{{"chunkLength", n}}}});
    }
    // A failed read returns earlier, so a listener may see Started and Progress without Finished.
    // The event also comes before the signature check: it tells of the transfer, not of an
    // accepted package.
    if (progress != nullptr) (*progress)(Json{{"event", "Finished"}});
    return body;
}

// Has three outcomes: an error for a malformed manifest, an empty optional when the offered
// version is not newer, and otherwise the update. The version is compared before the platform
// entry is looked up, so an up-to-date program gets no error from a manifest that lacks its
// platform.
Expected<std::optional<UpdateInfo>> parse_manifest(const UpdaterConfig& config,
                                                   const std::string& body) {
    auto parsed = parse_json(body);
    if (!parsed.has_value() || !parsed.value().is_object())
        return unexpected("the update manifest is not a JSON object");
    const Json& m = parsed.value();
    UpdateInfo info;
    info.raw = m;
    if (!m.contains("version") || !m["version"].is_string())
        return unexpected("the `version` field was not set on the updater response");
    info.version = m["version"].get<std::string>();
    auto remote = parse_semantic_version(info.version);
    auto current = parse_semantic_version(config.current_version);
    if (!remote.has_value()) return unexpected("invalid version in the updater response");
    // With 1.4.0 running, an offered 1.4.0 or 1.3.9 ends here without an update and 1.5.0 goes on.
    // If the running version cannot be parsed, the comparison is skipped.
    if (current.has_value() && !(current.value() < remote.value()))
        return std::optional<UpdateInfo>();
    info.notes = m.value("notes", "");
    info.pub_date = m.value("pub_date", "");
    // Address and signature come from the top level unless there is a `platforms` object. Once
    // there is one, only the entry for this target counts, with no falling back to the top level.
    const Json* entry = &m;
    if (m.contains("platforms") && m["platforms"].is_object()) {
        auto it = m["platforms"].find(config.target);
        if (it == m["platforms"].end())
            return unexpected(
                fmt::format("the platform `{}` was not found on the response "
                            "`platforms` object",
                            config.target));
        entry = &*it;
    }
    if (!entry->contains("url") || !(*entry)["url"].is_string())
        return unexpected("the `url` field was not set on the updater response");
    if (!entry->contains("signature") || !(*entry)["signature"].is_string())
        return unexpected("the `signature` field was not set on the updater response");
    info.url = (*entry)["url"].get<std::string>();
    info.signature = (*entry)["signature"].get<std::string>();
    return std::optional<UpdateInfo>(std::move(info));
}

Json update_json(const UpdaterConfig& config, const UpdateInfo& info) {
    Json j = Json::object();
    // The same for each update: the later commands take no identifier and act on the one stored
    // update.
    j["rid"] = 1;
    j["currentVersion"] = config.current_version;
    j["version"] = info.version;
    j["date"] = info.pub_date.empty() ? Json() : Json(info.pub_date);
    j["body"] = info.notes;
    j["rawJson"] = info.raw;
    return j;
}

// The last check's update and the downloaded, verified package (worker threads).
struct UpdaterState {
    // Guards both fields below. It is held for copying and assigning them, not across network or
    // disk work, so a long download does not hold up a check.
    std::mutex mutex;
    std::optional<UpdateInfo> update;
    // Filled by the `download` command after verification; `download_and_install` hands its
    // package straight on without storing it.
    std::optional<std::string> package;
};

// C++ makes the first construction of a function-local static thread-safe, so workers need no
// set-up call.
UpdaterState& updater_state() {
    static UpdaterState state;
    return state;
}

}  // namespace

// Strips line breaks, spaces and tabs first, so wrapped text decodes too. Other stray characters
// are left for base64_decode to judge.
std::optional<std::string> base64_decode_lenient(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
    }
    auto decoded = base64_decode(compact);
    if (!decoded.has_value()) return std::nullopt;
    return std::move(decoded).value();
}

// Key and signature are each base64 around a whole minisign text, whose own lines are base64
// again, hence the double decoding. A decoded key has 42 bytes (2 algorithm, 8 key id, 32 key), a
// decoded signature 74 (2 + 8 + 64). Success takes two Ed25519 checks, one for the data and one
// for the trusted comment.
Status minisign_verify(std::string_view data, std::string_view signature_b64,
                       std::string_view pubkey_b64) {
    auto key_text = base64_decode_lenient(pubkey_b64);
    if (!key_text) return unexpected("invalid updater public key");
    auto key_lines = split_lines(*key_text);
    if (key_lines.size() < 2) return unexpected("invalid updater public key");
    auto key = base64_decode_lenient(key_lines[1]);
    if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
        return unexpected("invalid updater public key");

    auto sig_text = base64_decode_lenient(signature_b64);
    if (!sig_text) return unexpected("invalid update signature");
    auto lines = split_lines(*sig_text);
    if (lines.size() < 4) return unexpected("invalid update signature");
    auto sig = base64_decode_lenient(lines[1]);
    if (!sig || sig->size() != 74) return unexpected("invalid update signature");
    // `Ed` means the data itself was signed, `ED` its BLAKE2b-512 digest. The key carries `Ed` in
    // both cases, so the two tags are not compared with each other.
    std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return unexpected("invalid update signature");
    // The 8-byte key id is only a label that allows a clearer message; the proof is in the
    // signature checks below.
    if (sig->substr(2, 8) != key->substr(2, 8))
        return unexpected("the update was signed with a different key");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return unexpected("invalid update signature");
    // The prefix is not part of the signed text, so it has to be cut off before the comment is
    // verified.
    std::string_view trusted = lines[2].substr(kTrusted.size());
    auto global = base64_decode_lenient(lines[3]);
    if (!global || global->size() != 64) return unexpected("invalid update signature");

    // Skips the tag and the key id, 10 bytes in all. The size checks above leave exactly 32 key
    // bytes and 64 signature bytes from there.
    const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    std::string message;
    if (algorithm == "ED") {
        auto digest = blake2b512(data);
        if (!digest) return unexpected("cannot hash the update");
        message = std::move(*digest);
    } else {
        message = std::string(data);
    }
    if (!ed25519_verify(pk, message, signature))
        return unexpected("the update signature does not verify");
    // The second signature covers the 64 raw signature bytes followed by the comment, which ties
    // the comment to this one package signature.
    std::string global_message = sig->substr(10, 64) + std::string(trusted);
    if (!ed25519_verify(pk, global_message, reinterpret_cast<const unsigned char*>(global->data())))
        return unexpected("the update signature's trusted comment does not verify");
    return {};
}

// A missing section or endpoint list is no error here, and entries that are not strings are
// skipped; updater_check later refuses an empty list.
UpdaterConfig updater_config_from(const ApplicationContext& context) {
    UpdaterConfig config;
    config.current_version = context.description.version;
    auto it = context.description.plugins.find("updater");
    if (it != context.description.plugins.end() && it->second.is_object()) {
        const Json& settings = it->second;
        if (settings.contains("endpoints") && settings["endpoints"].is_array()) {
            for (const Json& e : settings["endpoints"]) {
                if (e.is_string()) config.endpoints.push_back(e.get<std::string>());
            }
        }
        config.pubkey = settings.value("pubkey", "");
    }
    // The AppImage runtime sets this variable to the path of the image file, which is the file
    // that an install replaces. updater_install refuses an empty path.
    if (const char* appimage = std::getenv("APPIMAGE")) config.install_path = appimage;
    return config;
}

// The first endpoint that answers decides: if its manifest is bad, that error is returned and no
// other endpoint is asked. Only a failed request, which includes a status outside 200 to 299,
// moves on to the next, and the caller sees the last such failure.
Expected<std::optional<UpdateInfo>> updater_check(const UpdaterConfig& config) {
    if (config.endpoints.empty()) return unexpected("no updater endpoint is configured");
    // All addresses are tested before the first request, so one insecure entry stops the check
    // even when an endpoint before it would have answered.
    for (const std::string& endpoint : config.endpoints) {
        if (!is_https(endpoint)) return unexpected(std::string(kInsecureEndpoint));
    }
    std::string last_error;
    for (const std::string& endpoint : config.endpoints) {
        auto body = https_get(config, endpoint, nullptr);
        if (!body.has_value()) {
            last_error = body.error();
            continue;
        }
        return parse_manifest(config, body.value());
    }
    return unexpected(last_error);
}

// The package leaves this function only after its signature has verified, and updater_install
// relies on that: it does not verify again.
Expected<std::string> updater_download(const UpdaterConfig& config, const UpdateInfo& update,
                                       const UpdateProgress& progress) {
    VASHEL_ASSIGN_OR_RETURN(std::string package, https_get(config, update.url, &progress));
    VASHEL_TRY(minisign_verify(package, update.signature, config.pubkey));
    return package;
}

// Writes a temporary file and renames it over the old one, so the installed path names either the
// old file or the complete new one. The temporary file sits in the same directory because rename
// cannot cross file systems. Nothing here restarts the running program.
Status updater_install(const UpdaterConfig& config, const std::string& package) {
    if (config.install_path.empty())
        return unexpected("this installation cannot update itself (not an AppImage)");
    namespace fs = std::filesystem;
    fs::path target(config.install_path);
    fs::path temp = target;
    temp += ".update.tmp";
    {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0) return unexpected("failed to write the update: " + last_os_error_text());
        size_t written = 0;
        // write may take fewer bytes than it was given, so the loop continues from the offset
        // reached; an interrupted call is repeated.
        while (written < package.size()) {
            ssize_t n = ::write(fd, package.data() + written, package.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::string cause = last_os_error_text();
                ::close(fd);
                ::unlink(temp.c_str());
                return unexpected("failed to write the update: " + cause);
            }
            written += static_cast<size_t>(n);
        }
        // The data has to be on disk before the rename, or a crash could leave the installed name
        // on an incomplete file. The fchmod after it sets the mode whatever the umask was, and
        // also on a leftover temporary file, whose mode open does not change.
        bool synced = ::fsync(fd) == 0;
        ::fchmod(fd, 0755);
        ::close(fd);
        if (!synced) {
            ::unlink(temp.c_str());
            return unexpected("failed to write the update: " + last_os_error_text());
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        std::string cause = last_os_error_text();
        ::unlink(temp.c_str());
        return unexpected("failed to install the update: " + cause);
    }
    return {};
}

// The work outlives this call, so the `cmd` view is copied into a string and the lambda captures
// by value. `respond` is called from the worker, or from the calling thread if no worker could be
// started, so it must work on both.
void updater_command(const ApplicationContext& context, std::string_view cmd, Json args,
                     std::function<void(bool, Json)> respond) {
    (void)args;
    UpdaterConfig config = updater_config_from(context);
    std::string command(cmd);
    auto started = start_thread("updater", [config, command, respond] {
        auto fail = [&](const std::string& text) { respond(false, Json(text)); };
        UpdaterState& state = updater_state();
        UpdateProgress progress = [](const Json& event) {
            emit_event("vashel://updater-progress", event);
        };
        if (command == "check") {
            auto found = updater_check(config);
            if (!found.has_value()) return fail(found.error());
            std::lock_guard<std::mutex> lock(state.mutex);
            // A check that finds nothing newer also clears the stored update, so a later download
            // asks for a new check. A failed check returned above and leaves both fields as they
            // were.
            state.update = found.value();
            state.package.reset();
            respond(true, found.value() ? update_json(config, *found.value()) : Json());
            return;
        }
        // The download works on a copy, so a check that finishes meanwhile can replace the stored
        // update without disturbing it.
        std::optional<UpdateInfo> update;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            update = state.update;
        }
        if (command == "download" || command == "download_and_install") {
            if (!update) return fail("no update to download: check first");
            auto package = updater_download(config, *update, progress);
            if (!package.has_value()) return fail(package.error());
            if (command == "download") {
                std::lock_guard<std::mutex> lock(state.mutex);
                state.package = std::move(package).value();
                respond(true, Json());
                return;
            }
            Status installed = updater_install(config, package.value());
            if (!installed.has_value()) return fail(installed.error());
            respond(true, Json());
            return;
        }
        if (command == "install") {
            // Copied and not moved out, so the package stays stored and a failed install can be
            // repeated without another download.
            std::optional<std::string> package;
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                package = state.package;
            }
            if (!package) return fail("no downloaded update to install");
            Status installed = updater_install(config, *package);
            if (!installed.has_value()) return fail(installed.error());
            respond(true, Json());
            return;
        }
        fail(fmt::format("plugin:updater|{} is not supported", command));
    });
    if (!started.has_value()) respond(false, Json(started.error()));
}

}  // namespace vashel
