// A host of both DLLs as their users build one: linked against an import
// library, using the timer classes through timer/timer_api.h and the C
// functions of both DLLs. The same source is built three ways (see
// tests/windows/CMakeLists.txt): by clang's i686-pc-windows-msvc target with
// lld-link against brisktick.lib and vesperlink.lib, once importing by name
// and once by ordinal only, without a C runtime of its own (msvcrt.dll
// gives malloc and the type information calls); and by mingw-w64 g++
// against libbrisktick.dll.a and libvesperlink.dll.a.
//
//   class_host            runs every case, prints one line per failure and
//                         "ok N cases", and ends with ExitProcess(failures)
//   class_host exit       both engines fire once, both UnInit, then
//                         ExitProcess(0): the end that must always be 0
//
// Waits are on events the callbacks set, each bounded by kWaitMs so that a
// fault shows as a failure, not a hang.
#include <stddef.h>

#include "pipe/pipe_api.h"
#include "timer/timer_api.h"

#if defined(_MSC_VER)
// No runtime headers: type_info as msvcrt.dll exports it.
class type_info {
public:
    virtual ~type_info();
    int operator==(const type_info& other) const;
    int operator!=(const type_info& other) const;
    const char* name() const;
    const char* raw_name() const;

private:
    void* data_;
    char decorated_[1];
};
namespace std {
using ::type_info;
}
// What the compiler's type descriptors point to; no runtime library gives
// it to a host without its static part.
extern "C" const void* const kTypeInfoTable[1] __asm__("??_7type_info@@6B@");
extern "C" const void* const kTypeInfoTable[1] = {nullptr};
inline void* operator new(size_t, void* place) noexcept { return place; }
#else
#include <new>
#include <typeinfo>
#endif

extern "C" {
// kernel32
__declspec(dllimport) void* __stdcall CreateEventA(void* attributes, int manual, int initial,
                                                   const char* name);
__declspec(dllimport) int __stdcall SetEvent(void* event);
__declspec(dllimport) int __stdcall ResetEvent(void* event);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle, unsigned long ms);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __attribute__((noreturn)) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) unsigned long __stdcall GetTickCount(void);
__declspec(dllimport) const char* __stdcall GetCommandLineA(void);
__declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
// msvcrt
struct HeapEntry {
    int* entry;
    size_t size;
    int used;
};
void* __cdecl malloc(size_t size);
void __cdecl free(void* block);
int __cdecl _heapwalk(HeapEntry* entry);
int __cdecl strcmp(const char* a, const char* b);
char* __cdecl strstr(const char* text, const char* part);
size_t __cdecl strlen(const char* text);
}

namespace {

constexpr unsigned long kWaitMs = 10000;
constexpr unsigned long kWaitObject0 = 0;

int g_failures = 0;
int g_cases = 0;

void Write(const char* text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, static_cast<unsigned long>(strlen(text)),
              &written, nullptr);
}

void WriteNumber(long value) {
    char digits[16];
    char* end = digits + sizeof digits - 1;
    *end = 0;
    const bool negative = value < 0;
    unsigned long magnitude =
        negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--end = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--end = '-';
    Write(end);
}

// One check of the current case: prints "FAIL case: what (value)" when false.
const char* g_case = "";
bool Check(bool ok, const char* what, long value = 0) {
    if (ok) return true;
    ++g_failures;
    Write("FAIL ");
    Write(g_case);
    Write(": ");
    Write(what);
    Write(" (");
    WriteNumber(value);
    Write(")\n");
    return false;
}

bool Wait(void* event) { return WaitForSingleObject(event, kWaitMs) == kWaitObject0; }

// The host's own allocation, counted: the DLL's objects must be freed by the
// DLL, and the host's by the host. Both sides allocate from msvcrt.dll, as
// hosts and DLLs of one runtime do.
long g_hostNews = 0;
long g_hostDeletes = 0;

