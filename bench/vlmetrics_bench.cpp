// What the metrics exporter costs per record, beside a callback that only
// counts:
//   through  events through the library: a publisher in this process
//            appends events over 50 (et, eh) pairs in batches of 20000 and waits until
//            the subscriber's reader thread has delivered the batch (so no
//            record is lost to a full ring); callbacks per second with
//            the counting callback ("plain") and with the exporter's
//            CSetMetrics::OnRecord ("exporter"), and the exporter again
//            while another thread renders /metrics without pause
//            ("scraped"), the worst a scraper can do to the records.
//   direct   the callback alone, called in a loop on one thread: ns per
//            record for a rate, an event of one (et, eh) pair, events over
//            1000 pairs (the default cap) and over 10^5 pairs (beyond it).
// Kinds run interleaved (plain, exporter, scraped, plain, ...), repeated;
// the report gives medians and min..max spreads.
//
// Usage: vlmetrics_bench [records per trial] [repetitions]
//   defaults 1000000 and 7. Run it from a normal (not sanitizer) build; pin
//   it with taskset -c 0,1 to see a two-core machine.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pipe/pipe_api.h"
#include "tools/vlmetrics/set_metrics.h"

namespace {

using vlmetrics::CSetMetrics;

constexpr int kBatch = 20000;

double NowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::atomic<std::uint64_t> g_plainCount{0};

int PlainCallback(intptr_t, int, int, void*) {
    g_plainCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The exporter's callback, with the count the pacing needs beside it.
struct Counted {
    CSetMetrics metrics{"bench", 1000};
    std::atomic<std::uint64_t> count{0};
    static int Callback(intptr_t user, int type, int reserved, void* record) {
        Counted* self = reinterpret_cast<Counted*>(user);
        CSetMetrics::OnRecord(reinterpret_cast<intptr_t>(&self->metrics), type, reserved, record);
        self->count.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
};

enum class Kind { kPlain, kExporter, kScraped };

// Callbacks per second for `records` events (over 50 pairs) through one
// publisher and one subscriber of this process; 0 when the set could not
// be made or events went missing.
double Through(Kind kind, int records) {
    const int type = PIPE_EVENT;
    const std::string name = "vlmetrics_bench_" + std::to_string(getpid());
    const int publisher = PIPES_Create(name.c_str(), type, 0);
    const int subscriber = publisher > 0 ? PIPEC_Open(name.c_str(), type) : 0;
    if (subscriber <= 0) {
        if (publisher > 0) PIPES_Destroy(publisher);
        return 0;
    }
    Counted counted;
    std::atomic<std::uint64_t>* count = &counted.count;
    if (kind == Kind::kPlain) {
        g_plainCount.store(0);
        count = &g_plainCount;
        PIPEC_SetCallback(subscriber, &PlainCallback, 0);
    } else {
        PIPEC_SetCallback(subscriber, &Counted::Callback, reinterpret_cast<intptr_t>(&counted));
    }
    std::atomic<bool> scraping{kind == Kind::kScraped};
    std::thread scraper([&] {
        std::string text;
        const vlmetrics::ExporterFigures own;
        while (scraping.load(std::memory_order_relaxed)) {
            text.clear();
            vlmetrics::AppendExposition({&counted.metrics}, own, &text);
        }
    });

    PIPE_EVENT_RECORD event{};
    bool lost = false;
    const double start = NowSeconds();
    for (int sent = 0; sent < records && !lost;) {
        const int batch = std::min(kBatch, records - sent);
        for (int i = 0; i < batch; ++i, ++sent) {
            event.et = sent % 50;
            event.eh = 1;
            PIPES_AppendEvent(publisher, &event);
        }
        const double deadline = NowSeconds() + 5;
        while (static_cast<int>(count->load()) < sent && !lost) {
            std::this_thread::yield();
            lost = NowSeconds() > deadline;
        }
    }
    const double elapsed = NowSeconds() - start;
    const std::uint64_t delivered = count->load();
    scraping.store(false);
    scraper.join();
    PIPEC_Close(subscriber);
    PIPES_Destroy(publisher);
    if (lost) return 0;
    return static_cast<double>(delivered) / elapsed;
}

// ns per callback of the exporter called directly.
double Direct(int type, int pairs, int records) {
    CSetMetrics metrics("bench", 1000);
    PIPE_RATE_RECORD rate{};
    PIPE_EVENT_RECORD event{};
    void* record = type == PIPE_RATE ? static_cast<void*>(&rate) : static_cast<void*>(&event);
    const intptr_t user = reinterpret_cast<intptr_t>(&metrics);
    const double start = NowSeconds();
    for (int i = 0; i < records; ++i) {
        rate.r = i;
        event.et = i % pairs;
        CSetMetrics::OnRecord(user, type, 0, record);
    }
    return (NowSeconds() - start) * 1e9 / records;
}

void Report(const char* what, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    printf("  %-34s %12.1f %s  (%.1f .. %.1f)\n", what, values[values.size() / 2], unit, values.front(),
           values.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int records = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 7;
    if (records <= 0 || repetitions <= 0) {
        fprintf(stderr, "usage: vlmetrics_bench [records per trial] [repetitions]\n");
        return 2;
    }
    printf("vlmetrics_bench: %d records per trial, %d repetitions, %u cores\n", records, repetitions,
           std::thread::hardware_concurrency());

    std::vector<double> plain, exporter, scraped;
    for (int rep = 0; rep < repetitions; ++rep) {
        plain.push_back(Through(Kind::kPlain, records));
        exporter.push_back(Through(Kind::kExporter, records));
        scraped.push_back(Through(Kind::kScraped, records));
    }
    printf("events through the library, callbacks per second:\n");
    Report("plain (counting callback)", plain, "/s");
    Report("exporter", exporter, "/s");
    Report("exporter, scraped without pause", scraped, "/s");

    struct DirectCase {
        const char* what;
        int type;
        int pairs;
    };
    const DirectCase cases[] = {{"rate", PIPE_RATE, 1},
                                {"event, one pair", PIPE_EVENT, 1},
                                {"event, 1000 pairs", PIPE_EVENT, 1000},
                                {"event, 10^5 pairs (beyond the cap)", PIPE_EVENT, 100000}};
    std::vector<std::vector<double>> direct(std::size(cases));
    for (int rep = 0; rep < repetitions; ++rep) {
        for (size_t c = 0; c < std::size(cases); ++c) {
            direct[c].push_back(Direct(cases[c].type, cases[c].pairs, records * 5));
        }
    }
    printf("the exporter's callback alone, ns per record:\n");
    for (size_t c = 0; c < std::size(cases); ++c) Report(cases[c].what, direct[c], "ns");
    return 0;
}
