// Installed by the Python tests' conftest.py (qel_crash_trace_install) when QEL_CRASH_TRACE names
// this library, as scripts/test.sh does: when a thread faults, it writes to standard error the
// thread, the faulting address, the instruction's mapping in /proc/self/maps (a library, or an
// anonymous mapping for code the driver compiled), the word at the stack pointer with its mapping
// (the caller, after a call through a bad pointer), the processor and the thread's native stack,
// then hands the signal on to the handler it replaced (Python's fault handler, which adds the
// Python threads' stacks). Python's own report names only the Python threads: a fault in a driver
// or helper thread shows there as none of them.
#define _GNU_SOURCE
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

static const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
#define kSignalCount (sizeof kSignals / sizeof kSignals[0])
static struct sigaction gPrevious[kSignalCount];

static void put(const char* text) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

static void put_hex(uintptr_t value) {
    char text[19] = "0x";
    for (int i = 0; i < 16; ++i) text[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
    text[18] = '\0';
    put(text);
}

static void put_number(long value) {
    char text[24];
    int n = sizeof text - 1;
    text[n] = '\0';
    do {
        text[--n] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0 && n > 0);
    put(text + n);
}

// Calls `each` with every line of the file (without its newline, cut at 4,095 bytes) until it
// returns nonzero; plain system calls only, as a signal handler may make.
static void for_each_line(const char* path, int (*each)(const char* line, void* user), void* user) {
    const int file = open(path, O_RDONLY);
    if (file < 0) return;
    char line[4096];
    size_t used = 0;
    char c;
    while (read(file, &c, 1) == 1) {
        if (c != '\n') {
            if (used + 1 < sizeof line) line[used++] = c;
            continue;
        }
        line[used] = '\0';
        used = 0;
        if (each(line, user)) break;
    }
    close(file);
}

static uintptr_t parse_hex(const char** p, char end) {
    uintptr_t value = 0;
    for (; **p != end && **p != '\0'; ++*p) value = value * 16 + (uintptr_t)(**p <= '9' ? **p - '0' : **p - 'a' + 10);
    return value;
}

// Writes the line of /proc/self/maps whose range holds the address `user` points to.
static int put_if_mapping(const char* line, void* user) {
    const uintptr_t address = *(const uintptr_t*)user;
    const char* p = line;
    const uintptr_t begin = parse_hex(&p, '-');
    if (*p == '-') ++p;
    const uintptr_t end = parse_hex(&p, ' ');
    if (address < begin || address >= end) return 0;
    put("  in mapping: ");
    put(line);
    put("\n");
    return 1;
}

static void put_mapping(uintptr_t address) { for_each_line("/proc/self/maps", put_if_mapping, &address); }

// The processor's model and whether it has AVX-512 (the driver compiles shaders for the processor
// it runs on: a fault in that code may belong to one kind of processor), from /proc/cpuinfo.
static int put_if_processor(const char* line, void* user) {
    int* seen = user;  // [0]: the model written, [1]: the flags
    if (!seen[0] && strncmp(line, "model name", 10) == 0) {
        seen[0] = 1;
        put("  processor:");
        put(strchr(line, ':') != NULL ? strchr(line, ':') + 1 : line);
        put("\n");
    } else if (!seen[1] && strncmp(line, "flags", 5) == 0) {
        seen[1] = 1;
        put(strstr(line, " avx512f") != NULL ? "  avx512f: yes\n" : "  avx512f: no\n");
    }
    return seen[0] && seen[1];
}

static void put_processor(void) {
    int seen[2] = {0, 0};
    for_each_line("/proc/cpuinfo", put_if_processor, seen);
}

static void on_fault(int signal, siginfo_t* info, void* context) {
    size_t slot = 0;
    while (slot < kSignalCount && kSignals[slot] != signal) ++slot;
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    put("\nNative fault: signal ");
    put_number(signal);
    put(" at address ");
    put_hex((uintptr_t)info->si_addr);
    put(" in thread ");
    put_number((long)syscall(SYS_gettid));
    put(" (");
    put(name);
    put(") of process ");
    put_number((long)getpid());
    put("\n");
    const uintptr_t pc = (uintptr_t)((ucontext_t*)context)->uc_mcontext.gregs[REG_RIP];
    put("  instruction at ");
    put_hex(pc);
    put("\n");
    put_mapping(pc);
    put_processor();
    // The replaced handler takes the signal when the instruction faults again, or when what follows
    // faults (a bad stack pointer; a jump to an address without code leaves little to walk).
    if (slot < kSignalCount) sigaction(signal, &gPrevious[slot], NULL);
    // A call through a bad pointer leaves its return address at the top of the stack.
    const uintptr_t sp = (uintptr_t)((ucontext_t*)context)->uc_mcontext.gregs[REG_RSP];
    put("  word at the stack pointer ");
    put_hex(*(const uintptr_t*)sp);
    put("\n");
    put_mapping(*(const uintptr_t*)sp);
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

// Installs the handlers over the ones in place (call it after Python's fault handler is enabled).
__attribute__((visibility("default"))) void qel_crash_trace_install(void) {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, not inside the handler
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    // SA_NODEFER: a fault inside the handler reaches the replaced handler instead of ending the
    // process before Python's report.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &gPrevious[i]);
}
