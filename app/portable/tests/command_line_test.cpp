/*
 * Checks the splitter with a table of lines and expected parameters, then the length cut, the null
 * line and the dropping of parameter 0 on their own. Whole vectors are compared, so a missing,
 * extra or empty parameter fails too.
 */
#include "app/portable/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Params = std::vector<std::string>;

struct LineCase {
    const char *line;
    Params parameters;   /* parameter 0 included */
};

TEST(SplitCommandLine, FollowsTheSeparatorAndQuoteRules)
{
    // Literals are split after some hex escapes because an escape takes every hex digit that
    // follows: \x01 and a would merge. In the last row the first two quotes are skipped as a pair
    // and the third opens a stretch the line's end closes, which leaves one empty parameter.
    const LineCase cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"prog.exe", {"prog.exe"}},
        {"prog.exe DATA D:\\Backup", {"prog.exe", "DATA", "D:\\Backup"}},
        {"  prog.exe   DATA\t\tD:\\Backup  ", {"prog.exe", "DATA", "D:\\Backup"}},
        /* Every code from 1 to 32 separates; 127 and 8-bit bytes do not. */
        {"p\x01" "a\x1f" "b\x20" "c", {"p", "a", "b", "c"}},
        {"p a\x7f" "b \xE0\xE1", {"p", "a\x7f" "b", "\xE0\xE1"}},
        /* Quoted stretches keep blanks, lose their quotes and join. */
        {"\"C:\\Program Files\\prog.exe\" DATA \"D:\\My Backup\"",
         {"C:\\Program Files\\prog.exe", "DATA", "D:\\My Backup"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p \"a\"\"b\"", {"p", "ab"}},
        {"p x\"\"y", {"p", "xy"}},
        {"p \"unterminated stretch", {"p", "unterminated stretch"}},
        {"p \" \"", {"p", " "}},
        /* "" where a parameter would begin is skipped like a blank. */
        {"p \"\" DATA", {"p", "DATA"}},
        {"p \"\"\"\" \"\" DATA \"\"", {"p", "DATA"}},
        {"p \"\"DATA", {"p", "DATA"}},
        {"\"\"p", {"p"}},
        {"p \"\"\"x y\"", {"p", "x y"}},
        {"p \"\"\"", {"p", ""}},
    };
    for (const LineCase &c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.parameters) << "line: " << c.line;
}

TEST(SplitCommandLine, CutsParametersAt4096Characters)
{
    const std::string full(kMaxParameterLength, 'a');
    // Exactly 4096 characters: the cut is made only when another character arrives, so no empty
    // parameter follows.
    EXPECT_EQ(SplitCommandLine(("p " + full).c_str()), (Params{"p", full}));
    // The b finds the parameter full and starts the next, which the blank ends as bc.
    EXPECT_EQ(SplitCommandLine(("p " + full + "bc d").c_str()),
              (Params{"p", full, "bc", "d"}));
    // 8193 characters split as 4096, 4096 and 1.
    EXPECT_EQ(SplitCommandLine(("p " + full + full + "x").c_str()),
              (Params{"p", full, full, "x"}));
    /* Dropped quotes do not count; a stretch open at the cut stays open. */
    EXPECT_EQ(SplitCommandLine(("p \"" + full + "b c\" d").c_str()),
              (Params{"p", full, "b c", "d"}));
}

TEST(SplitCommandLine, NullLineHasNoParameters)
{
    EXPECT_TRUE(SplitCommandLine(nullptr).empty());
    // With no parameter 0 there is nothing to erase, and the list stays empty.
    EXPECT_TRUE(CommandLineArguments(nullptr).empty());
}

TEST(CommandLineArguments, DropsTheProgramName)
{
    EXPECT_EQ(CommandLineArguments("prog.exe"), Params{});
    EXPECT_EQ(CommandLineArguments("prog.exe DATA"), Params{"DATA"});
    EXPECT_EQ(CommandLineArguments("\"C:\\a b\\prog.exe\" DATA \"D:\\x y\""),
              (Params{"DATA", "D:\\x y"}));
    EXPECT_EQ(CommandLineArguments("prog.exe a b c").size(), 3u);
}

} // namespace
