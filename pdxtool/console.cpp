#include "pdxtool/console.h"

#include <cstdio>

#include "os/file.h"
#include "paradox/codepage.h"
#include "pdxtool/console_platform.h"

namespace pdxtool {

namespace {

/* Characters, not bytes, for the width of the progress line: UTF-8
 * continuation bytes do not count. */
size_t shown_width(const std::string &utf8)
{
    size_t n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

std::string engine_text_to_utf8(const std::string &text) { return os::native_to_utf8(text); }

Console &console()
{
    static Console c;
    return c;
}

Console::Console() : terminal_(platform::is_terminal(platform::Stream::out)) {}

Console::~Console() { clear_progress(); }

/* Every write may fail (a pipe whose reader has gone, a console closed, a
 * full disk behind a redirection), and none stops the run: what must be
 * kept goes to the log and the manifest, which are written before and
 * whatever the console does. */
void Console::write(Stream s, const std::string &utf8, bool lines)
{
    FILE *stream = s == Stream::out ? stdout : stderr;
    if (s == Stream::err)
        std::fflush(stdout);    /* in the order they were said */
    const platform::Stream ps = s == Stream::out ? platform::Stream::out : platform::Stream::err;
    if (platform::write_to_console(ps, utf8))
        return;
    std::string bytes;
    const std::string eol = platform::text_line_end();
    if (lines && eol != "\n") {
        /* The platform's text line end (CRLF on Windows), whatever the
         * texts say: the C runtime's streams are binary (main.cpp). */
        bytes.reserve(utf8.size() + utf8.size() / 32);
        for (char c : utf8) {
            if (c == '\n')
                bytes += eol;
            else
                bytes += c;
        }
    } else {
        bytes = utf8;
    }
    const bool redirected = s == Stream::out ? !terminal_ : !platform::is_terminal(ps);
    if (s == Stream::out && output_cp_ != 0 && redirected) {
        std::string converted;
        replaced_ += paradox::from_utf8_replacing(output_cp_, bytes, &converted);
        bytes.swap(converted);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

void Console::clear_progress()
{
    if (progress_width_ == 0)
        return;
    write(Stream::out, "\r" + std::string(progress_width_, ' ') + "\r", false);
    progress_width_ = 0;
}

void Console::line(const std::string &text) { line_utf8(engine_text_to_utf8(text)); }

void Console::error(const std::string &text) { error_utf8(engine_text_to_utf8(text)); }

void Console::line_utf8(const std::string &text)
{
    clear_progress();
    progress_fresh_ = true;
    write(Stream::out, os::escape_line(text) + "\n", true);
}

void Console::error_utf8(const std::string &text)
{
    clear_progress();
    progress_fresh_ = true;
    write(Stream::err, os::escape_line(text) + "\n", true);
}

void Console::text_utf8(const std::string &text)
{
    clear_progress();
    progress_fresh_ = true;
    write(Stream::out, text, true);
}

void Console::data_utf8(const std::string &text) { write(Stream::out, text, false); }

void Console::progress(const std::string &text)
{
    if (!progress_shown())
        return;
    auto now = std::chrono::steady_clock::now();
    if (!progress_fresh_ && now - last_progress_ < std::chrono::milliseconds(100))
        return;
    progress_fresh_ = false;
    last_progress_ = now;
    /* Keep within a common 80-column window so that the line never wraps
     * (a wrapped line cannot be rewritten with a carriage return), and
     * never end in half a UTF-8 character. */
    std::string shown = os::escape_line(engine_text_to_utf8(text));
    while (shown_width(shown) > 79) {
        while (!shown.empty() && (uint8_t(shown.back()) & 0xC0) == 0x80)
            shown.pop_back();
        if (!shown.empty())
            shown.pop_back();
    }
    size_t width = shown_width(shown);
    std::string pad = width < progress_width_ ? std::string(progress_width_ - width, ' ') : "";
    write(Stream::out, "\r" + shown + pad, false);
    progress_width_ = width > progress_width_ ? width : progress_width_;
}

std::string byte_count(uint64_t bytes)
{
    char buf[32];
    if (bytes >= (uint64_t(1) << 20))
        std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / double(uint64_t(1) << 20));
    else if (bytes >= 1024)
        std::snprintf(buf, sizeof buf, "%llu KiB", static_cast<unsigned long long>(bytes / 1024));
    else
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    return buf;
}

} // namespace pdxtool
