/*
 * resource.h - ids of the controls of the dialog "MAIN" (pdxkeep.rc).
 *
 * The buttons "Копировать" and "Выход" use the platform's IDOK (1) and
 * IDCANCEL (2); the two labels have no id of their own (-1).  The template
 * itself spells the ids as numbers; these names are for the code.
 */
#ifndef PDXKEEP_APP_RESOURCE_H
#define PDXKEEP_APP_RESOURCE_H

#define IDC_ALIAS     1000   /* drop-down list of the STANDARD aliases */
#define IDC_FOLDER    1001   /* edit field: the backup folder */
#define IDC_BROWSE    1002   /* "<<": the folder picker */
#define IDC_STATUS    1003   /* status line */
#define IDC_PROGRESS  1004   /* progress bar of a batch */
#define IDC_PACK      1005   /* "Упаковка": the table pack */

#endif
