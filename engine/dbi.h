/*
 * dbi.h - the database engine interface of pdxkeep.
 *
 * This is the one place where the engine's handles, records, constants and
 * operations are declared.  The program calls nothing of the engine but what
 * is declared here; the engine itself (the .cpp files of engine/, over the
 * Paradox format code in paradox/) is portable and builds on Linux as on
 * Windows.
 *
 * Conventions, kept from the engine that older programs were written for:
 *  - every operation returns a 16-bit DBIResult, 0 for success;
 *  - handles are opaque 32-bit values, returned through the address of the
 *    caller's variable; the closes take that address and set it to 0;
 *  - booleans are 16 bits wide and true is passed with all bits set (any
 *    nonzero value counts as true);
 *  - texts are zero-terminated 8-bit strings in the ANSI code page.
 *
 * Handles are checked values, not pointers: a null, closed, stale or foreign
 * handle, or any call outside the session (before DbiInitFn, after DbiExit),
 * gives an error result and changes nothing.
 */
#ifndef PDXKEEP_ENGINE_DBI_H
#define PDXKEEP_ENGINE_DBI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Scalar types ------------------------------------------------------ */

typedef uint16_t DBIResult;
typedef uint16_t BOOL16;

typedef uint32_t hDBIObj;       /* any engine object */
typedef uint32_t hDBIDb;        /* an open database */
typedef uint32_t hDBICur;       /* a cursor: a list or an open table */

#define DBI_TRUE16   ((BOOL16)0xFFFF)
#define DBI_FALSE16  ((BOOL16)0)

/* The interface version that DbiInitFn accepts. */
#define DBIINTFVER   500

/* ---- Sizes of the text fields of the records -------------------------- */

#define DBIMAXNAMELEN      31    /* alias names, driver types */
#define DBIMAXPATHLEN      260   /* table names, paths */

/* ---- Enumerations passed by value ------------------------------------- */

/* Plain 32-bit integers with named values rather than enum types: a caller
 * may pass any value, and the engine must be able to look at it and refuse
 * it (in C++ a value outside an enum's range is undefined behaviour). */
typedef int32_t DBILockType;
enum { dbiNOLOCK = 0, dbiREADLOCK = 1, dbiWRITELOCK = 2 };
typedef int32_t DBIOpenMode;
enum { dbiREADWRITE = 0, dbiREADONLY = 1 };
typedef int32_t DBIShareMode;
enum { dbiOPENSHARED = 0, dbiOPENEXCL = 1 };
typedef int32_t XLTMode;
enum { xltNONE = 0, xltRECORD = 1, xltFIELD = 2 };
typedef int32_t DBIObjType;
enum { objSESSION = 2, objDATABASE = 4, objCURSOR = 5 };

/* ---- Results ----------------------------------------------------------- */

#define DBIERR_NONE              ((DBIResult)0x0000)

/* The end of a list.  This value is fixed: callers compare with it. */
#define DBIERR_EOF               ((DBIResult)0x2202)

/* Calls, handles and arguments. */
#define DBIERR_NOTINITIALIZED    ((DBIResult)0x3001) /* no open session */
#define DBIERR_INVALIDHANDLE     ((DBIResult)0x3002) /* null, closed or foreign handle */
#define DBIERR_INVALIDPARAM      ((DBIResult)0x3003) /* null pointer, bad value */
#define DBIERR_ALREADYINIT       ((DBIResult)0x3004) /* DbiInitFn twice */
#define DBIERR_INVALIDVERSION    ((DBIResult)0x3005) /* DbiInitFn version not 500 */
#define DBIERR_NOMEMORY          ((DBIResult)0x3006)
#define DBIERR_TOOMANYHANDLES    ((DBIResult)0x3007)
#define DBIERR_NOTSUPPORTED      ((DBIResult)0x3008) /* a setting the engine does not do */
#define DBIERR_INTERNAL          ((DBIResult)0x3009) /* an unexpected failure inside the engine */
#define DBIERR_INCALLBACK        ((DBIResult)0x300A) /* called from the progress callback */

