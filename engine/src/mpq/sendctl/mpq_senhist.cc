/*
 * Formats the history as the range from 1 to the last sent number; returns snprintf's needed
 * length.
 */
#include "mpq/sendctl/mpq_senhist.h"

#include <cstdio>

size_t mpq_senhist_tostr(const struct mpq_senhist *hist, char *buf, size_t size) {
    int n;
    if (hist->sh_last_sent)
        n = snprintf(buf, size, "[1-%llu]", (unsigned long long)hist->sh_last_sent);
    else
        n = snprintf(buf, size, "[]");
    return n < 0 ? 0 : (size_t)n;
}
