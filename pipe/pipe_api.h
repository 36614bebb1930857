/* pipe_api.h -- the interface of libvesperlink.so (version 1.0.0)

   A publisher (PIPES_*) carries a process's running output -- log lines, rate
   counters, events and data records -- to a subscriber (PIPEC_*) in another
   process of the same machine, and writes its log lines to log files. Valid C
   (C99) and C++ (C++11 and later); link with -lvesperlink.

   Channel set. A publisher creates, under a name of its choosing, up to five
   channels: one named shared-memory ring per record kind (log 512 KiB; rate,
   event, data and command 1 MiB each) with a wake-up event. Every record is
   one line of text ended by "\r\n" in its kind's channel (formats below). A
   subscriber opens the existing channels of the same name. The channels of a
   set live while any process holds them: a set outlives its publisher while
   a subscriber keeps it open, and a new publisher of the name joins it.

   One writer, one reader. Each channel has one writing and one reading end,
   and nothing locks between processes: at any time a channel-set name has
   at most one publisher and at most one subscriber on the whole machine.

   Never blocking. An append never waits for a subscriber: when the ring
   lacks room, the part of the record that fits is stored and the rest is
   dropped (a full ring drops the whole record); the reader then sees the
   cut record glued to the next record of that channel as one line. No
   subscriber, or a slow one, costs nothing but lost records.

   Order. Records of one kind arrive in the order they were appended (with
   several appending threads: each thread's records in its order). Records of
   different kinds travel through different channels, which the subscriber
   serves independently: across kinds there is no order.

   Handles. Publishers and subscribers are addressed by handles 1 and 2, one
   pair per family (publisher handle 1 and subscriber handle 1 are different
   instances): a process holds at most two publishers and two subscribers at
   a time. A destroyed handle is reused by the next create. Each call answers
   an invalid handle (not 1 or 2, or no live instance) with the result given
   in its comment and does nothing else. Instances still alive when the
   library is unloaded or the process exits are closed.

   Results are int: 1 (or a count or handle) for success, 0 when nothing was
   done, negative values as listed. No call throws.

   Texts are bytes, passed through unchanged in both directions; nothing is
   converted. The library's own texts (the start-up notices and failure
   lines) are Chinese in GBK (code page 936).

   Names. The channel-set name is bytes without a backslash. On Linux each
   channel and event is a file in /dev/shm whose name is at most 255 bytes,
   which leaves 215 bytes to the channel-set name (a byte other than A-Z a-z
   0-9 . _ - counts three; PIPE_GetNameMax of pipe_ext.h gives the figure);
   a longer name makes every channel fail to open (errno ENAMETOOLONG, see
   Causes).
   Names are case-sensitive. The local namespace (global flag 0) is private
   to the user: another user can neither read nor feed a local set, but can
   block it by making an object of its name first, which the library
   refuses (errno EACCES); the global namespace is machine-wide and open to
   the creating process's group. */
#ifndef VL_PIPE_PIPE_API_H_
#define VL_PIPE_PIPE_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Channel bits, or-ed together for PIPES_Create and PIPEC_Open; other bits
   are ignored. The first four are also the record types of PIPE_CALLBACK. */
#define PIPE_LOG   0x01  /* log lines */
#define PIPE_RATE  0x02  /* rate counters */
#define PIPE_EVENT 0x04  /* events */
#define PIPE_DATA  0x08  /* data records, and the publisher's start-up notices */
#define PIPE_CMD   0x10  /* command channel: created, but nothing travels in it */

/* Flags of PIPES_AppendLog and PIPES_AppendLogFormat, either or both. */
#define LOG_TO_FILE 1  /* append the line to the publisher's log file */
#define LOG_TO_PIPE 2  /* publish the line in the log channel */

/* An event, 624 bytes. In the channel: "et:ET|eh:EH|rt:RT|pm:PM|dt:TEXT\r\n".
   Writing reads et, eh, rt, pm and dt (up to its zero, at most 600 bytes);
   reading fills the same fields and touches no byte beyond offset 624. */
typedef struct PIPE_EVENT_RECORD {
    int  reserved1, reserved2;  /* neither read nor written by the library */
    int  et, eh, rt, pm;        /* the caller's numbers; the library gives them no meaning */
    char dt[600];               /* zero-terminated text; reading stores at most 599 bytes (longer texts are cut) */
} PIPE_EVENT_RECORD;                 /* 624 bytes */

