#include "engine/Aria2Status.h"

DlengineFailure failureCodeForAria2Status(int status) {
    switch (status) {
    case 3: // resource not found
    case 4: // "not found" replies reached the limit
        return DLENGINE_FAILURE_NOT_FOUND;
    case 2: // time-out
    case 5: // too slow
        return DLENGINE_FAILURE_TIMED_OUT;
    case 1:  // aria2's catch-all; on a plain transfer, a connection that ended before the
             // reply was whole ("got EOF") once the tries were used up
    case 6:  // network problem
    case 19: // name resolution failed
        return DLENGINE_FAILURE_NETWORK_ERROR;
    case 8:  // the server cannot continue a partial file
    case 20: // a metalink reply that cannot be parsed
    case 21: // FTP command failed
    case 22: // bad or unexpected reply header
    case 23: // too many redirects
    case 24: // authorisation failed
    case 25: // a bencoded reply that cannot be parsed
    case 26: // a torrent reply that is corrupt
    case 27: // a bad magnet link
    case 29: // server overloaded or in maintenance (503)
    case 32: // checksum check failed
        return DLENGINE_FAILURE_SERVER_ERROR;
    case 9: // disk full
        return DLENGINE_FAILURE_DISK_FULL;
    case 10: // piece length differs from the control file's
    case 14: // renaming failed
    case 15: // existing file could not be opened
    case 16: // file could not be created or truncated
    case 17: // file I/O error
    case 18: // folder could not be created
        return DLENGINE_FAILURE_FILE_ERROR;
    case 11: // the same file is already being downloaded
    case 12: // the same torrent is already being downloaded
        return DLENGINE_FAILURE_FILE_EXISTS;
    case 13: // a file without control file is in the way (the engine never replaces one)
        return DLENGINE_FAILURE_FOREIGN_FILE;
    case 7:  // the session was shut down before the transfer finished
    case 28: // an option the session does not know
    case 30: // a remote-control request that cannot be parsed
        return DLENGINE_FAILURE_ENGINE_UNAVAILABLE;
    default:
        return DLENGINE_FAILURE_OTHER_ERROR;
    }
}
