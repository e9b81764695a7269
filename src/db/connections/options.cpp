// Connect options of the PostgreSQL and MySQL drivers from a saved connection's parameters
// (db_options.h); they need neither client library.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "db/internal/db_options.h"

namespace vashel::db {

namespace {

// Debian's built-in socket directory, used for an empty host.
constexpr const char* kDefaultSocketDir = "/var/run/postgresql";

std::string login_name() {
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) {
        return pw->pw_name;
    }
    return {};
}

}  // namespace

std::string_view pg_ssl_mode(const std::optional<std::string>& ssl) {
    if (!ssl) return "prefer";
    for (std::string_view mode :
         {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
        if (*ssl == mode) return mode;
    }
    return "prefer";
}

PgConnectOptions pg_connect_options(const DbConnectionInput& input) {
    PgConnectOptions options;
    auto& p = options.params;
    // An empty value would let libpq fall back to PGHOST or PGUSER: give its built-in defaults.
    std::string host = input.host.empty() ? kDefaultSocketDir : input.host;
    std::string port = std::to_string(input.port);
    std::string user = input.user.empty() ? login_name() : input.user;
    const char* env_hostaddr = std::getenv("PGHOSTADDR");
    if (env_hostaddr != nullptr && *env_hostaddr != '\0') {
        // An empty element of a hostaddr list means "use the host": the only way to override
        // PGHOSTADDR, which libpq otherwise takes for an unset hostaddr.
        host = host + "," + host;
        port = port + "," + port;
        p.emplace_back("hostaddr", ",");
    }
    p.emplace_back("host", host);
    p.emplace_back("port", port);
    p.emplace_back("user", user);
    p.emplace_back("application_name", std::string(kPgApplicationName));
    if (input.database && !input.database->empty()) p.emplace_back("dbname", *input.database);
    if (input.password && !input.password->empty()) p.emplace_back("password", *input.password);
    p.emplace_back("sslmode", std::string(pg_ssl_mode(input.ssl)));
    return options;
}

MySqlSslMode mysql_ssl_mode(const std::optional<std::string>& ssl) {
    if (!ssl) return MySqlSslMode::Preferred;
    if (*ssl == "disable") return MySqlSslMode::Disabled;
    if (*ssl == "require") return MySqlSslMode::Required;
    if (*ssl == "verify-ca") return MySqlSslMode::VerifyCa;
    if (*ssl == "verify-full") return MySqlSslMode::VerifyIdentity;
    return MySqlSslMode::Preferred;
}

MySqlConnectOptions mysql_connect_options(const DbConnectionInput& input) {
    MySqlConnectOptions o;
    o.host = input.host;
    o.port = input.port;
    o.user = input.user;
    if (input.database && !input.database->empty()) o.database = input.database;
    if (input.password && !input.password->empty()) o.password = input.password;
    o.ssl = mysql_ssl_mode(input.ssl);
    return o;
}

}  // namespace vashel::db
