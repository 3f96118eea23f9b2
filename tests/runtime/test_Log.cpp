// Logging: threshold, line shape and colours, truncation, priorities, base names,
// concurrent statements and the flood gate of warnings the network can set off.
// GCC 12 at -O2 reports a false maybe-uninitialized inside <regex>'s own automaton.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <set>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "support/TestSupport.hpp"

namespace {

// Console text of one statement: colour, "%s %s [%s:%d] %s", colour reset, "\n".
const std::regex kLineShape(R"(^(\x1b\[[0-9;]*m)(\d{4}) (\d{2}:\d{2}:\d{2}\.\d{3}) \[([^\]:]+):(\d+)\] ([\s\S]*)\x1b\[m\n$)");

TEST(LogTest, ThresholdDecidesWhichLevelsPrint)
{
    struct Case
    {
        int              threshold;
        std::set<int>    printed;
    };
    // Every level at or above the threshold prints. Thresholds 0 and 1 print all nine levels, 7
    // prints levels 7 to 9, and 12 is above every level, so nothing prints.
    const Case cases[] = {
        {0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {1, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {7, {7, 8, 9}},
        {8, {8, 9}},
        {12, {}},
    };
    for (const Case &c : cases)
    {
        LogCapture log(c.threshold);
        for (int level = 1; level <= 9; ++level)
            Z3LOG(level, "level %d\r\n", level);
        std::set<int> seen;
        for (const LogCapture::Entry &e : log.Entries())
            seen.insert(std::stoi(e.message.substr(6)));
        EXPECT_EQ(c.printed, seen) << "threshold " << c.threshold;
        // The console and the system log must agree, with one console line for each recorded
        // entry.
        EXPECT_EQ(c.printed.size(), log.ConsoleLines().size()) << "threshold " << c.threshold;
    }
}

TEST(LogTest, SuppressedStatementDoesNotEvaluateItsArguments)
{
    LogCapture log(12);
    int        evaluated = 0;
    // At threshold 12 the level-9 statement is dropped before its arguments are evaluated, so the
    // increment never runs. Any side effect placed in a log argument therefore depends on the
    // threshold.
    Z3LOG(9, "%d\r\n", ++evaluated);
    EXPECT_EQ(0, evaluated);
    EXPECT_TRUE(log.Entries().empty());
}

TEST(LogTest, ConsoleLineShapeAndColourPerLevel)
{
    // The array is indexed by level, and slot 0 is unused because levels start at 1.
    const char *expected_colour[10] = {nullptr,        "\033[m",      "\033[0;32;32m", "\033[1;32m", "\033[1;36m",
                                       "\033[0;35m",   "\033[1;35m",  "\033[0;33m",    "\033[1;33m", "\033[0;32;31m"};
    LogCapture  log;
    // All nine statements come from the single Z3LOG line two lines below, so every line must
    // report that same line number.
    int         first_line = __LINE__ + 2;
    for (int level = 1; level <= 9; ++level)
        Z3LOG(level, "msg %d\r\n", level);
    std::vector<std::string> lines = log.ConsoleLines();
    ASSERT_EQ(9u, lines.size());
    for (int level = 1; level <= 9; ++level)
    {
        std::smatch m;
        const std::string &line = lines[static_cast<size_t>(level - 1)];
        // The capture groups of kLineShape are: 1 the colour escape, 2 the month and day, 3 the
        // time with milliseconds, 4 the base file name, 5 the line number, and 6 the message
        // without its line end.
        ASSERT_TRUE(std::regex_match(line, m, kLineShape)) << line;
        EXPECT_EQ(expected_colour[level], m[1].str()) << "level " << level;
        EXPECT_EQ("test_Log.cpp", m[4].str());
        EXPECT_EQ(std::to_string(first_line), m[5].str());
        EXPECT_EQ("msg " + std::to_string(level), m[6].str());
    }
}

// Whatever line end a message carries, the printed line ends in exactly one "\n" after
// the colour reset; the system log gets the message as formatted.
TEST(LogTest, PrintedLinesEndInOneNewline)
{
    struct Case
    {
        const char *message;
        const char *printed; // after "] ", before the colour reset
    };
    // Trailing line ends are dropped, even doubled ones, and an interior "\r\n" becomes "\n", so
    // "two\r\nlines\r\n" prints "two\nlines". A lone "\r" inside the text is kept.
    const Case cases[] = {
        {"crlf\r\n", "crlf"},       {"lf\n", "lf"},           {"none", "none"},
        {"", ""},                   {"two\r\nlines\r\n", "two\nlines"}, {"doubled\r\n\r\n", "doubled"},
        {"lone\rcr", "lone\rcr"},   {"\r\n", ""},
    };
    for (const Case &c : cases)
    {
        LogCapture log;
        Z3LOG(6, "%s", c.message);
        std::vector<std::string> lines = log.ConsoleLines();
        ASSERT_EQ(1u, lines.size());
        const size_t start = lines[0].find("] ");
        ASSERT_NE(std::string::npos, start);
        EXPECT_EQ(std::string(c.printed) + "\033[m\n", lines[0].substr(start + 2)) << c.message;
        // The system log entry keeps the message exactly as formatted, line ends included.
        EXPECT_EQ(c.message, log.Entries().at(0).message);
    }
}

// Without colour (output to a file or a pipe) a line carries no escape sequence at all.
TEST(LogTest, ColourOffPrintsPlainLines)
{
    LogCapture log;
    // Colour is off for the nine statements, so kLogSetColor(4) writes nothing. Colour is turned
    // back on before the checks, which the final level-9 line confirms.
    kLogUseColour(false);
    for (int level = 1; level <= 9; ++level)
        Z3LOG(level, "plain %d\r\n", level);
    kLogSetColor(4);
    kLogUseColour(true);
    const std::regex         plain(R"(^\d{4} \d{2}:\d{2}:\d{2}\.\d{3} \[test_Log\.cpp:\d+\] plain [1-9]\n$)");
    std::vector<std::string> lines = log.ConsoleLines();
    ASSERT_EQ(9u, lines.size()) << "the colour call prints nothing";
    for (const std::string &line : lines)
        EXPECT_TRUE(std::regex_match(line, plain)) << line;
    Z3LOG(9, "coloured again\n");
    // The level-9 colour is the same escape as palette id 4.
    EXPECT_EQ(0u, log.ConsoleLines().back().find("\033[0;32;31m"));
}

TEST(LogTest, DateAndTimeFollowTheLocalClock)
{
    LogCapture log;
    // The same clock the log reads: time() may lag it by a tick, across a second.
    time_t before = static_cast<time_t>(kClock_WallMs() / 1000);
    Z3LOG(6, "clock\r\n");
    time_t after = static_cast<time_t>(kClock_WallMs() / 1000);
    std::smatch m;
    std::string line = log.ConsoleLines().at(0);
    ASSERT_TRUE(std::regex_match(line, m, kLineShape)) << line;
    std::set<std::string> dates, times;
    // Readings taken just before and just after the statement are both accepted, because the
    // statement may fall on either side of a second boundary.
    for (time_t t : {before, after})
    {
        struct tm broken;
        localtime_r(&t, &broken);
        char text[16];
        strftime(text, sizeof(text), "%m%d", &broken);
        dates.insert(text);
        strftime(text, sizeof(text), "%H:%M:%S", &broken);
        times.insert(text);
    }
    EXPECT_EQ(1u, dates.count(m[2].str()));
    // Only whole seconds are compared: substr(0, 8) drops the milliseconds.
    EXPECT_EQ(1u, times.count(m[3].str().substr(0, 8)));
}

TEST(LogTest, LongMessageIsCutTo2047InBothOutputs)
{
    LogCapture        log;
    // The message is 3000 characters long, and both the entry and the console line must keep
    // exactly the first 2047 of them.
    const std::string long_text(3000, 'x');
    Z3LOG(9, "%s", long_text.c_str());
    std::vector<LogCapture::Entry> entries = log.Entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(std::string(2047, 'x'), entries[0].message);
    // Checked without the regex: a 2047-character match would recurse deeply.
    std::string       line   = log.ConsoleLines().at(0);
    const std::string suffix = "] " + std::string(2047, 'x') + "\033[m\n";
    ASSERT_GT(line.size(), suffix.size());
    EXPECT_EQ(suffix, line.substr(line.size() - suffix.size()));
    // The colour prefix is still at position 0, which shows the cut removes text from the end
    // only.
    EXPECT_EQ(0u, line.find("\033[0;32;31m"));
}

TEST(LogTest, MessageOfExactly2047IsKept)
{
    LogCapture        log;
    // 2046 characters plus "!" make exactly 2047, so the final "!" proves a message of that length
    // is kept whole.
    const std::string text(2046, 'y');
    Z3LOG(9, "%s!", text.c_str());
    ASSERT_EQ(1u, log.Entries().size());
    EXPECT_EQ(text + "!", log.Entries()[0].message);
}

TEST(LogTest, SystemLogPriorityPerLevel)
{
    LogCapture log;
    for (int level = 1; level <= 9; ++level)
        Z3LOG(level, "p%d", level);
    // Levels 1 to 6 map to LOG_INFO, 7 to LOG_NOTICE, 8 to LOG_WARNING and 9 to LOG_ERR. Index 0
    // is unused.
    const int expected[10] = {0, LOG_INFO, LOG_INFO, LOG_INFO, LOG_INFO, LOG_INFO, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR};
    std::vector<LogCapture::Entry> entries = log.Entries();
    ASSERT_EQ(9u, entries.size());
    for (int level = 1; level <= 9; ++level)
    {
        EXPECT_EQ(expected[level], entries[static_cast<size_t>(level - 1)].priority) << "level " << level;
        EXPECT_EQ(expected[level], kLogPriorityOf(level));
    }
}

TEST(LogTest, BaseNames)
{
    // The text after the last '/' is kept, except when that slash is the first character:
    // "/rootfile.c" comes back whole. An empty path gives an empty name.
    const std::pair<const char *, const char *> cases[] = {
        {"src/Z3GatewayMsgDriver.c", "Z3GatewayMsgDriver.c"},
        {"main.c", "main.c"},
        {"/abs/dir/file.cpp", "file.cpp"},
        {"/rootfile.c", "/rootfile.c"},
        {"a/b/c/d.hpp", "d.hpp"},
        {"", ""},
    };
    for (const auto &[path, base] : cases)
        EXPECT_STREQ(base, kLogBaseName(path)) << path;
}

TEST(LogTest, LoggingAsAnotherFileUsesItsName)
{
    LogCapture log;
    // Z3LOG_AS reports the base name of the given path instead of this file's name.
    Z3LOG_AS("src/CommonUtils.c", 6, "as\r\n");
    std::smatch m;
    std::string line = log.ConsoleLines().at(0);
    ASSERT_TRUE(std::regex_match(line, m, kLineShape));
    EXPECT_EQ("CommonUtils.c", m[4].str());
}

TEST(LogTest, PaletteLookup)
{
    // Ids 1 to 7 and 9 to 14 each have a colour of their own. Ids 0, 8 and 15, and anything from
    // 16 up including 0xFFFF, all give the reset escape "\033[m".
    const std::pair<uint16_t, const char *> cases[] = {
        {15, "\033[m"},       {4, "\033[0;32;31m"}, {12, "\033[1;31m"}, {2, "\033[0;32;32m"}, {10, "\033[1;32m"},
        {1, "\033[0;32;34m"}, {9, "\033[1;34m"},    {7, "\033[1;30m"},  {3, "\033[0;36m"},    {11, "\033[1;36m"},
        {5, "\033[0;35m"},    {13, "\033[1;35m"},   {6, "\033[0;33m"},  {14, "\033[1;33m"},   {8, "\033[m"},
        {0, "\033[m"},        {16, "\033[m"},       {0xFFFF, "\033[m"},
    };
    for (const auto &[id, escape] : cases)
        EXPECT_STREQ(escape, kLogColorOf(id)) << "colour " << id;

    LogCapture log;
    // With colour on, each kLogSetColor call writes its bare escape as a console write of its own,
    // with no newline.
    kLogSetColor(8);
    kLogSetColor(12);
    std::vector<std::string> written = log.ConsoleLines();
    ASSERT_EQ(2u, written.size());
    EXPECT_EQ("\033[m", written[0]);
    EXPECT_EQ("\033[1;31m", written[1]);
}

TEST(LogTest, ConcurrentStatementsKeepWholeLines)
{
    LogCapture       log;
    constexpr int    kThreads = 4;
    constexpr int    kEach    = 250;
    // The 300-character filler makes each message long, so writes from different threads that
    // interleaved would show up as broken lines.
    const std::string filler(300, 'f');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < kEach; ++i)
                Z3LOG(6, "T%d-%d-%s-end\r\n", t, i, filler.c_str());
        });
    }
    for (std::thread &th : threads)
        th.join();

    std::vector<std::string> lines = log.ConsoleLines();
    ASSERT_EQ(static_cast<size_t>(kThreads * kEach), lines.size());
    const std::regex body(R"(T(\d)-(\d+)-f{300}-end)");
    std::set<std::string> seen;
    for (const std::string &line : lines)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLineShape)) << line;
        std::string message = m[6].str();
        ASSERT_TRUE(std::regex_match(message, body)) << message;
        // The "T<t>-<i>" prefix is unique per statement, so 1000 distinct keys show that no line
        // was lost or doubled.
        seen.insert(message.substr(0, message.find("-f")));
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), seen.size());
    // Console lines have their "\r\n" stripped, so this count of "-end\r\n" can only match the
    // system log entries, one per statement.
    EXPECT_EQ(kThreads * kEach, log.Count("-end\r\n"));
}

