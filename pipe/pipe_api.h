/* The exported interface of libvesperlink.so: publishers (PIPES_*) and
 * subscribers (PIPEC_*) of named channel sets between processes of one
 * machine. Valid C and C++ (C++11 and later).
 *
 * Handles are 1 and 2 for each family (publisher and subscriber handles are
 * counted apart); every call answers an invalid handle with the result its
 * comment gives. Texts are bytes: nothing is converted. */
#ifndef VL_PIPE_PIPE_API_H_
#define VL_PIPE_PIPE_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Channel bits of PIPES_Create and PIPEC_Open; the first four are also the
 * record types of PIPE_CALLBACK. */
#define PIPE_LOG   0x01
#define PIPE_RATE  0x02
#define PIPE_EVENT 0x04
#define PIPE_DATA  0x08
#define PIPE_CMD   0x10

/* Flags of PIPES_AppendLog and PIPES_AppendLogFormat. */
#define LOG_TO_FILE 1
#define LOG_TO_PIPE 2

typedef struct PIPE_EVENT_RECORD {
    int  reserved1, reserved2;
    int  et, eh, rt, pm;
    char dt[600];
} PIPE_EVENT_RECORD;                 /* 624 bytes */

typedef struct PIPE_DATA_RECORD {
    int         tp;
    const char* dt;
} PIPE_DATA_RECORD;

typedef struct PIPE_RATE_RECORD {
    int r, s;
    int reserved[2];
} PIPE_RATE_RECORD;                  /* 16 bytes */

/* Called on the subscriber's reader thread with the user value, the record
 * type (PIPE_LOG: a char* line; PIPE_RATE: a PIPE_RATE_RECORD*; PIPE_EVENT: a
 * PIPE_EVENT_RECORD*; PIPE_DATA: a PIPE_DATA_RECORD*), 0, and the record. The
 * record is valid only during the call. */
typedef int (*PIPE_CALLBACK)(intptr_t user, int type, int reserved, void* record);

int PIPE_Init(void);
int PIPE_UnInit(void);
int PIPES_Create(const char* name, int bits, int global);
int PIPES_Destroy(int handle);
int PIPES_AppendLog(int handle, int flags, const char* text);
int PIPES_AppendRate(int handle, int r, int s);
int PIPES_AppendEvent(int handle, const PIPE_EVENT_RECORD* record);
int PIPES_AppendData(int handle, const PIPE_DATA_RECORD* record);
int PIPES_SetCallback(int handle, PIPE_CALLBACK callback, intptr_t user);
int PIPES_SetLogFilePath(int handle, const char* folder, int mode);
int PIPES_GetHandle(const char* name);
int PIPES_AppendLogFormat(int handle, int flags, const char* format, ...);
/* PIPEC_Open: on failure (0) errno is EBUSY when another process holds one
 * of the set's objects locked (a busy set, not a missing one), else ENOENT. */
int PIPEC_Open(const char* name, int bits);
int PIPEC_Close(int handle);
int PIPEC_ReadLog(int handle, char* buffer, int size);
int PIPEC_ReadRate(int handle, int* r, int* s);
int PIPEC_ReadEvent(int handle, PIPE_EVENT_RECORD* record);
int PIPEC_ExceCmd(int a, int b);
int PIPEC_SetCallback(int handle, PIPE_CALLBACK callback, intptr_t user);

#ifdef __cplusplus
}
#endif

#endif /* VL_PIPE_PIPE_API_H_ */
