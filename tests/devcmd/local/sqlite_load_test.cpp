#include "rs232_fixture.hpp"
#include "support.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

using namespace local_test;

// SQLite is mapped by the one command that opens a database, and a library
// that cannot be loaded is one line and status 255 from check_rs232.
namespace {

// An environment variable for the programs this test starts; the old value
// comes back at the end.
class env_var {
public:
    env_var(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~env_var()
    {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    env_var(const env_var&) = delete;
    env_var& operator=(const env_var&) = delete;
private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// The shared objects the dynamic loader opened for one run (LD_DEBUG=files,
// one file per process in dir).
std::set<std::string> loaded_objects(const std::string& dir)
{
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = ::readdir(d)) {
        std::string text;
        if (e->d_name[0] == '.' || !read_file(dir + "/" + e->d_name, text))
            continue;
        for (const std::string& line : lines_of(text)) {
            const auto at = line.find("file=");
            if (at == std::string::npos)
                continue;
            const auto end = line.find_first_of(" \t[", at);
            std::string name = line.substr(at + 5, end - at - 5);
            name.erase(0, name.rfind('/') + 1);
            // scripts/valgrind starts every run under memcheck, which preloads its own.
            if (name.rfind("vgpreload_", 0) != 0)
                names.insert(name);
        }
    }
    ::closedir(d);
    return names;
}

std::string joined(const std::set<std::string>& names)
{
    std::string s;
    for (const auto& n : names)
        s += (s.empty() ? "" : " ") + n;
    return s;
}

struct traced_run {
    run_result result;
    std::set<std::string> objects;
};

// check_rs232 and friends at their fixed paths, as in rs232_ns_test.cpp.
traced_run run_traced(const std::string& name, const temp_dir* root)
{
    temp_dir log;
    traced_run t;
    {
        env_var debug("LD_DEBUG", "files");
        env_var out("LD_DEBUG_OUTPUT", log / "ld");
        t.result = root ? run_in_namespace(command_dir() + "/" + name, name, root->path())
                        : run_program(command_dir() + "/" + name, name);
    }
    t.objects = loaded_objects(log.path());
    return t;
}

bool present(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(sqlite_load, only_a_database_maps_sqlite)
{
    // Every name starts with what the program needs and nothing else.
    for (const char* name : {"help", "getIp", "setPort", "taskShow"}) {
        SCOPED_TRACE(name);
        const traced_run t = run_traced(name, nullptr);
        EXPECT_EQ(t.objects.count("libsqlite3.so.0"), 0u) << joined(t.objects);
#ifdef DEVCMD_START_OBJECTS
        EXPECT_EQ(joined(t.objects), DEVCMD_START_OBJECTS);
#endif
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    for (bool with_db : {false, true}) {
        SCOPED_TRACE(with_db ? "a database" : "no database");
        temp_dir root;
        make_dirs(root / "velmora");
        if (with_db) {
            ASSERT_TRUE(make_serial_db(root / "velmora/ipc_db", {{"1", "0"}}));
        }
        const traced_run t = run_traced("check_rs232", &root);
        EXPECT_EQ(t.result.status, 0);
        EXPECT_EQ(t.result.out, "");
        EXPECT_TRUE(present(root / "home/usage232"));
        EXPECT_EQ(t.objects.count("libsqlite3.so.0"), with_db ? DEVCMD_SQLITE_LOADED : 0u) << joined(t.objects);
    }
}

#ifdef FAKE_SQLITE_DIR
TEST(sqlite_load, unusable_library_is_one_line_and_status_255)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    temp_dir bad;
    write_file(bad / "libsqlite3.so.0", std::string(4096, 'x'));
    const struct {
        const char* what;
        std::string dir;
        std::string line;
    } cases[] = {
        {"a function missing", FAKE_SQLITE_DIR,
         "cannot load SQLite: " FAKE_SQLITE_DIR "/libsqlite3.so.0: undefined symbol: sqlite3_close\n"},
        {"not a shared object", bad.path(),
         "cannot load SQLite: " + bad.path() + "/libsqlite3.so.0: invalid ELF header\n"},
    };
    for (const auto& c : cases) {
        for (bool marker_before : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (marker_before ? ", marker present" : ""));
            temp_dir root;
            make_dirs(root / "velmora");
            make_dirs(root / "home");
            ASSERT_TRUE(make_serial_db(root / "velmora/ipc_db", {{"1", "0"}}));
            if (marker_before)
                write_file(root / "home/usage232", "x");
            env_var path("LD_LIBRARY_PATH", c.dir);
            const run_result r = run_in_namespace(command_dir() + "/check_rs232", "check_rs232", root.path());
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, c.line);
            // As for a database that cannot be opened: the marker stays as it was.
            EXPECT_EQ(present(root / "home/usage232"), marker_before);
        }
    }
    // No database: nothing to read, so no library needed; the marker is made.
    temp_dir root;
    env_var path("LD_LIBRARY_PATH", FAKE_SQLITE_DIR);
    const run_result r = run_in_namespace(command_dir() + "/check_rs232", "check_rs232", root.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(present(root / "home/usage232"));

    // Every other name works without the library.
    const run_result help = run_program(command_dir() + "/help", "help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Commands Usage\n"), std::string::npos);
}
#endif
