/*
 * Feeds small alias-list texts to engine::parse_catalogue and compares the aliases it returns with
 * an expected string. Each row of one table holds a label, the input and the wanted result, which
 * dump flattens to a single line so that names, types, paths and their order are compared at once.
 * The inputs are strings in memory, so neither a session nor a file is needed.
 */
#include "engine/catalogue.h"

#include <gtest/gtest.h>

namespace {

// A field that was not given shows as nothing between its bars, so an alias X without keys gives
// "X||;" and an empty list gives "".
std::string dump(const std::vector<engine::Alias> &as)
{
    std::string s;
    for (const auto &a : as)
        s += a.name + "|" + a.type + "|" + a.path + ";";
    return s;
}

TEST(Catalogue, ParsesGoodAndSkipsBadInput)
{
    const std::string name31(31, 'N'), name32(32, 'N');
    struct Case {
        const char *what;
        // A std::string rather than a C string, because one input holds a NUL: its explicit length
        // of 27 counts that byte, and without it the text would end at "PATH=a".
        std::string text;
        std::string want;
    } cases[] = {
        {"empty", "", ""},
        {"one alias", "[DATA]\nTYPE=STANDARD\nPATH=C:\\Data\n", "DATA|STANDARD|C:\\Data;"},
        {"CR LF, blanks, comments, case of keys",
         "; catalogue\r\n\r\n  [Sales]  \r\n type = STANDARD \r\n\tpath=\tD:\\S\\ \r\n",
         "Sales|STANDARD|D:\\S\\;"},
        {"order kept, several aliases",
         "[B]\nTYPE=STANDARD\nPATH=b\n[A]\nTYPE=INTRBASE\nPATH=a\n",
         "B|STANDARD|b;A|INTRBASE|a;"},
        {"missing keys", "[X]\n", "X||;"},
        {"unknown keys ignored", "[X]\nNAME=1\nTYPE=STANDARD\nPATH=p\n", "X|STANDARD|p;"},
        {"first of a repeated key wins", "[X]\nPATH=one\nPATH=two\n", "X||one;"},
        {"duplicate alias: first wins, its keys do not leak",
         "[A]\nPATH=1\n[a]\nPATH=2\nTYPE=STANDARD\n[B]\nPATH=3\n", "A||1;B||3;"},
        {"31 characters fit", "[" + name31 + "]\nPATH=p\n", name31 + "||p;"},
        {"32 characters skipped with their keys",
         "[OK]\n[" + name32 + "]\nPATH=p\nTYPE=STANDARD\n", "OK||;"},
        {"empty section name skipped", "[]\nPATH=p\n[  ]\nPATH=q\n[Z]\n", "Z||;"},
        {"keys before any section skipped", "PATH=p\nTYPE=STANDARD\n[Z]\n", "Z||;"},
        {"malformed lines skipped, the rest counts",
         "[A]\ngarbage line\nPATH=a\n[B\nPATH=leak\n[C]\nPATH=c\n", "A||a;C||c;"},
        {"text after the bracket makes a bad section",
         "[A] x\nPATH=leak\n[B]\nPATH=b\n", "B||b;"},
        {"type too long skipped", "[A]\nTYPE=" + std::string(32, 'T') + "\nPATH=a\n", "A||a;"},
        {"value may hold = and ;", "[A]\nPATH=x=y;z\n", "A||x=y;z;"},
        {"NUL in a line skipped", std::string("[A]\nPATH=a\0b\nTYPE=STANDARD\n", 27),
         "A|STANDARD|;"},
        {"UTF-8 mark skipped", "\xEF\xBB\xBF[A]\nPATH=a\n", "A||a;"},
        {"ANSI bytes kept", "[\xC4\xE0\xED\xED\xFB\xE5]\nPATH=\xEF\n", "\xC4\xE0\xED\xED\xFB\xE5||\xEF;"},
        {"no final newline", "[A]\nPATH=a", "A||a;"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the label tells which row failed.
    for (const Case &c : cases)
        EXPECT_EQ(dump(engine::parse_catalogue(c.text)), c.want) << c.what;
}

} // namespace
