/*
 * engine/session.cpp - the session: DbiInitFn, DbiExit, the progress
 * callback, the last error text and DbiGetSysConfig.
 */
#include "engine/session.h"

#include "engine/call.h"
#include "engine/catalogue.h"
#include "engine/errors.h"
#include "engine/handles.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace engine {

Session &session()
{
    static Session s;
    return s;
}

} // namespace engine

using namespace engine;

extern "C" DBIResult DbiInitFn(uint16_t iVer, void *pEnv)
try {
    std::lock_guard<std::recursive_mutex> lock(session().mutex);
    if (session().open)
        return fail(DBIERR_ALREADYINIT, "the engine session is already open");
    if (iVer != DBIINTFVER)
        return fail(DBIERR_INVALIDVERSION, "interface version " + std::to_string(iVer) +
                                               " asked for, the engine has 500");
    if (pEnv)
        return fail(DBIERR_NOTSUPPORTED, "the engine takes no environment record");
    session().open = true;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiExit(void)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    close_all();
    session().open = false;
    session().progress = nullptr;
    session().progress_data = nullptr;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiRegisterProgressCallback(pfDBIProgress pfnCallback, void *pClientData)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    session().progress = pfnCallback;
    session().progress_data = pfnCallback ? pClientData : nullptr;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiGetLastErrorText(char *pszBuf, uint32_t iBufSize)
try {
    if (!pszBuf || iBufSize == 0)
        return DBIERR_INVALIDPARAM;
    const std::string &text = last_error_text();
    size_t n = std::min<size_t>(text.size(), iBufSize - 1);
    std::memcpy(pszBuf, text.data(), n);
    pszBuf[n] = '\0';
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiGetSysConfig(SYSConfig *pSysConfig)
try {
    if (!pSysConfig)
        return DBIERR_INVALIDPARAM;
    std::memset(pSysConfig, 0, sizeof *pSysConfig);
    const std::string path = catalogue_path();
    if (path.size() >= sizeof pSysConfig->szIniFile)
        return fail(DBIERR_PATHTOOLONG, "the alias catalogue's path is too long: " + path);
    std::memcpy(pSysConfig->szIniFile, path.data(), path.size());
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}
