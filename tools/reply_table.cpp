/*
 * Turns the text of a table into a map from command code to reply bytes and answers lookups in it.
 * Loading reads the whole file into memory and hands it to the parser, which works line by line
 * and decodes each reply's escapes. The first bad line abandons the table, so a caller gets a
 * complete one or none. Lookups change nothing and fall back to the default reply.
 */
#include "reply_table.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace replies {

namespace {

// Gives -1 for a character that is no hex digit, which is what ends the digit loop of \x.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Counting \r as blank lets files with CRLF line ends parse like those with plain newlines.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// A whole decimal number that fits in 32 bits.
bool code_of(std::string_view s, std::uint32_t& code)
{
    // Ten digits are enough for 4294967295 and keep the 64-bit sum from overflowing; 4294967296
    // also has ten and is refused by the range check below.
    if (s.empty() || s.size() > 10)
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > UINT32_MAX)
        return false;
    code = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

// Appends to out without clearing it; on false, the bytes decoded before the bad escape stay
// there.
bool parse_escapes(std::string_view s, bytes& out)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(static_cast<std::uint8_t>(s[i]));
            continue;
        }
        // A backslash at the very end has nothing to escape.
        if (++i == s.size())
            return false;
        switch (s[i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '0': out.push_back(0); break;
        case '\\': out.push_back('\\'); break;
        case 'x': {
            int v = 0, n = 0;
            // Stops after two digits, so \x414 gives the byte 0x41 and then the character 4, while
            // \x4g gives 0x04 and then g.
            for (; n < 2 && i + 1 < s.size() && hex_digit(s[i + 1]) >= 0; ++n)
                v = v * 16 + hex_digit(s[++i]);
            if (n == 0)
                return false;
            out.push_back(static_cast<std::uint8_t>(v));
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

std::optional<reply_table> reply_table::parse(std::string_view text, std::string_view name,
                                              std::string& error)
{
    reply_table t;
    std::map<std::uint32_t, unsigned> first_line;
    // 0 means no default seen yet, since line numbers start at 1.
    unsigned default_line = 0;
    auto fail = [&](unsigned line, const std::string& what) {
        error = std::string(name) + ":" + std::to_string(line) + ": " + what;
        return std::nullopt;
    };
    unsigned line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Without a newline, the line took all that was left, and emptying text ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

        // Trimming comes before decoding, so a reply that must end in a space can write it as
        // \x20.
        while (!line.empty() && is_blank(line.back()))
            line.remove_suffix(1);
        std::size_t start = 0;
        while (start < line.size() && is_blank(line[start]))
            ++start;
        line.remove_prefix(start);
        if (line.empty() || line.front() == '#')
            continue;

        std::size_t key_end = 0;
        while (key_end < line.size() && !is_blank(line[key_end]))
            ++key_end;
        const std::string_view key = line.substr(0, key_end);
        // A key with nothing after it is valid and gives an empty reply.
        std::string_view rest = line.substr(key_end);
        while (!rest.empty() && is_blank(rest.front()))
            rest.remove_prefix(1);

        bytes reply;
        if (!parse_escapes(rest, reply))
            return fail(line_no, "bad escape in the reply (\\n \\r \\t \\\\ \\0 \\xHH)");
        std::uint32_t code = 0;
        if (key == "default") {
            if (default_line)
                return fail(line_no, "a second default (the first is on line "
                                         + std::to_string(default_line) + ")");
            default_line = line_no;
            t.default_ = std::move(reply);
        } else if (code_of(key, code)) {
            // Duplicates are found by value, not spelling: 7 and 007 clash.
            const auto [at, fresh] = first_line.emplace(code, line_no);
            if (!fresh)
                return fail(line_no, "code " + std::to_string(code) + " again (first on line "
                                         + std::to_string(at->second) + ")");
            t.by_code_[code] = std::move(reply);
        } else {
            return fail(line_no, "'" + std::string(key)
                                     + "' is neither a command code (0 to 4294967295) nor default");
        }
    }
    return t;
}

std::optional<reply_table> reply_table::load(const char* path, std::string& error)
{
    // Closes the descriptor on every return path; a failed open leaves -1, which is skipped.
    struct closer {
        int fd;
        ~closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } file{::open(path, O_RDONLY | O_CLOEXEC)};
    std::string text;
    char buf[4096];
    // Starting at -1 after a failed open sends that case to the same error branch as a failed
    // read; end of file leaves 0.
    ssize_t n = file.fd < 0 ? -1 : 0;
    while (file.fd >= 0 && (n = ::read(file.fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    if (n < 0) {
        error = std::string(path) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return parse(text, path, error);
}

// The result refers into the table, so it must not outlive it.
const bytes& reply_table::reply_for(const bytes& request) const
{
    if (request.size() < 12)
        return default_;
    // Big-endian: bytes 0, 0, 1, 2 give 258. Widening each byte first keeps the shift by 24 out of
    // a signed int's sign bit.
    const std::uint32_t code = std::uint32_t{request[4]} << 24 | std::uint32_t{request[5]} << 16
                               | std::uint32_t{request[6]} << 8 | request[7];
    const auto it = by_code_.find(code);
    return it == by_code_.end() ? default_ : it->second;
}

} // namespace replies
