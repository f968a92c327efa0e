// The printer, the punch and the reader (CP/M's LST:, PUN: and RDR:) behind
// host files or commands, chosen by the environment when the program starts:
//
//   CPMBOX_PRINTER=PATH   what the guest prints is appended to PATH
//   CPMBOX_PUNCH=PATH     what it punches, the same way
//   CPMBOX_READER=PATH    what it reads: PATH's bytes, then RDR_END for ever
//
// A printer or punch value that begins with '|' is a command for sh -c,
// which gets the bytes on its standard input.  Without a value the printed
// and punched bytes are counted and dropped, and the reader is at its end.
//
// Operations that fail return -1 and leave their one-line message ("Error:
// ...\n") in devices_failure(); the caller ends the run with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// The environment variables, named once.
extern const char DEVICES_PRINTER_VARIABLE[];  // "CPMBOX_PRINTER"
extern const char DEVICES_PUNCH_VARIABLE[];    // "CPMBOX_PUNCH"
extern const char DEVICES_READER_VARIABLE[];   // "CPMBOX_READER"

// Why the file (dev, ino), or a file not made yet in the folder (dev, ino)
// (directory), must not be written: it is a drive's disk; "" when it may
// (disk.h).
using devices_holder_of_file_fn = std::string (*)(dev_t dev, ino_t ino, bool directory);

// At start-up (main's list, step 5): reads the three variables (an empty
// value counts as none) and opens the files, creating a printer or punch
// file that is not there (mode 0666 less the umask).  A printer or punch
// file that holder_of_file says is a drive's disk (an image, or a file of a
// folder drive that is written back, looked at before a missing file is
// made) is refused: appending to it would change the disk, or go to a file
// the drive replaces or removes.  A command is only
// remembered: it starts at its device's first byte.  0 when all is well;
// otherwise -1 with the message in message (size bytes).
int devices_open(char *message, size_t size, devices_holder_of_file_fn holder_of_file = nullptr);

// A byte for the printer or the punch.  It goes into the device's buffer,
// which is written out when it is full and at every devices_flush.
int devices_print(uint8_t byte);
int devices_punch(uint8_t byte);

// Writes out what the printer and the punch hold.  The run loops call it at
// least every 100 ms of guest time, and the port map before the guest waits
// for a key, so a listing can be watched as it grows.  Waits that a full
// pipe or a slow device needs give way to a stop signal (stop.h).
int devices_flush();

// The printer status: 0xFF, it always takes the next byte (it is buffered).
uint8_t devices_printer_status();

// The reader status: 0xFF when devices_read would give a byte without
// waiting (at the end too), 0x00 while a FIFO or device has none yet.
uint8_t devices_reader_status();
// The reader's next byte in *byte, RDR_END once it has none left; waits for
// a FIFO or a slow device, giving way to a stop signal, after writing out
// what the printer and the punch hold.
int devices_read(uint8_t *byte);

// The message of the last failure.
const char *devices_failure();

// The end of the run, from the exit handlers or a stop signal's way out:
// writes out what is buffered, closes the files, waits for the commands,
// and puts in report (size bytes) every line to say: each failure, a
// command that failed, and for a device without a file how many bytes were
// discarded (nothing for a device the guest never used).  -1 when anything
// failed.  Only the first call does anything.
int devices_finish(char *report, size_t size);

// Back to the state before devices_open, every file closed and no command
// waited for (tests).
void devices_reset();