// True when the msvcrt heap holds `block` as a block in use.
bool BlockInUse(void* block) {
    HeapEntry entry = {nullptr, 0, 0};
    while (_heapwalk(&entry) == -2 /* _HEAPOK */) {
        if (entry.entry == block) return entry.used == 1;
    }
    return false;
}

int Load(const volatile int& value) { return __atomic_load_n(&value, __ATOMIC_ACQUIRE); }
void Add(volatile int& value) { __atomic_fetch_add(&value, 1, __ATOMIC_ACQ_REL); }

// The engine calls of a family, for the cases shared by both classes.
struct Family {
    int (*setTimer)(unsigned int, TIMER_CALLBACK, unsigned long);
    int (*killTimer)(unsigned int);
    unsigned int period;
};

// A plain timer callback that kills its own timer on its nth firing (from
// the callback, a kill is final) and then sets an event, touching nothing
// after: a witness of the engine's passes.
struct Witness {
    volatile int fired = 0;
    int signalAt = 0;
    int (*killTimer)(unsigned int) = nullptr;
    void* event = nullptr;
};

void TIMER_CALLCONV OnWitness(unsigned int id, unsigned int, unsigned long user, unsigned long,
                              unsigned long) {
    Witness* w = reinterpret_cast<Witness*>(user);
    Add(w->fired);
    if (Load(w->fired) == w->signalAt) {
        w->killTimer(id);
        SetEvent(w->event);
    }
}

// Waits until the family's engine has run `passes` further passes.
bool WaitPasses(const Family& family, int passes) {
    Witness w;
    w.signalAt = passes;
    w.killTimer = family.killTimer;
    w.event = CreateEventA(nullptr, 1, 0, nullptr);
    const int id = family.setTimer(family.period, &OnWitness, reinterpret_cast<unsigned long>(&w));
    const bool ok = id > 0 && Wait(w.event);
    if (!ok && id > 0) family.killTimer(static_cast<unsigned int>(id));
    CloseHandle(w.event);
    return ok;
}

// A host class derived from one of ours: counts its firings, kills its own
// timer (from onTimer, which is final) at the third, and records what the
// DLL passed.
template <class Base>
class Counter : public Base {
public:
    explicit Counter(void* done) : done_(done) {}
    unsigned int onTimer(unsigned int id) override {
        lastId = id;
        self = this;
        Add(fired);
        if (Load(fired) == 3) {
            unsigned int copy = id;
            killResult = this->KillTimer(copy);
            killedTo = copy;
            SetEvent(done_);
        }
        return 7;
    }
    volatile int fired = 0;
    unsigned int lastId = 0;
    const void* self = nullptr;
    int killResult = -5;
    unsigned int killedTo = 99;

private:
    void* done_;
};

// A host class that counts its destructor's runs.
template <class Base>
class Counted : public Base {
public:
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++*destroyed_; }

private:
    int* destroyed_;
};

template <class Base>
void DerivedFiresAndStops(const Family& family) {
    void* done = CreateEventA(nullptr, 1, 0, nullptr);
    Counter<Base> counter(done);
    unsigned int id = static_cast<unsigned int>(counter.SetTimer(family.period));
    if (!Check(static_cast<int>(id) > 0, "SetTimer", static_cast<long>(id))) return;
    Check(Wait(done), "three firings", Load(counter.fired));
    Check(counter.lastId == id, "onTimer had the timer's identifier", static_cast<long>(counter.lastId));
    Check(counter.self == &counter, "onTimer ran on the object itself");
    Check(counter.killResult == 1 && counter.killedTo == 0, "KillTimer from onTimer", counter.killResult);
    Check(WaitPasses(family, 3), "passes after the kill");
    Check(Load(counter.fired) == 3, "firings after KillTimer", Load(counter.fired));
    Check(counter.KillTimer(id) == 1 && id == 0, "KillTimer of a killed timer", static_cast<long>(id));
    Check(counter.KillTimer(id) == 0, "KillTimer(0)");
    CloseHandle(done);
}