/* Catalogue and databases. */
#define DBIERR_UNKNOWNDB         ((DBIResult)0x3101) /* alias not in the catalogue */
#define DBIERR_WRONGDBTYPE       ((DBIResult)0x3102) /* alias is not "STANDARD" */
#define DBIERR_DIRNOTFOUND       ((DBIResult)0x3103) /* alias folder does not exist */

/* Tables and files. */
#define DBIERR_NOSUCHTABLE       ((DBIResult)0x3201)
#define DBIERR_TABLEEXISTS       ((DBIResult)0x3202) /* destination exists, no overwrite */
#define DBIERR_TABLECHANGED      ((DBIResult)0x3203) /* source kept changing during copy */
#define DBIERR_LOCKED            ((DBIResult)0x3204) /* another program has it open */
#define DBIERR_NOACCESS          ((DBIResult)0x3205)
#define DBIERR_DISKFULL          ((DBIResult)0x3206)
#define DBIERR_IO                ((DBIResult)0x3207) /* read or write error */
#define DBIERR_PATHTOOLONG       ((DBIResult)0x3208)
#define DBIERR_SAMETABLE         ((DBIResult)0x3209) /* a copy's destination is its own source */
#define DBIERR_NAMECLASH         ((DBIResult)0x320A) /* the destination folder does not tell
                                                        apart two names that differ only in case */

/* Table contents. */
#define DBIERR_ENCRYPTED         ((DBIResult)0x3301) /* password protected */
#define DBIERR_CORRUPT           ((DBIResult)0x3302) /* damaged: fails the checks */
#define DBIERR_INDEXUNSUPPORTED  ((DBIResult)0x3303) /* non-maintained or stale index */
#define DBIERR_WRITEPROTECTED    ((DBIResult)0x3304)
#define DBIERR_NEEDSREBUILD      ((DBIResult)0x3305) /* header marks a rebuild */

/* ---- Records ----------------------------------------------------------- */

/* One entry of the database list (DbiOpenDatabaseList). */
typedef struct {
    char szName[DBIMAXNAMELEN + 1];     /* alias name */
    char szDbType[DBIMAXNAMELEN + 1];   /* for example "STANDARD" */
    char szPath[DBIMAXPATHLEN + 1];     /* the folder of its tables */
} DBDesc;

/* One entry of a table list (DbiOpenTableList). */
typedef struct {
    char szName[DBIMAXPATHLEN + 1];     /* table name: no folder, no extension */
    char szExt[DBIMAXNAMELEN + 1];      /* extension as found, "DB" or "db" ... */
    uint32_t iSizeLow;                  /* size of the .DB file in bytes */
    uint32_t iSizeHigh;
} TBLBaseDesc;

/* Properties of an open table (DbiGetCursorProps). */
typedef struct {
    char szName[DBIMAXPATHLEN + 1];     /* table name as opened */
    char szTableType[DBIMAXNAMELEN + 1];/* "PARADOX" */
    uint16_t iFields;
    uint16_t iRecBufSize;               /* bytes of one record */
    uint16_t iKeySize;                  /* bytes of the primary key, 0 unkeyed */
    uint16_t iIndexes;                  /* primary and secondary indexes */
    uint16_t iBlockSize;                /* in KiB */
    uint16_t iTblLevel;                 /* the version byte of the file */
    uint32_t iRecords;
    uint16_t iBlocksInUse;
    uint16_t iBlocksInFile;
    uint16_t iCodePage;
    BOOL16   bProtected;                /* encrypted */
    BOOL16   bKeyed;
} CURProps;

/*
 * Create/restructure descriptor (DbiDoRestructure).  The engine packs a
 * table when every field is zero but szTblName, szTblType and bPack; any
 * other setting is refused with DBIERR_NOTSUPPORTED.
 */
