// Installed by the Python tests' conftest.py (qel_crash_trace_install) when QEL_CRASH_TRACE names
// this library, as scripts/test.sh does: when a thread faults, it writes to standard error the
// thread, the faulting address, the instruction's mapping in /proc/self/maps (a library, or an
// anonymous mapping for code the driver compiled), the word at the stack pointer with its mapping
// (the caller, after a call through a bad pointer), the processor and the thread's native stack,
// then hands the signal on to the handler it replaced (Python's fault handler, which adds the
// Python threads' stacks). Python's own report names only the Python threads: a fault in a driver
// or helper thread shows there as none of them.
//
// What a signal handler may do here:
// - Output is write(2) only. Each frame of the stack is named by its mapping and the offset into
//   that file (`addr2line -f -e <file> <offset>` names the function); dladdr and
//   backtrace_symbols_fd take the loader's lock.
// - The stack is walked by the unwinder that backtrace() uses, loaded at install time. The walk is
//   skipped when the thread stopped inside the loader or the unwinder (their locks may be held by
//   the thread itself), and when a fault strikes inside the walk.
// - The handler runs on an alternate stack (SA_ONSTACK): a stack overflow leaves no room on the
//   thread's own. Install gives the calling thread (the main thread, from conftest.py) a stack
//   large enough for this handler unless it has one already. Other threads start without an
//   alternate stack (Linux clears it for a new thread): a fault there reports on the thread's own
//   stack, and an overflow there ends the process without a report.
// - A signal another process or thread sent (kill, raise) would not come again on return: it is
//   raised again once the replaced handler is back, which then ends the process as it would have.
//   A fault comes again when its instruction runs again, and the replaced handler takes it then.
#define _GNU_SOURCE
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

static const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
#define kSignalCount (sizeof kSignals / sizeof kSignals[0])
static struct sigaction gPrevious[kSignalCount];

// The handler's alternate stack: the line reader's two 4 KiB buffers and the unwinder's context
// with room to spare.
enum { kAltStackSize = 64 * 1024, kMaxFrames = 64 };

// The thread walking its stack, 0 when none: a fault inside the walk skips the walk.
static volatile pid_t gWalker;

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
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    char block[4096];
    char line[4096];
    size_t used = 0;
    ssize_t count;
    int done = 0;
    while (!done && (count = read(file, block, sizeof block)) > 0) {
        for (ssize_t i = 0; i < count && !done; ++i) {
            if (block[i] != '\n') {
                if (used + 1 < sizeof line) line[used++] = block[i];
                continue;
            }
            line[used] = '\0';
            used = 0;
            done = each(line, user);
        }
    }
    close(file);
}

static uintptr_t parse_hex(const char** p, char end) {
    uintptr_t value = 0;
    for (; **p != end && **p != '\0'; ++*p) value = value * 16 + (uintptr_t)(**p <= '9' ? **p - '0' : **p - 'a' + 10);
    return value;
}

// One lookup in /proc/self/maps: the mapping holding `address`, written as a whole line
// (`put_line`) or as the frame `frame` (file and offset), and what it says.
typedef struct {
    uintptr_t address;
    int put_line;
    int frame;  // -1: not a frame
    int found;
    int readable;
    int loader_or_unwinder;
} MappingQuery;

static const char* file_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