/* A data record. In the channel: "tp:TP|dt:TEXT\r\n". Type 2 is used by the
   publisher for its start-up notices; every other type is the caller's. */
typedef struct PIPE_DATA_RECORD {
    int         tp;  /* record type */
    const char* dt;  /* zero-terminated text; null writes an empty text. Received: points into the
                        subscriber's storage, valid during the callback only; null when the line had
                        no "dt" pair */
} PIPE_DATA_RECORD;

/* The rate counters handed to a PIPE_RATE callback, 16 bytes. In the
   channel: "r=R&s=S\r\n". */
typedef struct PIPE_RATE_RECORD {
    int r, s;         /* the two counters of PIPES_AppendRate */
    int reserved[2];  /* always 0 */
} PIPE_RATE_RECORD;                  /* 16 bytes */

/* Text rules of the records. A text holding "\r\n" ends its record there:
   the rest arrives as a further record with no known keys (numbers 0, empty
   or null text). An event or data text holding "|" is cut there ("|" starts
   the next pair); ":" is kept. Received numbers are read as atol reads them
   (0 when missing); received texts lose their leading and trailing spaces,
   tabs and double quotes. */

/* The subscriber callback. Called on the subscriber's reader thread (one
   thread per subscriber, so calls for one subscriber never overlap) with
   the user value given to PIPEC_SetCallback, the record type, a reserved 0,
   and the record:
     PIPE_LOG    char*: the log line as published, "[HH:MM:SS mmm] TEXT"
                 (the publisher's local time), zero-terminated, without
                 "\r\n", cut to its first 1024 bytes; empty lines are never
                 delivered;
     PIPE_RATE   PIPE_RATE_RECORD*: at most one call per wake-up, with the
                 newest counters; rates that arrived together with a newer
                 one are skipped;
     PIPE_EVENT  PIPE_EVENT_RECORD*: one call per event;
     PIPE_DATA   PIPE_DATA_RECORD*: one call per data record.
   The record, and the text a data record points to, are valid only during
   the call: copy what you keep. The result is ignored. The callback may
   call the polling functions and PIPEC_SetCallback, but must not call
   PIPEC_Close for its own handle (Close waits for this very thread). A slow
   callback delays that subscriber's records; they wait in the rings, and the
   publisher loses what no longer fits. */
typedef int (*PIPE_CALLBACK)(intptr_t user, int type, int reserved, void* record);

/* Library-wide. Both do nothing and return 1; PIPE_UnInit leaves every
   instance alive. */
int PIPE_Init(void);
int PIPE_UnInit(void);

/* ---- Publisher ----

   Threads: every publisher call may come from any thread, concurrently with
   the others, also on one handle; records of one thread keep their order.
   PIPES_Destroy waits for the calls in progress on its handle; a call on the
   handle after it returns -1 (until a PIPES_Create reuses the handle). */

/* Creates a publisher of the channel set `name` (see Names; null counts as
   empty, which gives a set that PIPES_GetHandle never finds) with the
   channels of `bits`, in the local namespace when `global` is 0, in the
   global one otherwise. Each channel is opened when it exists (another
   publisher's, or one a subscriber still holds) and created otherwise.
   Returns the new handle (1 or 2); -1 when two publishers live already; 0
   when the instance cannot be allocated. A channel that fails to open does
   not fail the call: PIPES_Create reports it through errno (see below), a
   failure notice in the data channel and a failure line
   "**<text>** <error code>" in the log file (in the default folder, see
   PIPES_SetLogFilePath and VESPERLINK_LOG_DIR there, since it is written
   before any other call is possible); appends of that kind then store
   nothing. With PIPE_DATA, PIPES_Create writes a start-up notice into
   the data channel for each channel of `bits` (type 2; GBK text: "starting
   the ... channel", then "[success]" or "[failure]"; the data channel's own
   only on success). The log file is set to the default folder, hourly.
   Where the host sees it: with a handle returned, errno is 0 when every
   channel of `bits` opened, otherwise the cause of the first that did not
   (see Causes below); on Windows the thread's last error is set likewise
   (ERROR_SUCCESS, or the cause's Win32 code). With 0, errno is ENOMEM. */
int PIPES_Create(const char* name, int bits, int global);

/* Closes the publisher's channels and log file and frees the handle. The
   channels' records still unread stay for a subscriber that holds the set.
   Returns 1, also for an invalid handle. */
int PIPES_Destroy(int handle);

