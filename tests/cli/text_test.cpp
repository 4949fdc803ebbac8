// The tool's pure helpers: coordinates, listings, source records, masking,
// option parsing.
#include "tools/cli/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/cli/args.h"
#include "tools/cli/json.h"
#include "tools/cli/utf8.h"

namespace {

using namespace rtkcli;

// Each case is checked both ways. ddmm is whole degrees times 100 plus minutes: 121.4737 gives
// 121*100 + 0.4737*60 = 12128.422. The sign applies to the whole value, so -0.5 becomes -30.0 even
// though the degree part is zero. The last case expects 9000.0 and not 8960.0 for a value just
// under 90.
TEST(Coordinates, DecimalDegreesBecomeDdmmAndBack) {
    struct Case {
        double degrees, ddmm;
    } cases[] = {
        {30.258333333333333, 3015.5},                   // 30 deg 15.5 min
        {-30.258333333333333, -3015.5}, {-0.5, -30.0},  // sign kept below one degree
        {121.4737, 12128.422},          {0.0, 0.0},    {-180.0, -18000.0},
        {89.99999999999999, 9000.0},  // rounding noise does not give 60 minutes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        EXPECT_NEAR(degreesToDdmm(c.degrees), c.ddmm, 1e-6);
        EXPECT_NEAR(ddmmToDegrees(c.ddmm), c.degrees, 1e-9);
    }
    // nmeaToDegrees takes an unsigned ddmm value and a hemisphere letter. S and W make the result
    // negative and E keeps it positive: 12130.0 is 121 degrees 30 minutes, which is 121.5.
    EXPECT_NEAR(nmeaToDegrees(3015.5, "S"), -30.258333333333333, 1e-12);
    EXPECT_NEAR(nmeaToDegrees(12130.0, "W"), -121.5, 1e-12);
    EXPECT_NEAR(nmeaToDegrees(12130.0, "E"), 121.5, 1e-12);
}

// A value may carry a leading sign or a trailing hemisphere letter, but not both. The letter may
// be lower case and follow a space. Latitude accepts only N or S and at most 90. Longitude accepts
// E or W and at most 180. Empty text, trailing characters, nan and inf all give nullopt.
TEST(Coordinates, ParsingAcceptsSignsAndHemispheresWithinRange) {
    struct Case {
        const char* text;
        bool latitude;
        std::optional<double> expected;
    } cases[] = {
        {"31.5", true, 31.5},
        {"-31.5", true, -31.5},
        {"31.5S", true, -31.5},
        {"31.5 n", true, 31.5},
        {"0.25W", false, -0.25},
        {"180", false, 180.0},
        {"90.0001", true, std::nullopt},
        {"180.5", false, std::nullopt},
        {"31.5E", true, std::nullopt},   // E is no latitude hemisphere
        {"-31.5S", true, std::nullopt},  // sign and hemisphere together
        {"", true, std::nullopt},
        {"abc", false, std::nullopt},
        {"12x", false, std::nullopt},
        {"nan", true, std::nullopt},
        {"inf", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseCoordinate(c.text, c.latitude), c.expected);
    }
    // formatCoordinate prints the magnitude with seven decimals, then a space, then the letter
    // chosen from the sign and the latitude flag: -33.87 as a latitude becomes "33.8700000 S".
    EXPECT_EQ(formatCoordinate(-33.87, true), "33.8700000 S");
    EXPECT_EQ(formatCoordinate(151.21, false), "151.2100000 E");
}

// Each page entry is "name,date,size" and entries are joined by ';'. The trailing ';' must not
// produce a fourth, empty entry.
TEST(Listing, PagesJoinedBySemicolonsGiveOneEntryEach) {
    const auto files = parseListing(
        "REC1.DAT,2025-01-01 08:00:00,102400;REC2.DAT,2025-01-02 09:07:02,140288;"
        "REC9.DAT,2025-01-09 16:56:16,405504;");  // a trailing empty page
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, "REC1.DAT");
    EXPECT_EQ(files[0].date, "2025-01-01 08:00:00");
    EXPECT_EQ(files[0].size, 102400u);
    EXPECT_EQ(files[2].name, "REC9.DAT");
    EXPECT_EQ(files[2].size, 405504u);
    EXPECT_TRUE(parseListing("").empty());
    // A piece of another form is kept as it is, not dropped or misread.
    const auto odd = parseListing("BROKEN;A.DAT,2025-01-01 00:00:00,x");
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].name, "BROKEN");
    EXPECT_EQ(odd[1].name, "A.DAT,2025-01-01 00:00:00,x");
    EXPECT_EQ(odd[1].size, 0u);
}