template <class Base>
void CopiesKeepTheirTable(const Family& family) {
    void* doneA = CreateEventA(nullptr, 1, 0, nullptr);
    void* doneB = CreateEventA(nullptr, 1, 0, nullptr);
    Counter<Base> a(doneA);
    Counter<Base> b(a);  // our copy constructor, then the host's table
    Counter<Base> c(doneB);
    Base& asBase = c;
    Base& assigned = (asBase = a);  // our assignment: copies nothing, keeps c's table
    Check(&assigned == &asBase, "the assignment returns the object");
    unsigned int id = static_cast<unsigned int>(c.SetTimer(family.period));
    Check(static_cast<int>(id) > 0 && Wait(doneB), "the assigned object's own onTimer", Load(c.fired));
    Check(Load(a.fired) == 0 && Load(b.fired) == 0, "firings of the others", Load(a.fired));
    // A copy of one of our own objects calls our onTimer, which returns 0.
    Base plain;
    Base copy(plain);
    Base other;
    other = plain;
    Check(copy.onTimer(1) == 0 && other.onTimer(1) == 0, "our onTimer on copies");
    Check(*reinterpret_cast<void**>(&copy) == *reinterpret_cast<void**>(&plain), "a copy's table");
    CloseHandle(doneA);
    CloseHandle(doneB);
}

template <class Base>
void DeleteRunsTheHostsDestructorOnce() {
    int destroyed = 0;
    const long deletes = g_hostDeletes;
    Base* p = new Counted<Base>(&destroyed);
    delete p;
    Check(destroyed == 1, "the host's destructor runs", destroyed);
    Check(g_hostDeletes == deletes + 1, "the host's operator delete", g_hostDeletes - deletes);
}

template <class Base>
void DeleteOfOurObjectFreesItInTheDll(const char* table, const char* tableByOrdinal) {
    const long news = g_hostNews;
    const long deletes = g_hostDeletes;
    Base* p = new Base;  // the host's operator new, our constructor
    Check(g_hostNews == news + 1, "the host's operator new", g_hostNews - news);
    Check(BlockInUse(p), "the new object is a block of msvcrt's heap");
    // Our constructor installed the table the DLL exports (by name and at
    // its ordinal).
    void* dll = GetModuleHandleA("brisktick.dll");
    const char* exported = static_cast<const char*>(GetProcAddress(dll, table));
    Check(exported != nullptr && exported == static_cast<const char*>(GetProcAddress(dll, tableByOrdinal)),
          "the exported table by name and by ordinal");
#if defined(_MSC_VER)
    const char* expected = exported;
#else
    const char* expected = exported + 2 * sizeof(void*);  // past the offset and the type information
#endif
    Check(*reinterpret_cast<const char**>(p) == expected, "our object's table is the exported one");
    // A virtual call of our onTimer, many times over: a wrong convention
    // would unbalance the stack on the first.
    unsigned int sum = 0;
    for (unsigned int i = 0; i < 1000; ++i) sum += p->onTimer(i);
    Check(sum == 0, "our onTimer through the table", static_cast<long>(sum));
    delete p;  // the deleting destructor in our table frees it
    Check(g_hostDeletes == deletes, "the host's operator delete was not called", g_hostDeletes - deletes);
    Check(!BlockInUse(p), "the DLL freed the object");
    // A destructor called by name goes through the same slot without the
    // flag that frees: the block stays the host's.
    void* place = malloc(sizeof(Base));
    Base* inPlace = new (place) Base;
    inPlace->~Base();
    Check(BlockInUse(place), "the destructor alone freed nothing");
    free(place);
}