typedef struct {
    char     szTblName[DBIMAXPATHLEN + 1];
    char     szTblType[DBIMAXNAMELEN + 1];
    char     szErrTblName[DBIMAXPATHLEN + 1];
    char     szUserName[DBIMAXNAMELEN + 1];
    char     szPassword[DBIMAXNAMELEN + 1];
    BOOL16   bProtected;
    BOOL16   bPack;
    uint16_t iFldCount;
    void    *pecrFldOp;
    void    *pfldDesc;
    uint16_t iIdxCount;
    void    *pecrIdxOp;
    void    *pidxDesc;
    uint16_t iSecRecCount;
    void    *pecrSecOp;
    void    *psecDesc;
    uint16_t iValChkCount;
    void    *pecrValChkOp;
    void    *pvchkDesc;
    uint16_t iRintCount;
    void    *pecrRintOp;
    void    *printDesc;
    uint16_t iOptParams;
    void    *pfldOptParams;
    void    *pOptData;
} CRTblDesc;

/* What the progress callback is told: how far the engine call that is
 * under way has got. */
typedef struct {
    uint32_t iBytesLow;                 /* bytes read and written by the call so far */
    uint32_t iBytesHigh;
} DBIProgressDesc;

typedef void (*pfDBIProgress)(const DBIProgressDesc *pDesc, void *pClientData);

/* One member of a copy that DbiCopyTable put in place. */
typedef struct {
    char szDestName[DBIMAXPATHLEN + 1];  /* the copy's destination, as DbiCopyTable got it */
    char szMember[DBIMAXPATHLEN + 1];    /* the member's file name in the destination folder */
    uint32_t iSizeLow;                   /* its size in bytes */
    uint32_t iSizeHigh;
    char szDigest[48];                   /* "xxh128:" and 32 lower-case hex digits: the
                                            XXH3-128 of the bytes the copy read and wrote,
                                            in xxhsum's canonical (big-endian) form */
} COPYMemberDesc;

/* ---- Operations -------------------------------------------------------- */

/* Session.  pEnv must be null: the engine takes no environment record. */
DBIResult DbiInitFn(uint16_t iVer, void *pEnv);
DBIResult DbiExit(void);

/* Alias catalogue: one DBDesc per alias, in catalogue order. */
DBIResult DbiOpenDatabaseList(hDBICur *phCur);

/* The next record of a list cursor; with pRecBuf null it only advances.
 * DBIERR_EOF at the end. */
DBIResult DbiGetNextRecord(hDBICur hCur, DBILockType eLock, void *pRecBuf,
                           void *pRecProps);

DBIResult DbiCloseCursor(hDBICur *phCur);

/* pszDbName names an alias of the catalogue (an empty name is refused).
 * A null pszDbName opens the standard database instead: a database of no
 * alias over the current folder, which DbiSetDirectory points elsewhere;
 * the command-line tool uses it for tables given by their paths. */
DBIResult DbiOpenDatabase(const char *pszDbName, const char *pszDbType,
                          DBIOpenMode eOpenMode, DBIShareMode eShareMode,
                          const char *pszPassword, uint16_t iOptFlds,
                          void *pOptFldDesc, void *pOptParams, hDBIDb *phDb);

/* Points the standard database at the folder pszDir (which must exist);
 * an alias's database keeps the catalogue's folder (DBIERR_NOTSUPPORTED). */
DBIResult DbiSetDirectory(hDBIDb hDb, const char *pszDir);

/* Closes the database and every cursor opened on it. */
DBIResult DbiCloseDatabase(hDBIDb *phDb);

/* One TBLBaseDesc per table of the database whose file name matches
 * pszWild ("*.DB"), without regard to case, in name order. */
DBIResult DbiOpenTableList(hDBIDb hDb, BOOL16 bExtended, BOOL16 bSystem,
                           const char *pszWild, hDBICur *phCur);

/* Copies the whole family of a table of the database to pszDestName
 * (a path whose last element is the destination's .DB file name). */
DBIResult DbiCopyTable(hDBIDb hDb, BOOL16 bOverWrite,
                       const char *pszSrcTableName,
                       const char *pszSrcDriverType, const char *pszDestName);

