// devcmd command lines, run in-process: selection, argument rules and
// packing, with this file's cmd_exchange in place of the connection (the
// harness links devcmd_core without devcmd_exchange).
// Input: one byte, then pieces separated by zero bytes. Below 192 the byte
// names a row and the first piece is appended to its name (argv[0] may carry
// more characters); from 192 up the first piece is argv[0] itself. Up to
// eight further pieces are the arguments.
// Properties: no request longer than 512 bytes is built, and nothing is
// written past the request buffer; a plain request is {12, code, 0}; every
// string-form request decodes, with the stand-in server's decoder, back to
// the arguments it was built from; a refusal builds nothing.
#include "cmdserver_decode.hpp"
#include "commands.hpp"
#include "exchange.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using cmdserver::bytes;
using cmdserver::decode;

struct sent {
    bool called = false;
    std::size_t length = 0;
    bytes request;
};
sent last;
fuzz::stdout_capture* capture;

std::uint32_t word(const bytes& r, std::size_t at)
{
    return std::uint32_t{r[at]} << 24 | std::uint32_t{r[at + 1]} << 16 | std::uint32_t{r[at + 2]} << 8 | r[at + 3];
}

// Undoes the decoder's quoting: printable bytes as they are, the rest \xHH.
std::string unquote(std::string_view q)
{
    std::string s;
    if (q.size() < 2 || q.front() != '"' || q.back() != '"')
        fuzz::fail("decoder text not quoted", std::string(q));
    q = q.substr(1, q.size() - 2);
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '\\' && i + 3 < q.size() && q[i + 1] == 'x') {
            s += static_cast<char>(std::stoi(std::string(q.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            s += q[i];
        }
    }
    return s;
}

// The decoder's reading of the request: the texts of its cmd_arg blocks (or
// of its zero-terminated strings); any complaint of the decoder fails.
std::vector<std::string> decoded_texts(const bytes& req)
{
    capture->reset();
    decode(req);
    const std::string out = capture->take();
    // Its complaints stand on lines of their own; argument texts are quoted.
    for (std::size_t at = 0; at < out.size();) {
        std::size_t e = out.find('\n', at);
        if (e == std::string::npos)
            e = out.size();
        const std::string_view line = std::string_view(out).substr(at, e - at);
        const bool arg_line = line.starts_with("  cmd_arg ") || line.starts_with("  string ");
        if (line.starts_with("  MISMATCH") || line.starts_with("  trailing ") || line.starts_with("  short request")
            || (arg_line && line.substr(line.rfind('"') + 1).find("BAD") != std::string_view::npos)
            || (line.starts_with("  cmd_arg ") && line.find(": BAD length") != std::string_view::npos)
            || (arg_line && line.ends_with("(no zero byte)") && line.rfind('"') < line.size() - 15))
            fuzz::fail("the decoder refuses the request", out);
        at = e + 1;
    }
    std::vector<std::string> texts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t arg = out.find("\n  cmd_arg ", at);
        const std::size_t str = out.find("\n  string ", at);
        const std::size_t next = std::min(arg, str);
        if (next == std::string::npos)
            break;
        std::size_t q;
        if (next == arg) {
            q = out.find("\n    text ", next);
            if (q == std::string::npos)
                fuzz::fail("decoder output", out);
            q += 10;
        } else {
            q = out.find(": ", next) + 2;
        }
        const std::size_t e = out.find('\n', q);
        texts.push_back(unquote(std::string_view(out).substr(q, e - q)));
        at = e;
    }
    return texts;
}

enum class shape { plain, strings, record, argv, none };