/* Appends the log line `text` (zero-terminated; a record longer than the log
   ring, 512 KiB, is cut to it); a null text counts as "(null)". LOG_TO_FILE:
   to the log file, stamped with the local time; an empty text is skipped.
   LOG_TO_PIPE: the record "[HH:MM:SS mmm] TEXT\r\n", stamped with the local
   time, to the log channel; an empty text gives the stamp alone. A text
   ending in "\r\n" leaves an empty line, which subscribers skip.
   Returns 1 (whatever was stored); -1 for an invalid handle. */
int PIPES_AppendLog(int handle, int flags, const char* text);

/* Appends the rate record of the counters `r` and `s`. Returns the bytes
   stored (the record's length when whole); 0 when nothing was stored (ring
   full, or no rate channel); -1 for an invalid handle. Subscribers receive
   only the newest rate of what waits: a rate is a level, not a stream. */
int PIPES_AppendRate(int handle, int r, int s);

/* Appends the event `*record` (see PIPE_EVENT_RECORD). Returns 1 (whatever
   was stored); -1 for an invalid handle or a null record. */
int PIPES_AppendEvent(int handle, const PIPE_EVENT_RECORD* record);

/* Appends the data record `*record` (see PIPE_DATA_RECORD). Returns 1
   (whatever was stored); -1 for an invalid handle or a null record. */
int PIPES_AppendData(int handle, const PIPE_DATA_RECORD* record);

/* Stores `callback` and `user`; no publisher operation ever calls them.
   Returns 1; -1 for an invalid handle. */
int PIPES_SetCallback(int handle, PIPE_CALLBACK callback, intptr_t user);

/* Sets the log file's folder and mode for the next file opened. `mode` 1: a
   file per hour, FOLDER/YYYYMM/D/H.log; any other value (0 included): a file
   per day, FOLDER/YYYYMM/D.log (D and H without leading zeros). Both "/" and
   "\" separate folders; a relative folder is taken from the folder of the
   process's executable, not the current one, or, when the environment
   variable VESPERLINK_LOG_DIR is set and not empty, from the folder it
   names (an absolute one; it is read by PIPES_Create and by each
   PIPES_SetLogFilePath); missing folders are created.
   The default (set by PIPES_Create) is "log\vaun", hourly: beside the
   executable, log/vaun/..., or VESPERLINK_LOG_DIR/log/vaun/... The file is
   opened by the first LOG_TO_FILE append of a period (hour or day) and kept
   open for it, so a change made after that applies from the next period. A
   new file starts with the line "YYYY-MM-DD\r\n"; each line is
   "[HH:MM:SS mmm] TEXT\r\n". The dated folders and the file are the
   publisher's own: on Linux a file that is a symbolic link is never written
   through, a dated folder that is a link, another user's (root aside) or
   writable by its group or others is never taken up, and new folders and
   files are made 0750 and 0640 (before the umask); Windows keeps its
   defaults. A file that cannot be opened loses the lines of its period; one
   refused so, or for access, is named in one line on standard error.
   `folder` is copied and should not be empty (an empty folder puts the
   files under the root folder). Returns 1; -1 for an invalid handle. */
int PIPES_SetLogFilePath(int handle, const char* folder, int mode);

/* The handle of the first live publisher (in handle order) of this process
   whose channel-set name equals `name` byte for byte; -1 when there is none,
   for a null name, and for publishers created with an empty name. */
int PIPES_GetHandle(const char* name);

/* PIPES_AppendLog of the text that `format` and the arguments give, with
   printf's conversions (glibc's), plus "I64" before d, i, u, x, X, o for a
   64-bit integer and 'S'/'C' for a wide string/character; a conversion it
   does not know is copied as text and takes no argument. The text is
   formatted before the handle is checked. Returns PIPES_AppendLog's result:
   1, or -1 for an invalid handle. */
int PIPES_AppendLogFormat(int handle, int flags, const char* format, ...);

/* ---- Subscriber ----

   Threads: create and close subscribers from any thread, but never close a
   handle while another thread still uses it. A subscriber's callbacks run on
   its own reader thread, from PIPEC_Open to PIPEC_Close. */