/* Copies put in place together.  Between DbiBeginCopyGroup and
 * DbiEndCopyGroup, DbiCopyTable on the database checks the source, writes
 * the new copy beside the destination's older one and returns; the copies
 * of the group are then flushed and swapped in together, a few flushes for
 * the whole group instead of several for every table.  That happens at
 * DbiEndCopyGroup, or earlier when the waiting copies hold too many files
 * or would leave the disk too little room.  Whatever happens, each
 * destination holds its older copy or its new one, never a mixture.
 *
 * Inside a group DBIERR_NONE from DbiCopyTable means "written, not yet in
 * place": only DbiEndCopyGroup says which copies are in place.  It puts
 * the rest in place and calls pfnFailed (if not null), in the order of the
 * DbiCopyTable calls, for each copy that DbiCopyTable had accepted but that
 * could not be put in place: with the destination name as DbiCopyTable was
 * given it, the result, and the engine's words on it.  Its own result is
 * DBIERR_NONE when every accepted copy is in place, else the first of those
 * failures.  A group already open is DBIERR_INVALIDPARAM for Begin, none is
 * DBIERR_INVALIDPARAM for End.  DbiCloseDatabase ends a group still open;
 * its failures then reach only DbiGetLastErrorText. */
typedef void (*pfDBICopyFailed)(const char *pszDestName, DBIResult rslt, const char *pszText,
                                void *pClientData);
DBIResult DbiBeginCopyGroup(hDBIDb hDb);
DBIResult DbiEndCopyGroup(hDBIDb hDb, pfDBICopyFailed pfnFailed, void *pClientData);

/* Every copy that DbiCopyTable puts in place on the database from now on
 * is checked once where it lies, with every check of DbiCheckTable, and
 * pfnChecked is told what was found: the destination name as DbiCopyTable
 * got it, the path of the copy's .DB, DbiCheckTable's result and number of
 * warnings, and the engine's words on it ("" for a sound copy).  A copy
 * put in place alone is checked, and reported, before DbiCopyTable
 * returns.  The copies of a group are checked on a thread of the
 * engine's own as soon as they are in place, while the caller goes on
 * with the next copies (a later copy, pack or restore of such a copy in
 * this program waits for its check); DbiEndCopyGroup waits for the last
 * checks and reports every copy in place, in the copy list's order, after
 * its pfnFailed reports.  A group that DbiCloseDatabase ends is checked
 * but not reported.  The callback may call the engine.  A null pfnChecked
 * stops the checks. */
typedef void (*pfDBICopyChecked)(const char *pszDestName, const char *pszTablePath,
                                 DBIResult rslt, uint32_t iWarnings, const char *pszText,
                                 void *pClientData);
DBIResult DbiRegisterCopyCheck(hDBIDb hDb, pfDBICopyChecked pfnChecked, void *pClientData);

/* A list of one COPYMemberDesc for each member of every copy that the database
 * has put in place since it was opened (or since its last DbiBeginCopyGroup),
 * in the order they were put in place, each copy's .DB first.  A copy of a
 * group is in it once DbiEndCopyGroup (or an earlier commit) has put it in
 * place.  Read with DbiGetNextRecord; the digest is of the bytes the copy
 * read from the source and wrote, taken while it copied them. */
DBIResult DbiOpenCopyList(hDBIDb hDb, hDBICur *phCur);

/* Every check that `pdxtool verify` makes of the table whose .DB is
 * pszTablePath.  DBIERR_NONE: sound (*piWarnings, if not null, gets the number
 * of warnings); DBIERR_CORRUPT: damaged, the last error text says where and
 * what (file, offset, check); DBIERR_ENCRYPTED: only the headers could be
 * checked; DBIERR_LOCKED: a pack or copy is replacing its files now;
 * DBIERR_NOSUCHTABLE; DBIERR_IO. A replacement that stopped half way
 * (journal left) is DBIERR_CORRUPT with a text that says so.  Reads each
 * member once and changes nothing. */
DBIResult DbiCheckTable(const char *pszTablePath, uint32_t *piWarnings);

DBIResult DbiOpenTable(hDBIDb hDb, const char *pszTableName,
                       const char *pszDriverType, const char *pszIndexName,
                       const char *pszIndexTagName, uint16_t iIndexId,
                       DBIOpenMode eOpenMode, DBIShareMode eShareMode,
                       XLTMode exltMode, BOOL16 bUniDirectional,
                       void *pOptParams, hDBICur *phCursor);

DBIResult DbiGetCursorProps(hDBICur hCursor, CURProps *pCurProps);

