// A small stand-in board: boot parameters, pin levels and directions, wiring
// from an output to an input, stuck inputs and refused requests. The real
// board model replaces it behind model_iface.hpp.
#include "model_iface.hpp"
#include "requests.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace tovio {
namespace {

// Keeps a small board in memory and answers control requests from it. make_model fills the tables
// from a text scenario, one key with its values per line. handle_ptr then serves requests with a
// record and handle_val those with a plain value; both look in the fail table first, so a refused
// request changes no state. Driving a pin stores its level and copies it over a wire to an input,
// where a later read finds it unless that pin is stuck.
struct wire {
    std::uint32_t in;
    bool inverted;
};

class simple_model final : public model {
public:
    std::uint8_t boot[boot_parms_size] = {};
    std::map<std::uint32_t, std::uint32_t> level;   // driven or read level
    std::map<std::uint32_t, bool> output;
    // An output has at most one wire, and a later line for the same output replaces it.
    std::map<std::uint32_t, wire> wires;            // keyed by the output pin
    std::map<std::uint32_t, std::uint32_t> stuck;
    // Returned to the caller as it stands, so a refusal needs a negative number.
    std::map<std::uint32_t, int> fail;              // request code -> result

    int handle_ptr(std::uint32_t code, void* rec, std::size_t len) override
    {
        if (auto f = fail.find(code); f != fail.end())
            return f->second;
        if (code == 0x80046801) {
            if (len < sizeof boot)
                return -EINVAL;
            std::memcpy(rec, boot, sizeof boot);
            return 0;
        }
        if (len < gpio_arg_size)
            return -EINVAL;
        // Copied out and back because rec is untyped and need not be aligned for 32-bit access.
        std::uint32_t g[2];
        std::memcpy(g, rec, sizeof g);
        switch (code) {
        case 0x8004680B: g[1] = read_level(g[0]); break;
        // Any nonzero value counts as high, so 7 is stored as 1.
        case 0x4004680C: drive(g[0], g[1] ? 1 : 0); break;
        case 0x4004680D: output[g[0]] = false; break;
        case 0x4004680E: output[g[0]] = true; drive(g[0], g[1] ? 1 : 0); break;
        default: return -ENOTTY;
        }
        std::memcpy(rec, g, sizeof g);
        return 0;
    }

    int handle_val(std::uint32_t code, unsigned long) override
    {
        if (auto f = fail.find(code); f != fail.end())
            return f->second;
        return (code == 0x40046831 || code == 0x40046832) ? 0 : -ENOTTY;
    }

private:
    // A stuck entry wins over whatever was driven, and a pin nobody has set reads 0.
    std::uint32_t read_level(std::uint32_t pin) const
    {
        if (auto s = stuck.find(pin); s != stuck.end())
            return s->second;
        auto l = level.find(pin);
        return l == level.end() ? 0 : l->second;
    }

    // Follows one wire and stops: with 30 wired to 28 and 28 to 5, driving 30 leaves 5 alone, and
    // a loop of wires cannot recurse. v must be 0 or 1.
    void drive(std::uint32_t pin, std::uint32_t v)
    {
        level[pin] = v;
        if (auto w = wires.find(pin); w != wires.end())
            level[w->second.in] = w->second.inverted ? !v : v;
    }
};

// Takes decimal, 0x hex or leading-zero octal, and the whole word must be a number, so "12x"
// fails. errno is cleared first because strtoul sets it only on error.
bool parse_num(std::istringstream& in, unsigned long& v)
{
    std::string s;
    if (!(in >> s))
        return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtoul(s.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

} // namespace

std::unique_ptr<model> make_model(const std::string& path, std::string& error)
{
    auto m = std::make_unique<simple_model>();
    // No scenario gives a board with zeroed boot bytes, low pins and no wires.
    if (path.empty())
        return m;
    std::ifstream f(path);
    if (!f) {
        error = "cannot open " + path;
        return nullptr;
    }
    std::string line;
    for (int n = 1; std::getline(f, line); ++n) {
        // Comments go before the line is split, so a line holding only a comment is skipped like a
        // blank one.
        if (auto h = line.find('#'); h != std::string::npos)
            line.erase(h);
        std::istringstream in(line);
        std::string key;
        if (!(in >> key))
            continue;
        unsigned long a = 0, b = 0;
        bool ok = true;
        if (key == "board_id") {
            ok = parse_num(in, a);
            // The id is stored in two halves: 0x12345678 puts 0x1234 at byte 28 and 0x5678 at byte
            // 100.
            const std::uint16_t hi = a >> 16, lo = a & 0xffff;
            std::memcpy(m->boot + 28, &hi, 2);
            std::memcpy(m->boot + 100, &lo, 2);
        } else if (key == "boot_byte") {
            ok = parse_num(in, a) && parse_num(in, b) && a < boot_parms_size && b < 256;
            if (ok)
                m->boot[a] = static_cast<std::uint8_t>(b);
        } else if (key == "level") {
            ok = parse_num(in, a) && parse_num(in, b);
            // Sets this pin alone; nothing travels along a wire while loading.
            m->level[a] = b ? 1 : 0;
        } else if (key == "stuck") {
            ok = parse_num(in, a) && parse_num(in, b);
            m->stuck[a] = b ? 1 : 0;
        } else if (key == "wire") {
            std::string inv;
            // The third word is optional; without it inv stays empty and the wire is straight.
            ok = parse_num(in, a) && parse_num(in, b);
            in >> inv;
            m->wires[a] = {static_cast<std::uint32_t>(b), inv == "inverted"};
        } else if (key == "fail") {
            std::string r;
            char* end = nullptr;
            ok = parse_num(in, a) && (in >> r);
            // Results may be negative, so this uses the signed strtol.
            const long v = ok ? std::strtol(r.c_str(), &end, 0) : 0;
            ok = ok && end && *end == '\0';
            if (ok)
                m->fail[a] = static_cast<int>(v);
        } else {
            ok = false;
        }
        if (!ok) {
            error = path + ":" + std::to_string(n) + ": bad line";
            return nullptr;
        }
    }
    return m;
}

} // namespace tovio