/* Opens the existing channels of `bits` (PIPE_LOG, PIPE_RATE, PIPE_EVENT,
   PIPE_DATA; PIPE_CMD too, which receives nothing) of the channel set
   `name`, trying each under the local name, then the global one, and starts
   the reader thread. Returns the new handle (1 or 2); -1 when two
   subscribers live already; 0 when bits name no channel (0, or only
   unknown bits), when a requested channel exists under neither name (no
   publisher created it, or none holds it any more), or when the instance,
   its buffers or its thread cannot be had. A channel whose wake-up event
   cannot be opened (held by another user) is looked at every 20 ms instead
   (while a callback is set). Until PIPEC_SetCallback gives a callback, the reader thread takes
   nothing: records waiting in the rings at PIPEC_Open and those that arrive
   later stay there for the polling calls, or for the callback once it is
   set, which then receives first what waits (as much as the rings held:
   a ring nobody takes from fills, and the publisher then cuts and drops
   records as for a slow reader; it never waits). On failure (0) errno
   holds the cause (see Causes below) of the first requested channel that
   did not open, under the name where something stood in its way (the
   local one first): EBUSY for a set that another process holds locked (a
   busy set, not a missing one), ENOENT when neither name exists; EINVAL
   when bits name no channel, ENOMEM when the instance, its buffers, events
   or thread cannot be had. On Windows the thread's last error is set to
   the cause's Win32 code too. After a handle, errno is not changed. */
int PIPEC_Open(const char* name, int bits);

/* Causes. The errno values PIPES_Create and PIPEC_Open leave, with the Win32
   code that Windows gives for the same cause (errno is set on both):
     ENOENT        ERROR_FILE_NOT_FOUND (2)         no such object (PIPEC_Open)
     EACCES        ERROR_ACCESS_DENIED (5)          the object is held by another
                                                    user (made first under this
                                                    name, or outside our group),
                                                    or is no object of ours
     ENAMETOOLONG  ERROR_FILENAME_EXCED_RANGE (206) the name is too long for its
                                                    objects (see Names)
     EBUSY         ERROR_SHARING_VIOLATION (32)     another process holds the
                                                    object locked
     EEXIST        ERROR_INVALID_HANDLE (6)         the name is taken by an
                                                    object of another kind
     ENOMEM        ERROR_NOT_ENOUGH_MEMORY (8)      out of memory
     ENOSPC        ERROR_DISK_FULL (112)            the object folder is full
     EMFILE        ERROR_TOO_MANY_OPEN_FILES (4)    out of file descriptors
     EINVAL        ERROR_INVALID_PARAMETER (87)     no channel asked for
                                                    (PIPEC_Open)
     EIO           any other code                   any other failure */

/* Stops the reader thread (waiting at most 3000 ms for a callback in
   progress; one still running after that returns safely, and nothing more
   is delivered), closes the channels and frees the handle. What is still
   unread stays in the rings while any process holds the set. Returns 1; 0 for an invalid handle. Not from
   the subscriber's own callback. */
int PIPEC_Close(int handle);

/* The polling calls below take records on the caller's thread from the
   rings, in order within each kind. While no callback is set they are the
   only takers; with a callback they compete with the reader thread, and
   each record goes to whichever side comes first (never to both). There is
   no polling call for data records: they wait for a callback. */

/* Copies the next log line, as the callback would get it, into `buffer`
   (at most size - 1 bytes and a zero; longer lines are cut) and removes it;
   empty lines are skipped. Returns the length copied; 0 when no line waits,
   and when `buffer` is null, size <= 0 or size is 1, which still takes one
   line; -1 for an invalid handle. */
int PIPEC_ReadLog(int handle, char* buffer, int size);

/* Takes all rate text waiting and stores the counters of its newest record
   through `r` and `s` (a null pointer is not written through). Returns 1; 0
   when text arrived without a complete line; -1 when nothing new arrived;
   0 for an invalid handle. */
int PIPEC_ReadRate(int handle, int* r, int* s);

/* Takes the next event into `*record` (et, eh, rt, pm, dt only). Returns 1;
   0 when none waits, for a null record, and for an invalid handle. */
int PIPEC_ReadEvent(int handle, PIPE_EVENT_RECORD* record);

/* Does nothing and returns 0: no command is defined. */
int PIPEC_ExceCmd(int a, int b);

/* Sets the callback and user value; the next record delivered uses them. A
   callback wakes the reader thread, which then delivers what waits in the
   rings and, from then on, every record as it arrives (competing with the
   polling calls). A null callback makes the reader thread leave the records
   in the rings again, from its next record on. Returns 1; -1 for an invalid
   handle. */
int PIPEC_SetCallback(int handle, PIPE_CALLBACK callback, intptr_t user);

#ifdef __cplusplus
}
#endif

#endif /* VL_PIPE_PIPE_API_H_ */
