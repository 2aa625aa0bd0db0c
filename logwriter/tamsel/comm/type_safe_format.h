// The type-safe format of Quiller and XMessage: "%_" takes the next
// argument, "%0".."%9" the argument of that number, "%%" a percent sign, and
// a "%" at the end of the format stands as it is. The two builders differ only
// in what a fault writes, so the parser hands each fault to the caller.
// Internal to the log writer; not installed.
#pragma once

#include <string>

#include "tamsel/comm/quiller/quiller.h"
#include "tamsel/comm/string_cast.h"

enum class TypeSafeFormatFault {
    kUnknownMode,  // "%" then a character that is none of the above
    kMissingArg,   // the argument is null or past kTypeSafeFormatArgs
    kNullText,     // the argument's text is null
};

// Appends the filled-in format to `out`. `args` holds kTypeSafeFormatArgs
// entries, null past the last argument, or is null for none. For a fault,
// calls on_fault(fault, mode, index) (`mode` the character after "%", `index`
// the argument's number, -1 for kUnknownMode) and appends nothing itself:
// the callback writes what stands in its place.
template <typename OnFault>
void AppendTypeSafeFormat(std::string& out, const char* format, const string_cast** args,
                          OnFault&& on_fault) {
    // A copy: the format may be the builder's own text, which appending moves.
    const std::string copy = format;
    int next = 0;
    for (size_t i = 0; i < copy.size(); ++i) {
        if (copy[i] != '%' || i + 1 == copy.size()) {
            out += copy[i];
            continue;
        }
        const char c = copy[++i];
        int index;
        if (c == '_') {
            index = next++;
        } else if (c >= '0' && c <= '9') {
            index = c - '0';
        } else if (c == '%') {
            out += '%';
            continue;
        } else {
            on_fault(TypeSafeFormatFault::kUnknownMode, c, -1);
            continue;
        }
        const string_cast* arg = args && index < kTypeSafeFormatArgs ? args[index] : nullptr;
        if (!arg) {
            on_fault(TypeSafeFormatFault::kMissingArg, c, index);
        } else if (!arg->str()) {
            on_fault(TypeSafeFormatFault::kNullText, c, index);
        } else {
            out += arg->str();
        }
    }
}
