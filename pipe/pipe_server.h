// CPipeServer: the publishing end of one channel set.
//
// Create opens the wanted channels (pipe/channel_table.h) under the
// channel-set name, each opening an existing mapping or creating a missing
// one, and leaves one start-up notice per channel in the data channel. The
// appends turn their arguments into one text record (pipe/record_format.h)
// and write it into the matching channel's ring without waiting: a slow or
// absent reader costs nothing but the records that do not fit. Log texts can
// also go to the instance's log file.
//
// Thread safety: the instance takes no lock of its own. Each record kind has
// one scratch buffer, so appends of one kind on one instance must not
// overlap; appends of different kinds may run on different threads. The
// exported calls keep to this for any number of host threads: each kind
// goes through its own lane of the instance table (pipe/instance_table.h).
// The log file serialises its own writers. Create, Close, SetLogFilePath and the
// destructor must not overlap with any other call on the instance. A channel
// set has one writer at a time: one instance per name.
#ifndef VL_PIPE_PIPE_SERVER_H_
#define VL_PIPE_PIPE_SERVER_H_

#include <cstdint>

#include "base/log_file.h"
#include "base/string_buf.h"
#include "pipe/channel_table.h"
#include "pipe/pipe_api.h"
#include "os/types.h"
#include "shm/shm_channel.h"

class CPipeServer {
public:
    // All channels closed, no callback, user value 0, name empty.
    CPipeServer();
    // Releases the channels, the log file and the buffers.
    virtual ~CPipeServer();

    CPipeServer(const CPipeServer&) = delete;
    CPipeServer& operator=(const CPipeServer&) = delete;

    // Stores `name` (null: the name stays empty, and IsNamed never matches),
    // sets the log file to the folder "log\vaun" with hourly files, and opens
    // the channels whose bits are set in `bits`, in the order data, log,
    // event, rate, command, each in open mode 4 under prefix + name (the
    // "Global\" prefixes when `global` is non-zero). For each of them a
    // type-2 data record with the success or failure notice goes to the data
    // channel (the data channel has no failure notice); a failure also
    // appends the channel's failure text with the layer's error code to the
    // log file and the log channel. Channels that fail stay closed for the
    // instance's life. Returns 1 in every case. Called once per instance.
    std::int32_t Create(const char* name, std::int32_t bits, std::int32_t global);

    // Closes the event, rate, log, command and data channels, in that
    // order, then the log file. Returns 1.
    std::int32_t Close();

    // Stores both; nothing calls the callback. Returns 1.
    std::int32_t SetCallback(PIPE_CALLBACK callback, std::intptr_t user);

    // The log file's folder and mode (1: a file per hour in a folder per
    // day; other values: a file per day). A file already open for the current
    // period stays in use until the period ends. A relative folder lies under
    // the folder VESPERLINK_LOG_DIR names, when it is set and not empty (read
    // now), instead of the executable's (as the default "log\vaun" that
    // Create sets). Returns 1.
    std::int32_t SetLogFilePath(const char* path, std::int32_t mode);

    // A null text is taken as "(null)", the formatter's text for a null
    // string. LOG_TO_FILE: the text goes to the log file, which stamps it and
    // skips an empty text. LOG_TO_PIPE: the log record of the text, stamped
    // with the local time, goes to the log channel; an empty text gives a
    // record with the stamp alone. Returns 1.
    std::int32_t AppendLog(const char* text, std::int32_t flags);

    // The rate record of r and s into the rate channel. Returns the bytes
    // the channel stored; 0 when nothing was stored or the channel is not
    // open; a negative code of the channel's Write.
    std::int32_t AppendRate(std::int32_t r, std::int32_t s);

    // The event record into the event channel. 1; -1 for a null record.
    std::int32_t AppendEvent(const PIPE_EVENT_RECORD* record);

    // The data record into the data channel. 1; -1 for a null record.
    std::int32_t AppendData(const PIPE_DATA_RECORD* record);

    // 1 when `name` is not null, the stored name is not empty and the two are
    // equal byte for byte; otherwise 0.
    std::int32_t IsNamed(const char* name) const;

    // The layer's error code of the first channel Create could not open;
    // ERROR_SUCCESS when every requested channel opened.
    os::DWORD FirstFailure() const { return m_firstFailure; }

private:
    CShmChannel& ChannelOf(pipes::Row row);
    // Writes the content of `scratch` into `channel` without waiting;
    // 0 when there is nothing to write.
    static std::int32_t WriteRecord(CShmChannel& channel, const CStringBuf& scratch);
    void OpenChannel(pipes::Row row, const char* name, std::int32_t global);
    // The log file's folder, a relative one under VESPERLINK_LOG_DIR when
    // that is set and not empty.
    void SetLogFolder(const char* folder);

    CLogFile m_logFile;
    CShmChannel m_logChannel;
    CShmChannel m_eventChannel;
    CShmChannel m_rateChannel;
    CShmChannel m_dataChannel;
    CShmChannel m_commandChannel;
    CStringBuf m_logScratch;
    CStringBuf m_rateScratch;
    CStringBuf m_eventScratch;
    CStringBuf m_dataScratch;
    CStringBuf m_name;
    // Per row of the channel table: the most one write of an open channel
    // can store, its ring's capacity, taken once at opening.
    std::int32_t m_ringBytes[pipes::kRowCount] = {};
    PIPE_CALLBACK m_callback;
    std::intptr_t m_user;
    os::DWORD m_firstFailure;
};

#endif  // VL_PIPE_PIPE_SERVER_H_