// The accepted and rejected names show the rule. Up to eight characters may stand before an
// optional ".DAT", which is removed. An empty stem, nine characters, a space, a comma, a semicolon
// or a control byte is rejected.
TEST(Listing, RecordingNamesAreCheckedAndLoseTheirExtension) {
    EXPECT_EQ(recordingName("REC1.DAT"), "REC1");
    EXPECT_EQ(recordingName("ABCDEFGH"), "ABCDEFGH");
    for (const char* bad : {"", ".DAT", "ABCDEFGHI", "A B", "A,B", "A;B", "\x01"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(recordingName(bad));
    }
}

TEST(Secrets, MaskedWhereTheyStandAsValuesOnly) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    } cases[] = {
        {"user:pw pw", {"pw"}, "user:*** ***"},
        {"a secret and another", {"", "secret", "another"}, "a *** and ***"},
        {"password=hunter2;", {"hunter2"}, "password=***;"},
        {"\"hunter2\"", {"hunter2"}, "\"***\""},
        {"1", {"1"}, "***"},
        // Not inside other words or numbers: a one-character password "1".
        {"SDKService::caster: 127.0.0.1", {"1"}, "SDKService::caster: 127.0.0.1"},
        {"hunter22 xhunter2", {"hunter2"}, "hunter22 xhunter2"},
        {"x***y", {"*"}, "x***y"},
    };
    for (const Case& c : cases) EXPECT_EQ(maskSecrets(c.text, c.secrets), c.expected) << c.text;
}

TEST(Addresses, DottedIPv4AndHostPort) {
    EXPECT_TRUE(isDottedIPv4("127.0.0.1"));
    EXPECT_TRUE(isDottedIPv4("255.255.255.255"));
    // isDottedIPv4 needs exactly four non-empty decimal parts, each at most 255. Host names are
    // rejected even when they contain dots.
    for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "1..2.3", "example.com", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isDottedIPv4(bad));
    }
    // An explicit port after the last ':' overrides the default. Without one the default 2101 is
    // used.
    auto hp = parseHostPort("caster.local:2102", 2101);
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->host, "caster.local");
    EXPECT_EQ(hp->port, 2102);
    hp = parseHostPort("127.0.0.1", 2101);
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->port, 2101);
    // Each of these is rejected: an empty host, port 0 or above 65535, a signed, empty or
    // non-numeric port, a bare IPv6 address, unbalanced brackets, anything after ']' except
    // ":port", a bracketed non-IPv6 host, empty brackets and spaces.
    for (const char* bad : {"", ":2101", "h:0", "h:65536", "h:x", "h:", "::1", "[::1", "[::1]x", "[host]",
                            "[]:1", "h:+1", "a b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseHostPort(bad, 2101));
    }
    // IPv6 addresses in brackets, with or without a port.
    hp = parseHostPort("[::1]:4546", 4545);
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->host, "::1");
    EXPECT_EQ(hp->port, 4546);
    // portGiven lets a caller tell an explicit port apart from the default, even when both have
    // the same number.
    EXPECT_TRUE(hp->portGiven);
    hp = parseHostPort("[fd00::5]", 4545);
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->host, "fd00::5");
    EXPECT_EQ(hp->port, 4545);
    EXPECT_FALSE(hp->portGiven);
    // A host containing ':' is put in brackets, which is the form parseHostPort reads back.
    EXPECT_EQ(formatHostPort("::1", 4545), "[::1]:4545");
    EXPECT_EQ(formatHostPort("receiver.local", 4545), "receiver.local:4545");
}

