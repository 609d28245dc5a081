// SHA-256 compression on the x86 SHA extensions. Built with the instructions
// enabled for these functions only; the rest of the program stays portable
// and calls in here only after the processor has said it has them.
#include "filelist/sha256_engines.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

#include <cpuid.h>
#include <immintrin.h>

namespace {

// The mark lets these functions use the instructions whatever flags the file is built with; the
// helpers carry it too, so that they can be inlined into CompressShaExtensions.
#define SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds: the two rnds2 steps each take two words of message + constant.
SHA_TARGET inline void FourRounds(__m128i& abef, __m128i& cdgh, __m128i message, int group) {
    // An aligned load faults off a 16-byte boundary; the table's alignment and steps of four words
    // keep to it.
    const __m128i constants =
        _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * group));
    __m128i words = _mm_add_epi32(message, constants);
    // After two rounds the old ABEF is the new CDGH, so one register is computed: cdgh takes the
    // new ABEF here, and the second step swaps the roles back.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
    // rnds2 reads the low two words, so the upper pair moves down.
    words = _mm_shuffle_epi32(words, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
}

// W[t..t+3] from the four groups before it: w0 = W[t-16..t-13] ... w3 = W[t-4..t-1].
SHA_TARGET inline __m128i NextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    // msg1 gives W[t-16] + s0(W[t-15]), the shift across w2 and w3 picks W[t-7..t-4], and msg2
    // adds s1(W[t-2]), taking the new W[t] and W[t+1] for the upper two words.
    __m128i next = _mm_sha256msg1_epu32(w0, w1);
    next = _mm_add_epi32(next, _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(next, w3);
}

SHA_TARGET void CompressShaExtensions(std::uint32_t hash[8], const unsigned char* data,
                                      std::size_t blocks) {
    // Message words are big-endian: the bytes 61 62 63 80 must become 0x61626380.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // The instructions keep the state as ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hash));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hash + 4));
    // Names give the lanes from high to low, so hash[0] is the last letter of dcba.
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        const __m128i* in = reinterpret_cast<const __m128i*>(data);
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byteSwap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteSwap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteSwap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteSwap);
        FourRounds(abef, cdgh, w0, 0);
        FourRounds(abef, cdgh, w1, 1);
        FourRounds(abef, cdgh, w2, 2);
        FourRounds(abef, cdgh, w3, 3);
        // The four registers are a ring: each step overwrites the oldest group, so the arguments
        // rotate by one.
        for (int group = 4; group < 16; group += 4) {
            w0 = NextWords(w0, w1, w2, w3);
            FourRounds(abef, cdgh, w0, group);
            w1 = NextWords(w1, w2, w3, w0);
            FourRounds(abef, cdgh, w1, group + 1);
            w2 = NextWords(w2, w3, w0, w1);
            FourRounds(abef, cdgh, w2, group + 2);
            w3 = NextWords(w3, w0, w1, w2);
            FourRounds(abef, cdgh, w3, group + 3);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hash), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hash + 4), hgfe);
}

bool ProcessorHasShaExtensions() {
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    // Taken before the next query overwrites ecx. The byte shuffles need SSSE3, the blends SSE4.1.
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
}

} // namespace

Sha256Compress Sha256ShaExtensionsCompress() {
    // The processor is asked once, on the first call.
    static const Sha256Compress compress =
        ProcessorHasShaExtensions() ? &CompressShaExtensions : nullptr;
    return compress;
}

#else

Sha256Compress Sha256ShaExtensionsCompress() {
    return nullptr;
}

#endif
