// db_open and check_rs232 on a database file of any bytes (seeds: small valid
// configuration databases). Properties: no crash; the marker rule holds: a
// failed open leaves the marker as it was, otherwise the marker exists
// exactly when the RS-232 mode read with plain SQLite is not 1; no descriptor
// stays open once the connection is closed.
#include "db.hpp"
#include "fuzz_support.hpp"
#include "rs232.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::string dir;
std::string db_path;
std::string marker_path;
fuzz::stdout_capture* capture;

void remove_dir()
{
    for (const char* s : {"", "-journal", "-wal", "-shm"})
        ::unlink((db_path + s).c_str());
    ::unlink(marker_path.c_str());
    ::rmdir(dir.c_str());
}

// The mode as the rules define it, read with plain statements on the layer's
// own connection (a damaged file can answer differently once the pragmas of
// db_open have run): a query that fails anywhere leaves 0.
int expected_mode(sqlite3* db)
{
    sqlite3_stmt* st = nullptr;
    int mode = 0;
    if (sqlite3_prepare_v2(db, "select * from serial_config_table where serial_type = 1;", -1, &st, nullptr) ==
        SQLITE_OK) {
        const int cols = sqlite3_column_count(st);
        auto column = [&](const char* name) {
            for (int c = 0; c < cols; ++c)
                if (std::strcmp(sqlite3_column_name(st, c), name) == 0)
                    return c;
            return -1;
        };
        const int type_col = column("serial_type");
        const int mode_col = column("rs232_mode");
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (type_col < 0)
                continue;
            auto text = [&](int c) { return reinterpret_cast<const char*>(sqlite3_column_text(st, c)); };
            const char* type = text(type_col);
            if (!type || std::strtol(type, nullptr, 10) != 1 || mode_col < 0)
                continue;
            if (const char* m = text(mode_col))
                mode = static_cast<int>(std::strtol(m, nullptr, 10) & 0xFF);
        }
        if (rc != SQLITE_DONE)
            mode = 0;
    }
    sqlite3_finalize(st);
    return mode;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char templ[] = "/dev/shm/fzdb.XXXXXX";
    if (!::mkdtemp(templ))
        std::abort();
    dir = templ;
    db_path = dir + "/ipc_db";
    marker_path = dir + "/usage232";
    std::atexit(remove_dir);
    capture = new fuzz::stdout_capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (const char* s : {"-journal", "-wal", "-shm"})
        ::unlink((db_path + s).c_str());
    if (!fuzz::write_file(db_path, data, size))
        std::abort();
    // Start with and without a marker, chosen by the input.
    const bool marker_before = size & 1;
    if (marker_before)
        ::close(::open(marker_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0));
    else
        ::unlink(marker_path.c_str());

    const int fds = fuzz::open_fd_count();
    capture->reset();
    const int rc = check_rs232_at(db_path.c_str(), marker_path.c_str());
    const std::string said = capture->take();
    const bool opened = db_current != nullptr;
    const int mode = opened ? expected_mode(db_current) : 0;
    db_close(db_current);
    db_current = nullptr;

    const bool marker_after = fuzz::exists(marker_path);
    if (rc == -1) {
        if (opened)
            fuzz::fail("-1 with a connection");
        if (marker_after != marker_before)
            fuzz::fail("marker changed after a failed open");
    } else if (rc == 0) {
        if (!opened)
            fuzz::fail("0 without a connection");
        if (marker_after != (mode != 1))
            fuzz::fail(mode == 1 ? "marker kept for mode 1" : "no marker for a mode other than 1", said);
    } else {
        fuzz::fail("result neither 0 nor -1");
    }
    if (fuzz::open_fd_count() != fds)
        fuzz::fail("descriptor left open");
    return 0;
}
