/*
 * Decides whether a row's arguments may be sent, by testing their number and then the first
 * argument's value against the row's rule. check_arguments drives the helpers and either returns
 * nothing, meaning carry on, or the status that refuse gives for the refusal.
 */
#include "rules.hpp"

#include <cstdio>

namespace {

constexpr refusal too_many{nullptr, true, "dm365 argc is 5-----<App-TALMIRE>", 0};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Looks at shape only: six dots are what two dotted IPv4 addresses hold together, and 31
// characters are two of 15 with one between. The digits and the separator are not examined.
bool ip_mask_ok(std::string_view a)
{
    std::size_t dots = 0;
    for (char c : a)
        dots += c == '.';
    return dots == 6 && !a.empty() && a.back() != '.' && a.size() <= 31;
}

bool arity_ok(arity a, int nargs)
{
    switch (a) {
    // True for any number, because check_arguments has already turned away more than three.
    case arity::up_to_three: return true;
    case arity::one_to_three: return nargs >= 1;
    case arity::exactly_one: return nargs == 1;
    }
    return false;
}

} // namespace

std::optional<int> check_arguments(const arg_rule& r, int nargs, const char* first)
{
    if (r.announce)
        std::puts(r.announce);
    if (nargs > 3)
        return refuse(too_many);
    if (!arity_ok(r.count, nargs))
        return refuse(r.wrong_count);
    // Only up_to_three lets zero arguments get this far; first is not read then and may be null.
    if (nargs == 0)
        return std::nullopt;

    const std::string_view text(first);
    bool ok = true;
    switch (r.test) {
    case value_test::none:
        break;
    case value_test::range: {
        const std::int32_t v = parse_decimal(first);
        ok = v >= r.lo && v <= r.hi;
        break;
    }
    case value_test::low_byte: {
        // Wraps the value to its low byte before the range test, so 257 is judged as 1 and -1 as
        // 255.
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(parse_decimal(first)) & 0xffu);
        ok = v >= r.lo && v <= r.hi;
        break;
    }
    case value_test::words:
        ok = text == r.word[0] || text == r.word[1];
        break;
    case value_test::ip_mask:
        ok = ip_mask_ok(text);
        break;
    case value_test::ipv6:
        // A missing '/' is answered with the wrong-count refusal, not the bad-value one.
        if (text.find('/') == std::string_view::npos)
            return refuse(r.wrong_count);
        ok = check_ipv6_arg(first);
        break;
    }
    if (!ok)
        return refuse(r.bad_value);
    return std::nullopt;
}

// Accepts text as soon as a second colon turns up within its first 39 characters: "fe80::1/64"
// passes at index 5. Nothing after that colon is looked at.
bool check_ipv6_arg(const char* text)
{
    if (!text || !*text)
        return false;
    int colons = 0;
    for (int i = 0; i < 39 && text[i]; ++i) {
        if (text[i] == ':' && ++colons == 2)
            return true;
    }
    return false;
}

// Reads like strtol in base 10: leading space, one sign, then digits up to the first other
// character. Text without digits gives 0, and values out of range are clamped to the nearest
// limit.
std::int32_t parse_decimal(const char* text)
{
    const char* p = text;
    while (is_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // accumulate in 64 bits and stop growing once past the 32-bit range
    std::int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // The bound is one above INT32_MAX so that -2147483648 is still reached exactly. A value
        // at the bound grows once more, to 21474836489 at most, which fits in 64 bits; later
        // digits are skipped.
        if (v <= static_cast<std::int64_t>(INT32_MAX) + 1)
            v = v * 10 + (*p - '0');
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}
