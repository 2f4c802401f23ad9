#include "app/portable/path_part.h"

#include <gtest/gtest.h>

namespace {

struct PathCase {
    const char *path;
    const char *directory;
};

TEST(PathDirectoryPart, CutsAfterTheLastBackslashOrColon)
{
    const PathCase cases[] = {
        {"D:\\Util\\prog.exe", "D:\\Util\\"},
        {"D:prog.exe", "D:"},
        {"prog.exe", ""},
        {"D:\\", "D:\\"},
        {"", ""},
        {"C:\\prog.exe", "C:\\"},
        {"\\\\server\\share\\dir\\prog.exe", "\\\\server\\share\\dir\\"},
        {"D:\\a:b\\c", "D:\\a:b\\"},
        {"D:\\dir\\sub:stream", "D:\\dir\\sub:"},
        {"D:/unix/style", "D:"},          /* a slash is not a separator here */
        {"\\", "\\"},
        {"dir\\\\", "dir\\\\"},
        /* Cyrillic file name in code page 1251 ("Утилиты\программа.exe"). */
        {"C:\\\xD3\xF2\xE8\xEB\xE8\xF2\xFB\\\xEF\xF0\xEE\xE3.exe",
         "C:\\\xD3\xF2\xE8\xEB\xE8\xF2\xFB\\"},
    };
    for (const PathCase &c : cases)
        EXPECT_EQ(PathDirectoryPart(c.path), c.directory) << "path: " << c.path;
}

TEST(PathDirectoryPart, KeepsEmbeddedBytesUpToTheSeparator)
{
    /* The argument is a counted text: bytes after a NUL are still part of it. */
    std::string path("a\\b\0c", 5);
    EXPECT_EQ(PathDirectoryPart(path), "a\\");
}

} // namespace
