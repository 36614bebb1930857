// Hosts of the two DLLs as a Windows program sees them: each process loads
// the DLL with LoadLibrary and finds its functions with GetProcAddress, a
// publisher process and a subscriber process exchange every kind of record
// (local and Global names), the timers fire through their __stdcall
// callback, and FreeLibrary or the process's end with live instances ends
// cleanly.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "pipe/pipe_api.h"
#include "tests/support/child.h"
#include "timer/timer_api.h"

namespace {

// A DLL loaded by name, and its functions taken by name.
struct Dll {
    HMODULE dll = nullptr;

    template <class F>
    void Get(F& f, const char* name) {
        f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    }
};

// The functions a host takes from vesperlink.dll.
struct Vesperlink : Dll {
    decltype(&PIPE_Init) init = nullptr;
    decltype(&PIPE_UnInit) unInit = nullptr;
    decltype(&PIPES_Create) create = nullptr;
    decltype(&PIPES_Destroy) destroy = nullptr;
    decltype(&PIPES_AppendLog) appendLog = nullptr;
    decltype(&PIPES_AppendRate) appendRate = nullptr;
    decltype(&PIPES_AppendEvent) appendEvent = nullptr;
    decltype(&PIPES_AppendData) appendData = nullptr;
    decltype(&PIPEC_Open) open = nullptr;
    decltype(&PIPEC_Close) close = nullptr;
    decltype(&PIPEC_SetCallback) setCallback = nullptr;

