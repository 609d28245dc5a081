#include "update/retry.h"

#include <QMetaEnum>
#include <QNetworkReply>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/text.h"
#include "platform/time.h"
#include "server_settings.h"
#include "update/server.h"

RetryTimes retryTimes = [] {
    RetryTimes times;
    times.unitMs = TORVANIEL_RETRY_UNIT_MS;
    times.mostOutageMs = TORVANIEL_MOST_OUTAGE_MS;
    return times;
}();

namespace {

// The toolkit's NetworkError values that one more attempt may mend.
enum : int {
    kConnectionRefused = 1,
    kRemoteHostClosed = 2,
    kTimeout = 4, // also the launcher's own end of a stalled or crawling body
    kSslHandshakeFailed = 6,
    kTemporaryNetworkFailure = 7,
    kNetworkSessionFailed = 8,
    kUnknownNetwork = 99,
};

// What is transient. A status or error not named here ends the run: a 404
// stays a 404, a certificate that does not verify stays untrusted, and a
// redirect the policy refuses stays refused.
bool IsTransient(const AttemptEnd& end) {
    if (end.wrongRange) {
        return true;
    }
    if (end.httpStatus != 0) {
        switch (end.httpStatus) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            // A status the toolkit calls a success can still end in a cut
            // body: then the network error decides.
            if (end.httpStatus >= 300 || end.networkError == 0) {
                return false;
            }
        }
    }
    switch (end.networkError) {
    case kConnectionRefused:
    case kRemoteHostClosed:
    case kTimeout:
    case kTemporaryNetworkFailure:
    case kNetworkSessionFailed:
        return true;
    case kSslHandshakeFailed:
    case kUnknownNetwork:
        // Once the server's certificate was taken, a TLS error is a read
        // that failed, not a server that cannot be trusted.
        return end.encrypted;
    default:
        return false;
    }
}

// An HTTP date in its one current form, "Sun, 06 Nov 1994 08:49:37 GMT",
// as milliseconds since the epoch.
std::optional<std::int64_t> ParseHttpDate(const std::string& text) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.compare(3, 2, ", ") != 0 || text.compare(25, 4, " GMT") != 0) {
        return std::nullopt;
    }
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int month = 0;
    for (int m = 0; m < 12; ++m) {
        if (text.compare(8, 3, kMonths[m]) == 0) {
            month = m + 1;
        }
    }
    if (month == 0 || !ReadDigits(text, 5, 2, day) || !ReadDigits(text, 12, 4, year) ||
        !ReadDigits(text, 17, 2, hour) || !ReadDigits(text, 20, 2, minute) ||
        !ReadDigits(text, 23, 2, second) || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    const std::int64_t seconds =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second;
    return seconds * 1000;
}

} // namespace

AttemptEnd AttemptOf(const TransferEnd& end, bool digestMismatch) {
    AttemptEnd attempt;
    attempt.networkError = end.networkError;
    attempt.httpStatus = end.httpStatus;
    attempt.encrypted = end.encrypted;
    attempt.digestMismatch = digestMismatch;
    attempt.wrongRange = end.early == TransferEnd::Early::WrongRange;
    return attempt;
}

Judgement JudgeEnd(const AttemptEnd& end, int attemptsMade, bool digestRetried,
                   const ServerState& server, std::int64_t nowNs, std::mt19937_64& random) {
    if (end.digestMismatch) {
        // Bytes spoiled on the way may come right once; a server that sends
        // the wrong file sends it again.
        return digestRetried ? Judgement{} : Judgement{Judgement::Act::RetryFile, 0};
    }
    const std::int64_t asked = end.retryAfterMs.value_or(0);
    if (!IsTransient(end) || asked > retryTimes.mostRetryAfterMs) {
        return Judgement{};
    }
    // A 429 or 503 among successes asks for less load, and the engine
    // lowers it; only one that says how long to wait holds every request.
    const bool servedOthers = server.LastSuccessNs() >
                              std::min(end.sinceNs, nowNs - retryTimes.servingWindowMs * 1000000);
    if (end.wrongRange || (servedOthers && !end.retryAfterMs)) {
        if (attemptsMade >= retryTimes.mostAttempts) {
            return Judgement{};
        }
        return Judgement{Judgement::Act::RetryFile,
                         std::max(BackoffMs(attemptsMade, random), asked)};
    }
    if (retryTimes.mostOutageMs < 0 ||
        (server.Failing() && server.FailingForNs(nowNs) >= retryTimes.mostOutageMs * 1000000)) {
        Judgement ends;
        ends.outage = true;
        return ends;
    }
    const std::int64_t backoff =
        std::clamp(BackoffMs(server.Holds() + 1, random), retryTimes.leastHoldMs,
                   std::max(retryTimes.leastHoldMs, retryTimes.mostHoldMs));
    return Judgement{Judgement::Act::HoldServer, std::max(backoff, asked)};
}

bool AsksForLessLoad(int httpStatus) {
    return httpStatus == 429 || httpStatus == 503;
}

std::int64_t BackoffMs(int attemptsMade, std::mt19937_64& random) {
    const int exponent = std::clamp(attemptsMade, 0, 30);
    const std::int64_t ceiling =
        std::min(retryTimes.capMs, retryTimes.unitMs * (std::int64_t{1} << exponent));
    if (ceiling <= 0) {
        return 0;
    }
    return std::uniform_int_distribution<std::int64_t>(0, ceiling)(random);
}

std::optional<std::int64_t> RetryAfterMs(const std::string& value, std::int64_t nowMs) {
    std::string text = value;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    text.erase(0, std::min(text.find_first_not_of(" \t"), text.size()));
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t waitMs = 0;
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        if (text.size() > 9) {
            waitMs = retryTimes.retryAfterCapMs; // longer than any cap
        } else {
            waitMs = std::stoll(text) * 1000;
        }
    } else if (const std::optional<std::int64_t> at = ParseHttpDate(text)) {
        waitMs = std::max<std::int64_t>(0, *at - nowMs);
    } else {
        return std::nullopt;
    }
    return std::min(waitMs, retryTimes.retryAfterCapMs);
}

std::string AttemptEndName(const AttemptEnd& end) {
    if (end.digestMismatch) {
        return "digest mismatch";
    }
    if (end.wrongRange) {
        return "not the range asked for";
    }
    if (end.httpStatus >= 300) {
        return "HTTP " + std::to_string(end.httpStatus);
    }
    if (const char* name = NetworkErrorName(end.networkError)) {
        return name;
    }
    return "error " + std::to_string(end.networkError);
}

const char* NetworkErrorName(int code) {
    // The toolkit's own names, whatever codes its version has.
    return code == 0 ? nullptr
                     : QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
}
