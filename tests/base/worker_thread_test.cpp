#include "base/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "os/handle.h"
#include "os/sync.h"
#include "os/test_seam.h"
#include "os/thread.h"
#include "tests/base/thread_test_util.h"
#include "tests/support/child.h"
#include "tests/support/print.h"

namespace {

using testutil::WaitUntil;

// What a test routine sees; the record's context points to it.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<int> endAfter{0};  // the n-th call returns -1 (0: never)
    testutil::Gate* holdAt = nullptr;  // when set, every call waits there
};

std::int32_t CountingRoutine(WorkerThreadRec* record) {
    Probe* probe = static_cast<Probe*>(record->context);
    int n = probe->calls.fetch_add(1) + 1;
    if (probe->holdAt != nullptr) probe->holdAt->Pass();
    return n == probe->endAfter.load() ? -1 : 0;
}

// Holds `calls` steady for a short while: enough to see a worker that calls
// back to back, never a measure of speed.
bool StaysAt(const std::atomic<int>& calls, int expected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return calls.load() == expected;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        WorkerInit(&m_record);
        WorkerSetRoutine(&m_record, &CountingRoutine, &m_probe);
    }
    void TearDown() override {
        os::test::ClearFailures();
        WorkerDestroy(&m_record);
    }

    WorkerThreadRec m_record;
    Probe m_probe;
};

TEST_F(WorkerTest, InfiniteWaitCallsOnceAfterStartAndOncePerSignal) {
    ASSERT_EQ(WorkerStart(&m_record), 1);
    EXPECT_TRUE(WorkerIsRunning(&m_record));
    ASSERT_TRUE(WaitUntil([&] { return m_probe.calls == 1; }));
    EXPECT_TRUE(StaysAt(m_probe.calls, 1));
    for (int expected = 2; expected <= 4; ++expected) {
        EXPECT_EQ(WorkerSignal(&m_record), 1);
        ASSERT_TRUE(WaitUntil([&] { return m_probe.calls == expected; }));
    }
    EXPECT_TRUE(StaysAt(m_probe.calls, 4));
}

TEST_F(WorkerTest, StartOnARunningRecordReturnsMinusOneAndStartsNothing) {
    ASSERT_EQ(WorkerStart(&m_record), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_probe.calls == 1; }));
    os::HANDLE first = m_record.thread;
    EXPECT_EQ(WorkerStart(&m_record), -1);
    EXPECT_EQ(m_record.thread, first);
    // A second thread would have made a second start-up call.
    EXPECT_TRUE(StaysAt(m_probe.calls, 1));
}

TEST_F(WorkerTest, FiftyMillisecondWaitCallsPeriodically) {
    m_record.waitTimeout = 50;
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(WorkerStart(&m_record), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_probe.calls >= 6; }));
    auto elapsed = std::chrono::steady_clock::now() - started;
    // Five timeouts lie between the first and the sixth call; a worker that
    // ignored the timeout would get there at once.
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

TEST_F(WorkerTest, WaitTimeoutChangedWhileRunningTakesEffect) {
    ASSERT_EQ(WorkerStart(&m_record), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_probe.calls == 1; }));
    EXPECT_EQ(WorkerSetWaitTimeout(&m_record, 10), 1);
    WorkerSignal(&m_record);  // ends the INFINITE wait it is in
    EXPECT_TRUE(WaitUntil([&] { return m_probe.calls >= 5; }));
}

TEST_F(WorkerTest, RoutineReturningMinusOneEndsTheThread) {
    m_probe.endAfter = 2;
    ASSERT_EQ(WorkerStart(&m_record), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_probe.calls == 1; }));
    WorkerSignal(&m_record);
    ASSERT_TRUE(WaitUntil([&] { return !WorkerIsRunning(&m_record); }));
    EXPECT_EQ(m_probe.calls, 2);
    WorkerSignal(&m_record);
    EXPECT_TRUE(StaysAt(m_probe.calls, 2));

    // The ended thread's handle does not block a new start.
    m_probe.endAfter = 0;
    EXPECT_EQ(WorkerStart(&m_record), 1);
    // The signal above is still pending, so the new thread may be called
    // twice in quick succession: at least once is what counts.
    EXPECT_TRUE(WaitUntil([&] { return m_probe.calls >= 3; }));
    EXPECT_TRUE(WorkerIsRunning(&m_record));
}

TEST_F(WorkerTest, StopDuringInfiniteWaitReturnsPromptlyWithoutAnotherCall) {
    ASSERT_EQ(WorkerStart(&m_record), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_probe.calls == 1; }));
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(WorkerStop(&m_record), 1);
    // Well inside the 3000 ms stop wait: the stop signal ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
    EXPECT_FALSE(WorkerIsRunning(&m_record));
    EXPECT_EQ(m_record.thread, nullptr);
    EXPECT_EQ(m_record.event.handle, nullptr);  // the wake event goes with the stop
    EXPECT_EQ(m_probe.calls, 1);
    EXPECT_EQ(WorkerStop(&m_record), 1);  // twice is harmless
}

