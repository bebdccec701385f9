/*
 * Settles each os call against three lists of rules, searched in a fixed order: countdowns,
 * standing rules, queues, and success if none applies. The adders only append, so where two rules
 * of one list compete, the earlier one wins. A rule's state moves only when decide() meets a name
 * it matches; a standing rule has no state.
 */
#include "fault_plan.hpp"

#include <utility>

namespace sim {

namespace {

// "" matches every listed call; otherwise the name begins with rule, word for word.
bool matches(const std::string& rule, const std::string& name, bool listed)
{
    if (rule.empty())
        return listed;
    // The next character must be a space: "ioctl /dev/tovio" takes "ioctl /dev/tovio 0x5", but
    // "read /mnt" does not take "read /mnt/a".
    return name.starts_with(rule) && (name.size() == rule.size() || name[rule.size()] == ' ');
}

} // namespace

void fault_plan::nth(std::string call, std::uint64_t n, outcome o)
{
    if (n > 0)
        nth_.push_back({std::move(call), n, o});
}

void fault_plan::every(std::string call, outcome o) { every_.push_back({std::move(call), o}); }

void fault_plan::queue(std::string call, std::vector<outcome> coming)
{
    queue_.push_back({std::move(call), {coming.begin(), coming.end()}});
}

outcome fault_plan::decide(const std::string& call, bool listed)
{
    if (listed)
        calls_.push_back(call);
    const outcome* due = nullptr;
    // The loop has no break, and `!due` is tested last, so that later countdowns still see this
    // call. With nth("read", 1) and nth("", 2), the first read fires the first rule and leaves the
    // second at 1.
    for (nth_rule& r : nth_)
        if (r.left > 0 && matches(r.call, call, listed) && --r.left == 0 && !due)
            due = &r.o;
    if (due)
        return *due;
    for (const every_rule& r : every_)
        if (matches(r.call, call, listed))
            return r.o;
    // Reached only when no standing rule matched, so such a rule holds back a queue's entries
    // without using them up.
    for (queue_rule& r : queue_)
        if (!r.coming.empty() && matches(r.call, call, listed)) {
            outcome o = r.coming.front();
            r.coming.pop_front();
            return o;
        }
    return succeeds;
}

} // namespace sim