DBIResult DbiGetObjFromObj(hDBIObj hObj, DBIObjType eObjType, hDBIObj *phObj);

DBIResult DbiDoRestructure(hDBIDb hDb, uint16_t iTblDescCount,
                           CRTblDesc *pTblDesc, const char *pszSaveAs,
                           const char *pszKeyviolName,
                           const char *pszProblemsName, BOOL16 bAnalyzeOnly);

/* Registers the session's progress callback; null removes it, and DbiExit
 * does too.  During every engine call that follows it is called on the
 * calling thread, from inside the call: after each further MiB that the
 * call has read or written, and whenever the call opens a file, which is
 * between two members of a family and between two tables.  A long copy or
 * pack therefore calls it several times a second, so a program can keep
 * its window answering and show how far the work has got.  The callback
 * must not call the engine: every engine call made from inside it fails
 * with DBIERR_INCALLBACK and changes nothing. */
DBIResult DbiRegisterProgressCallback(pfDBIProgress pfnCallback, void *pClientData);

/* A copy or pack replaces a table's files under temporary names beside
 * them and swaps them in under a journal (docs/format.md, "Family
 * replacement and recovery"); every open of the folder finishes or undoes
 * one that stopped half way.  These two let a tool look at that state and
 * put it right for one table.  pszTablePath names the table's .DB. */
typedef int32_t DBIReplaceState;
enum {
    dbiREPLACENONE = 0,         /* nothing under way and nothing left */
    dbiREPLACERUNNING = 1,      /* another program is replacing its files now */
    dbiREPLACEINTERRUPTED = 2,  /* one stopped after its journal: until it is
                                   finished the files are old and new mixed */
    dbiREPLACEBLOCKED = 3,      /* a folder or other non-file is named like one
                                   of the files a replacement keeps */
    dbiREPLACELEFTOVERS = 4,    /* temporaries of one that never reached its
                                   journal: the table itself is whole */
    dbiREPLACESTALELOCK = 5     /* only the lock file of one whose program died
                                   (held by nobody; POSIX keeps it): whole */
};

/* Looks without changing anything.  pszFile, if not null, gets
 * (DBIMAXPATHLEN + 1 bytes) the file concerned: the journal, or the
 * non-file. */
DBIResult DbiGetReplaceState(const char *pszTablePath, DBIReplaceState *peState, char *pszFile);

/* Finishes from its journal, or undoes, a replacement of the table that
 * stopped half way, and removes a lock file that its dead owner left
 * (only while holding it).  *pbDone (if not null) gets true when there was
 * one or the other.
 * DBIERR_LOCKED while its owner is at work; DBIERR_CORRUPT for a damaged
 * journal, DBIERR_NOTSUPPORTED for a non-file in the way (nothing done). */
DBIResult DbiRecoverTable(const char *pszTablePath, BOOL16 *pbDone);

/* A replacement whose journal cannot be carried out (damaged, or naming
 * files of another table) blocks its table: DbiRecoverTable says
 * DBIERR_CORRUPT, naming the journal, what is wrong with it and the
 * temporaries beside it.  This is the way out: the journal, the .tmp
 * journal and the table's temporaries ("<member>.pdxkeep-new") are moved,
 * unchanged, into a new kept folder (below), after which the table is
 * used as its files stand, whatever mixture of old and new that is: check
 * it.  Nothing else is moved, a name that is not a plain file (a link, a
 * folder) is never moved, and the temporaries go before the journal, so
 * that a crash in between leaves the table blocked as before rather than
 * open with temporaries that the next recovery would remove.
 * pszKeptFolder (iKeptSize bytes, at least 1) gets the kept folder's path;
 * a buffer too small for it is DBIERR_PATHTOOLONG before anything is
 * moved.  *pbDone (if not null) gets true when files were moved.
 * DBIERR_NONE, also when there is no journal (nothing moved);
 * DBIERR_NOTSUPPORTED: the journal can be carried out (DbiRecoverTable
 * finishes it), or a non-file is named like one of the files to move
 * (nothing moved); DBIERR_LOCKED: the family's lock is held (its owner is
 * at work). */
