// Host-supplied text (file and folder names, paths, arguments, the reasons
// the host gives) made safe to put into a message on a terminal.
#pragma once

#include <cstddef>
#include <string>

// text with every byte that could drive a terminal shown as a backslash and
// three octal digits ("\033" for ESC, "\012" for a line feed, "\302\233"
// for the C1 character U+009B): the control bytes 00h-1Fh and 7Fh, the C1
// characters U+0080-U+009F in UTF-8, and each byte that is not part of a
// valid UTF-8 sequence (so also any lone byte 80h-9Fh).  Everything else,
// valid UTF-8 included, stays as it is, so text with nothing to escape
// comes back unchanged.  A backslash is not doubled: the aim is a message
// that cannot change the terminal, not one that can be read back exactly.
//
// For a printf-style message, quote each host string where it goes in:
//     fprintf(stderr, "Error: ...: %s\n", quote_host(path).c_str());
// (the temporary lives to the end of the statement).  nullptr gives "".
std::string quote_host(const char *text);
std::string quote_host(const std::string &text);