// What a request of this row and these words must look like, and for the
// string form the texts it carries.
shape expected(const command& row, int argc, char** argv, std::vector<std::string>& texts)
{
    const int nargs = argc - 1;
    auto words = [&](int n) {
        for (int i = 1; i <= n; ++i)
            texts.emplace_back(argv[i]);
    };
    const command_handler h = row.run;
    if (h == handler::plain || h == handler::get_debug || h == handler::debug_log)
        return shape::plain;
    if (h == handler::strings) {
        words(nargs);
        return shape::strings;
    }
    if (h == handler::set_debug || h == handler::motion_test)
        return shape::record;
    if (h == handler::gdbcfg)
        return shape::argv;
    if (h == handler::write_sensor) {
        texts.push_back(std::string(argv[1]) + ":" + argv[2]);
        return shape::strings;
    }
    if (h == handler::read_sensor || h == handler::ipzoom_debug) {
        words(1);
        return shape::strings;
    }
    if (h == handler::dsp_status) {
        if (nargs == 1 || nargs == 2) {
            words(nargs);
            return shape::strings;
        }
        return shape::plain;
    }
    if (h == handler::reset_passwd) {
        if (nargs == 0)
            return shape::plain;
        words(nargs);
        return shape::strings;
    }
    return shape::none; // local rows; outputOpen: no terminal here, always refused
}

} // namespace

int cmd_exchange(cmd_buffers& b, std::size_t length)
{
    if (last.called)
        fuzz::fail("a second request in one run");
    if (length > request_capacity)
        fuzz::fail("request longer than 512 bytes");
    last.called = true;
    last.length = length;
    last.request.assign(b.request, b.request + length);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    capture = new fuzz::stdout_capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return -1;
    std::vector<std::string> pieces(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            if (pieces.size() == 9)
                break;
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(data[i]);
        }
    }
    if (data[0] < 192)
        pieces[0] = std::string(command_table[data[0] % command_table.size()].name) + pieces[0];

    std::vector<char*> argv;
    for (auto& p : pieces)
        argv.push_back(p.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(pieces.size());

    const command* row = find_command(argv[0]);
    if (!row)
        return 0;
    // Local rows that reach the real /proc or the real database paths.
    if (row->run == handler::task_show || (row->run == handler::check_rs232 && argc == 1))
        return 0;

    static cmd_buffers* b = new cmd_buffers;
    std::memset(b, 0, sizeof *b);
    last = {};
    capture->reset();
    const int status = row->run(*row, argc, argv.data(), *b);
    capture->take();

    static const cmd_buffers zero{};
    if (std::memcmp(b->reply, zero.reply, sizeof zero.reply) != 0)
        fuzz::fail("written past the request buffer");
    if (!last.called) {
        if (std::memcmp(b->request, zero.request, sizeof zero.request) != 0)
            fuzz::fail("a refusal left a request in the buffer");
        if (status != 0 && status != -1)
            fuzz::fail("refusal status neither 0 nor -1");
        return 0;
    }
    if (status != 0)
        fuzz::fail("status after a request is not 0");

    const bytes& req = last.request;
    if (req.size() < 12 || word(req, 0) != req.size())
        fuzz::fail("total_len is not the request's length");
    if (word(req, 4) != row->code)
        fuzz::fail("command code is not the row's");

    std::vector<std::string> want;
    switch (expected(*row, argc, argv.data(), want)) {
    case shape::plain:
        if (req.size() != 12 || word(req, 8) != 0)
            fuzz::fail("plain request is not {12, code, 0}");
        break;
    case shape::strings: {
        const auto got = decoded_texts(req);
        if (got != want) {
            std::string g, w;
            for (auto& s : got) g += s + "|";
            for (auto& s : want) w += s + "|";
            fuzz::fail("string request does not decode to its arguments", g, w);
        }
        break;
    }
    case shape::record:
        if (req.size() != 48 || word(req, 8) != 1 || word(req, 12) != 36)
            fuzz::fail("record request is not 48 bytes with one 36-byte block");
        break;
    case shape::argv: {
        const auto got = decoded_texts(req);
        // As many leading words as fit: none when argv[0] alone is too long.
        if (got.size() > pieces.size() || !std::equal(got.begin(), got.end(), pieces.begin()))
            fuzz::fail("gdbcfg strings are not the leading words");
        if (word(req, 8) != static_cast<std::uint32_t>(argc))
            fuzz::fail("gdbcfg param is not the word count");
        break;
    }
    case shape::none:
        fuzz::fail("a request from a row that sends none");
    }
    return 0;
}
