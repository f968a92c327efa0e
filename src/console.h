// The guest console on the host terminal: raw mode, key status and key
// translation on the way in, ADM-3A cursor codes turned into ANSI sequences
// on the way out.
#pragma once

#include <cstdint>

// Raw mode (no line editing, no echo, signal keys still on), the exit handler
// registered, standard output unbuffered.
void console_init();
// Puts line editing and echo back on.  Registered with atexit by console_init.
void console_exit_handler();

uint8_t console_status();  // 0xFF when console_read has a byte to give, else 0x00
uint8_t console_read();    // the next key, translated; waits for one
void console_write(uint8_t c);

// For the stop and continue signals: give the terminal back in line mode,
// and take it into raw mode again.  Both do nothing unless console_init has
// run, and both are safe inside a signal handler.
void console_suspend();
void console_resume();

// Tests and fuzzers read keys from and write output to other descriptors
// (pipes) instead of 0 and 1.
void console_set_fds(int in_fd, int out_fd);
// Back to the state at program start: output state machine in normal text,
// nothing buffered from the input, not at end of input.
void console_reset();
