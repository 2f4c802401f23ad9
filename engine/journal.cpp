/*
 * engine/journal.cpp - a replacement's journal to bytes and back (the
 * layout: journal.h).
 */
#include "engine/journal.h"

#include "engine/replace.h"
#include "paradox/family.h"
#include "paradox/format.h"

#include <array>
#include <cstring>

namespace engine {

namespace {

// Turns the steps of a replacement into checksummed bytes and parses such bytes back, refusing
// what breaks the layout. Encoding builds the body first, then framed() puts the head before it
// and the check sum behind. All decoding goes through decode_group_journal, which checks size,
// magic, version, count, length and check sum before it reads a name, and hands families over only
// after the last check. Both directions apply group_trouble to a group, so the writer refuses what
// the reader would.
const uint8_t journal_magic[8] = {'P', 'K', 'J', '1', 0x0D, 0x0A, 0x1A, 0x0A};
// Where the body starts: 8 bytes of magic, two u16 fields and the u32 body length.
constexpr size_t journal_head = 16;
// Read but never written: the encoders here use version 2 or 3.
constexpr uint16_t journal_version_pairs = 1;

// Built on first use; C++ runs the initializer of a local static once, even with several threads.
// Entry i is byte i put through eight shifts of the reflected polynomial: 0x80 shifts down to 1 in
// seven steps, and the eighth gives 0xEDB88320.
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

// Starting from all ones makes leading zero bytes count; the final inversion belongs to the
// standard form. No bytes at all give 0.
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
    // The address is taken after the resize, which may move the storage.
    v.resize(v.size() + 2);
    paradox::fmt::put_le16(v.data() + v.size() - 2, x);
}
void put32(std::vector<uint8_t> &v, uint32_t x)
{
    v.resize(v.size() + 4);
    paradox::fmt::put_le32(v.data() + v.size() - 4, x);
}

} // namespace

// The limit of 255 lets the encoders store a length in one byte without loss. Both separators and
// the colon are refused on every platform, so a name means the same folder entry wherever the
// journal is read.
bool is_plain_file_name(const std::string &name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0' || c == ':')
            return false;
    return true;
}

namespace {

/* The steps as the body holds them (op, u8 length, name); false for a
 * name or op that no journal may hold. */
bool put_steps(std::vector<uint8_t> &body, const std::vector<JournalStep> &steps)
{
    // On false, body may already hold earlier steps, so the callers drop it and return an empty
    // result.
    for (const JournalStep &s : steps) {
        if (!is_plain_file_name(s.name) ||
            (s.op != JournalStep::rename_new && s.op != JournalStep::remove_old))
            return false;
        body.push_back(uint8_t(s.op));
        body.push_back(uint8_t(s.name.size()));
        body.insert(body.end(), s.name.begin(), s.name.end());
    }
    return true;
}

/* magic, version, count, body length, body, CRC (journal.h) */
std::vector<uint8_t> framed(uint16_t version, uint16_t count, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> out(journal_magic, journal_magic + 8);
    put16(out, version);
    put16(out, count);
    put32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    // The sum is computed before put32 appends it, so it covers head and body but not itself: a
    // body of 20 bytes gives 40 in all, with the first 36 summed.
    put32(out, crc32_ieee(out.data(), out.size()));
    return out;
}

} // namespace

// An empty result means refusal. For base "T" and one step on "T.DB" the body is 2 + 6 bytes, and
// the journal 28.
std::vector<uint8_t> encode_journal(const std::string &base, const std::vector<JournalStep> &steps)
{
    if (!is_plain_file_name(base) || steps.empty() || steps.size() > journal_max_steps)
        return {};
    std::vector<uint8_t> body;
    body.push_back(uint8_t(base.size()));
    body.insert(body.end(), base.begin(), base.end());
    if (!put_steps(body, steps))
        return {};
    return framed(journal_version, uint16_t(steps.size()), body);
}

/* A member name of family `base` ("<base>.<ext>", ext a member kind),
 * the base as the platform compares names: which spelling is whose
 * among case twins is recovery's to say, from the folder. */
