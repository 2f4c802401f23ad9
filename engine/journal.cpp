/*
 * engine/journal.cpp - a replacement's journal to bytes and back (the
 * layout: journal.h).
 */
#include "engine/journal.h"

#include "engine/replace.h"
#include "paradox/format.h"

#include <array>
#include <cstring>

namespace engine {

namespace {

const uint8_t journal_magic[8] = {'P', 'K', 'J', '1', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t journal_head = 16;
constexpr uint16_t journal_version_pairs = 1;

const std::array<uint32_t, 256> &crc_table()
{
    static const std::array<uint32_t, 256> t = [] {
        std::array<uint32_t, 256> r{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            r[i] = c;
        }
        return r;
    }();
    return t;
}

uint32_t crc32_ieee(const uint8_t *p, size_t n)
{
    const auto &t = crc_table();
    uint32_t crc = ~0u;
    for (size_t i = 0; i < n; i++)
        crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

/* Appended little-endian, by the format code's one byte-order helper. */
void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.resize(v.size() + 2);
    paradox::fmt::put_le16(v.data() + v.size() - 2, x);
}
void put32(std::vector<uint8_t> &v, uint32_t x)
{
    v.resize(v.size() + 4);
    paradox::fmt::put_le32(v.data() + v.size() - 4, x);
}

} // namespace

bool is_plain_file_name(const std::string &name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0' || c == ':')
            return false;
    return true;
}

std::vector<uint8_t> encode_journal(const std::string &base, const std::vector<JournalStep> &steps)
{
    if (!is_plain_file_name(base) || steps.empty() || steps.size() > journal_max_steps)
        return {};
    std::vector<uint8_t> body;
    body.push_back(uint8_t(base.size()));
    body.insert(body.end(), base.begin(), base.end());
    for (const JournalStep &s : steps) {
        if (!is_plain_file_name(s.name) ||
            (s.op != JournalStep::rename_new && s.op != JournalStep::remove_old))
            return {};
        body.push_back(uint8_t(s.op));
        body.push_back(uint8_t(s.name.size()));
        body.insert(body.end(), s.name.begin(), s.name.end());
    }
    std::vector<uint8_t> out(journal_magic, journal_magic + 8);
    put16(out, journal_version);
    put16(out, uint16_t(steps.size()));
    put32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc32_ieee(out.data(), out.size()));
    return out;
}

bool decode_journal(const std::vector<uint8_t> &bytes, std::string *base,
                    std::vector<JournalStep> *steps, std::string *why)
{
    steps->clear();
    base->clear();
    auto bad = [why](std::string text) {
        if (why)
            *why = std::move(text);
        return false;
    };
    if (bytes.size() < journal_head + 4)
        return bad("is cut short (" + std::to_string(bytes.size()) + " bytes)");
    if (bytes.size() > journal_max_size)
        return bad("is too large for a journal (" + std::to_string(bytes.size()) + " bytes)");
    const uint8_t *p = bytes.data();
    uint16_t version = paradox::fmt::le16(p + 8);
    if (std::memcmp(p, journal_magic, 8) != 0)
        return bad("does not begin as a journal does");
    if (version != journal_version && version != journal_version_pairs)
        return bad("has a version (" + std::to_string(version) + ") that pdxkeep never wrote");
    size_t count = paradox::fmt::le16(p + 10);
    size_t body = paradox::fmt::le32(p + 12);
    if (count < 1 || count > journal_max_steps)
        return bad("has an impossible step count (" + std::to_string(count) + ")");
    if (body != bytes.size() - journal_head - 4)
        return bad("is cut short or has grown (its length says " +
                   std::to_string(journal_head + uint64_t(body) + 4) + " bytes, it has " +
                   std::to_string(bytes.size()) + ")");
    if (paradox::fmt::le32(p + journal_head + body) != crc32_ieee(p, journal_head + body))
        return bad("is damaged: its check sum does not match");
    size_t at = journal_head, end = journal_head + body;
    auto take_name = [&](std::string *out) {
        if (at >= end)
            return false;
        size_t n = p[at++];
        if (n > end - at)
            return false;
        out->assign(reinterpret_cast<const char *>(p + at), n);
        at += n;
        return is_plain_file_name(*out);
    };
    const char *garbled = "holds a step that pdxkeep never writes";
    std::vector<JournalStep> got;
    if (version == journal_version && !take_name(base))
        return bad(garbled);
    for (size_t i = 0; i < count; i++) {
        JournalStep s;
        if (version == journal_version_pairs) {
            /* temporary, final: only the renames of our own temporaries */
            std::string temp;
            if (!take_name(&temp) || !take_name(&s.name) || temp != temp_name_for(s.name))
                return bad(garbled);
        } else {
            if (at >= end)
                return bad(garbled);
            uint8_t op = p[at++];
            if (op != JournalStep::rename_new && op != JournalStep::remove_old)
                return bad(garbled);
            s.op = JournalStep::Op(op);
            if (!take_name(&s.name))
                return bad(garbled);
        }
        got.push_back(std::move(s));
    }
    if (at != end)
        return bad(garbled);
    *steps = std::move(got);
    return true;
}

} // namespace engine
