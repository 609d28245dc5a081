// What the engine knows of a transfer: its kind, and how one attempt of it
// ended. The client fills the end once, as it reports; every handler of the
// engine reads it through one vocabulary (EndResult), and the retry rule
// through one translation (AttemptOf). Nothing here needs the toolkit.
#pragma once

#include <optional>
#include <string>

#include "platform/filesystem.h"

enum class TransferKind {
    List,       // the file list
    Signature,  // the list's signature, after it
    GameFile,   // a listed file, whole (or the rest of its kept part)
    PatchIndex, // a patched file's chunk index
    PatchRange, // one range of a patched file
};

// The end a transfer reports when its body could not be saved (the player's
// disk): none of the toolkit's NetworkError values.
inline constexpr int kSaveFailedEnd = 0x10000;

struct TransferEnd {
    // Why the client ended the transfer before the server did, if it did;
    // the first reason stands.
    enum class Early {
        None,
        Stalled,       // nothing, or next to nothing, came for too long
        TooLong,       // the body grew past the most bytes it may have
        WriteFailed,   // the player's disk refused the body
        Undecodable,   // a compressed body that does not inflate, or is cut
        WrongRange,    // a range was asked for, another came
        WholeForRange, // a range was asked for, the whole file came
        Paused,        // the player paused the downloads: a cut, and no fault
    };
    // The toolkit's NetworkError, a stall as its time-out, a body cut
    // before its announced length as the host closing; 0 for an early end
    // other than a stall, kSaveFailedEnd for a failed save.
    int networkError = 0;
    int httpStatus = 0; // 0 when no answer came
    std::string retryAfter;
    bool encrypted = false; // a TLS handshake had succeeded
    Early early = Early::None;
    // The server said the kept copy is current (304): nothing was saved.
    bool notModified = false;
    // The digest of the bytes that came, once they all have; and whether
    // they took the target's place (they are what the list says, where it
    // says anything), over an older file.
    std::string savedDigest;
    bool committed = false;
    bool replacedOld = false;
    // Taken on the transfer's thread right after the commit: whether the
    // committed file can be opened, and its stamp for the record.
    bool committedReadable = false;
    std::optional<FileStamp> committedStamp;
    // The server's validators of what it sent, empty where it sent none.
    std::string etag;
    std::string lastModified;
    // The body could not be saved: what failed and the system's reason. It
    // is no fault of the server's.
    std::optional<SystemFailure> saveFailure;
};

// What an end comes to, before the transfer's kind decides what follows.
enum class EndResult {
    Arrived,       // the body came whole (its digest is the handler's to judge)
    NotModified,   // the kept copy stands
    SaveFailed,    // the player's disk
    TooLong,       // more than the transfer may bring
    Undecodable,   // a compressed body that could not be read
    WholeForRange, // the whole file for a range
    WrongRange,    // another range than the one asked for
    Paused,        // stopped by the player, its part kept
    Failed,        // the network or the server: the retry rule's to judge
};

inline EndResult ResultOf(const TransferEnd& end) {
    if (end.saveFailure) {
        return EndResult::SaveFailed;
    }
    switch (end.early) {
    case TransferEnd::Early::TooLong:
        return EndResult::TooLong;
    case TransferEnd::Early::Undecodable:
        return EndResult::Undecodable;
    case TransferEnd::Early::WholeForRange:
        return EndResult::WholeForRange;
    case TransferEnd::Early::WrongRange:
        return EndResult::WrongRange;
    case TransferEnd::Early::Paused:
        return EndResult::Paused;
    default:
        break;
    }
    if (end.networkError != 0) {
        return EndResult::Failed;
    }
    return end.notModified ? EndResult::NotModified : EndResult::Arrived;
}
