// CPMBOX_SCREEN: the file that receives the guest's final screen as text
// when the run ends, for scripts that compare screens.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Opens (creating it if need be) and locks the file at start-up, before the
// terminal changes mode; nothing is written yet.  0 when all is well (or no
// path is given: nullptr or ""); otherwise -1 with the one-line message
// ("Error: ...\n") in message.  drive_of_file, when given, tells the drive
// whose image a file is (or -1): a drive's image is refused, the screen
// must not be written over a disk.
int snapshot_open(const char *path, char *message, size_t size,
                  int (*drive_of_file)(dev_t, ino_t) = nullptr);

// Whether a file is open and not yet written.
bool snapshot_wanted();

// Writes the text as the file's whole content, once; later calls do
// nothing.  The stop signals are held off across the write, so the file
// ends with its old content or the new one.  0 when written (or nothing
// was wanted); -1 with the message in message when the file cannot be
// written or another program changed it since the start, which is then
// left as that program left it.
int snapshot_write(const char *text, size_t length, char *message, size_t size);
