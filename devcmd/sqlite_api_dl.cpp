// The board build: libsqlite3.so.0 is opened on first use. A NEEDED entry
// would map it (and its own libraries) at every start of all 96 names, and
// lazy binding only defers the symbol look-ups, not the mapping.
#include "sqlite_api.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

namespace {

// The dependency, for packaging tools and people (readelf -n): an ELF
// dlopen metadata note (owner "FDO", type 0x407c0c0a, a JSON array).
// "recommended": every name but check_rs232 works without the library.
#define DEVCMD_DLOPEN_JSON                                                        \
    "[{\"feature\":\"sqlite\",\"description\":\"check_rs232 reads the "          \
    "configuration database\",\"priority\":\"recommended\",\"soname\":[\""  \
    DEVCMD_SQLITE_SONAME "\"]}]"

struct dlopen_note {
    std::uint32_t namesz, descsz, type;
    char name[4];
    alignas(4) char json[sizeof DEVCMD_DLOPEN_JSON];
};

// alignas: without it the compiler may align a large object to 32, which
// breaks the note section's 4-byte layout.
[[gnu::used, gnu::section(".note.dlopen")]] alignas(4) const dlopen_note sqlite_note = {
    4, sizeof DEVCMD_DLOPEN_JSON, 0x407c0c0a, "FDO", DEVCMD_DLOPEN_JSON};

// Plain zero-initialised data: nothing runs before main.
sqlite_api api;
enum class state : unsigned char { unloaded, loaded, missing };
state api_state;

bool fail()
{
    const char* why = ::dlerror();
    std::printf("cannot load SQLite: %s\n", why ? why : sqlite_soname);
    return false;
}

bool resolve()
{
    // RTLD_NOW: a library that cannot be bound fails here, in one line,
    // not later in the middle of a query.
    void* lib = ::dlopen(sqlite_soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return fail();
#define DEVCMD_SQLITE_RESOLVE(name)                                                           \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, "sqlite3_" #name)); \
    if (!api.name)                                                                          \
        return fail();
    DEVCMD_SQLITE_FUNCTIONS(DEVCMD_SQLITE_RESOLVE)
#undef DEVCMD_SQLITE_RESOLVE
    // Kept open: the connection of check_rs232 lives until the process ends.
    return true;
}

} // namespace

const sqlite_api* sqlite_load()
{
    if (api_state == state::unloaded)
        api_state = resolve() ? state::loaded : state::missing;
    return api_state == state::loaded ? &api : nullptr;
}
