// Whether a transfer that failed is tried again, and after how long. A
// network that fails for a moment (a reset, a busy server, a Wi-Fi that drops
// out) must not end a run that one more attempt would finish.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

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
};

// What the engine's waits are; tests shorten them.
// The first retry waits at most 0.2 s: most failures are a blip (a kept
// connection the server had closed, a reset), and a run of 2,000 files must
// not wait a second for each of the few that meet one. The waits then double
// to 25 s, so that the eight attempts of a file span an outage of some 10 to
// 25 s; a longer one ends the run, and the next start resumes what arrived.
struct RetryTimes {
    int mostAttempts = 8; // per transfer, the first included
    // Full jitter: a wait between 0 and min(cap, unit * 2^attempts made).
    std::int64_t unitMs = 100; // the build's own unit, in the program
    std::int64_t capMs = 60000;
    // A server's Retry-After is the least wait, up to this.
    std::int64_t retryAfterCapMs = 10 * 60 * 1000;
};
extern RetryTimes retryTimes;

enum class Retry {
    No,
    Again,         // after a back-off
    FromFirstByte, // at once, with nothing kept of this attempt
};

// The one rule: which ends are transient, and how often each is tried.
// `attemptsMade` counts this one; a digest mismatch is tried once more.
Retry DecideRetry(const AttemptEnd& end, int attemptsMade, bool digestRetried);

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
