#include "main.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static panic_hook_t panic_hook;

void panic_set_hook(panic_hook_t hook) { panic_hook = hook; }

void panic(const char *format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (panic_hook) {
        panic_hook(message);
    }
    fputs(message, stderr);
    exit(1);
}
