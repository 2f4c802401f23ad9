/*
 * engine/restructure.cpp - DbiDoRestructure: packing a table in place.
 *
 * Not done yet: the arguments are checked and the call is refused.
 */
#include "engine/internal.h"

#include <cstring>

using namespace engine;

static bool is_zero(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

/* The one descriptor the engine takes: every field zero but szTblName,
 * szTblType and bPack (true). */
static bool is_pack_only(const CRTblDesc &d)
{
    CRTblDesc rest = d;
    std::memset(rest.szTblName, 0, sizeof rest.szTblName);
    std::memset(rest.szTblType, 0, sizeof rest.szTblType);
    rest.bPack = 0;
    return d.bPack != 0 && is_zero(&rest, sizeof rest);
}

extern "C" DBIResult DbiDoRestructure(hDBIDb hDb, uint16_t iTblDescCount, CRTblDesc *pTblDesc,
                                      const char *pszSaveAs, const char *pszKeyviolName,
                                      const char *pszProblemsName, BOOL16 bAnalyzeOnly)
{
    Call call;
    if (DBIResult r = call.check())
        return r;
    if (!find_database(hDb))
        return fail(DBIERR_INVALIDHANDLE, "DbiDoRestructure: not an open database");
    if (iTblDescCount != 1 || !pTblDesc)
        return fail(DBIERR_INVALIDPARAM, "DbiDoRestructure: one table descriptor expected");
    if ((pszSaveAs && *pszSaveAs) || (pszKeyviolName && *pszKeyviolName) ||
        (pszProblemsName && *pszProblemsName) || bAnalyzeOnly || !is_pack_only(*pTblDesc))
        return fail(DBIERR_NOTSUPPORTED, "DbiDoRestructure: only a pack in place");
    std::string base;
    if (!table_base_name(pTblDesc->szTblName, &base) ||
        !is_paradox_driver(pTblDesc->szTblType))
        return fail(DBIERR_INVALIDPARAM, "DbiDoRestructure: bad table name or type");
    return fail(DBIERR_NOTSUPPORTED, "DbiDoRestructure: packing is not available yet");
}
