// The plain request and the strings path: the row's rule, then its words
// as cmd_arg strings.
#include "handlers.hpp"
#include "request.hpp"
#include "rules.hpp"

namespace handler {

int plain(const command& row, int, char**, cmd_buffers& b)
{
    return send_request(b, row.code, 0);
}

int strings(const command& row, int argc, char** argv, cmd_buffers& b)
{
    const arg_rule& rule = *row.rule;
    const int nargs = argc - 1;
    if (auto refused = check_arguments(rule, nargs, nargs > 0 ? argv[1] : nullptr))
        return *refused;
    if (nargs <= 0)
        return 0;
    // more than three were refused; only the first nargs are read
    arg_text words[3] = {argv[1], nargs > 1 ? argv[2] : "", nargs > 2 ? argv[3] : ""};
    const std::uint32_t param = rule.param ? rule.param : static_cast<std::uint32_t>(argc);
    return send_request(b, row.code, param, std::span(words, static_cast<std::size_t>(nargs)));
}

} // namespace handler