    bool Load() {
        dll = LoadLibraryA("vesperlink.dll");
        if (dll == nullptr) return false;
        Get(init, "PIPE_Init");
        Get(unInit, "PIPE_UnInit");
        Get(create, "PIPES_Create");
        Get(destroy, "PIPES_Destroy");
        Get(appendLog, "PIPES_AppendLog");
        Get(appendRate, "PIPES_AppendRate");
        Get(appendEvent, "PIPES_AppendEvent");
        Get(appendData, "PIPES_AppendData");
        Get(open, "PIPEC_Open");
        Get(close, "PIPEC_Close");
        Get(setCallback, "PIPEC_SetCallback");
        return init && unInit && create && destroy && appendLog && appendRate && appendEvent && appendData &&
               open && close && setCallback;
    }
};

constexpr int kBits = PIPE_LOG | PIPE_RATE | PIPE_EVENT | PIPE_DATA;

// Publishes one record of each kind when told "go"; ends on "end".
VL_CHILD(publisher) {
    Vesperlink v;
    if (!v.Load()) return 2;
    v.init();
    const int h = v.create(args[0].c_str(), kBits, std::stoi(args[1]));
    if (h <= 0) return 3;
    support::Say("ready");
    std::string line;
    if (!support::Hear(&line) || line != "go") return 4;
    PIPE_EVENT_RECORD event{};
    event.et = 42;
    event.eh = 7;
    std::strcpy(event.dt, "event text");
    const PIPE_DATA_RECORD data = {5, "data text"};
    const int results[] = {v.appendLog(h, LOG_TO_PIPE, "log text"), v.appendRate(h, 11, 22),
                           v.appendEvent(h, &event), v.appendData(h, &data)};
    std::string failed;
    for (int r : results) failed += r > 0 ? "" : " " + std::to_string(r);
    support::Say(failed.empty() ? "sent" : "append failed:" + failed);
    support::Hear(&line);
    v.destroy(h);
    v.unInit();
    return FreeLibrary(v.dll) ? 0 : 5;
}

// What the subscriber's callback saw, one flag per kind.
std::atomic<int> g_seen{0};

int OnRecord(intptr_t user, int type, int, void* record) {
    if (user != 1234) return 0;
    switch (type) {
        case PIPE_LOG:
            if (std::strstr(static_cast<const char*>(record), "log text")) g_seen |= PIPE_LOG;
            break;
        case PIPE_RATE: {
            const auto* r = static_cast<const PIPE_RATE_RECORD*>(record);
            if (r->r == 11 && r->s == 22) g_seen |= PIPE_RATE;
            break;
        }
        case PIPE_EVENT: {
            const auto* e = static_cast<const PIPE_EVENT_RECORD*>(record);
            if (e->et == 42 && e->eh == 7 && std::strcmp(e->dt, "event text") == 0) g_seen |= PIPE_EVENT;
            break;
        }
        case PIPE_DATA: {
            const auto* d = static_cast<const PIPE_DATA_RECORD*>(record);
            if (d->tp == 5 && d->dt && std::strcmp(d->dt, "data text") == 0) g_seen |= PIPE_DATA;
            break;
        }
        default:
            break;
    }
    return 0;
}

// Opens the set, says "open", then reports "got <bits>" once every kind
// arrived (or after 10 s).
VL_CHILD(subscriber) {
    Vesperlink v;
    if (!v.Load()) return 2;
    v.init();
    const int h = v.open(args[0].c_str(), kBits);
    if (h <= 0 || v.setCallback(h, &OnRecord, 1234) != 1) return 3;
    support::Say("open");
    for (int i = 0; i < 1000 && g_seen.load() != kBits; ++i) Sleep(10);
    support::Say("got " + std::to_string(g_seen.load()));
    v.close(h);
    v.unInit();
    return FreeLibrary(v.dll) ? 0 : 5;
}

class ExchangeTest : public ::testing::TestWithParam<int> {};

TEST_P(ExchangeTest, EveryKindOfRecordCrossesBetweenProcesses) {
    const std::string name = support::UniqueName(GetParam() ? "global" : "local");
    support::Child publisher;
    ASSERT_TRUE(publisher.Spawn("publisher", {name, std::to_string(GetParam())}));
    ASSERT_TRUE(publisher.Expect("ready"));
    support::Child subscriber;
    ASSERT_TRUE(subscriber.Spawn("subscriber", {name}));
    ASSERT_TRUE(subscriber.Expect("open"));
    ASSERT_TRUE(publisher.WriteLine("go"));
    std::string sent;
    ASSERT_TRUE(publisher.ReadLine(&sent));
    ASSERT_EQ(sent, "sent");
    std::string got;
    ASSERT_TRUE(subscriber.ReadLine(&got, 15000));
    EXPECT_EQ(got, "got " + std::to_string(kBits));
    EXPECT_EQ(subscriber.Wait(), 0);
    publisher.WriteLine("end");
    EXPECT_EQ(publisher.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, ExchangeTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param ? "Global" : "Local"; });

// The timer callbacks are __stdcall: a callback of the wrong convention
// would unbalance the stack of the timer thread after its first call.
std::atomic<int> g_timFired{0};
std::atomic<int> g_tmmFired{0};
std::atomic<unsigned long> g_user{0};

void CALLBACK OnTim(unsigned int, unsigned int, unsigned long user, unsigned long, unsigned long) {
    g_user = user;
    ++g_timFired;
}

void CALLBACK OnTmm(unsigned int, unsigned int, unsigned long, unsigned long, unsigned long) { ++g_tmmFired; }

struct Brisktick : Dll {
    decltype(&TIM_Init) timInit = nullptr;
    decltype(&TIM_UnInit) timUnInit = nullptr;
    decltype(&TIM_SetTimer) timSet = nullptr;
    decltype(&TMM_Init) tmmInit = nullptr;
    decltype(&TMM_UnInit) tmmUnInit = nullptr;
    decltype(&TMM_SetTimer) tmmSet = nullptr;

    bool Load() {
        dll = LoadLibraryA("brisktick.dll");
        if (dll == nullptr) return false;
        Get(timInit, "TIM_Init");
        Get(timUnInit, "TIM_UnInit");
        Get(timSet, "TIM_SetTimer");
        Get(tmmInit, "TMM_Init");
        Get(tmmUnInit, "TMM_UnInit");
        Get(tmmSet, "TMM_SetTimer");
        return timInit && timUnInit && timSet && tmmInit && tmmUnInit && tmmSet;
    }
};

template <class Pred>
bool WaitFor(Pred pred, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (pred()) return true;
        Sleep(5);
    }
    return pred();
}