TEST_F(WorkerTest, RestartAfterStopKeepsWaitingBetweenCalls) {
    ASSERT_EQ(WorkerStart(&m_record), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_probe.calls == 1; }));
    WorkerStop(&m_record);
    ASSERT_EQ(WorkerStart(&m_record), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_probe.calls == 2; }));
    EXPECT_TRUE(StaysAt(m_probe.calls, 2));
    EXPECT_EQ(WorkerSignal(&m_record), 1);
    EXPECT_TRUE(WaitUntil([&] { return m_probe.calls == 3; }));
}

TEST_F(WorkerTest, FailedThreadCreationReturnsZeroAndLeavesTheRecordStartable) {
    os::test::FailNext("CreateThread", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(WorkerStart(&m_record), 0);
    EXPECT_FALSE(WorkerIsRunning(&m_record));
    EXPECT_EQ(m_record.thread, nullptr);
    EXPECT_EQ(WorkerStart(&m_record), 1);
    EXPECT_TRUE(WaitUntil([&] { return m_probe.calls == 1; }));
}

TEST_F(WorkerTest, NoRoutineMeansNotRunning) {
    WorkerSetRoutine(&m_record, nullptr, nullptr);
    WorkerStart(&m_record);
    EXPECT_FALSE(WorkerIsRunning(&m_record));
}

TEST(WorkerRecordTest, CallsOnARecordWithoutThreadOrEvent) {
    WorkerThreadRec record;
    EXPECT_FALSE(WorkerIsRunning(&record));
    EXPECT_EQ(WorkerSignal(&record), 0);
    EXPECT_EQ(WorkerResetSignal(&record), 0);
    EXPECT_EQ(WorkerSetPriority(&record, os::THREAD_PRIORITY_HIGHEST), 1);
    EXPECT_EQ(WorkerStop(&record), 1);
    EXPECT_EQ(WorkerDestroy(&record), 1);

    EXPECT_EQ(WorkerInit(&record), 1);
    EXPECT_EQ(record.waitTimeout, -1);
    EXPECT_EQ(record.stopWait, 3000);
    EXPECT_NE(record.event.handle, nullptr);
    EXPECT_EQ(record.event.manualReset, 0);
    EXPECT_EQ(WorkerSignal(&record), 1);
    EXPECT_EQ(WorkerResetSignal(&record), 1);
    EXPECT_EQ(EventWait(&record.event, 0), os::WAIT_TIMEOUT);  // the reset took the signal away
    EXPECT_EQ(WorkerDestroy(&record), 1);
    EXPECT_EQ(record.event.handle, nullptr);
}

// A routine still running when the stop wait ends: the owner frees the record
// while the thread is inside it. The thread must neither call the routine
// again nor touch the freed record (the sanitizer build checks the latter).
TEST(WorkerOutlivingTest, RecordFreedWhileTheRoutineStillRuns) {
    testutil::Gate gate;
    Probe probe;
    probe.holdAt = &gate;
    auto record = std::make_unique<WorkerThreadRec>();
    WorkerInit(record.get());
    WorkerSetRoutine(record.get(), &CountingRoutine, &probe);
    record->stopWait = 50;
    ASSERT_EQ(WorkerStart(record.get()), 1);
    ASSERT_TRUE(gate.WaitArrived(1));

    EXPECT_EQ(WorkerStop(record.get()), 1);  // gives up after 50 ms
    EXPECT_FALSE(WorkerIsRunning(record.get()));
    // The old thread is still inside its routine: no second one.
    EXPECT_EQ(WorkerStart(record.get()), -1);
    EXPECT_EQ(WorkerDestroy(record.get()), 1);
    record.reset();

    gate.Open();
    EXPECT_TRUE(testutil::WaitThreadGone(gate));
    EXPECT_EQ(probe.calls, 1);
}

// The same record accepts a new start once the late thread has finished.
TEST(WorkerOutlivingTest, RecordStartsAgainOnceTheLateThreadFinished) {
    testutil::Gate gate;
    Probe probe;
    probe.holdAt = &gate;
    WorkerThreadRec record;
    WorkerInit(&record);
    WorkerSetRoutine(&record, &CountingRoutine, &probe);
    record.stopWait = 50;
    ASSERT_EQ(WorkerStart(&record), 1);
    ASSERT_TRUE(gate.WaitArrived(1));
    WorkerStop(&record);
    EXPECT_EQ(WorkerStart(&record), -1);
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return WorkerStart(&record) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return probe.calls == 2; }));
    record.stopWait = 3000;
    WorkerDestroy(&record);
    EXPECT_TRUE(testutil::WaitThreadGone(gate));
}

TEST(EventRecTest, CallsWithoutHandle) {
    EventRec event;
    EXPECT_EQ(EventClose(&event), 0);
    EXPECT_EQ(EventSet(&event), 0);
    EXPECT_EQ(EventReset(&event), 0);
    EXPECT_EQ(EventWait(&event, os::INFINITE), os::WAIT_OBJECT_0);  // at once
}