// A flood of one warning writes at most the burst per window, each line with the
// running count; the next window lets the burst through again.
TEST(LogTest, FloodGateLetsABurstThroughPerWindow)
{
    // The driven clock moves only when advanced, so all 1000 statements fall inside one window.
    kClock_Drive();
    LogCapture   log;
    LogFloodGate gate;
    for (int i = 0; i < 1000; ++i)
        Z3LOG_FLOOD(gate, 8, "refused %d (%llu so far)\r\n", i);
    // Messages 0 to 9 are written and message 10 is not, which makes the burst 10 lines out of
    // 1000.
    EXPECT_EQ(static_cast<int>(LogFloodGate::kBurst), log.Count("refused "));
    EXPECT_TRUE(log.Contains("refused 0 (1 so far)"));
    EXPECT_TRUE(log.Contains("refused 9 (10 so far)"));
    EXPECT_FALSE(log.Contains("refused 10 "));
    // The gate still counts every statement, whether or not it was written.
    EXPECT_EQ(1000u, gate.Count());

    // One millisecond before the window ends the gate stays closed: this statement is counted as
    // the 1001st but not written.
    kClock_Advance(LogFloodGate::kWindowMs - 1);
    Z3LOG_FLOOD(gate, 8, "late (%llu so far)\r\n");
    EXPECT_FALSE(log.Contains("late"));
    kClock_Advance(1);
    for (int i = 0; i < 20; ++i)
        Z3LOG_FLOOD(gate, 8, "next window (%llu so far)\r\n");
    // The first line of the new window shows 1002: 1000 flooded statements, the late one, and this
    // one.
    EXPECT_TRUE(log.Contains("next window (1002 so far)")) << "the count shows what was only counted";
    EXPECT_EQ(static_cast<int>(LogFloodGate::kBurst), log.Count("next window"));

    // Reset zeroes the count, so the next line shows 1 again.
    gate.Reset();
    Z3LOG_FLOOD(gate, 8, "after reset (%llu so far)\r\n");
    EXPECT_TRUE(log.Contains("after reset (1 so far)"));
    kClock_UseReal();
}

