// The plan of a folder write-back.
//
// Design notes
//
// The BDOS renames and erases a file entry by entry, one directory record
// at a time, and writes a file's data before the entry that makes them its
// own; the folder sees the directory at every record written.  So:
//
//   1. A saved file finds the guest file it now is by its name (user and
//      CP/M name), or else by its first block (a rename or a move between
//      users: blocks are never shared, so the first block names the file on
//      the disk whatever its name is).
//   2. A file that lacks an extent its saved version had, or lacks its
//      first extent, is a rename or erase half done: held, its host file
//      stays as last saved.  So is the other part of a half-done rename (a
//      new file holding the saved one's first block).  Nothing is ever saved
//      torn or with holes the saved file did not have; when the guest is
//      done, the next plan sees a whole file.
//   3. A file is rewritten only when its bytes changed; an attribute alone
//      is a chmod.
//   4. A saved text file stays text on the host while the guest's version
//      still reads as text.  Files the guest makes keep their bytes.
//   5. A file the guest is writing from start to end (growing extent by
//      extent) waits until it stops growing: written once, not once per
//      extent.  The caller says which are growing; at a warm boot and at
//      exit none are.
//
// There are no states.

#include "folder_plan.h"

namespace {

// Whether now holds every extent that was saved, and its first.
bool folder_plan_whole(const cpmfs_file_t &saved, const cpmfs_file_t &now) {
    if (now.extents.empty() || now.extents[0] != 0) {
        return false;
    }
    size_t k = 0;
    for (uint16_t e : saved.extents) {
        while (k < now.extents.size() && now.extents[k] < e) {
            k++;
        }
        if (k == now.extents.size() || now.extents[k] != e) {
            return false;
        }
    }
    return true;
}

// saved against now; a now whose data were not read is unchanged.
bool folder_plan_same_bytes(const cpmfs_file_t &saved, const cpmfs_file_t &now) {
    return !now.data ||
           (saved.records == now.records && saved.held == now.held && saved.bytes == now.bytes);
}

bool folder_plan_growing(const folder_plan_host_t &host, size_t k) {
    return k < host.now_growing.size() && host.now_growing[k];
}

struct folder_plan_lists_t {
    std::vector<folder_action_t> erase, rename, change, add, hold;
};

void folder_plan_hold(folder_plan_lists_t *out, size_t i, size_t k, folder_hold_t why) {
    out->hold.push_back({FOLDER_HOLD, i, k, false, why});
}

// The saved file i is now the guest file k (same name or renamed).
void folder_plan_follow(folder_plan_lists_t *out, const folder_plan_saved_t &s, size_t i,
                        const cpmfs_file_t &now, size_t k, bool renamed, bool growing) {
    if (renamed) {
        out->rename.push_back({FOLDER_RENAME, i, k, false, FOLDER_HOLD_NONE});
    }
    if (growing && now.records > s.file.records) {
        folder_plan_hold(out, i, k, FOLDER_HOLD_WRITING);
    } else if (!folder_plan_same_bytes(s.file, now)) {
        bool text = s.text && cpmfs_reads_as_text(now);
        out->change.push_back({FOLDER_REPLACE, i, k, text, FOLDER_HOLD_NONE});
    } else if (s.file.attributes != now.attributes) {
        out->change.push_back({FOLDER_CHMOD, i, k, s.text, FOLDER_HOLD_NONE});
    }
}

}  // namespace

std::vector<folder_action_t> folder_plan(const std::vector<const folder_plan_saved_t *> &saved,
                                         const std::vector<cpmfs_file_t> &now,
                                         const folder_plan_host_t &host) {
    const size_t none = FOLDER_PLAN_NONE;
    std::vector<size_t> match(saved.size(), none);
    std::vector<bool> taken(now.size(), false);
    for (size_t i = 0; i < saved.size(); i++) {
        for (size_t k = 0; k < now.size(); k++) {
            if (!taken[k] && cpmfs_same_name(now[k], saved[i]->file)) {
                match[i] = k;
                taken[k] = true;
                break;
            }
        }
    }
    folder_plan_lists_t out;
    std::vector<bool> held(saved.size(), false);
    // A half-done erase or rename under the old name: the part that went
    // to the new name is no file of its own yet.
    for (size_t i = 0; i < saved.size(); i++) {
        if (match[i] == none || folder_plan_whole(saved[i]->file, now[match[i]])) {
            continue;
        }
        held[i] = true;
        folder_plan_hold(&out, i, match[i], FOLDER_HOLD_PART_MISSING);
        for (size_t k = 0; k < now.size() && saved[i]->file.first_block != 0; k++) {
            if (!taken[k] && now[k].first_block == saved[i]->file.first_block) {
                taken[k] = true;
                folder_plan_hold(&out, none, k, FOLDER_HOLD_PART_MISSING);
            }
        }
    }
    for (size_t i = 0; i < saved.size(); i++) {
        if (held[i]) {
            continue;
        }
        if (match[i] != none) {
            folder_plan_follow(&out, *saved[i], i, now[match[i]], match[i], false,
                               folder_plan_growing(host, match[i]));
            continue;
        }
        for (size_t k = 0; k < now.size() && saved[i]->file.first_block != 0; k++) {
            if (!taken[k] && now[k].first_block == saved[i]->file.first_block) {
                match[i] = k;
                taken[k] = true;
                break;
            }
        }
        size_t k = match[i];
        if (k == none) {
            out.erase.push_back({FOLDER_ERASE, i, none, false, FOLDER_HOLD_NONE});
        } else if (!folder_plan_whole(saved[i]->file, now[k])) {
            folder_plan_hold(&out, i, k, FOLDER_HOLD_PART_MISSING);
        } else if (!host.now_named[k]) {
            folder_plan_hold(&out, i, k, FOLDER_HOLD_NO_NAME);
        } else if (host.no_folder >> now[k].user & 1) {
            folder_plan_hold(&out, i, k, FOLDER_HOLD_NO_FOLDER);
        } else {
            folder_plan_follow(&out, *saved[i], i, now[k], k, true, folder_plan_growing(host, k));
        }
    }
    for (size_t k = 0; k < now.size(); k++) {
        if (taken[k]) {
            continue;
        }
        if (!now[k].first_extent) {
            folder_plan_hold(&out, none, k, FOLDER_HOLD_PART_MISSING);
        } else if (!host.now_named[k]) {
            folder_plan_hold(&out, none, k, FOLDER_HOLD_NO_NAME);
        } else if (host.no_folder >> now[k].user & 1) {
            folder_plan_hold(&out, none, k, FOLDER_HOLD_NO_FOLDER);
        } else if (folder_plan_growing(host, k)) {
            folder_plan_hold(&out, none, k, FOLDER_HOLD_WRITING);
        } else {
            out.add.push_back({FOLDER_ADD, none, k, false, FOLDER_HOLD_NONE});
        }
    }
    std::vector<folder_action_t> plan = std::move(out.erase);
    for (auto *list : {&out.rename, &out.change, &out.add, &out.hold}) {
        plan.insert(plan.end(), list->begin(), list->end());
    }
    return plan;
}