DBIResult DbiSetAsideJournal(const char *pszTablePath, char *pszKeptFolder, uint32_t iKeptSize,
                             BOOL16 *pbDone);

/* ---- Restore ------------------------------------------------------------ */

/*
 * Kept folders.  What a restore replaces, and what DbiSetAsideJournal
 * moves, is kept in a folder of its own under the table's folder, which
 * the engine makes and never removes (nor does any command of pdxkeep):
 *
 *   <folder>/pdxkeep-kept/<YYYY-MM-DD_HHMMSS>[-N] before-restore <table>/
 *   <folder>/pdxkeep-kept/<YYYY-MM-DD_HHMMSS>[-N] set-aside <table>/
 *   <folder>/pdxkeep-kept/<YYYY-MM-DD_HHMMSS>[-N] before-repair <table>/
 *
 * (local time; -N, from 2, when that name is taken), holding the files
 * under the names they had.  "pdxkeep-kept" has no extension, so no table
 * list or family takes it for a table's file, and no name under it is a
 * dated backup's name.
 */

/* One thing a restore did, or a dry run would do (DbiRestoreTable). */
typedef int32_t DBIRestoreItem;
enum {
    dbiRESTOREKEPT = 1,         /* pszName: the kept folder (a path): every file of
                                   the table as it was, byte for byte */
    dbiRESTORENEW = 2,          /* pszName: a member of the backup that the table
                                   did not have, put in place */
    dbiRESTOREREPLACE = 3,      /* pszName: a member of the backup put in place of
                                   the table's member of that name */
    dbiRESTOREREMOVE = 4,       /* pszName: a member of the table that the backup
                                   does not have, removed */
    dbiRESTOREWARNING = 5,      /* pszName: a warning of the backup's checks (the
                                   table is sound) */
    dbiRESTOREHEADERSONLY = 6   /* the backup's table is encrypted: only its
                                   headers could be checked */
};

typedef struct {
    DBIRestoreItem eItem;
    const char *pszName;        /* members: the file name in the database's folder */
    uint32_t iSizeLow;          /* NEW, REPLACE: bytes put in place; REMOVE: bytes of
                                   the member removed; else 0 */
    uint32_t iSizeHigh;
} RESTOREItemDesc;

typedef void (*pfDBIRestoreItem)(const RESTOREItemDesc *pDesc, void *pClientData);

/* One file of the backup's table as the backup recorded it when it was
 * made (a backup's manifest: what DbiOpenCopyList gave the copy). */
typedef struct {
    char szMember[DBIMAXPATHLEN + 1];   /* its file name in the backup folder */
    uint32_t iSizeLow;                  /* its size in bytes */
    uint32_t iSizeHigh;
    char szDigest[48];                  /* as COPYMemberDesc's: "xxh128:" and 32
                                           lower-case hex digits */
} RESTOREMemberDesc;

