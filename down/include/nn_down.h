/* The download engine's public interface: five plain C functions and the notify target through
 * which a download reports progress. This is the only header a program that links or loads
 * libnn_down.so needs.
 *
 * Threads. Every download call runs its whole transfer on the calling thread and returns only when
 * the transfer has ended, failed or been stopped; a caller that must stay responsive calls it from
 * a worker thread of its own. The stop calls are meant to be made from other threads while a
 * download call is in progress. All five functions may be called from any thread at any time. */
#ifndef NN_DOWN_H
#define NN_DOWN_H

#include <limits.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NN_DOWN_API __attribute__((visibility("default")))
#else
#define NN_DOWN_API
#endif

/* The longest download folder the calls take, in bytes: the system's path limit less room for a
 * separator and the terminating NUL. */
#define NN_MAX_DIRECTORY (PATH_MAX - 2)

/* Where progress goes. A caller makes one by filling the three members and passing its address to
 * a download call; the target must stay valid until that call has returned. Both callbacks run on
 * engine threads (never on the caller's thread), possibly on several at once, so they must be
 * thread-safe; a callback that is not needed may be NULL.
 *
 * post mode: the engine does not wait for the receiver. `record` points to `recordSize` bytes that
 *   are valid only during the call: the receiver copies what it keeps (for instance into a queued
 *   event for its UI thread), so nothing it holds can dangle once the engine frees the record.
 * send mode: the call returns only after the receiver's handler has run; the receiver may read the
 *   record in place during the handler. A receiver that forwards to a UI thread must block until
 *   that thread has handled it, and that thread must keep handling events while a download runs.
 *
 * Which mode carries what: the HTTPS transfers of NN_Down_nn post one job record per file with
 * tag 999; the block download of NN_Down_n1 sends its periodic progress report with tag 999 and
 * posts its final report with tag 0. `message` is always WM_ENGINE_PROGRESS. */
typedef struct NN_NotifyTarget {
    void* context;
    /* post mode: the sender never waits. record points to recordSize bytes valid only during the
       call; the receiver copies what it keeps (so nothing can dangle). */
    void (*post)(void* context, unsigned message, const void* record, size_t recordSize, int tag);
    /* send mode: returns after the receiver's handler has run. */
    void (*send)(void* context, unsigned message, const void* record, size_t recordSize, int tag);
} NN_NotifyTarget;

#define WM_ENGINE_PROGRESS 1324

/* Result of a download call that was stopped (NN_Down_nn only). */
#define NN_DOWN_STOPPED (-199)

/* ==== HTTPS per-file job record (posted with tag 999 by NN_Down_nn) ==== */
/* What one file's transfer thread posts, at most about every five seconds: a copy of its job taken
 * at that moment (record points to one NN_CurlJob, recordSize is its size). The copy holds no
 * pointer into the engine; texts are NUL-terminated and cut to 259 characters. */
typedef struct NN_CurlJob {
    /* By exact, case-sensitive file name: "checkdownloadlist.dat" 0, "aldmoor.7z" 1, "glim.pkd" 2,
       "data.pkd" 3, "glim_1.pkd" 4, "data_1.pkd" 5, any other name 6. */
    int kind;
    int status;              /* 1 pending, 0 complete */
    int lastPercent;         /* last percentage printed for the file, 0 at first */
    long long localLength;   /* temporary file's length when the transfer began: the resume offset */
    long long current;       /* resume offset + bytes received so far */
    double remoteLength;     /* the file's length from the length query */
    unsigned lastSampleTick; /* millisecond tick of the last speed sample; the request's start before
                                the first */
    long long bytesAtLastSample;
    long long bytesAtLastReport;
    double speed;       /* bytes per millisecond received over the last sample period (bytes the
                           temporary held before this call count for none); 0 before the first */
    char url[260];      /* the request URL */
    char tempPath[260]; /* final path + ".bv!" */
    char finalPath[260];
} NN_CurlJob;

enum {
    NN_JOB_KIND_LIST = 0,
    NN_JOB_KIND_ARCHIVE = 1,
    NN_JOB_KIND_GLIM = 2,
    NN_JOB_KIND_DATA = 3,
    NN_JOB_KIND_GLIM_1 = 4,
    NN_JOB_KIND_DATA_1 = 5,
    NN_JOB_KIND_OTHER = 6
};
/* ==== end of HTTPS per-file job record ==== */

