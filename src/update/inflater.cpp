#include "update/inflater.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

struct Inflater::Stream {
    z_stream z{};
    bool ready = false;
    std::vector<unsigned char> out = std::vector<unsigned char>(Inflater::kPieceBytes);
};

Inflater::Inflater() : stream_(std::make_unique<Stream>()) {
    // 15: the largest window; +32: a gzip or a zlib header, whichever it is.
    stream_->ready = inflateInit2(&stream_->z, 15 + 32) == Z_OK;
    failed_ = !stream_->ready;
}

Inflater::~Inflater() {
    if (stream_->ready) {
        inflateEnd(&stream_->z);
    }
}

bool Inflater::Feed(const char* data, std::size_t length, const Sink& sink) {
    z_stream& z = stream_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    while (!failed_ && length > 0) {
        // zlib counts in 32 bits; a larger piece goes in several turns.
        const uInt take = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
        length -= take;
        z.avail_in = take;
        // Until this turn's input is used up and nothing waits inside zlib
        // (a full output piece may leave more to come).
        do {
            if (ended_ && z.avail_in > 0) {
                // gzip allows members one after the other.
                if (inflateReset(&z) != Z_OK) {
                    failed_ = true;
                    break;
                }
                ended_ = false;
            }
            z.next_out = stream_->out.data();
            z.avail_out = static_cast<uInt>(stream_->out.size());
            const int result = inflate(&z, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                failed_ = true;
                break;
            }
            ended_ = result == Z_STREAM_END;
            const std::size_t made = stream_->out.size() - z.avail_out;
            if (made > 0 && !sink(reinterpret_cast<const char*>(stream_->out.data()), made)) {
                return true;
            }
            if (result == Z_BUF_ERROR) {
                break; // no progress possible: all input is in
            }
        } while (z.avail_in > 0 || (z.avail_out == 0 && !ended_));
    }
    return !failed_;
}
