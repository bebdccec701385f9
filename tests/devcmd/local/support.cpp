/*
 * Gives the local command tests their temporary directories, small file reads and writes, and two
 * ways to start a program: directly, or with a root of its own. For the second, run_in_namespace
 * creates the mount points under the test's directory, then hands enter_root to the runner as its
 * child hook, so the mounts and chroot stay out of the test process. The file helpers throw
 * nothing on a failed system call, so a test notices a failed setup by its later checks.
 */
#include "support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace local_test {

temp_dir::temp_dir(const char* base)
{
    // mkdtemp fills in the X characters in place; if it fails, path_ stays empty and the
    // destructor has nothing to remove.
    std::string templ = std::string(base) + "/tw.XXXXXX";
    if (::mkdtemp(templ.data()))
        path_ = templ;
}

temp_dir::~temp_dir()
{
    if (path_.empty())
        return;
    // With an error code, a failed removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, bytes.data(), bytes.size()) < 0)
        std::perror("write_file");
    ::close(fd);
}

bool read_file(const std::string& path, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Cleared only after the open succeeded, so a missing file leaves the caller's string as it
    // was.
    bytes.clear();
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return true;
}

void make_dirs(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

namespace {

// Child side of run_in_namespace: a tmpfs root holding binds of the host's
// top-level directories, with our own /velmora and /home. Only returns on
// failure; reports the step by exit status.
int enter_root(const std::string& root, const std::string& read_only)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return 101;
    // Without private propagation, the mounts below could spread back to the host where its root
    // is a shared mount.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 102;
    const std::string r = root + "/root";
    if (::mount("tmpfs", r.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return 103;
    DIR* d = ::opendir("/");
    if (!d)
        return 104;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || n == "velmora" || n == "home")
            continue;
        const std::string from = "/" + n;
        const std::string to = r + "/" + n;
        struct stat st;
        if (::lstat(from.c_str(), &st) != 0)
            continue;
        // Links are copied as links, since a bind mount would follow them to their target.
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t len = ::readlink(from.c_str(), target, sizeof target - 1);
            if (len > 0) {
                target[len] = '\0';
                if (::symlink(target, to.c_str()) != 0)
                    return 105;
            }
        } else if (S_ISDIR(st.st_mode)) {
            // MS_REC brings along what is mounted below, such as /dev/pts under /dev. Plain files
            // in the host's root are left out.
            if (::mkdir(to.c_str(), 0755) != 0 ||
                ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return 106;
        }
    }
    ::closedir(d);
    for (const char* n : {"velmora", "home"}) {
        const std::string to = r + "/" + n;
        const std::string from = root + "/" + n;
        if (::mkdir(to.c_str(), 0755) != 0 ||
            ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 107;
    }
    // A bind mount turns read-only by a remount of its own; the host's directory below it stays
    // writable.
    if (!read_only.empty()) {
        const std::string to = r + "/" + read_only;
        if (::mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return 108;
    }
    // chroot leaves the working directory outside the new root, hence the chdir.
    if (::chroot(r.c_str()) != 0 || ::chdir("/") != 0)
        return 109;
    return 0;
}

} // namespace

run_result run_program(const std::string& path, const std::string& argv0)
{
    return devcmd_test::run_program(path, {argv0});
}

run_result run_in_namespace(const std::string& path, const std::string& argv0,
                            const std::string& root, const std::string& read_only)
{
    make_dirs(root + "/root");
    make_dirs(root + "/velmora");
    make_dirs(root + "/home");
    devcmd_test::run_options o;
    o.in_child = [&] { return enter_root(root, read_only); };
    return devcmd_test::run_program(path, {argv0}, o);
}

std::string command_dir()
{
    return LOCAL_CMD_DIR;
}

std::vector<std::string> lines_of(const std::string& text)
{
    // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and empty text gives no lines.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

} // namespace local_test
