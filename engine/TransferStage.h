#pragma once
// Where a transfer stands on the engine thread, and the moves between stages. What the
// caller is told (TransferPhase) follows from the stage and from aria2's figures; the
// stage says what the thread must do with the transfer next.

enum class TransferStage {
    idle,       // out of the session with nothing due: not yet added, paused, failed or
                // complete (the facts' phase says which); a start adds it
    retryDue,   // out of the session until the due time, then added again: a retry pause,
                // a wait for the file's lock, or a file begun anew
    inSession,  // handed to the session: fetching, or probing the length of a file in the way
    pausing,    // in the session, its removal for a pause asked for
    asking,     // out of the session after a failed try, while the engine asks the address
                // itself (a refused address, a 503's Retry-After); then judged
    confirming, // aria2 has finished: the file is looked at until it stands complete under
                // its name, or until the due time; a body that ended with its connection has
                // its end confirmed with the server
};

// The moves a transfer may make. Any stage may end in idle (failed, paused or complete);
// a transfer enters the session from out of it, and leaves it for a retry, for a pause,
// to have the address asked after a failed try, or to have its file confirmed; a
// confirmed file is complete or failed.
constexpr bool canMove(TransferStage from, TransferStage to) {
    switch (to) {
    case TransferStage::idle:
        return true;
    case TransferStage::retryDue:
        return from != TransferStage::confirming;
    case TransferStage::asking:
        return from == TransferStage::inSession;
    case TransferStage::inSession:
        return from == TransferStage::idle || from == TransferStage::retryDue;
    case TransferStage::pausing:
        return from == TransferStage::inSession;
    case TransferStage::confirming:
        return from == TransferStage::inSession || from == TransferStage::pausing;
    }
    return false;
}

// Whether aria2's session holds a download of the transfer.
constexpr bool isInSession(TransferStage stage) {
    return stage == TransferStage::inSession || stage == TransferStage::pausing;
}
