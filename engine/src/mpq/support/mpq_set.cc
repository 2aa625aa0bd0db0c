#include "mpq/support/mpq_set.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <new>

// Ranges by low value; the mapped value is the range's high value.
struct mpq_set64_tree {
    std::map<uint64_t, uint64_t> by_low;
};

void mpq_set64_init(struct mpq_set64 *set) { memset(set, 0, sizeof(*set)); }

void mpq_set64_cleanup(struct mpq_set64 *set) {
    delete set->ranges;
    memset(set, 0, sizeof(*set));
}

#ifndef NDEBUG
// Checks the neighbours of the range at it only: whole-set checks would make
// every addition linear again.
static bool set64_is_valid_at(const std::map<uint64_t, uint64_t> &m,
                              std::map<uint64_t, uint64_t>::const_iterator it) {
    if (it->first > it->second) return false;
    // high + 1 < next low, written so that high = UINT64_MAX cannot wrap.
    if (it != m.begin() && it->first - std::prev(it)->second < 2) return false;
    auto next = std::next(it);
    if (next != m.end() && next->first - it->second < 2) return false;
    return true;
}
#endif

int mpq_set64_add(struct mpq_set64 *set, uint64_t value) {
    if (value < 64) {
        set->lowset |= 1ULL << value;
        return 0;
    }
    if (!set->ranges) {
        set->ranges = new (std::nothrow) mpq_set64_tree;
        if (!set->ranges) {
            errno = ENOMEM;
            return -1;
        }
    }
    std::map<uint64_t, uint64_t> &m = set->ranges->by_low;
    auto next = m.upper_bound(value);  // first range starting above value
    auto prev = next == m.begin() ? m.end() : std::prev(next);
    if (prev != m.end() && value <= prev->second) return 0;

    // value > prev's high, hence prev's high + 1 cannot wrap; value < next's
    // low, hence value + 1 cannot wrap.
    const bool joins_prev = prev != m.end() && prev->second + 1 == value;
    const bool joins_next = next != m.end() && next->first == value + 1;
    auto at = prev;
    if (joins_prev && joins_next) {
        prev->second = next->second;
        m.erase(next);
        --set->n_elems;
    } else if (joins_prev) {
        prev->second = value;
    } else if (joins_next) {
        // The key changes: move the node, no allocation.
        auto node = m.extract(next);
        node.key() = value;
        at = m.insert(std::move(node)).position;
    } else {
        if (set->n_elems == INT32_MAX) {
            errno = EOVERFLOW;
            return -1;
        }
        try {
            at = m.emplace_hint(next, value, value);
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return -1;
        }
        ++set->n_elems;
    }
    assert(set64_is_valid_at(m, at));
    (void)at;
    return 0;
}

int mpq_set64_has(const struct mpq_set64 *set, uint64_t value) {
    if (value < 64) return (set->lowset >> value) & 1;
    if (!set->ranges) return 0;
    const std::map<uint64_t, uint64_t> &m = set->ranges->by_low;
    auto next = m.upper_bound(value);
    if (next == m.begin()) return 0;
    return value <= std::prev(next)->second;
}

void mpq_set64_for_each_range(const struct mpq_set64 *set,
                              void (*fn)(void *arg, uint64_t low, uint64_t high), void *arg) {
    if (!set->ranges) return;
    for (const auto &[low, high] : set->ranges->by_low) fn(arg, low, high);
}
