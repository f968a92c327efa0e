// The guest console on the host terminal: raw mode, key status and key
// translation on the way in, the guest's terminal (terminal.h) and its
// screen (screen.h) on the way out.  When standard input is not a terminal
// it is a script, let through a line at a time as the guest waits for keys.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Before anything is opened: a standard input, output or error that the
// caller left closed gets a descriptor of its own (/dev/null, read only),
// so that no file opened later (a disk image) takes its number and the
// guest's output, cpmbox's messages or the keys go through that file.
// Reading it gives end of input (an empty script); writing it fails
// (EBADF), as writing a closed descriptor does.
void console_hold_standard_fds();
// Reads the settings from the environment before the terminal changes mode:
// CPMBOX_TERMINAL (the guest's terminal type, adm3a when unset or empty)
// and CPMBOX_SCREEN (the file for the final screen, opened here).  0 when
// all is well; otherwise -1 with the one-line message ("Error: ...\n") in
// message.  drive_of_file (see snapshot_open) keeps the screen file off the
// drives' images.
int console_prepare(char *message, size_t size, int (*drive_of_file)(dev_t, ino_t) = nullptr);
// Before console_init: the key that ends the run while the guest runs, in
// place of the terminal's interrupt key, given in stty's notation (^] for
// Ctrl-], ^? for DEL, or the control character itself).  The terminal's own
// key then reaches the guest as its byte, and the one found at start comes
// back whenever the terminal is given back (exit, a stop signal, Ctrl-Z).
// 0, or -1 with *why saying why text is no key a run can use (not one
// control key, ESC, none at all).
int console_set_interrupt_key(const char *text, const char **why);
// Raw mode for a CP/M keyboard (every key a byte for the guest, only the
// interrupt key left to the host), standard output unbuffered; a script
// when standard input is not a terminal.
void console_init();
// Puts the terminal's modes from before console_init back, with line editing
// and echo on, after console_end_screen: the first step of main's exit
// list, which every way out after start-up runs.
void console_exit_handler();
// Writes the guest's screen to the CPMBOX_SCREEN file, once (a step of
// main's exit list).  A file that cannot be written is said on standard
// error.  False then.
bool console_save_screen();

// Gives the host terminal back from the guest's screen before the program
// ends or prints a message of its own: the screen drawn up to date, the
// attributes reset, the cursor shown and on a line of its own below the
// guest's screen, the output processing found at start back on.
// newline_follows: the caller's next output to standard error is a line
// feed, which then makes the fresh line itself.  Only the first call after
// console_init (or console_resume) does anything, and only when standard
// output is a terminal.
void console_end_screen(bool newline_follows);

// Draws on the host terminal what the guest's screen changed since the last
// drawing (all of it after a resize or a continue).  Guest output is drawn
// here, before the console waits for a key, when the console asks the host
// for one, and before a disk or device transfer; otherwise the run loops
// draw it through console_draw_when_due, before the paced loop sleeps and
// now and then while cpmbox-fast runs.  Does nothing unless standard output
// is a terminal.
void console_draw();
// The same, when CONSOLE_DRAW_MS have gone by since the last drawing that
// sent anything (so the first change after a quiet spell goes at once), or
// a resize or a continue is to be drawn.
void console_draw_when_due();
// At the paced rate the loop would otherwise draw before each of its
// 200 sleeps a second, and a guest printing flat out changes the whole
// screen between two: drawing every few slices instead is what keeps the
// cost of printing low, and 12 ms is still less than a frame of a 60 Hz
// display.  A resize or a continue is drawn at once.
enum : unsigned { CONSOLE_DRAW_MS = 12 };

// 0xFF when console_read has a key to give, else 0x00; from a terminal a key
// still at the host may take up to CONSOLE_HOST_POLLS requests to show.
uint8_t console_status();
uint8_t console_read();    // the next key, translated; waits for one
void console_write(uint8_t c);

// A script's next line goes through once the guest has asked for the key
// status this many times in a row with nothing to give, with no console
// output and no disk transfer in between.
enum : unsigned { CONSOLE_IDLE_POLLS = 1000 };

// From a terminal, a status request with nothing in the console's own
// buffer asks the host only now and then: the first after any other console
// or disk work, then at least every CONSOLE_HOST_POLLS-th in a row, and
// when the host's coarse clock has ticked (a few milliseconds), which is
// looked at every CONSOLE_CLOCK_POLLS-th request.  A key that reaches the
// host while the guest polls flat out is so reported at the latest at the
// CONSOLE_HOST_POLLS-th request: at two instructions a request (IN A,(0)
// and a jump back) 256 instructions, half a millisecond at the paced rate.
// A guest that polls rarely sees it within CONSOLE_CLOCK_POLLS requests
// once a tick has gone by.
enum : unsigned { CONSOLE_HOST_POLLS = 128, CONSOLE_CLOCK_POLLS = 4 };

// From a terminal, the bytes of a key sequence that has had no byte for
// this long are all it has: an ESC alone is then the Esc key.  Terminals
// send each key's sequence in one write, so what belongs to a key comes at
// once; 50 ms leaves room for a sequence split by a busy host or a network
// hop and is still too short to notice after pressing Esc.  A script has no
// such wait: the next byte decides.
enum : unsigned { CONSOLE_KEY_WAIT_MS = 50 };

// The guest is busy with something other than waiting for a key (the disk
// controller calls it for every transfer, the devices for every byte): the
// status requests start to count again from zero, and what the guest wrote
// is drawn, since the transfer may wait on the host.
void console_guest_busy();

// The guest has stood still for a while (the paced run loop waited): the
// next status request from a terminal with nothing to give asks the host,
// so a key typed meanwhile is seen at once.  A script's count of requests
// goes on as it was.
void console_time_passed();

// For the stop and continue signals: give the terminal back in line mode
// (the guest's screen ended first, as far as drawn), and take it into raw
// mode again (the screen is drawn whole at the next drawing).  Both do
// nothing unless console_init has run, and both are safe inside a signal
// handler.
void console_suspend();
void console_resume();

// Tests and fuzzers read keys from and write output to other descriptors
// (pipes) instead of 0 and 1.
void console_set_fds(int in_fd, int out_fd);
// Tests choose between the two ways of taking input that console_init picks
// from standard input: keys as they come (false), or a script (true).
void console_set_script(bool script);
// Tests set another wait for the rest of a key sequence than
// CONSOLE_KEY_WAIT_MS.
void console_set_key_wait_ms(unsigned ms);
// Back to the state at program start: the guest's terminal as at start,
// nothing buffered from the input, not at end of input, keys as they come,
// the wait CONSOLE_KEY_WAIT_MS, the terminal's own interrupt key.
void console_reset();