/* ==== Block download ProgressReport (sent/posted by NN_Down_n1) ==== */
/* The record NN_Down_n1 hands to its notify target: with tag 999 in send mode from the engine's
 * timer thread every intervalMs while the transfer runs (at most one report per tick, and only when
 * bytes arrived or a new speed sample was taken, about once a second), and once with tag 0 in post
 * mode when the transfer ends (running 0, speed 0, no time left; done = total and percent 100 when
 * the file is complete). In send mode the record may be read in place during the handler; in post
 * mode the receiver copies it. */
typedef struct ProgressReport {
    int running;     /* 1 while the transfer runs, 0 in the final report */
    int percent;     /* done * 100 / total, truncated */
    double speed;    /* bytes per millisecond received over the last sample period (about 1 s);
                        bytes a resume found on disk count for none */
    long long done;  /* bytes received so far, all blocks */
    long long total; /* length of the file */
    short hoursLeft; /* estimated time left */
    short minutesLeft;
    short secondsLeft;
    int taskId; /* the id given to NN_Down_n1 */
} ProgressReport;
/* ==== end of block download ProgressReport ==== */

/* Downloads one file from several sources of the same file, one connection per source, resuming
 * from its progress log "<target>.dat".
 *   urlList    NUL-terminated; one or more URLs each followed by "\r\n" (the last may lack it),
 *              all naming the same file. Read only; the call works on its own copy.
 *   directory  NUL-terminated folder that receives the file, at most NN_MAX_DIRECTORY bytes
 *              (longer: result 0). Read only; copied.
 *   notify     NULL, or the target that receives a progress report every intervalMs milliseconds
 *              from the engine's timer thread (send mode) and a final one (post mode).
 *              With a target, intervalMs must be at least 1 (0 cannot start the timer: result 0).
 *   id         any number; NN_Stop finds the task by it. Ids need not be unique.
 * Sources: plain HTTP mirrors are fetched; an FTP mirror is accepted but its length is never known,
 * so as the first entry it makes the call fail and later it is dropped. HTTPS (and unrecognised)
 * URLs are refused with a log line and get no block: this transfer has no HTTPS connection, and a
 * block it could never fetch would keep the file from completing. Only mirrors whose length equals
 * the first entry's take part; the file is cut into one equal block per mirror.
 * Result: 1 when the file is complete on disk, 0 otherwise (input error, failure or stop). */
NN_DOWN_API int NN_Down_n1(const char* urlList, const char* directory, const NN_NotifyTarget* notify, int id,
                           unsigned intervalMs);

/* Downloads each listed HTTPS file on an engine thread of its own, under a temporary name with
 * resume.
 *   urlList    NUL-terminated; one URL per file, each followed by "\r\n". Read only; copied.
 *   directory  as for NN_Down_n1.
 *   notify     NULL, or the target that receives each file's job record from that file's
 *              transfer thread (post mode, tag 999).
 *   id         as for NN_Down_n1.
 *   reserved   ignored.
 * Result: 1 when every listed file is complete; 0 when any failed, an input was rejected or the
 * engine did not start; -199 (NN_DOWN_STOPPED) when the task was stopped, whatever state its files
 * are in. */
NN_DOWN_API int NN_Down_nn(const char* urlList, const char* directory, const NN_NotifyTarget* notify, int id,
                           int reserved);

/* Stops the first running download (in the order the calls started) whose id is `id`, and waits
 * without time limit until its transfer has left its transfer loop, plus 100 ms. The download call
 * itself returns on its own thread.
 * Result: 1 when a task was found, 0 when none was or the engine did not start. */
NN_DOWN_API int NN_Stop(int id);

/* Asks every running download to stop and returns after 100 ms without waiting for them.
 * Result: 1, or 0 when the engine did not start. */
NN_DOWN_API int New_Stop(void);

/* Caps the download rate of the whole process at bytesPerSecond bytes per second, shared by every
 * connection of every download (running or started later); 0 lifts the cap. The cap applies to
 * running downloads at once (within a second at most), without restarting any of them: each
 * connection reads only what its share of the cap allows, and while a cap is set the receive
 * buffers of the connections are kept small, so that the network, not only the engine, sees the
 * cap. Without a cap nothing of this costs anything. The cap counts the bytes of the answers the
 * engine reads, not the TLS, TCP and IP framing around them.
 * Result: 0, or -1 for a negative value (the cap is then left as it was). */
NN_DOWN_API int NN_SetRateLimit(long long bytesPerSecond);

#ifdef __cplusplus
}
#endif

#endif /* NN_DOWN_H */