#if defined(_MSC_VER)
// A Microsoft compiler's delete[] of an array of our objects calls slot 0
// of the first one's table with flags 3 (the vector deleting destructor);
// clang writes out the loop itself, so the call is made here by hand on an
// array that clang's new[] laid out as the Microsoft ABI does: the count,
// then the objects.
template <class Base>
void ArrayDeleteThroughTheTable() {
    const long deletes = g_hostDeletes;
    Base* array = new Base[3];
    size_t* block = reinterpret_cast<size_t*>(array) - 1;
    if (!Check(*block == 3, "the count before the array", static_cast<long>(*block))) return;
    using Slot0 = void*(__thiscall*)(Base*, unsigned int);
    const Slot0 destroy = reinterpret_cast<Slot0>((*reinterpret_cast<void***>(array))[0]);
    Check(destroy(array, 3) == block, "the vector deleting destructor returns the block");
    Check(g_hostDeletes == deletes, "the host's operator delete was not called", g_hostDeletes - deletes);
    Check(!BlockInUse(block), "the DLL freed the array with its count");
}
#endif

template <class Base>
void TypeInformationOfOurObject(const char* name, const char* rawName) {
    Base* p = new Base;
    void* done = CreateEventA(nullptr, 1, 0, nullptr);
    Base* derived = new Counter<Base>(done);
    Check(typeid(*p) == typeid(Base), "typeid of our object is the class");
    Check(!(typeid(*p) == typeid(Counter<Base>)), "typeid of our object is not the host's class");
    Check(typeid(*derived) == typeid(Counter<Base>), "typeid of the host's object");
    Check(dynamic_cast<Counter<Base>*>(p) == nullptr, "dynamic_cast of our object to the host's class");
    Check(dynamic_cast<Counter<Base>*>(derived) == derived, "dynamic_cast of the host's object");
    Check(dynamic_cast<void*>(p) == p, "dynamic_cast of our object to void*");
#if defined(_MSC_VER)
    Check(strcmp(typeid(*p).name(), name) == 0, "type_info::name of our object");
    Check(strcmp(typeid(*p).raw_name(), rawName) == 0, "type_info::raw_name of our object");
#else
    (void)name;
    (void)rawName;
#endif
    delete derived;
    delete p;
    CloseHandle(done);
}

// vesperlink.dll's C functions: a publisher and a subscriber of one set in
// this process, every kind of record through the callback.
struct Seen {
    volatile int bits = 0;
    void* event = nullptr;
};

int OnRecord(intptr_t user, int type, int, void* record) {
    Seen* seen = reinterpret_cast<Seen*>(user);
    bool match = false;
    switch (type) {
        case PIPE_LOG:
            match = strstr(static_cast<const char*>(record), "host log line") != nullptr;
            break;
        case PIPE_RATE: {
            const PIPE_RATE_RECORD* r = static_cast<const PIPE_RATE_RECORD*>(record);
            match = r->r == 11 && r->s == 22;
            break;
        }
        case PIPE_EVENT: {
            const PIPE_EVENT_RECORD* e = static_cast<const PIPE_EVENT_RECORD*>(record);
            match = e->et == 42 && e->eh == 7 && e->rt == 3 && e->pm == 4 && strcmp(e->dt, "host event") == 0;
            break;
        }
        case PIPE_DATA: {
            const PIPE_DATA_RECORD* d = static_cast<const PIPE_DATA_RECORD*>(record);
            match = d->tp == 5 && d->dt != nullptr && strcmp(d->dt, "host data") == 0;
            break;
        }
        default:
            break;
    }
    if (match) {
        const int bits = __atomic_or_fetch(&seen->bits, type, __ATOMIC_ACQ_REL);
        if (bits == (PIPE_LOG | PIPE_RATE | PIPE_EVENT | PIPE_DATA)) SetEvent(seen->event);
    }
    return 0;
}