// Width counts display columns of the visible form. Each "\xNN" escape takes four columns, a CJK
// character two and a combining accent none. So "\xc0\xaf" becomes two escapes of width 8, and tab
// and ESC each become a single '?'.
TEST(Text, Utf8IsKeptInvalidBytesAndControlsAreMadeVisible) {
    struct Case {
        std::string text, visible;
        std::size_t width;
    } cases[] = {
        {"M\xc3\x9cNCHEN", "M\xc3\x9cNCHEN", 7},
        {"M\x9cNCHEN", "M\\x9CNCHEN", 10},                            // a lone continuation byte
        {"\xc3", "\\xC3", 4},                                         // a sequence cut short
        {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87", 4},  // two wide characters
        {"e\xcc\x81", "e\xcc\x81", 1},                                // a combining accent
        {"\xc0\xaf", "\\xC0\\xAF", 8},                                // an overlong form is not UTF-8
        {"\xed\xa0\x80", "\\xED\\xA0\\x80", 12},                      // nor is a surrogate
        {"a\tb\x1b[2J", "a?b?[2J", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.visible);
        EXPECT_EQ(visibleText(c.text), c.visible);
        EXPECT_EQ(displayWidth(visibleText(c.text)), c.width);
    }
    // cutToWidth keeps whole characters and leaves room for "...". Width 7 minus 3 for the dots
    // leaves 4 columns, which is two wide characters. "abcdefg" at width 6 keeps "abc", and text
    // that already fits is returned unchanged.
    EXPECT_EQ(cutToWidth("\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87", 7),
              "\xe4\xb8\xad\xe6\x96\x87...");
    EXPECT_EQ(cutToWidth("abcdef", 6), "abcdef");
    EXPECT_EQ(cutToWidth("abcdefg", 6), "abc...");
    // Padding counts columns, not bytes. The two-byte Ü is one column, so two spaces reach width
    // 3.
    EXPECT_EQ(padToWidth("\xc3\x9c", 3), "\xc3\x9c  ");
}

TEST(Text, NmeaTimesOnTheHostsUtcDate) {
    // 2026-12-12T23:59:58Z and a minute later.
    const int64_t lateEvening = 1797119998;
    const int64_t afterMidnight = lateEvening + 60;
    // The host's UTC date is attached to the NMEA time-of-day. A time near midnight is moved to
    // the neighbouring day when that is closer to the host clock, in both directions. Fraction
    // digits are kept as given.
    EXPECT_EQ(isoUtcTime("235958.20", lateEvening), "2026-12-12T23:59:58.20Z");
    EXPECT_EQ(isoUtcTime("235959", afterMidnight), "2026-12-12T23:59:59Z") << "a time of the day before";
    EXPECT_EQ(isoUtcTime("000001.5", lateEvening), "2026-12-13T00:00:01.5Z") << "a time of the day after";
    EXPECT_EQ(isoUtcTime("120000.00", 951825600), "2000-02-29T12:00:00.00Z");
    // Rejected: fewer than six digits, hour 24 ("2400000"), minute 60, separators, and a non-digit
    // fraction.
    for (const char* bad : {"", "12000", "2400000", "126000", "12:00:00", "120000.x"}) {
        EXPECT_FALSE(isoUtcTime(bad, lateEvening)) << bad;
    }
}

TEST(Text, DistancesOnTheEarth) {
    EXPECT_NEAR(distanceKm(48.14, 11.58, 52.52, 13.40), 504.0, 2.0);  // Munich - Berlin
    // Points half a degree either side of the date line are about one equatorial degree apart,
    // roughly 111.2 km. This shows the shorter way round is taken.
    EXPECT_NEAR(distanceKm(0, 179.5, 0, -179.5), 111.2, 0.5);         // across the date line
    EXPECT_NEAR(distanceKm(-33.87, 151.21, -33.87, 151.21), 0.0, 1e-9);
}

// "--lon=121" gives a value inline, and 'v' is the short alias of verbose. "--" ends option
// parsing, so the later "--json" is a positional and the json flag stays unset. A value may start
// with '-', as "-31.5" does.
TEST(Options, ValuesFlagsPositionalsAndMistakes) {
    const char* argv[] = {"rtkhost",   "set", "base-ntrip", "--lat", "-31.5",
                          "--lon=121", "-v",  "--",         "--json"};
    const std::vector<OptionSpec> known = {
        {"lat", true}, {"lon", true}, {"verbose", false, 'v'}, {"json", false}};
    const Args a = Args::parse(9, argv, known);
    EXPECT_EQ(a.positionals, (std::vector<std::string>{"set", "base-ntrip", "--json"}));
    EXPECT_EQ(a.value("lat"), "-31.5");
    EXPECT_EQ(a.value("lon"), "121");
    EXPECT_TRUE(a.has("verbose"));
    EXPECT_FALSE(a.has("json"));

    struct Bad {
        std::vector<const char*> argv;
        const char* message;
    } bad[] = {
        {{"rtkhost", "--nope"}, "unknown option '--nope'"},
        {{"rtkhost", "-x"}, "unknown option '-x'"},
        {{"rtkhost", "--lat"}, "option --lat needs a value"},
        {{"rtkhost", "--lat", "--lon", "3"}, "option --lat needs a value"},
        {{"rtkhost", "--json=1"}, "option --json takes no value"},
    };
    // Each bad command line must throw UsageError with exactly this message. Returning normally is
    // itself a failure.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        try {
            Args::parse(static_cast<int>(b.argv.size()), b.argv.data(), known);
            ADD_FAILURE() << "no usage error";
        } catch (const UsageError& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    const char* numbers[] = {"rtkhost", "--lat", "95"};
    const Args n = Args::parse(3, numbers, known);
    // numberOption throws when a given value is outside [min, max]: 95 > 90. It returns the
    // default when the option is absent: lon gives 7.
    EXPECT_THROW(numberOption(n, "lat", 0, -90, 90), UsageError);
    EXPECT_EQ(numberOption(n, "lon", 7, 0, 10), 7);
}

TEST(Json, TextsAreEscapedAndNumbersStayValid) {
    JsonWriter w;
    w.beginObject().field("s", std::string("a\"b\\c\n\x01\xc3")).field("n", std::nan(""));
    // The largest uint64 value must be printed exactly, not through a double.
    w.key("a").beginArray().value(int32_t{-1}).value(uint64_t{18446744073709551615u}).endArray().endObject();
    EXPECT_EQ(w.str(), R"({"s":"a\"b\\c\n\u0001\\xC3","n":null,"a":[-1,18446744073709551615]})");
    // Valid UTF-8 goes out as it is; a byte that is not UTF-8 becomes visible.
    EXPECT_EQ(JsonWriter::quoted("M\xc3\x9cNCHEN"), "\"M\xc3\x9cNCHEN\"");
    EXPECT_EQ(JsonWriter::quoted("M\x9cNCHEN\x7f"), R"("M\\x9CNCHEN\u007f")");
}

}  // namespace
