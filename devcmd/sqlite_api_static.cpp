// The static build (DEVCMD_STATIC): SQLite is linked in.
#include "sqlite_api.hpp"

const sqlite_api* sqlite_load()
{
#define DEVCMD_SQLITE_ADDRESS(name) &::sqlite3_##name,
    static constexpr sqlite_api api = {DEVCMD_SQLITE_FUNCTIONS(DEVCMD_SQLITE_ADDRESS)};
#undef DEVCMD_SQLITE_ADDRESS
    return &api;
}
