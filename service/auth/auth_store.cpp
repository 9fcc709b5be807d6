#include "auth/auth_store.hpp"

#include <filesystem>
#include <stdexcept>

#include "auth/postgres_auth_store.hpp"
#include "auth/sqlite_auth_store.hpp"

namespace quelvio::service::auth {

bool is_postgres_url(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

bool database_url_has_password(const std::string& database) {
    if (!is_postgres_url(database)) return false;
    try {
        return PostgresTarget(database).has_password();
    } catch (const std::runtime_error&) {
        // Unreadable: judged by its shape alone.
        return database.find('@') != std::string::npos;
    }
}

std::unique_ptr<AuthStore> open_auth_store(const std::string& database, const std::string& data_dir) {
    if (is_postgres_url(database)) return std::make_unique<PostgresAuthStore>(database);
    if (!database.empty()) {
        // Said without the value, which may hold a password.
        throw std::runtime_error(
            "--database must be a postgresql:// URL (without it, the sign-in database is "
            "the SQLite file in --data-dir)");
    }
    return std::make_unique<SqliteAuthStore>((std::filesystem::path(data_dir) / "auth.sqlite3").string());
}

}  // namespace quelvio::service::auth
