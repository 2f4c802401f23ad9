/*
 * path_part.h - the directory part of a path.
 *
 * Portable: no windows.h, so that it is tested natively as well.
 */
#ifndef PDXKEEP_APP_PATH_PART_H
#define PDXKEEP_APP_PATH_PART_H

#include <string>
#include <string_view>

/* The path from its first character up to and including its last backslash
 * or colon; the empty text when it holds neither.  Examined byte by byte
 * from the end: a multi-byte character gets no special treatment, so a
 * trail byte equal to '\\' in a DBCS code page would count as a separator
 * (not an issue in code page 1251, which is single-byte). */
std::string PathDirectoryPart(std::string_view path);

#endif
