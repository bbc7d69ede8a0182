/* The download engine's contract: what libdlengine.so exports, the states and failure
 * codes it reports, and the layout of the two records it is handed. Everything that
 * talks to the engine (the engine itself, the program's adapter, the core and the tests)
 * takes these names from here and spells no state, code or offset of its own.
 *
 * The operations have C linkage and take and give 32-bit integers and addresses. The
 * records are packed little-endian blocks without padding; a text field holds UTF-16LE
 * units ended by a zero unit (an over-long text is cut at the field's size and then has
 * no terminator); a logical field is written as one byte 0x01 or 0x00 at its offset and
 * read as true when any of its four bytes is not zero.
 *
 * Adding a failure code: give it a value here, with its meaning, and a text for it in
 * the program's download texts; the compiler then points at every switch that must know
 * it. */
#ifndef COURSEDL_CONTRACT_DLENGINE_H
#define COURSEDL_CONTRACT_DLENGINE_H

#include <stdint.h>

#ifdef __cplusplus
/* In C++ the enums hold any int32 a record may carry, a code the program does not know
 * included. */
#define DLENGINE_INT32_ENUM : int32_t
#define DLENGINE_NOEXCEPT noexcept
extern "C" {
#else
#define DLENGINE_INT32_ENUM
#define DLENGINE_NOEXCEPT
#endif

#define DLENGINE_API __attribute__((visibility("default")))

/* A task's state, the int32 "当前状态" of the information record. */
typedef enum DlengineState DLENGINE_INT32_ENUM {
    DLENGINE_STATE_FAILED = 1,      /* cancelled or failed; the failure code says why */
    DLENGINE_STATE_PAUSED = 2,      /* created and not started, or paused */
    DLENGINE_STATE_DOWNLOADING = 3, /* data arrives */
    DLENGINE_STATE_FINISHED = 4,    /* the file is complete under its name */
    DLENGINE_STATE_REQUESTING = 5,  /* sending its request, or waiting to try again */
    DLENGINE_STATE_STOPPING = 6     /* ending its request after a pause */
} DlengineState;

/* Why a task failed, the int32 "失败代码" of the information record; 0 while it has not.
 * Codes 1-9 come from the engine's own checks of the task, before anything is fetched or
 * written; codes 10 and up describe how the transfer failed. */
typedef enum DlengineFailure DLENGINE_INT32_ENUM {
    DLENGINE_FAILURE_NONE = 0,
    /* XL_CreateTask got no parameter record */
    DLENGINE_FAILURE_MISSING_RECORD = 1,
    /* an empty address, a scheme other than http, https or ftp, control characters in it,
     * or one the transfer session cannot parse */
    DLENGINE_FAILURE_BAD_ADDRESS = 2,
    /* referrer or cookies with line breaks or other control characters */
    DLENGINE_FAILURE_BAD_HEADER = 3,
    /* the name holds "/", is "." or "..", is empty while names must be used as given, or
     * is too long for the file system */
    DLENGINE_FAILURE_BAD_FILE_NAME = 4,
    /* no folder given, or it cannot be created or is not a folder */
    DLENGINE_FAILURE_BAD_FOLDER = 5,
    /* the transfer session could not be started or broke down */
    DLENGINE_FAILURE_ENGINE_UNAVAILABLE = 6,
    /* the server answered "not found" (404 and the like) */
    DLENGINE_FAILURE_NOT_FOUND = 10,
    /* no answer, or no data for too long, on every try */
    DLENGINE_FAILURE_TIMED_OUT = 11,
    /* connections failed or were cut off on every try; name lookup failed */
    DLENGINE_FAILURE_NETWORK_ERROR = 12,
    /* replies the engine cannot use: 5xx on every try, a bad header, too many redirects,
     * refused authorisation, a reply without a length whose end cannot be confirmed */
    DLENGINE_FAILURE_SERVER_ERROR = 13,
    /* the file could not be created, written or renamed (no right to write, a read-only
     * or failing disk) */
    DLENGINE_FAILURE_FILE_ERROR = 14,
    /* another task of the engine is writing a file of that name */
    DLENGINE_FAILURE_FILE_EXISTS = 15,
    /* the transfer ended but the file is missing, has the wrong size or its control file
     * is still there */
    DLENGINE_FAILURE_UNFINISHED_FILE = 16,
    /* a file of that name that the engine did not make is already in the folder, with
     * other content (another length, or the server gives none); it is left as it is */
    DLENGINE_FAILURE_FOREIGN_FILE = 17,
    /* a folder, a link or anything else but a file has the file's name (or the name of
     * one of the engine's files beside it); it is left as it is */
    DLENGINE_FAILURE_NOT_A_FILE = 18,
    /* anything else the transfer reported (no known cause gives it) */
    DLENGINE_FAILURE_OTHER_ERROR = 19,
    /* another program (another window or command line) is writing the file */
    DLENGINE_FAILURE_ANOTHER_WRITER = 20,
    /* no room left on the disk; the file written so far and its control file stay, and a
     * later task continues them */
    DLENGINE_FAILURE_DISK_FULL = 21,
    /* the task's proxy could not be reached (refused the connection, or its name was not
     * found); the file so far stays, and a later task continues it */
    DLENGINE_FAILURE_PROXY_UNREACHABLE = 22,
    /* the task's proxy refused the task's requests: a 407 (user or password refused), or
     * a 401 or 403 that can only be the proxy's */
    DLENGINE_FAILURE_PROXY_REFUSED = 23,
    /* the server refused the address (403 or 410 to a GET of its first byte): a signed
     * address that expired, as a rule. Given at once, without further tries; the file so
     * far stays, and a task of a fresh address of the same video continues it */
    DLENGINE_FAILURE_ADDRESS_REFUSED = 24
} DlengineFailure;

/* The task parameter record (26564 bytes), read by XL_CreateTask: byte offsets and sizes
 * of the fields the engine reads. The fields between them are reserved: zero, but for
 * the int32 5 at 18360. */
enum DlengineParamLayout {
    DLENGINE_PARAM_SIZE = 26564,
    DLENGINE_PARAM_URL = 4, /* text: the address to fetch */
    DLENGINE_PARAM_URL_SIZE = 4168,
    DLENGINE_PARAM_REFERRER = 4172, /* text: the Referer header, may be empty */
    DLENGINE_PARAM_REFERRER_SIZE = 4168,
    DLENGINE_PARAM_COOKIES = 8340, /* text: the Cookie header, may be empty */
    DLENGINE_PARAM_COOKIES_SIZE = 8192,
    DLENGINE_PARAM_FILE_NAME = 16532, /* text: the file's name, without folder */
    DLENGINE_PARAM_FILE_NAME_SIZE = 520,
    DLENGINE_PARAM_FOLDER = 17572, /* text: the folder, ended by "/" */
    DLENGINE_PARAM_FOLDER_SIZE = 520,
    DLENGINE_PARAM_GIVEN_ADDRESS_ONLY = 18356, /* logical: fetch from the address only */
    DLENGINE_PARAM_RESERVED_FIVE = 18360,      /* int32: 5 */
    DLENGINE_PARAM_NO_SMART_NAMING = 18364,    /* logical: use the file name as given */
    DLENGINE_PARAM_USE_RESUME = 18368,         /* logical: continue a partial file */
    DLENGINE_PARAM_LOGICAL_SIZE = 4
};

/* The task information record (1429 bytes), filled by XL_QueryTaskInfoEx: byte offsets
 * of its fields. The one-byte "原始资源" puts every later field at an odd offset. */
enum DlengineInfoLayout {
    DLENGINE_INFO_SIZE = 1429,
    DLENGINE_INFO_STATE = 0,        /* int32: DlengineState */
    DLENGINE_INFO_FAILURE_CODE = 4, /* int32: DlengineFailure */
    DLENGINE_INFO_FILE_NAME = 8,    /* text: the file's name as written */
    DLENGINE_INFO_FILE_NAME_SIZE = 520,
    DLENGINE_INFO_TOTAL_SIZE = 1048,       /* int64: the file's length, 0 while unknown */
    DLENGINE_INFO_DOWNLOADED_BYTES = 1056, /* int64: bytes in the file */
    DLENGINE_INFO_PROGRESS = 1064,         /* float32: 0.0 to 1.0 */
    DLENGINE_INFO_TOTAL_SOURCES = 1072,    /* int32: connections the task may use */
    DLENGINE_INFO_ACTIVE_SOURCES = 1076,   /* int32: connections in use */
    DLENGINE_INFO_P2P_BYTES = 1104,        /* int64: 0 */
    DLENGINE_INFO_ORIGIN_BYTES = 1120,     /* int64: bytes from the address */
    DLENGINE_INFO_MIRROR_BYTES = 1128,     /* int64: 0 */
    DLENGINE_INFO_SPEED = 1152,            /* int32: bytes per second */
    DLENGINE_INFO_SPEED_P2S = 1156,        /* int32: 0 */
    DLENGINE_INFO_SPEED_P2P = 1160,        /* int32: 0 */
    DLENGINE_INFO_ORIGIN_IN_USE = 1164,    /* logical, one byte: a connection is in use */
    DLENGINE_INFO_FILE_CREATED = 1169      /* int32: 1 once the engine created or wrote the
                                              file; 0 for a finished task whose complete
                                              file was already there */
};

/* The six operations. */

/* Starts the engine: 1 when it runs, 0 when it could not be started. */
DLENGINE_API int32_t XL_Init(void) DLENGINE_NOEXCEPT;
/* Stops every task promptly, leaving unfinished files to be continued by a later task:
 * 1 when the engine closed in time (or was not running). */
DLENGINE_API int32_t XL_UnInit(void) DLENGINE_NOEXCEPT;
/* A task from the parameter record at `taskParam`: its handle (positive), or 0 when the
 * engine is not running. A task the engine refuses gets a handle all the same and
 * reports DLENGINE_STATE_FAILED with its failure code. */
DLENGINE_API int32_t XL_CreateTask(void* taskParam) DLENGINE_NOEXCEPT;
/* Starts, resumes or retries the task: 1 for a known handle, else 0. */
DLENGINE_API int32_t XL_StartTask(int32_t handle) DLENGINE_NOEXCEPT;
/* Pauses the task: 1 for a known handle, else 0. */
DLENGINE_API int32_t XL_StopTask(int32_t handle) DLENGINE_NOEXCEPT;
/* Fills the information record at `taskInfo` with the task's latest figures: 1, or 0
 * (record left alone) for a handle the engine does not know. */
DLENGINE_API int32_t XL_QueryTaskInfoEx(int32_t handle, void* taskInfo) DLENGINE_NOEXCEPT;

/* Optional exports: a caller looks them up and does without them when they are missing. */

/* Has `callback` called with a task's handle, on the engine's thread, whenever the state
 * XL_QueryTaskInfoEx reports for the task changes. Null stops the calls; once this
 * returns, no call of an earlier callback is under way. A callback must return quickly;
 * it may call the six operations, but not this one. */
typedef void (*DlengineChangeCallback)(int32_t handle, void* context);
DLENGINE_API void dlengineTellChanges(DlengineChangeCallback callback,
                                      void* context) DLENGINE_NOEXCEPT;

/* Limits the speed of all tasks together to `bytesPerSecond` (0 or less: no limit), also
 * of the tasks running now; the engine applies it on its own thread, and again to every
 * transfer session it opens, also after XL_UnInit and XL_Init. 1 once it is taken, else
 * 0. */
DLENGINE_API int32_t dlengineSetSpeedLimit(int64_t bytesPerSecond) DLENGINE_NOEXCEPT;

/* `current` of dlengineFollowTask: whichever task of the engine ends first. */
#define DLENGINE_ANY_TASK (-1)

/* Has the engine start `next` (created, not started) itself the moment `current` ends
 * (with DLENGINE_ANY_TASK: the moment any of its tasks ends), finished or failed, but not
 * for a full disk: once a task met a full disk nothing more is started, and the wish is
 * gone. The next file's request goes out before the end is told, so that no word has to
 * travel to the caller and back between two files. Replaces the wish before; `next` 0
 * withdraws it. Returns the `next` of the wish it replaces when the engine started it,
 * else 0. (An engine that predates DLENGINE_ANY_TASK never starts a task for it.) */
DLENGINE_API int32_t dlengineFollowTask(int32_t current, int32_t next) DLENGINE_NOEXCEPT;

/* For tests and tools: the tries, the longest pause between them and the time-out
 * (seconds) of the tasks created afterwards. The pauses begin at half a second (or the
 * longest, when that is shorter) and double up to the longest. Values below 1 try, 0 s
 * pause or 1 s time-out are raised. */
DLENGINE_API void dlengineSetRetryPolicy(int32_t maxTries, int32_t retryWaitSeconds,
                                         int32_t timeoutSeconds) DLENGINE_NOEXCEPT;

/* The proxy of a task created and not yet started, as UTF-8:
 * "http://[user:password@]host:port" (user and password percent-encoded), or "" (or
 * null) for a direct connection. The engine never takes a proxy from the environment:
 * a task without one goes direct. 1 when taken, 0 for an unknown handle or a proxy the
 * engine cannot use (the caller then does not start the task). */
DLENGINE_API int32_t dlengineSetTaskProxy(int32_t handle, const char* proxyUrl) DLENGINE_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* COURSEDL_CONTRACT_DLENGINE_H */
