// The line queue and the key/value record against a plain model of their
// rules, written here with std::string and nothing of the code under test.
//
// Input: one byte of options (how the text is handed over, whether the
// separators change), two separator bytes, a byte per queue removal, then
// the chunk text. Every line the queue hands out is parsed as a record and
// looked up key by key, in other letter cases too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pipe/key_value_record.h"
#include "pipe/line_queue.h"
#include "pipe/record_read.h"

namespace {

// Lines of a chunk: pieces between "\r\n" (leftmost first); the piece after
// the last separator only when it is not empty.
std::vector<std::string> ModelLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find("\r\n", from);
        if (at == std::string::npos) break;
        lines.push_back(text.substr(from, at - from));
        from = at + 2;
    }
    if (from < text.size()) lines.push_back(text.substr(from));
    return lines;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '"'; }

struct Pair {
    std::string key;
    std::string value;
};

// Segments split at the pair separator; one holding the value separator is
// a pair cut at its first one. Keys lose leading blanks, values leading and
// trailing ones.
std::vector<Pair> ModelPairs(const std::string& text, char pairSeparator, char valueSeparator) {
    std::vector<Pair> pairs;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t stop = text.find(pairSeparator, from);
        if (stop == std::string::npos) stop = text.size();
        const std::string segment = text.substr(from, stop - from);
        const std::size_t cut = segment.find(valueSeparator);
        if (cut != std::string::npos) {
            std::string key = segment.substr(0, cut);
            std::string value = segment.substr(cut + 1);
            std::size_t k = 0;
            while (k < key.size() && Blank(key[k])) ++k;
            key.erase(0, k);
            while (!value.empty() && Blank(value.back())) value.pop_back();
            std::size_t v = 0;
            while (v < value.size() && Blank(value[v])) ++v;
            value.erase(0, v);
            pairs.push_back({key, value});
        }
        from = stop + 1;
    }
    return pairs;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

const std::string* ModelLookup(const std::vector<Pair>& pairs, const std::string& key) {
    for (const Pair& p : pairs)
        if (SameNoCase(p.key, key)) return &p.value;
    return nullptr;
}

// atol on 32 bits: white space, a sign, digits; held to the 32-bit range.
std::int32_t ModelToLong(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) value = 2147483648LL;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) value = 2147483647LL;
    return static_cast<std::int32_t>(value);
}

void Fail(const char* what) {
    std::fprintf(stderr, "model mismatch: %s\n", what);
    std::abort();
}

