#include "main.h"

#include "console.h"
#include "disk.h"
#include "machine_map.h"
#include "mem.h"
#include "z80.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

static z80_t z80;
static uint8_t mem[MEM_SIZE];

// From cmake/machine_map.cmake, which assembles the guest with the same map.
enum : uint16_t {
    CPM_ADDRESS = CCP_BASE,
    BIOS_ADDRESS = BIOS_BASE,
    SYSTEM_LENGTH = SYSTEM_SIZE,
};

enum : int {
    BATCH_LENGTH = 50000,        // the wait starts once the counter exceeds this
    BATCH_PERIOD_US = 100000,
    USEC_PER_SEC = 1000000,
};

static const char *const DEFAULT_CPM = "cpm22.bin";
static const char *const DEFAULT_BIOS = "cbios.bin";

// --- Fatal errors -----------------------------------------------------------

static panic_hook_t panic_hook;

void panic_set_hook(panic_hook_t hook) { panic_hook = hook; }

void crash_dump() {}

void panic(const char *format, ...) {
    // Room for the longest path the host accepts, twice, and a reason.
    static char message[2 * PATH_MAX + 256];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    crash_dump();
    if (panic_hook) {
        panic_hook(message);
    }
    fputs(message, stderr);
    exit(1);
}

// --- Time -------------------------------------------------------------------

void timeval_diff(timeval *result, timeval *later, timeval *earlier) {
    if (later->tv_usec < earlier->tv_usec) {
        long n = (long)((earlier->tv_usec - later->tv_usec) / USEC_PER_SEC + 1);
        earlier->tv_usec -= USEC_PER_SEC * n;
        earlier->tv_sec += n;
    }
    if (later->tv_usec - earlier->tv_usec > USEC_PER_SEC) {
        long n = (long)((later->tv_usec - earlier->tv_usec) / USEC_PER_SEC);
        earlier->tv_usec += USEC_PER_SEC * n;
        earlier->tv_sec -= n;
    }
    result->tv_sec = later->tv_sec - earlier->tv_sec;
    result->tv_usec = later->tv_usec - earlier->tv_usec;
}

// --- Signals ----------------------------------------------------------------
//
// A signal never ends the program from inside the handler: it could land in
// the middle of a disk image write-back.  The handler records it and wakes
// whatever wait is in progress; the run loop, the pacing wait, a blocked key
// read and a blocked console write all notice and leave from there.

static volatile sig_atomic_t main_stop_signal;
static int main_wake_pipe[2] = {-1, -1};
static void (*main_exit_report)();  // cpmbox-fast's figures, also on a fatal signal

int main_wake_fd() { return main_wake_pipe[0]; }

void sig_handler(int sig) {
    switch (sig) {
    case SIGINT:
    case SIGTERM:
    case SIGHUP:
    case SIGQUIT:
    case SIGPIPE:
        break;
    default:
        return;
    }
    if (!main_stop_signal) {
        main_stop_signal = sig;
    }
    if (main_wake_pipe[1] >= 0) {
        int saved = errno;
        char b = 0;
        ssize_t ignored = write(main_wake_pipe[1], &b, 1);
        (void)ignored;
        errno = saved;
    }
}

static struct sigaction main_tstp_action;

// Lets sig take its default course now: handler off, signal unblocked
// (it may be blocked inside its own handler), raised.
static void main_raise_default(int sig) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// Ctrl-Z: hand the terminal back in line mode, stop as the default action
// would, and take raw mode up again when continued.
static void main_tstp_handler(int) {
    int saved = errno;
    console_suspend();
    main_raise_default(SIGTSTP);
    // Continued.
    sigaction(SIGTSTP, &main_tstp_action, nullptr);
    console_resume();
    errno = saved;
}

static void main_install_signals() {
    if (main_wake_pipe[0] < 0 && pipe2(main_wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        main_wake_pipe[0] = main_wake_pipe[1] = -1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = sig_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocked call must come back and look
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        sigaction(sig, &action, nullptr);
    }
    memset(&main_tstp_action, 0, sizeof main_tstp_action);
    main_tstp_action.sa_handler = main_tstp_handler;
    sigemptyset(&main_tstp_action.sa_mask);
    main_tstp_action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &main_tstp_action, nullptr);
}