static bool names_member_of(const std::string &name, const std::string &base)
{
    // The size test comes first: it keeps the index in range and leaves at least one character of
    // extension. "CUSTOMER.DB" fails for base "CUST", as its fifth character is not a dot.
    if (name.size() <= base.size() + 1 || name[base.size()] != '.' ||
        !os::same_name(std::string_view(name).substr(0, base.size()), base))
        return false;
    std::string ext = name.substr(base.size() + 1);
    // A second dot is refused, so "A.B.DB" is not taken for a member of "A".
    return ext.find('.') == std::string::npos && paradox::member_kind(ext).has_value();
}

/* Why these families cannot be a group journal, "" when they can. */
static std::string group_trouble(const std::vector<JournalFamily> &families)
{
    if (families.size() < 2 || families.size() > journal_max_families)
        return "has an impossible family count (" + std::to_string(families.size()) + ")";
    size_t steps = 0;
    for (size_t i = 0; i < families.size(); i++) {
        const JournalFamily &f = families[i];
        if (f.steps.empty())
            return "holds a table without steps (" + f.base + ")";
        steps += f.steps.size();
        // Bases are compared exactly, so two that differ in letter case count as two tables. With
        // at most 64 families this is 2016 comparisons at worst.
        for (size_t k = 0; k < i; k++)
            if (families[k].base == f.base)
                return "holds table " + f.base + " twice";
        for (const JournalStep &s : f.steps)
            if (!names_member_of(s.name, f.base))
                return "names files of another table (" + s.name + " among those of " + f.base +
                       ")";
    }
    // The limit is on the sum over all families, which also lets each single count fit its u16
    // field.
    if (steps > journal_max_steps)
        return "has an impossible step count (" + std::to_string(steps) + ")";
    return "";
}

std::vector<uint8_t> encode_group_journal(const std::vector<JournalFamily> &families)
{
    // One family takes the version 2 form; no family at all falls through to group_trouble and is
    // refused.
    if (families.size() == 1)
        return encode_journal(families[0].base, families[0].steps);
    if (!group_trouble(families).empty())
        return {};
    std::vector<uint8_t> body;
    for (const JournalFamily &f : families) {
        // group_trouble checks member names against the base but not the base as a file name, so
        // that is done here, before its length is cut to one byte.
        if (!is_plain_file_name(f.base))
            return {};
        body.push_back(uint8_t(f.base.size()));
        body.insert(body.end(), f.base.begin(), f.base.end());
        body.resize(body.size() + 2);
        paradox::fmt::put_le16(body.data() + body.size() - 2, uint16_t(f.steps.size()));
        if (!put_steps(body, f.steps))
            return {};
    }
    return framed(journal_version_group, uint16_t(families.size()), body);
}

bool may_be_group_journal(const std::vector<uint8_t> &bytes)
{
    // Too short to hold a version, or with a broken magic, the bytes cannot rule out a group, so
    // the answer is the cautious one.
    if (bytes.size() < 10 || std::memcmp(bytes.data(), journal_magic, 8) != 0)
        return true;
    uint16_t version = paradox::fmt::le16(bytes.data() + 8);
    return version != journal_version && version != journal_version_pairs;
}

