/*
 * pxlib_dump - test-only: the records of a table read by pxlib (an
 * independent Paradox library, used as a black box), printed in the CSV
 * form of `pdxtool dump`, so that the two can be compared line by line.
 *
 *   pxlib_dump TABLE.db [BLOBFILE.mb] CODEPAGE
 *
 * Text is converted with iconv from the given code page; dates through
 * pxlib's own day-number conversion.  Blobs print as "?blob": pxlib's blob
 * reading is unreliable (it crashes on several real files).
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <iconv.h>
extern "C" {
#include <paradox.h>
}

static void quiet(pxdoc_t *, int, const char *, void *) {}

static std::string csv(const std::string &s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

static std::string utf8(iconv_t cd, const char *s, size_t n)
{
    std::string out(n * 4 + 4, '\0');
    char *in = const_cast<char *>(s), *o = out.data();
    size_t il = n, ol = out.size();
    if (iconv(cd, &in, &il, &o, &ol) == size_t(-1))
        return "?iconv";
    out.resize(out.size() - ol);
    return out;
}

static std::string num(double d)
{
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, d);
    return std::string(b, r.ptr);
}

/* pxlib counts days from 0001-01-01 as day 1, like the format; its
 * converter takes serial day numbers (day 1 = 1721426). */
static std::string date(long day)
{
    int y, m, d;
    PX_SdnToGregorian(day + 1721425, &y, &m, &d);
    char b[48];
    if (y < 0)
        std::snprintf(b, sizeof b, "-%04d-%02d-%02d", -y, m, d);
    else
        std::snprintf(b, sizeof b, "%04d-%02d-%02d", y, m, d);
    return b;
}

static std::string timeofday(long ms)
{
    char b[48];
    long s = ms / 1000, f = ms % 1000;
    if (f)
        std::snprintf(b, sizeof b, "%02ld:%02ld:%02ld.%03ld", s / 3600, s / 60 % 60, s % 60, f);
    else
        std::snprintf(b, sizeof b, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return b;
}

static std::string bcd(std::string s)
{
    /* pxlib prints every decimal: trim to the shortest form. */
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0')
            s.pop_back();
        if (!s.empty() && s.back() == '.')
            s.pop_back();
    }
    bool neg = !s.empty() && s[0] == '-';
    std::string digits = neg ? s.substr(1) : s;
    size_t nz = digits.find_first_not_of('0');
    if (nz == std::string::npos || digits[nz] == '.')
        digits = "0" + (nz == std::string::npos ? std::string() : digits.substr(nz));
    else
        digits = digits.substr(nz);
    if (digits == "0")
        neg = false;
    return (neg ? "-" : "") + digits;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: pxlib_dump TABLE.db [BLOB.mb] CODEPAGE\n");
        return 2;
    }
    const char *cp = argv[argc - 1];
    PX_boot();
    pxdoc_t *px = PX_new2(quiet, nullptr, nullptr, nullptr);
    if (PX_open_file(px, argv[1]) < 0) {
        std::fprintf(stderr, "pxlib cannot open %s\n", argv[1]);
        return 1;
    }
    if (argc == 4)
        PX_set_blob_file(px, argv[2]);
    std::string from = std::string("CP") + cp;
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == iconv_t(-1)) {
        std::fprintf(stderr, "iconv has no %s\n", from.c_str());
        return 1;
    }
    const int nf = PX_get_num_fields(px);
    pxfield_t *fields = PX_get_fields(px);
    std::string line;
    for (int i = 0; i < nf; i++)
        line += (i ? "," : "") + csv(utf8(cd, fields[i].px_fname, std::strlen(fields[i].px_fname)));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputs("\r\n", stdout);
    const int nr = PX_get_num_records(px);
    std::string rec(size_t(PX_get_recordsize(px)), '\0');
    for (int r = 0; r < nr; r++) {
        if (!PX_get_record(px, r, rec.data())) {
            std::fprintf(stderr, "pxlib cannot read record %d\n", r);
            return 1;
        }
        line.clear();
        char *p = rec.data();
        for (int i = 0; i < nf; i++) {
            const pxfield_t &f = fields[i];
            std::string t;
            /* The format's blank is an all-zero field; pxlib reads some of
             * them as values (-2147483648, day 0), so they print blank here. */
            bool zero = true;
            for (int k = 0; k < (f.px_ftype == pxfBCD ? 17 : f.px_flen); k++)
                zero = zero && p[k] == 0;
            if (zero) {
                line += (i ? "," : "");
                p += f.px_ftype == pxfBCD ? 17 : f.px_flen;
                continue;
            }
            long l = 0;
            short sh = 0;
            double d = 0;
            char *str = nullptr;
            switch (f.px_ftype) {
            case pxfAlpha:
                if (PX_get_data_alpha(px, p, f.px_flen, &str) > 0 && str)
                    t = utf8(cd, str, std::strlen(str));
                if (str)
                    px->free(px, str);
                break;
            case pxfDate:
                if (PX_get_data_long(px, p, 4, &l) > 0)
                    t = date(l);
                break;
            case pxfShort:
                if (PX_get_data_short(px, p, 2, &sh) > 0)
                    t = std::to_string(sh);
                break;
            case pxfLong:
            case pxfAutoInc:
                if (PX_get_data_long(px, p, 4, &l) > 0)
                    t = std::to_string(l);
                break;
            case pxfCurrency:
            case pxfNumber:
                if (PX_get_data_double(px, p, 8, &d) > 0)
                    t = num(d);
                break;
            case pxfLogical: {
                char c = 0;
                if (PX_get_data_byte(px, p, 1, &c) > 0)
                    t = c ? "true" : "false";
                break;
            }
            case pxfTime:
                if (PX_get_data_long(px, p, 4, &l) > 0)
                    t = timeofday(l);
                break;
            case pxfTimestamp:
                if (PX_get_data_double(px, p, 8, &d) > 0) {
                    const long long total = std::llround(d);
                    t = date(long(total / 86400000LL)) + "T" + timeofday(long(total % 86400000LL));
                }
                break;
            case pxfBCD:
                if (PX_get_data_bcd(px, reinterpret_cast<unsigned char *>(p), f.px_fdc, &str) > 0 && str)
                    t = bcd(str);
                if (str)
                    px->free(px, str);
                break;
            case pxfBytes: {
                bool any = false;
                for (int k = 0; k < f.px_flen; k++)
                    any = any || p[k];
                static const char hx[] = "0123456789abcdef";
                for (int k = 0; any && k < f.px_flen; k++) {
                    t += hx[uint8_t(p[k]) >> 4];
                    t += hx[uint8_t(p[k]) & 15];
                }
                break;
            }
            default: {
                /* Blobs: pxlib's blob reading crashes on several real files, so
                 * only the pointer's presence is printed; the tests compare the
                 * contents another way. */
                bool any = false;
                for (int k = f.px_flen - 10; k < f.px_flen; k++)
                    any = any || p[k];
                if (any)
                    t = "?blob";
                break;
            }
            }
            line += (i ? "," : "") + csv(t);
            p += f.px_ftype == pxfBCD ? 17 : f.px_flen;
        }
        line += "\r\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    PX_close(px);
    PX_delete(px);
    iconv_close(cd);
    PX_shutdown();
    return 0;
}
