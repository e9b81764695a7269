/*
 * Stores, looks up and clears a password through libsecret's blocking calls. The three operations
 * share one schema and the same attribute pair, so what one writes the others find. Each copies
 * its string views first, because libsecret takes NUL-terminated strings, and turns a GError into
 * text through take_error.
 */
#include "vault/secret_store.h"

#include <libsecret/secret.h>

#include <string>

namespace vashel {

namespace {

// A static object, set up once even when threads race for it. DONT_MATCH_NAME makes a lookup
// compare the attributes alone, whatever schema name an item was stored under. The entry with a
// null name ends the attribute list.
const SecretSchema* vashel_schema() {
    static const SecretSchema schema = {"com.vashel.desktop.Credential",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Takes ownership of the error: the message is copied before g_error_free releases it. Null is
// accepted.
std::string take_error(GError* error) {
    std::string text =
        error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

Status secret_store_write(std::string_view service, std::string_view user,
                          std::string_view secret) {
    // Initialised left to right, so label can use s and u, as in "com.vashel.desktop
    // (vault-password)".
    const std::string s(service), u(user), label = s + " (" + u + ")";
    std::string copy(secret);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(vashel_schema(), SECRET_COLLECTION_DEFAULT,
                                                 label.c_str(), copy.c_str(), nullptr, &error,
                                                 "service", s.c_str(), "user", u.c_str(), nullptr);
    // Wipe our copy of the secret.
    volatile char* p = copy.data();
    // Volatile writes are kept although copy is not read again. The loop runs before the result is
    // checked, so a failed store wipes too.
    for (size_t i = 0; i < copy.size(); ++i)
        p[i] = 0;
    if (!stored || error != nullptr) return unexpected(take_error(error));
    return {};
}

Expected<std::optional<std::string>> secret_store_read(std::string_view service,
                                                       std::string_view user) {
    const std::string s(service), u(user);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(vashel_schema(), nullptr, &error, "service",
                                               s.c_str(), "user", u.c_str(), nullptr);
    if (error != nullptr) {
        if (found != nullptr) secret_password_free(found);
        return unexpected(take_error(error));
    }
    // No error and no result means that no item matched.
    if (found == nullptr) return std::optional<std::string>();
    std::string value(found);
    secret_password_free(found);  // clears the memory before freeing it
    return std::optional<std::string>(std::move(value));
}

Status secret_store_delete(std::string_view service, std::string_view user) {
    const std::string s(service), u(user);
    GError* error = nullptr;
    // The return value merely tells whether something was removed, so the error alone decides and
    // an absent item succeeds.
    secret_password_clear_sync(vashel_schema(), nullptr, &error, "service", s.c_str(), "user",
                               u.c_str(), nullptr);
    if (error != nullptr) return unexpected(take_error(error));
    return {};
}

}  // namespace vashel