bool decode_group_journal(const std::vector<uint8_t> &bytes, std::vector<JournalFamily> *families,
                          std::string *why)
{
    // Cleared at once, so every failure below leaves the caller an empty list.
    families->clear();
    auto bad = [why](std::string text) {
        if (why)
            *why = std::move(text);
        return false;
    };
    // With 20 bytes present, the fixed fields can be read and the subtraction in the length check
    // cannot wrap.
    if (bytes.size() < journal_head + 4)
        return bad("is cut short (" + std::to_string(bytes.size()) + " bytes)");
    if (bytes.size() > journal_max_size)
        return bad("is too large for a journal (" + std::to_string(bytes.size()) + " bytes)");
    const uint8_t *p = bytes.data();
    uint16_t version = paradox::fmt::le16(p + 8);
    if (std::memcmp(p, journal_magic, 8) != 0)
        return bad("does not begin as a journal does");
    if (version != journal_version && version != journal_version_pairs &&
        version != journal_version_group)
        return bad("has a version (" + std::to_string(version) + ") that pdxkeep never wrote");
    size_t count = paradox::fmt::le16(p + 10);
    size_t body = paradox::fmt::le32(p + 12);
    if (version == journal_version_group) {
        if (count < 2 || count > journal_max_families)
            return bad("has an impossible family count (" + std::to_string(count) + ")");
    } else if (count < 1 || count > journal_max_steps) {
        return bad("has an impossible step count (" + std::to_string(count) + ")");
    }
    // An exact match is required: 40 bytes must state a body of 20. After this, the check sum's
    // place is known to be in range.
    if (body != bytes.size() - journal_head - 4)
        return bad("is cut short or has grown (its length says " +
                   std::to_string(journal_head + uint64_t(body) + 4) + " bytes, it has " +
                   std::to_string(bytes.size()) + ")");
    if (paradox::fmt::le32(p + journal_head + body) != crc32_ieee(p, journal_head + body))
        return bad("is damaged: its check sum does not match");
    size_t at = journal_head, end = journal_head + body;
    // Reads a length byte and that many characters, moving at forward. The length is compared with
    // what remains, so at never passes end; a length of 0 fails as an empty name.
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
    auto take_step = [&](JournalStep *s) {
        if (at >= end)
            return false;
        uint8_t op = p[at++];
        // Tested before the cast, so no step carries an Op outside the two known values.
        if (op != JournalStep::rename_new && op != JournalStep::remove_old)
            return false;
        s->op = JournalStep::Op(op);
        return take_name(&s->name);
    };
    std::vector<JournalFamily> got(version == journal_version_group ? count : 1);
    if (version == journal_version_group) {
        for (JournalFamily &f : got) {
            if (!take_name(&f.base) || end - at < 2)
                return bad(garbled);
            size_t n = paradox::fmt::le16(p + at);
            at += 2;
            // Bounds one family; the total over all of them is left to group_trouble below.
            if (n < 1 || n > journal_max_steps)
                return bad(garbled);
            for (size_t i = 0; i < n; i++) {
                JournalStep s;
                if (!take_step(&s))
                    return bad(garbled);
                f.steps.push_back(std::move(s));
            }
        }
        // Bytes left over after the last family are refused even though the check sum matched.
        if (at != end)
            return bad(garbled);
        if (std::string t = group_trouble(got); !t.empty())
            return bad(t);
        *families = std::move(got);
        return true;
    }
    JournalFamily &f = got[0];
    // Version 1 stores no base, so it stays empty and the caller must find the family another way.
    if (version == journal_version && !take_name(&f.base))
        return bad(garbled);
    for (size_t i = 0; i < count; i++) {
        JournalStep s;
        if (version == journal_version_pairs) {
            /* temporary, final: only the renames of our own temporaries */
            std::string temp;
            // The stored temporary must be the one derived from the final name, so it need not be
            // kept; op keeps its default, rename_new.
            if (!take_name(&temp) || !take_name(&s.name) || temp != temp_name_for(s.name))
                return bad(garbled);
        } else if (!take_step(&s)) {
            return bad(garbled);
        }
        f.steps.push_back(std::move(s));
    }
    if (at != end)
        return bad(garbled);
    *families = std::move(got);
    return true;
}

bool decode_journal(const std::vector<uint8_t> &bytes, std::string *base,
                    std::vector<JournalStep> *steps, std::string *why)
{
    steps->clear();
    base->clear();
    std::vector<JournalFamily> families;
    if (!decode_group_journal(bytes, &families, why))
        return false;
    // A valid group journal is refused here, as one base and one step list cannot hold it; both
    // outputs stay empty.
    if (families.size() != 1) {
        if (why)
            *why = "is the journal of several tables";
        return false;
    }
    *base = std::move(families[0].base);
    *steps = std::move(families[0].steps);
    return true;
}

} // namespace engine
