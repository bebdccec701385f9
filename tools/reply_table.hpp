#pragma once

// The stand-in server's answers by command code, read from a file a person
// edits, so that getIp shows an address and getRtpLen a number. One line each:
//   CODE TEXT        the reply to requests with that command code
//   default TEXT     the reply to every other code (without it: "ok")
// TEXT is the rest of the line, trailing blanks dropped, with the escapes of
// -r (\n \r \t \\ \0 \xHH); a line starting with # is a comment.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace replies {

using bytes = std::vector<std::uint8_t>;

// \n \r \t \\ \0 and \xHH (one or two hex digits); false on any other escape.
bool parse_escapes(std::string_view s, bytes& out);

class reply_table {
public:
    // On a bad line: nothing, and error says "NAME:LINE: what is wrong".
    static std::optional<reply_table> parse(std::string_view text, std::string_view name,
                                            std::string& error);
    static std::optional<reply_table> load(const char* path, std::string& error);

    // The reply for a request: by the code in its header (bytes 4 to 7),
    // the default for an unknown code or a request too short to hold one.
    const bytes& reply_for(const bytes& request) const;

private:
    std::map<std::uint32_t, bytes> by_code_;
    bytes default_ = {'o', 'k'};
};

} // namespace replies