/*
 * Puts the table pszTableName ("CLIENTS.DB", "clients") of the folder
 * pszBackupFolder (a backup) in place of the table of that name in the
 * database's folder, the whole family, as one replacement:
 *  1. the backup's family is opened without sharing and held to the end,
 *     and checked by every check of the verifier; a table that fails is
 *     DBIERR_CORRUPT (an encrypted one, whose headers alone can be
 *     checked, is restored);
 *  2. the table's family in the database's folder is taken as a pack takes
 *     it: its replacement lock, the folder's lock files (PARADOX.LCK,
 *     PDOXUSRS.LCK, <table>.LCK) and every member opened without sharing,
 *     all held to the end; any of them held by another program is
 *     DBIERR_LOCKED, with the file named;
 *  3. every member of the table is copied into a new kept folder (above),
 *     flushed and read back byte for byte;
 *  4. every member of the backup is written beside the table's as a
 *     temporary, read back byte for byte, and swapped in under the journal
 *     of the one family replacement, the .DB last; members of the table
 *     that the backup does not have are removed in the same swap.
 * Until the journal the table is as it was; from it on the restore is
 * finished, by this call or by the next recovery (DbiRecoverTable).  A
 * member keeps the spelling of the table's member it replaces; a table
 * that was not there takes the backup's spelling.
 * With bDryRun nothing is written, made or removed, and no file is opened
 * without sharing, not even for a moment: the same checks are made (steps
 * 1 and 2 with a look for the holders of the files instead of exclusive
 * opens, and the free space), and the items say what would be done, the
 * kept folder under the name it would get now.
 * pfnItem (if not null) is called after the work, from inside this call,
 * for each item: KEPT first, then the members, the .DB first, then the
 * warnings; on a failure only KEPT, when a kept folder was made (it stays).
 * With pMembers (iMembers of them: the backup's record of the table's
 * files), the family held in step 1 must be exactly those files, each of
 * its recorded size (names matched as the platform compares them), and
 * each member's bytes as step 5 reads them for its temporary must have
 * the recorded digest, all before the journal: so what is put in place
 * is what the backup recorded, even when a file of the backup was
 * renamed over or rewritten after the caller compared it.  A dry run
 * compares the names and sizes (it reads no member whole).  pMembers
 * null: nothing recorded, the checks of step 1 alone.
 * Results: DBIERR_NONE; DBIERR_INVALIDPARAM; DBIERR_DIRNOTFOUND (no such
 * backup folder); DBIERR_SAMETABLE (it is the database's folder);
 * DBIERR_NOSUCHTABLE (no such table in the backup); DBIERR_CORRUPT (the
 * backup's table is damaged or not the files recorded, a copy into the
 * backup stopped half way, or the table's own journal cannot be carried
 * out); DBIERR_LOCKED;
 * DBIERR_NOTSUPPORTED (a member is a symbolic link or not a plain file);
 * DBIERR_DISKFULL, DBIERR_IO, DBIERR_NOACCESS, DBIERR_PATHTOOLONG (the
 * table as it was, unless the last error text says that the restore is
 * left to recovery).
 */
DBIResult DbiRestoreTable(hDBIDb hDb, const char *pszTableName, const char *pszBackupFolder,
                          uint32_t iMembers, const RESTOREMemberDesc *pMembers, BOOL16 bDryRun,
                          pfDBIRestoreItem pfnItem, void *pClientData);

/* ---- Repair ------------------------------------------------------------- */

/* One thing a repair found or did, or a dry run would do (DbiRepairTable). */
typedef int32_t DBIRepairItem;
enum {
    dbiREPAIRFOUND = 1,         /* pszText: damage the checks found */
    dbiREPAIRFIXED = 2,         /* pszText: a count, a link, the chain or the free
                                   list made anew */
    dbiREPAIRSAVED = 3,         /* iCount records saved in the table */
    dbiREPAIRLOST = 4,          /* pszText: records that could not be saved, and the
                                   blocks they were in; iCount their number when it
                                   is known, else 0 */
    dbiREPAIRBLANKED = 5,       /* pszText: a blob value that resolved to nothing,
                                   made blank: its record and field (iCount: more
                                   than one, counted, not named) */
    dbiREPAIRMOVED = 6,         /* iCount records moved to the problems table,
                                   pszText its .DB (a path) */
    dbiREPAIRUNCERTAIN = 7,     /* pszText: an order the repair could not be sure of */
    dbiREPAIRINDEX = 8,         /* pszText: an index written afresh (its file name) */
    dbiREPAIRINDEXLEFT = 9,     /* pszText: an index that still needs a rebuild, and
                                   why; its old file is in the kept folder */
    dbiREPAIRKEPT = 10          /* pszText: the kept folder (a path): every file of the
                                   table as it was, byte for byte */
};

typedef struct {
    DBIRepairItem eItem;
    const char *pszText;
    uint32_t iCount;
} REPAIRItemDesc;

typedef void (*pfDBIRepairItem)(const REPAIRItemDesc *pDesc, void *pClientData);

/* What DbiRepairTable found the table to be. */
typedef int32_t DBIRepairState;
enum {
    dbiREPAIRSOUND = 0,         /* it passed every check: nothing was changed */
    dbiREPAIRREPAIRED = 1       /* repaired (or, with bDryRun, would be) */
};

