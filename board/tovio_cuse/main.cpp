// tovio_cuse: serves /dev/tovio from user space through CUSE, with the board
// model (tovio_model/) behind it, and logs every request with a timestamp.
//   tovio_cuse [-s scenario] [-l event_log] [fuse options]
#define FUSE_USE_VERSION 35
#include <cuse_lowlevel.h>
#include <fuse_opt.h>

#include "scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace {

// Answers opens and ioctls on a CUSE device by handing each request to a board model and replying
// with its result. main loads the scenario and opens the optional log, then passes both as one
// daemon_state to the CUSE loop, and tovio_ioctl gets it back through the request's user data. The
// request code decides whether the argument is a plain value or a record. A record can take two
// rounds, the first of which only tells the kernel which bytes to move.
struct daemon_state {
    std::unique_ptr<tovio_model::scenario_board> board;
    std::FILE* log = nullptr;
};

// Monotonic, so pulse lengths in the log do not move with the RTC test.
void log_event(daemon_state& st, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Does nothing without a log file. The microseconds are padded to six digits: 5 s and 42000 ns
// print as 5.000042.
void log_event(daemon_state& st, const char* fmt, ...)
{
    if (!st.log)
        return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::fprintf(st.log, "%lld.%06ld ", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(st.log, fmt, ap);
    va_end(ap);
    std::fputc('\n', st.log);
    // Flushed per line, so the log can be followed while the daemon runs.
    std::fflush(st.log);
}

void tovio_open(fuse_req_t req, fuse_file_info* fi)
{
    fuse_reply_open(req, fi);
}

// Every path must send exactly one reply for req. The model returns -errno on failure, while
// fuse_reply_err wants the positive number, hence the sign changes; zero or more becomes the
// caller's ioctl result.
void tovio_ioctl(fuse_req_t req, int cmd, void* arg, fuse_file_info*, unsigned int flags,
                 const void* in_buf, size_t in_bufsz, size_t out_bufsz)
{
    auto& st = *static_cast<daemon_state*>(fuse_req_userdata(req));
    // A code with its top bit set, such as 0x80046801, arrives as a negative int; the cast gives
    // back the unsigned number.
    const auto code = static_cast<std::uint32_t>(cmd);
    const tovio_model::request* shape = tovio_model::find_request(code);
    if (!shape) {
        log_event(st, "UNKNOWN code=0x%08x -> %d", code, -ENOTTY);
        fuse_reply_err(req, ENOTTY);
        return;
    }
    if (flags & FUSE_IOCTL_COMPAT) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    if (shape->by_value) {
        // The pointer is never followed, since its bits are the number: ioctl(fd, code, 10) gives
        // v = 10.
        const auto v = reinterpret_cast<unsigned long>(arg);
        const int r = st.board->handle_value(code, v);
        log_event(st, "%.*s steps=%lu -> %d", int(shape->name.size()), shape->name.data(), v, r);
        if (r < 0)
            fuse_reply_err(req, -r);
        else
            fuse_reply_ioctl(req, r, nullptr, 0);
        return;
    }
    // Unrestricted: the kernel knows nothing of the record, so ask it to
    // fetch (and later accept) exactly the bytes this request moves.
    if (in_bufsz < shape->in || out_bufsz < shape->out) {
        // Both ranges start at the caller's one record. For 8 bytes each way, a first round with
        // sizes 0 and 0 ends here, and the kernel calls again with 8 and 8. The model has not been
        // called yet, so the request acts only once.
        iovec in{arg, shape->in};
        iovec out{arg, shape->out};
        fuse_reply_ioctl_retry(req, shape->in ? &in : nullptr, shape->in ? 1 : 0,
                               shape->out ? &out : nullptr, shape->out ? 1 : 0);
        return;
    }
    // One buffer serves both directions, so it takes the larger size; a request that brings
    // nothing in starts from zeros.
    std::vector<unsigned char> rec(std::max(shape->in, shape->out), 0);
    std::memcpy(rec.data(), in_buf, shape->in);
    // Saved before the model runs, because handle may overwrite rec.
    std::uint32_t pin_in[2] = {};
    if (shape->in >= tovio_model::gpio_word_size)
        std::memcpy(pin_in, rec.data(), sizeof pin_in);
    const int r = st.board->handle(code, rec.data(), rec.size());
    const auto name = shape->name;
    if (code == tovio_model::get_boot_parms) {
        log_event(st, "%.*s -> %d", int(name.size()), name.data(), r);
    } else {
        std::uint32_t g[2];
        std::memcpy(g, rec.data(), sizeof g);
        // GET reports the level read, the others the level asked for.
        log_event(st, "%.*s pin=%u value=%u -> %d", int(name.size()), name.data(), pin_in[0],
                  code == tovio_model::gpio_get ? g[1] : pin_in[1], r);
    }
    if (r < 0)
        fuse_reply_err(req, -r);
    else
        fuse_reply_ioctl(req, r, shape->out ? rec.data() : nullptr, shape->out);
}

} // namespace

int main(int argc, char** argv)
{
    std::string scenario, log_path;
    std::vector<char*> fuse_args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-s") && i + 1 < argc)
            scenario = argv[++i];
        else if (!std::strcmp(argv[i], "-l") && i + 1 < argc)
            log_path = argv[++i];
        else
            fuse_args.push_back(argv[i]);
    }
    daemon_state st;
    std::string err;
    st.board = tovio_model::load_scenario(scenario, err);
    if (!st.board) {
        std::fprintf(stderr, "tovio_cuse: %s\n", err.c_str());
        return 1;
    }
    if (!log_path.empty()) {
        st.log = std::fopen(log_path.c_str(), "we");
        if (!st.log) {
            std::perror(log_path.c_str());
            return 1;
        }
    }
    const char* dev_info[] = {"DEVNAME=tovio"};
    cuse_info ci{};
    ci.dev_info_argc = 1;
    ci.dev_info_argv = dev_info;
    // Without this flag the kernel would not accept the retry reply that tovio_ioctl depends on.
    ci.flags = CUSE_UNRESTRICTED_IOCTL;

    cuse_lowlevel_ops ops{};
    ops.open = tovio_open;
    ops.ioctl = tovio_ioctl;

    // These are FUSE's own options: -f stays in the foreground and -s handles one request at a
    // time, so the handlers share the board and log without a lock.
    fuse_args.push_back(const_cast<char*>("-f"));
    fuse_args.push_back(const_cast<char*>("-s"));
    // The list ends in a null as argv does, and the count passed below leaves it out.
    fuse_args.push_back(nullptr);
    const int r = cuse_lowlevel_main(int(fuse_args.size()) - 1, fuse_args.data(), &ci, &ops, &st);
    if (st.log)
        std::fclose(st.log);
    return r;
}