void PipeFunctions() {
    // A set name of this run alone.
    char name[48] = "vl_class_host_";
    char* at = name + strlen(name);
    unsigned long parts[2] = {GetCurrentProcessId(), GetTickCount()};
    for (unsigned long part : parts) {
        for (int i = 0; i < 8; ++i) *at++ = "0123456789abcdef"[(part >> (28 - 4 * i)) & 15];
        *at++ = '_';
    }
    *at = 0;
    const int bits = PIPE_LOG | PIPE_RATE | PIPE_EVENT | PIPE_DATA;
    Check(PIPE_Init() == 1, "PIPE_Init");
    const int pub = PIPES_Create(name, bits, 0);
    const int sub = PIPEC_Open(name, bits);
    if (!Check(pub > 0 && sub > 0, "PIPES_Create and PIPEC_Open", pub * 10 + sub)) return;
    Seen seen;
    seen.event = CreateEventA(nullptr, 1, 0, nullptr);
    Check(PIPEC_SetCallback(sub, &OnRecord, reinterpret_cast<intptr_t>(&seen)) == 1, "PIPEC_SetCallback");
    PIPE_EVENT_RECORD event;
    char* bytes = reinterpret_cast<char*>(&event);
    for (size_t i = 0; i < sizeof event; ++i) bytes[i] = 0;
    event.et = 42;
    event.eh = 7;
    event.rt = 3;
    event.pm = 4;
    const char text[] = "host event";
    for (size_t i = 0; i < sizeof text; ++i) event.dt[i] = text[i];
    const PIPE_DATA_RECORD data = {5, "host data"};
    Check(PIPES_AppendLog(pub, LOG_TO_PIPE, "host log line") > 0, "PIPES_AppendLog");
    Check(PIPES_AppendRate(pub, 11, 22) > 0, "PIPES_AppendRate");
    Check(PIPES_AppendEvent(pub, &event) > 0, "PIPES_AppendEvent");
    Check(PIPES_AppendData(pub, &data) > 0, "PIPES_AppendData");
    Check(Wait(seen.event), "every kind of record arrived", Load(seen.bits));
    Check(PIPEC_Close(sub) == 1 && PIPES_Destroy(pub) == 1, "PIPEC_Close and PIPES_Destroy");
    Check(PIPE_UnInit() == 1, "PIPE_UnInit");
    CloseHandle(seen.event);
}

const Family kTmm = {&TMM_SetTimer, &TMM_KillTimer, 2};
const Family kTim = {&TIM_SetTimer, &TIM_KillTimer, 10};

// What the DLL exports for one class in the host's ABI, by name and by
// ordinal (an ordinal as GetProcAddress takes it), and the names its type
// information gives (Microsoft ABI only).
struct Exports {
    const char* table;
    const char* tableOrdinal;
    const char* funcTimer;
    const char* funcTimerOrdinal;
    const char* name;
    const char* rawName;
};

const char* Ordinal(unsigned long ordinal) { return reinterpret_cast<const char*>(ordinal); }

// The exported funcTimer, called as the engine calls a timer callback, calls
// the host object's own onTimer.
template <class Base>
void ExportedFuncTimerCallsOnTimer(const Exports& exports) {
    void* dll = GetModuleHandleA("brisktick.dll");
    const TIMER_CALLBACK byName = reinterpret_cast<TIMER_CALLBACK>(GetProcAddress(dll, exports.funcTimer));
    const TIMER_CALLBACK byOrdinal =
        reinterpret_cast<TIMER_CALLBACK>(GetProcAddress(dll, exports.funcTimerOrdinal));
    if (!Check(byName != nullptr && byName == byOrdinal, "funcTimer by name and by ordinal")) return;
    void* done = CreateEventA(nullptr, 1, 0, nullptr);
    Counter<Base> counter(done);
    for (unsigned int id = 41; id <= 42; ++id) byName(id, 0, reinterpret_cast<unsigned long>(&counter), 0, 0);
    Check(Load(counter.fired) == 2 && counter.lastId == 42 && counter.self == &counter,
          "onTimer of the object", Load(counter.fired));
    CloseHandle(done);
}