TEST(TimerDllTest, BothFamiliesFireThroughStdcallCallbacks) {
    Brisktick b;
    ASSERT_TRUE(b.Load());
    ASSERT_GT(b.timInit(16), 0);
    ASSERT_GT(b.tmmInit(16), 0);
    int local = 0;
    const unsigned long user = reinterpret_cast<unsigned long>(&local);
    EXPECT_GT(b.timSet(50, &OnTim, user), 0);
    EXPECT_GT(b.tmmSet(2, &OnTmm, 0), 0);
    EXPECT_TRUE(WaitFor([] { return g_timFired.load() >= 3 && g_tmmFired.load() >= 20; }));
    EXPECT_EQ(g_user.load(), user);  // the user value carries a pointer
    EXPECT_EQ(b.timUnInit(), 1);
    EXPECT_EQ(b.tmmUnInit(), 1);
    EXPECT_TRUE(FreeLibrary(b.dll));
}

// FreeLibrary while a subscriber and both timer engines still run: the
// unload clean-up stops them under the loader lock without waiting for the
// threads' own exit, so it returns at once and nothing runs on in unmapped
// code.
VL_CHILD(unload_live) {
    Vesperlink v;
    Brisktick b;
    if (!v.Load() || !b.Load()) return 2;
    v.init();
    const int pub = v.create(args[0].c_str(), kBits, 0);
    const int sub = v.open(args[0].c_str(), kBits);
    if (pub <= 0 || sub <= 0 || v.setCallback(sub, &OnRecord, 1234) != 1) return 3;
    if (b.timInit(8) <= 0 || b.tmmInit(8) <= 0) return 4;
    b.timSet(50, &OnTim, 0);
    b.tmmSet(1, &OnTmm, 0);
    v.appendLog(pub, LOG_TO_PIPE, "log text");
    if (!WaitFor([] { return (g_seen.load() & PIPE_LOG) != 0 && g_tmmFired.load() > 5; })) return 5;
    const DWORD start = GetTickCount();
    if (!FreeLibrary(b.dll) || !FreeLibrary(v.dll)) return 6;
    const DWORD took = GetTickCount() - start;
    if (GetModuleHandleA("vesperlink.dll") != nullptr || GetModuleHandleA("brisktick.dll") != nullptr) return 7;
    const int fired = g_tmmFired.load();
    Sleep(50);  // an engine left running would call into the unmapped DLL by now
    if (g_tmmFired.load() != fired) return 8;
    support::Say("unloaded in " + std::to_string(took) + " ms");
    return 0;
}

// The process ends (ExitProcess from main's return) with a publisher, a
// subscriber and the engines still open: Windows has ended the other
// threads before the DLLs hear of it, and the clean-up must not wait for
// them or their locks.
VL_CHILD(exit_live) {
    Vesperlink v;
    Brisktick b;
    if (!v.Load() || !b.Load()) return 2;
    v.init();
    const int pub = v.create(args[0].c_str(), kBits, 0);
    const int sub = v.open(args[0].c_str(), kBits);
    if (pub <= 0 || sub <= 0 || v.setCallback(sub, &OnRecord, 1234) != 1) return 3;
    if (b.timInit(8) <= 0 || b.tmmInit(8) <= 0) return 4;
    b.tmmSet(1, &OnTmm, 0);
    v.appendLog(pub, LOG_TO_PIPE, "log text");
    if (!WaitFor([] { return (g_seen.load() & PIPE_LOG) != 0; })) return 5;
    support::Say("exiting");
    std::fflush(nullptr);
    ExitProcess(0);
}

class LiveEndTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveEndTest, EndsCleanlyAndQuickly) {
    support::Child child;
    ASSERT_TRUE(child.Spawn(GetParam(), {support::UniqueName("live")}));
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line, 20000));
    std::printf("%s: %s\n", GetParam(), line.c_str());
    // Well under the 2 s a stop waits for a thread: nothing waited that long.
    if (std::string(GetParam()) == "unload_live") {
        int ms = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "unloaded in %d ms", &ms), 1) << line;
        EXPECT_LT(ms, 1500);
    }
    EXPECT_EQ(child.Wait(20000), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, LiveEndTest, ::testing::Values("unload_live", "exit_live"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "unload_live" ? "FreeLibrary" : "ProcessExit";
                         });

}  // namespace