void CheckRecord(CKeyValueRecord& record, const std::string& line, char pairSeparator, char valueSeparator) {
    // The record keeps its own copy: hand it a heap copy of exactly the
    // line's size, so that any read past it is caught.
    std::unique_ptr<char[]> copy(new char[line.size() + 1]);
    std::memcpy(copy.get(), line.c_str(), line.size() + 1);
    const std::int32_t count = record.SetText(copy.get());
    copy.reset();
    const std::vector<Pair> pairs = ModelPairs(line, pairSeparator, valueSeparator);
    if (count != static_cast<std::int32_t>(pairs.size()) || record.GetPairCount() != count) Fail("pair count");
    for (const Pair& p : pairs) {
        std::string upper = p.key, lower = p.key;
        for (char& c : upper) c = Upper(c);
        for (char& c : lower) c = Lower(c);
        for (const std::string* key : {&p.key, static_cast<const std::string*>(&upper), static_cast<const std::string*>(&lower)}) {
            const std::string* expected = ModelLookup(pairs, *key);
            const char* got = record.GetValue(key->c_str());
            if (got == nullptr || *expected != got) Fail("value of a key");
            if (record.GetInt(key->c_str()) != ModelToLong(*expected)) Fail("number of a key");
        }
    }
    const std::string missing = "\x01missing";
    if ((record.GetValue(missing.c_str()) == nullptr) != (ModelLookup(pairs, missing) == nullptr))
        Fail("missing key");
    if (record.GetValue(nullptr) != nullptr || record.GetInt(nullptr) != 0) Fail("null key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t options = data[0];
    char pairSeparator = '&', valueSeparator = '=';
    if ((options & 2) != 0 && data[1] != 0) pairSeparator = static_cast<char>(data[1]);
    if ((options & 4) != 0 && data[2] != 0) valueSeparator = static_cast<char>(data[2]);
    const std::uint8_t removals = data[3];
    // The text ends at its first zero byte, as for the queue.
    std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
    text = text.substr(0, std::strlen(text.c_str()));

    CLineQueue queue;
    std::int32_t count;
    std::unique_ptr<char[]> buffer;
    if ((options & 1) != 0) {
        // The reader's own buffer: the raw bytes (zeros included) and the
        // one terminating zero behind them, nothing more.
        buffer.reset(new char[size - 4 + 1]);
        std::memcpy(buffer.get(), data + 4, size - 4);
        buffer[size - 4] = '\0';
        count = queue.SetBuffer(buffer.get(), static_cast<std::int32_t>(size - 4));
    } else {
        std::unique_ptr<char[]> copy(new char[text.size() + 1]);
        std::memcpy(copy.get(), text.c_str(), text.size() + 1);
        count = queue.SetText(copy.get());
    }
    std::vector<std::string> lines = ModelLines(text);
    if (count != static_cast<std::int32_t>(lines.size())) Fail("line count");

    // Removals at fuzzed places, the model's vector alongside.
    for (int r = 0; r < (removals & 7); ++r) {
        const std::int32_t index = static_cast<std::int32_t>((removals >> 3) * (r + 1)) % (count + 2) - 1;
        const std::int32_t result = queue.RemoveAt(index);
        if (index < 0 || index >= static_cast<std::int32_t>(lines.size())) {
            if (result != -1) Fail("removal out of range");
        } else {
            if (result != static_cast<std::int32_t>(lines.size()) - index) Fail("removal result");
            lines.erase(lines.begin() + index);
        }
        if (queue.GetCount() != static_cast<std::int32_t>(lines.size())) Fail("count after removal");
    }
    if (queue.GetAt(-1) != nullptr || queue.GetAt(queue.GetCount()) != nullptr) Fail("line out of range");

    // The same raw bytes as a ring's two pieces in place, split where the
    // removal byte says, each piece in a buffer of exactly its size: the
    // lines of the whole text, in order, however the ring's end cuts them.
    {
        const std::size_t raw = size - 4;
        const std::size_t split = raw == 0 ? 0 : (static_cast<std::size_t>(removals) * 257u) % (raw + 1);
        std::unique_ptr<char[]> first(new char[split + 1]);
        std::unique_ptr<char[]> second(new char[raw - split + 1]);
        std::memcpy(first.get(), data + 4, split);
        std::memcpy(second.get(), data + 4 + split, raw - split);
        std::unique_ptr<char[]> scratch(new char[raw + 1]);
        pipes::CRingLines ringLines;
        ringLines.SetScratch(scratch.get(), static_cast<std::int32_t>(raw + 1));
        ringLines.SetView(first.get(), static_cast<std::uint32_t>(split), second.get(),
                          static_cast<std::uint32_t>(raw - split));
        const std::vector<std::string> expected = ModelLines(text);
        std::int32_t length;
        std::size_t taken = 0;
        while (const char* line = ringLines.Take(&length)) {
            if (taken >= expected.size() || expected[taken] != std::string(line, static_cast<std::size_t>(length)))
                Fail("ring line text");
            if (ringLines.Taken() > raw) Fail("ring lines took more than the view");
            ++taken;
        }
        if (taken != expected.size()) Fail("ring line count");
        if (ringLines.Taken() != raw) Fail("a used-up view not handed back whole");
    }

    CKeyValueRecord record;
    record.SetPairSeparator(pairSeparator);
    record.SetValueSeparator(valueSeparator);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const char* line = queue.GetAt(0);
        if (line == nullptr || lines[i] != line) Fail("line text");
        CheckRecord(record, line, pairSeparator, valueSeparator);
        if (queue.RemoveAt(0) != static_cast<std::int32_t>(lines.size() - i)) Fail("taking the first line");
    }
    if (queue.GetCount() != 0) Fail("queue not empty");
    return 0;
}
