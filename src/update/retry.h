// Whether a transfer that failed is tried again, and after how long. A
// network that fails for a moment (a reset, a busy server, a Wi-Fi that drops
// out) must not end a run that one more attempt would finish.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "update/transfer.h"

// How one attempt of a transfer ended, as far as trying again goes.
struct AttemptEnd {
    int networkError = 0;   // the toolkit's NetworkError; 0 for none
    int httpStatus = 0;     // the server's status; 0 when none came
    bool encrypted = false; // a TLS handshake had succeeded before the end
    // The bytes came whole, and are not the file the list names.
    bool digestMismatch = false;
    // The server answered a request for the rest of a file with another
    // range: the next attempt asks for the whole file.
    bool wrongRange = false;
    // Successes of other transfers since then tell whose fault this is:
    // since this file's previous failure, or since this attempt began.
    std::int64_t sinceNs = 0; // steady clock
    // What the server's Retry-After asked for, where it said anything.
    std::optional<std::int64_t> retryAfterMs{};
};

// What the engine's waits are; tests shorten them.
// The first wait is at most 0.2 s: most failures are a blip (a kept
// connection the server had closed, a reset), and a run of 2,000 files must
// not wait a second for the few that meet one. The waits then double, up to
// a minute. A server that fails without a break for a minute ends the run,
// and the next start resumes what arrived.
struct RetryTimes {
    int mostAttempts = 8; // per file, for its own faults, the first included
    // Full jitter: a wait between 0 and min(cap, unit * 2^attempts made).
    std::int64_t unitMs = 100; // the build's own unit, in the program
    std::int64_t capMs = 60000;
    // A server's Retry-After is the least wait, up to this.
    std::int64_t retryAfterCapMs = 10 * 60 * 1000;
    // The least hold of a server: against one that fails at once, at most
    // one probe in this time. And its longest back-off: a server that comes
    // back is found within this time.
    std::int64_t leastHoldMs = 20;
    std::int64_t mostHoldMs = 10000;
    // A success of another transfer this recent says the server serves,
    // however short the attempt that failed: a reset before the answer
    // takes a millisecond.
    std::int64_t servingWindowMs = 250;
    // A server that has failed without a break this long ends the run at
    // its next fault (its first fault is always tried again once; tests
    // set less than 0 for no attempt after any fault of the server's).
    std::int64_t mostOutageMs = 60000;
    // A Retry-After longer than this ends the run at once: the player is
    // not kept waiting for it.
    std::int64_t mostRetryAfterMs = 120000;
};
extern RetryTimes retryTimes;

// A transfer's end as the rule weighs it; whether the bytes that came are
// the listed file is the engine's to say.
AttemptEnd AttemptOf(const TransferEnd& end, bool digestMismatch = false);

class ServerState;

// What is done after an attempt that failed.
struct Judgement {
    enum class Act {
        EndRun,     // the failure stands
        RetryFile,  // the file's own fault: it is tried again after waitMs
        HoldServer, // the server's: it is held for waitMs, the file waits
    };
    Act act = Act::EndRun;
    std::int64_t waitMs = 0;
    // It ends the run because the server has failed too long: another
    // server of the same release may still take the file.
    bool outage = false;
    bool operator==(const Judgement& other) const {
        return act == other.act && waitMs == other.waitMs;
    }
};

// The one rule. A fault is the server's when no other transfer to it
// succeeded since this file last failed (or this attempt began, or within
// the serving window before the fault, whichever is earlier), or when
// its answer says how long every request must wait (Retry-After); else it
// is the file's, and `attemptsMade` (this one included) counts. A digest
// mismatch is tried once more, at once.
Judgement JudgeEnd(const AttemptEnd& end, int attemptsMade, bool digestRetried,
                   const ServerState& server, std::int64_t nowNs, std::mt19937_64& random);

// True for a status that asks the client to send less (429, 503): the run
// keeps fewer transfers in flight.
bool AsksForLessLoad(int httpStatus);

// The wait before the next attempt, after `attemptsMade` attempts.
std::int64_t BackoffMs(int attemptsMade, std::mt19937_64& random);

// What a Retry-After header asks for, in milliseconds from `nowMs` (since
// the epoch): delay seconds or an HTTP date, capped; none when it says
// nothing that can be read.
std::optional<std::int64_t> RetryAfterMs(const std::string& value, std::int64_t nowMs);

// The end as the log names it: "RemoteHostClosedError", "HTTP 503".
std::string AttemptEndName(const AttemptEnd& end);

// Names of the toolkit's NetworkError values, as the log shows them (the
// enumerators' own); none for 0 or a value without one.
const char* NetworkErrorName(int code);
