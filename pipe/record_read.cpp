#include "pipe/record_read.h"

namespace pipes {

void ReadEventGenerally(const char* line, CKeyValueRecord& record, PIPE_EVENT_RECORD* out) {
    // SetText empties the record before it takes the line.
    record.SetText(line);
    out->et = record.GetInt("et");
    out->eh = record.GetInt("eh");
    out->rt = record.GetInt("rt");
    out->pm = record.GetInt("pm");
    const char* text = record.GetValue("dt");
    if (text != nullptr) {
        CopyBounded(out->dt, static_cast<std::int32_t>(sizeof out->dt), text);
    } else {
        out->dt[0] = '\0';
    }
}

}  // namespace pipes
