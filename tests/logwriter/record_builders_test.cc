// The text builders of the base library: string_cast and its digits, the
// type-safe format of Quiller and XMessage, XScopeTracer, and the wide forms
// of the string utilities.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "tamsel/comm/quiller/quiller.h"
#include "tamsel/comm/string_cast.h"
#include "tamsel/comm/strutil.h"
#include "tamsel/comm/type_safe_format.h"
#include "tamsel/comm/xmessage.h"

namespace {

// The level and text of one record handed to the capturing appender.
struct Written {
    TLogLevel level;
    std::string text;
};
std::vector<Written> g_records;
// A record without info is stored as kLevelNone.
void KeepRecord(const QuillerInfo_t* info, const char* log) {
    g_records.push_back({info ? info->level : kLevelNone, log});
}
// The value AnswerFilter returns; tests set it to 0 or 1 to see whether the filter suppresses a
// record.
int g_filter_answer = 1;
int AnswerFilter(QuillerInfo_t*, const char*) { return g_filter_answer; }

// Installs a capturing appender for one test and takes it away after.
class RecordBuilders : public ::testing::Test {
  protected:
    // The verbose level lets every record through to KeepRecord unless a test raises it.
    void SetUp() override {
        g_records.clear();
        quiller_SetLevel(kLevelVerbose);
        quiller_SetAppender(&KeepRecord);
    }
    // Removing the appender and the filter keeps later tests from writing into g_records through
    // this test's hooks.
    void TearDown() override {
        quiller_SetAppender(nullptr);
        quiller_SetFilter(nullptr);
    }
};

// The upper flag picks the letter case, and bases outside 2 to 36 give "itoa err"; for example,
// -71 in base 36 is 1×36+35, so the digits are "1Z" and the sign is added in front.
TEST(StringCast, DigitsOfEveryBase) {
    struct Case {
        int64_t value;
        int base;
        bool upper;
        const char* want;
    } cases[] = {
        {0, 10, false, "0"},
        {-42, 10, false, "-42"},
        {255, 16, false, "ff"},
        {255, 16, true, "FF"},
        {5, 2, false, "101"},
        {35, 36, false, "z"},
        {-71, 36, true, "-1Z"},
        {INT64_MIN, 10, false, "-9223372036854775808"},
        {7, 1, false, "itoa err"},
        {7, 37, false, "itoa err"},
    };
    for (const Case& c : cases) {
        // 72 bytes hold the 64 binary digits of the longest value plus a sign and the terminator.
        char buf[72];
        EXPECT_STREQ(string_cast_itoa(c.value, buf, c.base, c.upper), c.want)
            << c.value << " base " << c.base;
    }
    char buf[72];
    // INT64_MAX in base 2 is 63 ones, since only the sign bit is clear.
    EXPECT_EQ(string_cast_itoa(int64_t{INT64_MAX}, buf, 2), std::string(63, '1'));
    EXPECT_STREQ(string_cast_itoa(UINT64_MAX, buf, 16), "ffffffffffffffff");
}

TEST(StringCast, TextOfEachKind) {
    const std::string text = "held";
    int x = 0;
    char ptr[32];
    // The pointer case expects the "%p" form, so its text comes from the same snprintf call.
    snprintf(ptr, sizeof(ptr), "%p", static_cast<void*>(&x));
    struct Case {
        string_cast cast;
        const char* want;
    } cases[] = {
        {"plain", "plain"},     {text, "held"},       {true, "true"},
        {false, "false"},       {'c', "c"},           {-7, "-7"},
        {7u, "7"},              {(short)-3, "-3"},    {(unsigned char)200, "200"},
        {INT64_MIN, "-9223372036854775808"},          {UINT64_MAX, "18446744073709551615"},
        {1.5, "1.5"},           {static_cast<const void*>(&x), ptr},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.cast.str(), c.want);
    // The copy still reads "-7" after row 5 is overwritten, which shows its digits are not shared
    // with the original.
    string_cast copied = cases[5].cast;  // its digits live in its own buffer
    cases[5].cast = string_cast(99);
    EXPECT_STREQ(copied.str(), "-7");
    // A null C string gives a null str() instead of text.
    EXPECT_EQ(string_cast(static_cast<const char*>(nullptr)).str(), nullptr);
}

// In the fatal rows the record's level is expected to become kLevelFatal, with the fault text in
// braces where the placeholder stood; for example, "%1%0 %_" with a null second argument gives the
// fault, then "k", then " k", because "%_" takes slot 0 whatever numbers came before.
TEST_F(RecordBuilders, TypeSafeFormatOfARecord) {
    const string_cast kept("k");
    const string_cast none(static_cast<const char*>(nullptr));
    struct Case {
        const char* format;
        std::vector<const string_cast*> args;
        const char* want;
        bool fatal;
    } cases[] = {
        {"a=%_ b=%_", {&kept, &kept}, "a=k b=k", false},
        {"%1%0 %_", {&kept, nullptr},
         "{!!! void Quiller::DoTypeSafeFormat: _args[1] == NULL !!!}k k", true},
        {"100%% %_", {&kept}, "100% k", false},
        {"%_ %_", {&kept}, "k {!!! void Quiller::DoTypeSafeFormat: _args[1] == NULL !!!}", true},
        {"%_", {&none}, "{!!! void Quiller::DoTypeSafeFormat: _args[0]->str() == NULL !!!}", true},
        {"%d", {&kept}, "{!!! void Quiller::DoTypeSafeFormat: %d not fit mode !!!}d", true},
        {"end %", {}, "end %", false},
        {nullptr, {},
         "{!!! Quiller& Quiller::operator()(const char* _format, ...): _format == NULL !!!}", true},
    };
    for (const Case& c : cases) {
        g_records.clear();
        // The zero-filled array leaves every slot past c.args null, which the "_args[1] == NULL"
        // rows rely on.
        const string_cast* args[kTypeSafeFormatArgs] = {};
        for (size_t i = 0; i < c.args.size(); ++i) args[i] = c.args[i];
        {
            // The test reads g_records only after this block, when q has been destroyed, and
            // expects exactly one record per format.
            Quiller q(kLevelInfo, "t");
            q.DoTypeSafeFormat(c.format, args);
        }
        ASSERT_EQ(g_records.size(), 1u) << (c.format ? c.format : "(null)");
        EXPECT_EQ(g_records[0].text, c.want);
        EXPECT_EQ(g_records[0].level, c.fatal ? kLevelFatal : kLevelInfo) << c.want;
    }
    g_records.clear();
    { Quiller(kLevelWarn, "t").TypeSafeFormat("%_/%_/%_/%0", 1, "two", 3.5) << string_cast(-4); }
    // The three "%_" take 1, "two" and 3.5, "%0" repeats 1, and the streamed -4 is appended:
    // "1/two/3.5/1-4".
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].text, "1/two/3.5/1-4");
}

