// What a write-back of a folder drive has to do, decided before anything is
// done: from the guest files as the folder last saved them and the files
// the guest's directory holds now, the list of host actions.  Pure: it
// looks at no host file, so every case can be tested as a table.
#pragma once

#include "cpmfs.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A guest file as the folder last saved it (or loaded it).
struct folder_plan_saved_t {
    cpmfs_file_t file;  // as cpmfs_read gave it then
    bool text = false;  // the host holds it with LF line ends (converted on the way in)
};

enum folder_step_t : uint8_t {
    FOLDER_ERASE,    // saved: the guest erased it
    FOLDER_RENAME,   // saved gets now's user and name
    FOLDER_REPLACE,  // saved's host file gets now's bytes (and attributes)
    FOLDER_CHMOD,    // only the attributes changed
    FOLDER_ADD,      // now is a new file
    FOLDER_HOLD,     // nothing is done: the host file (if any) stays as last saved
};

// Why a file is held.
enum folder_hold_t : uint8_t {
    FOLDER_HOLD_NONE,
    FOLDER_HOLD_PART_MISSING,  // extents are gone that were there, or the first: an erase or a
                               // rename the guest has not finished
    FOLDER_HOLD_NO_NAME,       // no host file can have its name
    FOLDER_HOLD_NO_FOLDER,     // its user has no folder to go to
    FOLDER_HOLD_WRITING,  // the guest is writing it from start to end: saved when it stops growing
};

enum : size_t { FOLDER_PLAN_NONE = (size_t)-1 };

struct folder_action_t {
    folder_step_t step;
    size_t saved;  // index into saved, or FOLDER_PLAN_NONE
    size_t now;    // index into now, or FOLDER_PLAN_NONE
    bool text;     // REPLACE: the host gets it with LF line ends
    folder_hold_t why;
};

// What the caller knows of the host for the plan: which guest files have a
// host name (now_named[k]), which users have no folder to go to (bit u),
// and which guest files grew since the last directory write while looking
// like a file the BDOS is writing (now_growing[k]; empty: none).  A guest
// file whose data were not read (data false) is one whose entries and
// blocks did not change since it was saved.
struct folder_plan_host_t {
    std::vector<bool> now_named;
    uint16_t no_folder = 0;
    std::vector<bool> now_growing;
};

// The actions, erases first (their names are then free), then renames,
// replaces and chmods, adds; holds anywhere.  Every saved file and every
// file of now is in at most one action besides a RENAME's REPLACE or CHMOD.
// saved: pointers, so that a plan copies no file's bytes.
std::vector<folder_action_t> folder_plan(const std::vector<const folder_plan_saved_t *> &saved,
                                         const std::vector<cpmfs_file_t> &now,
                                         const folder_plan_host_t &host);