/*
 * Repairs the table pszTableName ("ORDERS.DB", "orders") of the database
 * in place, saving every record that can be saved (docs/format.md, "The
 * repair"), as one family replacement:
 *  1. the table is taken as a pack takes it: its replacement lock (an
 *     earlier pack, copy, restore or repair of it finished or undone
 *     first), the folder's lock files (PARADOX.LCK, PDOXUSRS.LCK,
 *     <table>.LCK) and every member opened without sharing, all held to
 *     the end; any of them held by another program is DBIERR_LOCKED;
 *  2. it is checked by every check of the verifier: a sound table is left
 *     as it is (*peState dbiREPAIRSOUND);
 *  3. what can be saved is found and planned: a table whose records
 *     cannot be decoded, or whose keyed records cannot be put back in an
 *     order the evidence shows, is DBIERR_CORRUPT with nothing changed;
 *  4. every member is kept in a new kept folder ("before-repair", dbi.h
 *     "Kept folders"): those the repair replaces as a second name of the
 *     same file (a hard link) where the file system has them, the others
 *     copied, read back and flushed (a repair that stops before its
 *     journal takes a folder of links back again);
 *  5. records whose keys equal one kept before them, or are out of order,
 *     go to a problems table beside it, "<table>_keyviol.db" (the same
 *     fields, no key; "_keyviol2" ... when that name is taken), put in
 *     place as a table of its own;
 *  6. the repaired members are written beside the table's as temporaries
 *     (the .DB and .PX made anew, each secondary index kept or rebuilt,
 *     or, where neither can be, taken out of the family and named as
 *     still to rebuild), read back (every check of the verifier, every
 *     byte as written, every saved record and blob value as the original
 *     held it), and swapped in under the journal of the one family
 *     replacement, the .DB last.
 * Until the journal the table is as it was; from it on the repair is
 * finished, by this call or by the next recovery (DbiRecoverTable).  The
 * kept copy is whole before anything is replaced.
 * With bDryRun nothing is written, made or removed and no file is opened
 * without sharing, not even for a moment; the items say what would be
 * done, the kept folder under the name it would get now.
 * pfnItem (if not null) is called after the work, from inside this call,
 * for each item in the order found, saved, lost, blanked, moved,
 * uncertain, fixed, index, kept; on a failure for what was found, and the
 * kept folder when one was made (it stays).
 * Results: DBIERR_NONE; DBIERR_INVALIDPARAM; DBIERR_NOSUCHTABLE;
 * DBIERR_CORRUPT (cannot be repaired: the last error text says why, or
 * the table's own journal cannot be carried out); DBIERR_LOCKED;
 * DBIERR_ENCRYPTED; DBIERR_WRITEPROTECTED; DBIERR_NEEDSREBUILD;
 * DBIERR_NOTSUPPORTED (a member is a symbolic link or not a plain file,
 * or two records share a blob of a blob file that must be made anew);
 * DBIERR_DISKFULL, DBIERR_IO, DBIERR_NOACCESS (the table as it was, unless
 * the last error text says that the repair is left to recovery).
 */
DBIResult DbiRepairTable(hDBIDb hDb, const char *pszTableName, BOOL16 bDryRun,
                         DBIRepairState *peState, pfDBIRepairItem pfnItem, void *pClientData);

/* The session's settings, as far as a user needs to know them. */
typedef struct {
    char szIniFile[DBIMAXPATHLEN + 1];  /* the alias catalogue that the engine reads: the
                                           file named by the environment variable
                                           PDXKEEP_ALIASES, else aliases.ini beside the
                                           program; it need not exist (then there are no
                                           aliases) */
} SYSConfig;

/* Fills *pSysConfig; needs no session (the tool's help names the
 * catalogue without opening one).  A path too long for szIniFile is
 * DBIERR_PATHTOOLONG with the field empty. */
DBIResult DbiGetSysConfig(SYSConfig *pSysConfig);

/* The engine's own words on the last failed operation of this thread:
 * which file, which check, which block.  Plain English, for logs and the
 * command-line tool; the program shows its own texts to users.  Always
 * zero-terminates a buffer of at least one byte. */
DBIResult DbiGetLastErrorText(char *pszBuf, uint32_t iBufSize);

#ifdef __cplusplus
}
#endif

#endif /* PDXKEEP_ENGINE_DBI_H */