// The parser both builders share, with each fault written as "<kind:mode:index>".
TEST(TypeSafeFormat, FillsPlaceholdersAndHandsOnFaults) {
    const string_cast a("a"), b("b");
    const string_cast none(static_cast<const char*>(nullptr));
    struct Case {
        const char* format;
        const string_cast** args;
        const char* want;
    };
    // Slots after the given arguments stay null, while full fills every slot so that only the slot
    // count limits the last case.
    const string_cast* two[kTypeSafeFormatArgs] = {&a, &b};
    const string_cast* null_text[kTypeSafeFormatArgs] = {&none};
    const string_cast* full[kTypeSafeFormatArgs];
    for (const string_cast*& arg : full) arg = &a;
    std::string past_last;
    // 17 placeholders: the expected output shows 16 filled slots and then a fault at index 16.
    for (int i = 0; i < 17; ++i) past_last += "%_";
    const Case cases[] = {
        {"%_", two, "a"},                                       // more arguments than placeholders
        {"%1%0%1", two, "bab"},                                 // numbers take any order and repeat
        {"%_%1%_", two, "abb"},                                 // a number does not move "%_" on
        {"100%%_ %%%_", two, "100%_ %a"},                       // "%%" is a plain "%"
        {"end %", two, "end %"},                                // a "%" at the end stands
        {"%2", two, "<1:2:2>"},                                 // no argument of that number
        {"%_", nullptr, "<1:_:0>"},                             // no arguments at all
        {"%_", null_text, "<2:_:0>"},                           // an argument without text
        {"%d%", two, "<0:d:-1>%"},                              // not a placeholder
        {past_last.c_str(), full, "aaaaaaaaaaaaaaaa<1:_:16>"},  // past the last slot
    };
    for (const Case& c : cases) {
        std::string out;
        // The fault callback writes "<fault:mode:index>" into out at the point of the fault, so
        // each expected string shows where the parser reports a fault and that it goes on
        // afterwards; the cases use 0 for a non-placeholder, 1 for a missing argument and 2 for an
        // argument without text.
        AppendTypeSafeFormat(out, c.format, c.args,
                             [&out](TypeSafeFormatFault fault, char mode, int index) {
                                 out += "<" + std::to_string(static_cast<int>(fault)) + ":" + mode +
                                        ":" + std::to_string(index) + ">";
                             });
        EXPECT_EQ(out, c.want) << c.format;
    }
}