void main_check_stop() {
    int sig = main_stop_signal;
    if (!sig) {
        return;
    }
    if (sig == SIGINT) {
        fputs("\n", stderr);
        crash_dump();
        exit(0);
    }
    // Die of the signal itself, so the parent sees the usual status, but
    // with the terminal usable again.
    console_suspend();
    if (main_exit_report) {
        main_exit_report();
    }
    main_raise_default(sig);
    _exit(128 + sig);
}

// --- Start-up ---------------------------------------------------------------

static const char USAGE_OPTIONS_HEAD[] =
    "Options:\n"
    "  -a IMAGE   Load disk IMAGE in drive A\n"
    "  -b IMAGE   Load disk IMAGE in drive B\n"
    "  -c IMAGE   Load disk IMAGE in drive C\n"
    "  -d IMAGE   Load disk IMAGE in drive D\n"
    "  -m FILE    Load CP/M 2.2 binary from FILE instead of '%s'\n"
    "  -s FILE    Load CBIOS binary from FILE instead of '%s'\n";
static const char USAGE_FAST_OPTIONS[] =
    "  -n COUNT   Stop after COUNT instructions\n";
static const char USAGE_OPTIONS_TAIL[] =
    "\n"
    "Using uppercase (-A, -B, -C or -D) will cause changes to the disk\n"
    "to be written back to the file instead of just being temporary.\n"
    "Instead of options, a disk image for drive A can be specified directly.\n"
    "\n";

static bool main_fast;
static uint64_t main_fast_limit = UINT64_MAX;

void display_help(const char *program) {
    fprintf(stderr, "Usage: %s <options | image>\n", program);
    // cpmbox-fast has one option more; the rest of the text is shared.
    static char options[sizeof USAGE_OPTIONS_HEAD + sizeof USAGE_FAST_OPTIONS +
                        sizeof USAGE_OPTIONS_TAIL];
    snprintf(options, sizeof options, "%s%s%s", USAGE_OPTIONS_HEAD,
             main_fast ? USAGE_FAST_OPTIONS : "", USAGE_OPTIONS_TAIL);
    fprintf(stderr, options, DEFAULT_CPM, DEFAULT_BIOS);
}

static bool main_parse_count(const char *text, uint64_t *count) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char *end;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *count = value;
    return true;
}

// Runs start-up up to the run loop.  Returns -1 when the machine is ready,
// otherwise the exit status.
static int main_start(int argc, char **argv) {
    const char *program = argc > 0 && argv[0] ? argv[0] : "cpmbox";
    const char *cpm_path = "";
    const char *bios_path = "";

    disk_init();

    // "+": options end at the first argument that is not one.
    const char *optstring = main_fast ? "+a:b:c:d:A:B:C:D:m:s:hn:" : "+a:b:c:d:A:B:C:D:m:s:h";
    optind = 0;  // a fresh scan, also when called more than once
    int opt;
    while ((opt = getopt(argc, argv, optstring)) != -1) {
        switch (opt) {
        case 'a':
        case 'b':
        case 'c':
        case 'd':
        case 'A':
        case 'B':
        case 'C':
        case 'D': {
            bool upper = opt <= 'Z';
            uint8_t drive = (uint8_t)(opt - (upper ? 'A' : 'a'));
            if (disk_image_load(drive, optarg, upper ? 1 : 0) != 0) {
                fprintf(stderr, "Error: Failed to load disk image: %s\n", optarg);
                return 1;
            }
            break;
        }
        case 'm':
            cpm_path = optarg;
            break;
        case 's':
            bios_path = optarg;
            break;
        case 'h':
            display_help(program);
            return 0;
        case 'n':
            if (main_fast && main_parse_count(optarg, &main_fast_limit)) {
                break;
            }
            fprintf(stderr, "Error: Invalid instruction count: %s\n", optarg);
            return 1;
        default:
            display_help(program);
            return 1;
        }
    }
    if (optind < argc) {
        if (disk_image_load(0, argv[optind], 0) != 0) {
            fprintf(stderr, "Error: Failed to load disk image: %s\n", argv[optind]);
            return 1;
        }
    }

    main_install_signals();
    console_init();
    z80_init(&z80);
    mem_init(mem);
    if (mem_load_from_file(mem, *cpm_path ? cpm_path : DEFAULT_CPM, CPM_ADDRESS) != 0) {
        fputs("Error: Failed to load CP/M 2.2 binary!\n", stderr);
        return 1;
    }
    if (mem_load_from_file(mem, *bios_path ? bios_path : DEFAULT_BIOS, BIOS_ADDRESS) != 0) {
        fputs("Error: Failed to load CBIOS binary!\n", stderr);
        return 1;
    }
    z80.pc = BIOS_ADDRESS;
    disk_sys_write(mem, CPM_ADDRESS, SYSTEM_LENGTH);
    return -1;
}

