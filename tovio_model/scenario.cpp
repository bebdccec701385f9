// Scenario files: the emulated board's control device set up line by line
// through the model's backdoor.
#include "scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace tovio_model {
namespace {

std::uint64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000u + std::uint64_t(ts.tv_nsec) / 1000u;
}

bool parse_ul(const std::string& s, unsigned long& v)
{
    char* end = nullptr;
    errno = 0;
    v = std::strtoul(s.c_str(), &end, 0);
    return !s.empty() && s[0] != '-' && errno == 0 && *end == '\0';
}

bool parse_l(const std::string& s, long& v)
{
    char* end = nullptr;
    errno = 0;
    v = std::strtol(s.c_str(), &end, 0);
    return !s.empty() && errno == 0 && *end == '\0';
}

} // namespace

std::uint64_t scenario_board::tick()
{
    const std::uint64_t t = now_us();
    if (!start_us_)
        start_us_ = t;
    for (auto it = pending.begin(); it != pending.end();) {
        if (t - start_us_ >= it->after_us) {
            apply(it->words);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    return t;
}

int scenario_board::handle(std::uint32_t code, void* rec, std::size_t len)
{
    const std::uint64_t t = tick();
    if (const request* r = find_request(code); r && len < std::max(r->in, r->out))
        return -EINVAL;
    return board.handle(code, rec, t);
}

int scenario_board::handle_value(std::uint32_t code, unsigned long value)
{
    return board.handle_value(code, value, tick());
}

bool scenario_board::apply(const std::vector<std::string>& w)
{
    const std::string& key = w[0];
    const std::size_t n = w.size();
    unsigned long a = 0, b = 0;
    long r = 0;
    if (key == "defaults" && n == 1) {
        board.camera_defaults();
    } else if (key == "board_id" && n == 2 && parse_ul(w[1], a) && a <= 0xffffffffu) {
        board.set_board_id(static_cast<std::uint32_t>(a));
    } else if (key == "boot_byte" && n == 3 && parse_ul(w[1], a) && parse_ul(w[2], b)
               && a < boot_parms_size && b < 256) {
        board.set_boot_byte(a, static_cast<std::uint8_t>(b));
    } else if (key == "level" && n == 3 && parse_ul(w[1], a) && parse_ul(w[2], b)) {
        board.set_idle_level(a, b ? 1 : 0);
    } else if (key == "stuck" && n == 3 && parse_ul(w[1], a) && parse_ul(w[2], b)) {
        board.stick(a, b ? 1 : 0);
    } else if (key == "unstick" && n == 2 && parse_ul(w[1], a)) {
        board.unstick(a);
    } else if (key == "wire" && (n == 3 || (n == 4 && w[3] == "inverted"))
               && parse_ul(w[1], a) && parse_ul(w[2], b)) {
        board.wire(a, b, n == 4);
    } else if (key == "unwire" && n == 2 && parse_ul(w[1], a)) {
        board.unwire(a);
    } else if (key == "script" && n >= 3 && parse_ul(w[1], a)) {
        std::vector<std::uint32_t> levels;
        for (std::size_t i = 2; i < n; ++i) {
            if (!parse_ul(w[i], b))
                return false;
            levels.push_back(b ? 1 : 0);
        }
        board.script_reads(a, std::move(levels));
    } else if (key == "invert" && n == 2 && parse_ul(w[1], a)) {
        board.invert_readback(a);
    } else if (key == "fail" && n == 3 && parse_ul(w[1], a) && parse_l(w[2], r) && r != 0) {
        board.fail_code(static_cast<std::uint32_t>(a), static_cast<int>(r));
    } else if (key == "fail_pin" && n == 3 && parse_ul(w[1], a) && parse_l(w[2], r) && r != 0) {
        board.fail_pin(a, static_cast<int>(r));
    } else if (key == "fail_nth" && n == 3 && parse_ul(w[1], a) && a > 0 && parse_l(w[2], r)
               && r != 0) {
        board.fail_nth(a, static_cast<int>(r));
    } else if (key == "clear_faults" && n == 1) {
        board.clear_faults();
    } else {
        return false;
    }
    return true;
}


// Scenario lines, one backdoor call each ('#' starts a comment):
//   defaults                   the working camera's wiring and board_id 0x21001
//   board_id ID                boot_parms bytes 28 (high) and 100 (low)
//   boot_byte OFFSET VALUE     any other boot_parms byte
//   level PIN 0|1              what an undriven pin reads
//   wire OUT IN [inverted]     an output drives an input
//   stuck PIN 0|1 / unstick PIN
//   script PIN L...            the next reads of PIN, before anything else
//   invert PIN                 an output that reads back the inverse
//   fail CODE RESULT           every request with CODE returns RESULT
//   fail_pin PIN RESULT        every GPIO request on PIN returns RESULT
//   fail_nth N RESULT          the N-th request returns RESULT
//   after SECONDS LINE         LINE, once SECONDS have passed since the first request
std::unique_ptr<scenario_board> load_scenario(const std::string& path, std::string& error)
{
    auto m = std::make_unique<scenario_board>();
    if (path.empty())
        return m;
    std::ifstream f(path);
    if (!f) {
        error = "cannot open " + path;
        return nullptr;
    }
    std::string line;
    for (int n = 1; std::getline(f, line); ++n) {
        if (auto h = line.find('#'); h != std::string::npos)
            line.erase(h);
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        bool ok;
        if (words[0] == "after") {
            char* end = nullptr;
            double s = words.size() > 2 ? std::strtod(words[1].c_str(), &end) : -1;
            if (!end || *end != '\0')
                s = -1;
            words.erase(words.begin(), words.begin() + std::min<std::size_t>(2, words.size()));
            // Checked now on a scratch board, so a bad timed line fails at start.
            scenario_board scratch;
            ok = s >= 0 && s < 1e6 && !words.empty() && words[0] != "after" && scratch.apply(words);
            if (ok)
                m->pending.push_back({static_cast<std::uint64_t>(s * 1e6), words});
        } else {
            ok = m->apply(words);
        }
        if (!ok) {
            error = path + ":" + std::to_string(n) + ": bad line";
            return nullptr;
        }
    }
    return m;
}

} // namespace tovio_model
