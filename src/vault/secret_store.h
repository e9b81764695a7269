// A small client of the desktop Secret Service (over D-Bus, with the service's encrypted
// transfer). Items are found by two attributes, service and user. Calls block while the bus
// answers; callable from any thread. Error texts never contain the secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace vashel {

// Stores (or replaces) the secret of (service, user) in the default collection.
Status secret_store_write(std::string_view service, std::string_view user, std::string_view secret);

// The stored secret, nothing when none is stored, or the error when the service is unavailable.
Expected<std::optional<std::string>> secret_store_read(std::string_view service,
                                                       std::string_view user);

// Removes the secret of (service, user); an absent item is no failure.
Status secret_store_delete(std::string_view service, std::string_view user);

}  // namespace vashel
