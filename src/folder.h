// A host folder as a drive's backing: at start-up its files are put on a
// disk in memory; with write-back, what the guest does to its files goes
// back into the folder each time it writes a directory sector, and at exit.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint8_t { FOLDER_DRIVES = 4 };

// Whether path names a directory (symbolic links followed).
bool folder_is_folder(const char *path);

// Makes drive a folder drive backed by path, a directory, for the disk
// bytes at disk (which must stay valid for the run).  Opens the folder
// once; nothing is read yet.  0, or -1 with errno set.  A folder that is
// there but cannot be opened is taken, and refused with its reason by
// folder_prepare.  A drive opened again lets go of its old folder first.
int folder_open(uint8_t drive, const char *path, bool writeback, uint8_t *disk);

// Forgets a drive's folder (another image took the drive).
void folder_close(uint8_t drive);

// Whether drive is a folder drive.
bool folder_has(uint8_t drive);

// After every drive is loaded and before the terminal or the guest is
// touched: refuses one folder on two drives when either writes it back and
// a folder another cpmbox writes back (each write-back folder is locked for
// the run), then reads each folder into its disk and prints the one warning
// line for what it leaves out.  Refused too are a folder whose files do not
// fit, two host names that fold to one CP/M name, and a folder or file that
// cannot be read.  0, or -1 with the one-line message ("Error: ...\n") in
// message.
int folder_prepare(char *message, size_t size);

// After the guest wrote a sector of a folder drive: with write-back, when
// it was a directory sector, the folder is made to hold the guest's files.
// The stop signals should be held off around it.
void folder_sector_written(uint8_t drive, uint8_t track, uint8_t sector);

// The last write-back of every folder drive, then the lines naming what
// another program had changed.  Called at exit; once is enough, later calls
// do nothing.
void folder_finish();