template <class Base>
void ClassCases(const Family& family, const Exports& exports) {
    g_case = "a derived class fires and stops";
    DerivedFiresAndStops<Base>(family);
    g_case = "copies keep their table";
    CopiesKeepTheirTable<Base>(family);
    g_case = "delete through the base";
    DeleteRunsTheHostsDestructorOnce<Base>();
    g_case = "delete of our object";
    DeleteOfOurObjectFreesItInTheDll<Base>(exports.table, exports.tableOrdinal);
    g_case = "type information";
    TypeInformationOfOurObject<Base>(exports.name, exports.rawName);
    g_case = "the exported funcTimer";
    ExportedFuncTimerCallsOnTimer<Base>(exports);
    g_cases += 6;
#if defined(_MSC_VER)
    g_case = "delete[] of our objects";
    ArrayDeleteThroughTheTable<Base>();
    ++g_cases;
#endif
}

bool StartEngines() {
    g_case = "engines";
    // TIM passes every 10 ms here so that its cases take tens of ms.
    return Check(TMM_Init(0) == 1, "TMM_Init") && Check(TIM_Init(0) == 1, "TIM_Init") &&
           Check(TIM_SetMinPeriod(10) == 1, "TIM_SetMinPeriod");
}

void StopEngines() {
    g_case = "engines";
    Check(TMM_UnInit() == 1, "TMM_UnInit");
    Check(TIM_UnInit() == 1, "TIM_UnInit");
}

int Run(const char* commandLine) {
    const size_t length = strlen(commandLine);
    const bool exitOnly = length >= 5 && strcmp(commandLine + length - 5, " exit") == 0;
    if (!StartEngines()) return 1;
    if (exitOnly) {
        g_case = "exit";
        Check(WaitPasses(kTmm, 1) && WaitPasses(kTim, 1), "both engines fire");
        StopEngines();
        return g_failures;
    }
#if defined(_MSC_VER)
    ClassCases<CMMTimer>(kTmm, {"??_7CMMTimer@@6B@", Ordinal(22), "?funcTimer@CMMTimer@@CGXIIKKK@Z",
                                Ordinal(28), "class CMMTimer", ".?AVCMMTimer@@"});
    ClassCases<CBrisktick>(kTim, {"??_7CBrisktick@@6B@", Ordinal(23), "?funcTimer@CBrisktick@@CGXIIKKK@Z",
                                  Ordinal(29), "class CBrisktick", ".?AVCBrisktick@@"});
#else
    ClassCases<CMMTimer>(
        kTmm, {"_ZTV8CMMTimer", Ordinal(112), "_ZN8CMMTimer9funcTimerEjjmmm@20", Ordinal(118), "", ""});
    ClassCases<CBrisktick>(
        kTim, {"_ZTV10CBrisktick", Ordinal(113), "_ZN10CBrisktick9funcTimerEjjmmm@20", Ordinal(119), "", ""});
#endif
    g_case = "vesperlink's C functions";
    PipeFunctions();
    ++g_cases;
    StopEngines();
    if (g_failures == 0) {
        Write("ok ");
        WriteNumber(g_cases);
        Write(" cases\n");
    }
    return g_failures;
}

}  // namespace

void* operator new(size_t size) {
    __atomic_fetch_add(&g_hostNews, 1, __ATOMIC_ACQ_REL);
    return malloc(size);
}

void operator delete(void* block) noexcept {
    if (block == nullptr) return;
    __atomic_fetch_add(&g_hostDeletes, 1, __ATOMIC_ACQ_REL);
    free(block);
}

void operator delete(void* block, size_t) noexcept { operator delete(block); }

void* operator new[](size_t size) { return operator new(size); }

void operator delete[](void* block) noexcept { operator delete(block); }

void operator delete[](void* block, size_t) noexcept { operator delete(block); }

#if defined(_MSC_VER)
extern "C" int HostMain() { ExitProcess(static_cast<unsigned int>(Run(GetCommandLineA()))); }
#else
int main() { ExitProcess(static_cast<unsigned int>(Run(GetCommandLineA()))); }
#endif