// A line of /proc/self/maps: "begin-end perms offset device inode   path".
static int take_if_mapping(const char* line, void* user) {
    MappingQuery* query = user;
    const char* p = line;
    const uintptr_t begin = parse_hex(&p, '-');
    if (*p == '-') ++p;
    const uintptr_t end = parse_hex(&p, ' ');
    if (query->address < begin || query->address >= end) return 0;
    query->found = 1;
    if (*p == ' ') ++p;
    query->readable = *p == 'r';
    while (*p != ' ' && *p != '\0') ++p;  // the permissions
    if (*p == ' ') ++p;
    const uintptr_t file_offset = parse_hex(&p, ' ');
    for (int field = 0; field < 2 && *p != '\0'; ++field) {  // the device and the inode
        ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    while (*p == ' ') ++p;
    const char* path = p;
    const char* name = file_name(path);
    query->loader_or_unwinder = strncmp(name, "ld-linux", 8) == 0 || strncmp(name, "libgcc_s", 8) == 0;
    if (query->put_line) {
        put("  in mapping: ");
        put(line);
        put("\n");
    }
    if (query->frame >= 0) {
        put("  #");
        put_number(query->frame);
        put(" ");
        put_hex(query->address);
        put(" ");
        put(*path != '\0' ? path : "[anonymous]");
        put("+");
        put_hex(query->address - begin + file_offset);
        put("\n");
    }
    return 1;
}

static MappingQuery find_mapping(uintptr_t address, int put_line, int frame) {
    MappingQuery query = {address, put_line, frame, 0, 0, 0};
    for_each_line("/proc/self/maps", take_if_mapping, &query);
    if (frame >= 0 && !query.found) {
        put("  #");
        put_number(frame);
        put(" ");
        put_hex(address);
        put(" (no mapping)\n");
    }
    return query;
}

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

// The thread's native stack, unless the thread stopped where the unwinder may not run.
static void put_stack(pid_t thread, int stopped_in_loader_or_unwinder) {
    put("  native stack:\n");
    if (stopped_in_loader_or_unwinder) {
        put("  (not walked: the thread stopped in the loader or the unwinder)\n");
        return;
    }
    const pid_t walker = gWalker;
    if (walker == thread) {
        put("  (not walked: the fault struck inside the walk)\n");
        return;
    }
    // Another thread's walk leaves the marker alone: the walks do not wait for each other.
    const int marked = walker == 0 && __sync_bool_compare_and_swap(&gWalker, 0, thread);
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    if (marked) gWalker = 0;
    for (int i = 0; i < count; ++i) find_mapping((uintptr_t)frames[i], /* put_line= */ 0, i);
}

static void on_fault(int signal, siginfo_t* info, void* context) {
    size_t slot = 0;
    while (slot < kSignalCount && kSignals[slot] != signal) ++slot;
    // kill, sigqueue, raise and tgkill set a code of zero or less; the processor's faults above.
    const int sent = info->si_code <= 0;
    const pid_t thread = (pid_t)syscall(SYS_gettid);
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    put(sent ? "\nNative signal " : "\nNative fault: signal ");
    put_number(signal);
    if (sent) {
        put(" sent by process ");
        put_number((long)info->si_pid);
    } else {
        put(" at address ");
        put_hex((uintptr_t)info->si_addr);
    }
    put(" in thread ");
    put_number((long)thread);
    put(" (");
    put(name);
    put(") of process ");
    put_number((long)getpid());
    put("\n");
    const uintptr_t pc = (uintptr_t)((ucontext_t*)context)->uc_mcontext.gregs[REG_RIP];
    put("  instruction at ");
    put_hex(pc);
    put("\n");
    const MappingQuery at_pc = find_mapping(pc, /* put_line= */ 1, /* frame= */ -1);
    put_processor();
    // The replaced handler takes the signal when the instruction faults again, or when what follows
    // faults (a jump to an address without code leaves little to walk).
    if (slot < kSignalCount) sigaction(signal, &gPrevious[slot], NULL);
    // A call through a bad pointer leaves its return address at the top of the stack. After a
    // stack overflow the stack pointer may lie past the stack's end: read only a readable word.
    const uintptr_t sp = (uintptr_t)((ucontext_t*)context)->uc_mcontext.gregs[REG_RSP];
    put("  stack pointer ");
    put_hex(sp);
    if (find_mapping(sp, /* put_line= */ 0, /* frame= */ -1).readable) {
        const uintptr_t word = *(const uintptr_t*)sp;
        put(", word there ");
        put_hex(word);
        put("\n");
        find_mapping(word, /* put_line= */ 1, /* frame= */ -1);
    } else {
        put(" (not readable: the stack overflowed?)\n");
    }
    put_stack(thread, at_pc.loader_or_unwinder);
    if (sent) raise(signal);  // to the replaced handler, or the default action that ends the process
}

// Installs the handlers over the ones in place (call it after Python's fault handler is enabled),
// and gives the calling thread an alternate stack large enough for them unless it has one.
__attribute__((visibility("default"))) void qel_crash_trace_install(void) {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, not inside the handler
    stack_t current;
    if (sigaltstack(NULL, &current) == 0 && ((current.ss_flags & SS_DISABLE) || current.ss_size < kAltStackSize)) {
        // A guard page below the stack: an overflow of the handler itself faults there.
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        char* memory = mmap(NULL, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            mprotect(memory, page, PROT_NONE);
            stack_t stack = {.ss_sp = memory + page, .ss_flags = 0, .ss_size = kAltStackSize};
            if (sigaltstack(&stack, NULL) != 0) munmap(memory, kAltStackSize + page);
        }
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    // SA_NODEFER: a fault inside the handler reaches the replaced handler instead of ending the
    // process before Python's report. SA_ONSTACK: an overflowed stack has no room for the handler.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &gPrevious[i]);
}