// >> puts "a:" in front of the text already built, and a null string_cast, whether streamed or
// filling "%2" past the two arguments, prints "(null)" instead of a fault.
TEST(XMessageTest, BuildsWithoutRecords) {
    XMessage m;
    m << "b" << 12 << string_cast(static_cast<const char*>(nullptr));
    m >> "a:";
    m("|%03d", 7);
    m.TypeSafeFormat("|%_-%_-%2|%x|100%%", "x", true);
    EXPECT_EQ(m.String(), "a:b12(null)|007|x-true-(null)|%x|100%");
    XMessage big;
    // 5000 bytes are expected to be cut to 4095, one byte short of the 4096-byte area.
    big("%s", std::string(5000, 'z').c_str());
    EXPECT_EQ(big.String().size(), 4095u) << "cut to its 4096-byte area";
}

// The exit record must start with "<- Load +" and end with ", done"; the text between the "+" and
// the first comma is not checked.
TEST_F(RecordBuilders, ScopeTracerWritesEntryAndExitThroughTheFilter) {
    {
        XScopeTracer tracer(kLevelInfo, "t", "Load", "f.cc", "fn", 3, "start");
        tracer.Exit("done");
    }
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_records[0].text, "-> Load start");
    EXPECT_EQ(g_records[1].text.rfind("<- Load +", 0), 0u) << g_records[1].text;
    EXPECT_EQ(g_records[1].text.substr(g_records[1].text.find(',')), ", done");

    struct Case {
        TLogLevel threshold;
        int filter;
        size_t records;
    } cases[] = {{kLevelError, 1, 0}, {kLevelInfo, 0, 0}, {kLevelInfo, 1, 2}};
    for (const Case& c : cases) {
        g_records.clear();
        quiller_SetLevel(c.threshold);
        g_filter_answer = c.filter;
        quiller_SetFilter(&AnswerFilter);
        { XScopeTracer tracer(kLevelInfo, "t", "Step", nullptr, nullptr, 0, nullptr); }
        EXPECT_EQ(g_records.size(), c.records) << c.threshold << " " << c.filter;
    }
    // Puts back the verbose threshold that the loop changed.
    quiller_SetLevel(kLevelVerbose);
}

TEST(StrUtilWide, Table) {
    std::wstring spaced = L" \t wide text \n";
    std::wstring mixed = L"MiXeD";
    std::wstring left = L"  l ", right = L" r  ";
    EXPECT_EQ(strutil::Trim(spaced), L"wide text");
    EXPECT_EQ(strutil::TrimLeft(left), L"l ");
    EXPECT_EQ(strutil::TrimRight(right), L" r");
    EXPECT_EQ(strutil::ToLower(mixed), L"mixed");
    EXPECT_EQ(strutil::ToUpper(mixed), L"MIXED");
    EXPECT_TRUE(strutil::StartsWith(L"prefix-x", L"prefix"));
    EXPECT_TRUE(strutil::StartsWith(L"x", L""));
    EXPECT_FALSE(strutil::StartsWith(L"pre", L"prefix"));
    EXPECT_TRUE(strutil::EndsWith(L"x.quill", L".quill"));
    EXPECT_FALSE(strutil::EndsWith(L"quill", L"x.quill"));
    std::vector<std::wstring> parts;
    // Each character of L", " is a separator, and empty tokens between adjacent separators are
    // dropped.
    EXPECT_TRUE(strutil::SplitToken(L",,a,,b c,", L", ", parts));
    EXPECT_EQ(parts, (std::vector<std::wstring>{L"a", L"b", L"c"}));
    strutil::WTokenizer tok(L"k=v;k2", L";");
    ASSERT_TRUE(tok.NextToken());
    EXPECT_EQ(tok.GetToken(), L"k=v");
    // Scanning resumes at the ";" after "k=v" and now splits only at "=", so the ";" stays in the
    // token and nothing is left after it.
    ASSERT_TRUE(tok.NextToken(L"="));
    EXPECT_EQ(tok.GetToken(), L";k2");
    EXPECT_FALSE(tok.NextToken());
}

}  // namespace
