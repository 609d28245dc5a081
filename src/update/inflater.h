// The list's body inflated as it arrives, a bounded piece at a time: a
// server's gzip can inflate a thousandfold, and the toolkit would inflate
// all of it in memory before the cap on the list's size could look.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

class Inflater {
public:
    // gzip or zlib, told apart by their headers.
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // What comes out goes to sink in pieces of at most kPieceBytes; a sink
    // that returns false stops the inflation there. False when the bytes are
    // no such stream.
    using Sink = std::function<bool(const char* data, std::size_t length)>;
    bool Feed(const char* data, std::size_t length, const Sink& sink);
    // The stream has come to its end (a cut one has not).
    bool Ended() const { return ended_; }

    static constexpr std::size_t kPieceBytes = 64 * 1024;

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    bool ended_ = false;
    bool failed_ = false;
};