// --- The paced run loop -----------------------------------------------------

static main_batch_hook_t main_batch_hook;

void main_set_batch_hook(main_batch_hook_t hook) { main_batch_hook = hook; }

bool main_batch_period_over(const timeval *diff) {
    return !(diff->tv_sec == 0 && diff->tv_usec <= BATCH_PERIOD_US - 1);
}

// Sleeps, but wakes at once for a stop signal.
static void main_sleep_us(long usec) {
    timespec timeout = {usec / USEC_PER_SEC, (usec % USEC_PER_SEC) * 1000};
    pollfd p = {main_wake_fd(), POLLIN, 0};
    ppoll(&p, 1, &timeout, nullptr);
    main_check_stop();
}

int main_cpmbox(int argc, char **argv) {
    main_fast = false;
    int status = main_start(argc, argv);
    if (status >= 0) {
        return status;
    }
    int batch = 0;
    timeval start, now, diff;
    gettimeofday(&start, nullptr);
    for (;;) {
        z80_execute(&z80, mem);
        if (main_stop_signal) {
            main_check_stop();
        }
        if (++batch <= BATCH_LENGTH) {
            continue;
        }
        batch = 0;
        if (main_batch_hook) {
            main_batch_hook(&z80);
        }
        // Hold the batch to its period by sleeping for what is left of it;
        // the clock, not the sleep, decides when the wait is over.
        for (;;) {
            gettimeofday(&now, nullptr);
            timeval_diff(&diff, &now, &start);
            if (main_batch_period_over(&diff)) {
                break;
            }
            main_sleep_us(BATCH_PERIOD_US - diff.tv_usec);
        }
        gettimeofday(&start, nullptr);
    }
}

// --- The unpaced runner -----------------------------------------------------

static uint64_t main_fast_count;
static bool main_fast_running;
static timespec main_fast_start;
static bool main_fast_reported;

static void main_fast_report() {
    if (main_fast_reported) {
        return;
    }
    main_fast_reported = true;
    double seconds = 0.0;
    if (main_fast_running) {
        timespec end;
        clock_gettime(CLOCK_MONOTONIC, &end);
        seconds = (double)(end.tv_sec - main_fast_start.tv_sec) +
                  (double)(end.tv_nsec - main_fast_start.tv_nsec) / 1e9;
    }
    double rate = seconds > 0.0 ? (double)main_fast_count / seconds / 1e6 : 0.0;
    fprintf(stderr, "%llu instructions in %.3f s (%.1f M/s)\n",
            (unsigned long long)main_fast_count, seconds, rate);
}

int main_cpmbox_fast(int argc, char **argv) {
    main_fast = true;
    main_exit_report = main_fast_report;
    atexit(main_fast_report);
    int status = main_start(argc, argv);
    if (status >= 0) {
        return status;
    }
    clock_gettime(CLOCK_MONOTONIC, &main_fast_start);
    main_fast_running = true;
    // The count lives in a register and is only stored, so that the report
    // after a stop inside an instruction still sees every finished one.
    uint64_t count = main_fast_count;
    const uint64_t limit = main_fast_limit;
    while (count < limit) {
        z80_execute(&z80, mem);
        main_fast_count = ++count;
        if (main_stop_signal) {
            main_check_stop();
        }
    }
    exit(0);
}