TEST(EventRecTest, EmptyNameMakesDistinctUnnamedEvents) {
    EventRec a, b;
    ASSERT_EQ(EventCreate(&a, 0, ""), 1);
    ASSERT_EQ(EventCreate(&b, 0, ""), 1);
    EXPECT_EQ(EventSet(&a), 1);
    EXPECT_EQ(EventWait(&b, 0), os::WAIT_TIMEOUT);
    EXPECT_EQ(EventWait(&a, 0), os::WAIT_OBJECT_0);
    EXPECT_EQ(EventClose(&a), 1);
    EXPECT_EQ(EventClose(&b), 1);
    EXPECT_EQ(a.handle, nullptr);
}

struct ResetCase {
    std::uint8_t manualReset;
    os::DWORD secondWait;  // result of a second wait after one Set
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << (c.manualReset ? "ManualReset" : "AutoReset"); }

class EventRecResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventRecResetTest, SignalIsConsumedOnlyByAnAutoResetWait) {
    EventRec event;
    ASSERT_EQ(EventCreate(&event, GetParam().manualReset, nullptr), 1);
    EXPECT_EQ(event.manualReset, GetParam().manualReset);
    EXPECT_EQ(EventWait(&event, 0), os::WAIT_TIMEOUT);  // initially not signalled
    EventSet(&event);
    EventSet(&event);  // signals collapse
    EXPECT_EQ(EventWait(&event, 0), os::WAIT_OBJECT_0);
    EXPECT_EQ(EventWait(&event, 0), GetParam().secondWait);
    EXPECT_EQ(EventReset(&event), 1);
    EXPECT_EQ(EventWait(&event, 0), os::WAIT_TIMEOUT);
    EventClose(&event);
}

INSTANTIATE_TEST_SUITE_P(Modes, EventRecResetTest,
                         ::testing::Values(ResetCase{0, os::WAIT_TIMEOUT}, ResetCase{1, os::WAIT_OBJECT_0}),
                         support::PrintedName());

TEST(EventRecTest, NamedEventsJoinTheSameObject) {
    std::string name = support::UniqueName("evrec");
    EventRec a, b;
    ASSERT_EQ(EventCreate(&a, 0, name.c_str()), 1);
    ASSERT_EQ(EventCreate(&b, 0, name.c_str()), 1);
    EventSet(&b);
    EXPECT_EQ(EventWait(&a, 0), os::WAIT_OBJECT_0);
    EventClose(&a);
    EventClose(&b);
}

// CWorkerThread: Run is the routine.
class CountingWorker : public CWorkerThread {
public:
    ~CountingWorker() override { Stop(); }
    std::int32_t Run() override {
        ++calls;
        std::int32_t result = endAfterFirst ? -1 : 0;
        testutil::Gate* gate = holdAt;
        if (gate != nullptr) gate->Pass();  // the object may be gone after this
        return result;
    }
    void SetStopWait(std::int32_t ms) { m_worker.stopWait = ms; }

    std::atomic<int> calls{0};
    bool endAfterFirst = false;
    testutil::Gate* holdAt = nullptr;
};

TEST(CWorkerThreadTest, RunsOnceAfterStartAndOncePerSignal) {
    CountingWorker worker;
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.Start(), 1);
    EXPECT_TRUE(worker.IsRunning());
    ASSERT_TRUE(WaitUntil([&] { return worker.calls == 1; }));
    EXPECT_EQ(worker.SetPriority(os::THREAD_PRIORITY_HIGHEST), 1);
    EXPECT_EQ(worker.Signal(), 1);
    ASSERT_TRUE(WaitUntil([&] { return worker.calls == 2; }));
    EXPECT_EQ(worker.Stop(), 1);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.Stop(), 1);
}

TEST(CWorkerThreadTest, RunReturningMinusOneEndsIt) {
    CountingWorker worker;
    worker.endAfterFirst = true;
    worker.Start();
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }));
    EXPECT_EQ(worker.calls, 1);
}

TEST(CWorkerThreadTest, StartReturnsOneEvenWhenTheThreadCannotBeMade) {
    CountingWorker worker;
    os::test::FailNext("CreateThread", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(worker.Start(), 1);
    os::test::ClearFailures();
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_TRUE(StaysAt(worker.calls, 0));
}

TEST(CWorkerThreadTest, BaseRunKeepsTheThreadUntilStopped) {
    CWorkerThread worker;
    worker.Start();
    EXPECT_TRUE(worker.IsRunning());
    worker.Signal();
    EXPECT_TRUE(worker.IsRunning());
    worker.Stop();
    EXPECT_FALSE(worker.IsRunning());
}

// The object goes away while its Run is still held: the destructor returns
// after the stop wait, and the late thread must not reach the freed object.
TEST(CWorkerThreadTest, ObjectDestroyedWhileRunStillRuns) {
    testutil::Gate gate;
    auto worker = std::make_unique<CountingWorker>();
    worker->holdAt = &gate;
    worker->SetStopWait(50);
    worker->Start();
    ASSERT_TRUE(gate.WaitArrived(1));
    worker.reset();
    gate.Open();
    EXPECT_TRUE(testutil::WaitThreadGone(gate));
}

}  // namespace