// A lasting condition: said when it starts, reminded once per interval of the driven
// clock, said anew when its reason changes or after it cleared.
TEST(LogTest, ReminderSaysFirstThenOncePerInterval)
{
    using Say = LogReminder::Say;
    kClock_Drive();
    LogReminder reminder;
    // Each step advances the driven clock, reports a reason, and checks both what to say and the
    // running count.
    struct Step
    {
        uint64_t    advance_ms;
        const char *reason;
        Say         say;
        uint64_t    count;
    } steps[] = {
        {0, "gone", Say::kFirst, 1},
        {0, "gone", Say::kNothing, 2},
        {LogReminder::kIntervalMs - 1, "gone", Say::kNothing, 3},
        {1, "gone", Say::kReminder, 4},
        {1, "gone", Say::kNothing, 5},
        {1, "denied", Say::kFirst, 1}, // another reason: at once, counted afresh
        {LogReminder::kIntervalMs, "denied", Say::kReminder, 2},
        {LogReminder::kIntervalMs * 5, "denied", Say::kReminder, 3}, // one line for a long gap
    };
    // Within an interval only repeats are counted. A new reason is said at once and restarts the
    // count at 1. A gap of five intervals still gives one reminder, not five.
    for (const Step &step : steps)
    {
        kClock_Advance(step.advance_ms);
        EXPECT_EQ(step.say, reminder.Occurred(step.reason)) << step.reason << " " << step.count;
        EXPECT_EQ(step.count, reminder.Count());
    }
    // Clear returns the count of the current condition, three occurrences of "denied", and resets
    // it, so a second Clear returns 0.
    EXPECT_EQ(3u, reminder.Clear());
    EXPECT_EQ(0u, reminder.Clear()) << "nothing to clear twice";
    EXPECT_EQ(Say::kFirst, reminder.Occurred("denied")) << "after clearing, a failure is new";
    kClock_UseReal();
}

} // namespace
